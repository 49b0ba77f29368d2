/*
 * Sets up the running application once the event loop is ready. setup_app takes the web address
 * from the environment variable when it is valid UTF-8, or else the built-in default. It opens the
 * main window on that address, sends new-window requests to the system opener, and prepares the
 * camera once the page has loaded. It then starts a detached status relay, creates the tray from
 * the current camera status, publishes the first driver status, and starts the update loop in a
 * detached task. A failed window or tray build returns its error before any later step runs.
 */
#include "app/src/setup.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "app/config/deployment.hpp"
#include "app/src/debug_text.hpp"
#include "app/src/status.hpp"
#include "app/src/tray.hpp"
#include "app/src/updater.hpp"
#include "platform/log/log.hpp"
#include "platform/os/os.hpp"
#include "platform/runtime/task.hpp"
#include "platform/shell/plugins/opener.hpp"
#include "vcam-core/src/vcam.hpp"

namespace app {

namespace {

// Well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    // low and high bound only the second byte; later continuation bytes use 0x80–0xBF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // E0 needs a second byte of at least A0, which excludes overlong 3-byte forms. ED caps it at
      // 9F, which excludes the surrogates.
      if (lead == 0xE0)
        low = 0xA0;
      if (lead == 0xED)
        high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      // F0 needs at least 90, which excludes overlong 4-byte forms. F4 caps at 8F, which keeps the
      // value at or below U+10FFFF.
      if (lead == 0xF0)
        low = 0x90;
      if (lead == 0xF4)
        high = 0x8F;
    } else {
      // The leads C0 and C1 (always overlong), the bare continuation bytes 80–BF and the bytes
      // F5–FF are rejected here.
      return false;
    }
    // A sequence cut off by the end of the text is rejected, for example E2 82 with no third byte.
    if (i + length > text.size())
      return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF))
        return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

url::Url web_app_url() {
  std::string text(app_config::DEFAULT_WEB_URL);
  // An unset variable or one with invalid UTF-8 keeps the default without notice. Valid text that
  // fails to parse ends the process below.
  if (const char* value = std::getenv(std::string(WEB_URL_VARIABLE).c_str());
      value && valid_utf8(value)) {
    text = value;
  }
  auto parsed = url::parse(text);
  if (!parsed)
    os::fatal(fmt::format("NEVATRO_WEB_URL must be a URL: {}", url::debug_text(parsed.error())));
  return std::move(*parsed);
}

std::string debug_host(const url::Url& address) {
  const auto& host = address.host();
  // A missing host and an empty host both print as None.
  if (!host || host->kind == url::HostKind::empty)
    return "None";
  return fmt::format("Some({})", debug_quoted(host->text));
}

shell::NewWindowResponse open_new_window_externally(const shell::AppHandle& app,
                                                    const url::Url& address,
                                                    const shell::NewWindowFeatures& features) {
  (void)features;
  (void)app.state<shell::opener::Opener>().open_url(address.href());
  // deny means the web view opens no window of its own. The opener's result is ignored.
  return shell::NewWindowResponse::deny;
}

void on_second_instance(const shell::AppHandle& app, std::vector<std::string> args,
                        std::string cwd) {
  (void)args;
  (void)cwd;
  show_main_window(app);
}

shell::Result<> setup_app(const shell::AppHandle& given, AppStateRef state) {
  // A local copy of the handle is what each lambda below captures by value.
  const shell::AppHandle app = given;

  url::Url address = web_app_url();
  // The host text is taken before the address is moved into the window builder.
  const std::string host = debug_host(address);

  auto window = shell::WindowBuilder(app, std::string(MAIN_WINDOW_LABEL),
                                     shell::WebviewUrl::external(std::move(address)))
                    .title(std::string(MAIN_WINDOW_TITLE))
                    .inner_size(MAIN_WINDOW_SIZE.width, MAIN_WINDOW_SIZE.height)
                    .min_inner_size(MAIN_WINDOW_MIN_SIZE.width, MAIN_WINDOW_MIN_SIZE.height)
                    .user_agent(std::string(WEB_USER_AGENT))
                    .on_new_window([opener = app](const url::Url& requested,
                                                  const shell::NewWindowFeatures& features) {
                      return open_new_window_externally(opener, requested, features);
                    })
                    // What a first vcam_start needs loads once the page is up: started
                    // earlier, it slowed the web process's own start.
                    .on_page_load([loaded = app] { loaded.state<AppStateRef>()->vcam.prepare(); })
                    .build();
  if (!window)
    return std::unexpected(window.error());

  logging::info(LOG_TARGET, "loading {}", host);

  // The relay runs detached until the status channel closes or the task is stopped.
  rt::spawn(TASK_OWNER, [relay_app = app,
                         receiver = state->vcam.subscribe()](std::stop_token stop) mutable {
    relay_vcam_status(std::move(relay_app), std::move(receiver), std::move(stop));
  }).detach();

  auto tray = create_tray(app, state->vcam.status());
  if (!tray)
    return std::unexpected(tray.error());

  // set_driver_status also emits the status and refreshes the tray, which exists by this point.
  if (vcam::camera_registered()) {
    set_driver_status(app, DriverStatus::ready, std::nullopt);
  } else {
    set_driver_status(app, DriverStatus::failed, std::string(DRIVER_NOT_REGISTERED_MESSAGE));
  }

  // The updater gets its own task owner, so its failures are reported under the updater target.
  rt::spawn(rt::TaskOwner{UPDATER_LOG_TARGET}, [updater_app = app](std::stop_token) {
    run_updater_loop(updater_app);
  }).detach();
  return {};
}

}  // namespace app
