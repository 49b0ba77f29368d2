// The setup hook: window "main" on the web app, the status relay, the tray
// icon, the first driver status and the update loop; and the small hooks
// around the window.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/src/state.hpp"
#include "platform/shell/core/app.hpp"
#include "platform/url/url.hpp"

namespace app {

inline constexpr std::string_view WEB_URL_VARIABLE = "NEVATRO_WEB_URL";
inline constexpr std::string_view MAIN_WINDOW_TITLE = "Nevatro";
inline constexpr shell::Size MAIN_WINDOW_SIZE{1360, 860};
inline constexpr shell::Size MAIN_WINDOW_MIN_SIZE{960, 640};
inline constexpr std::string_view WEB_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/138.0.0.0 Safari/537.36 Edg/138.0.0.0";
inline constexpr std::string_view DRIVER_NOT_REGISTERED_MESSAGE =
    "Nevatro Camera is not registered. Reinstall Nevatro.";

// Runs once on the main thread when the loop is ready.
shell::Result<> setup_app(const shell::AppHandle& app, AppStateRef state);

// NEVATRO_WEB_URL when set to valid text, else the built-in address; ends
// the process when the text is not a URL.
url::Url web_app_url();

// "Some(\"host\")" or "None".
std::string debug_host(const url::Url& address);

// Window "main"'s new-window hook: the address goes to the system's handler.
shell::NewWindowResponse open_new_window_externally(const shell::AppHandle& app,
                                                    const url::Url& address,
                                                    const shell::NewWindowFeatures& features);

// A later launch of the program brings the running window forward.
void on_second_instance(const shell::AppHandle& app, std::vector<std::string> args,
                        std::string cwd);

}  // namespace app
