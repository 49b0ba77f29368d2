// The self-update task: one pass 20 s after start and then 6 h after the end
// of each pass; a newer release waits until no session runs, then the user is
// asked; "Update now" downloads, verifies and installs it.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>

#include "platform/shell/core/app.hpp"

namespace app {

inline constexpr std::string_view UPDATER_LOG_TARGET = "nevatro_desktop::updater";

inline constexpr std::chrono::seconds UPDATE_FIRST_CHECK_DELAY{20};
inline constexpr std::chrono::seconds UPDATE_CHECK_INTERVAL{21600};
inline constexpr std::chrono::seconds UPDATE_SESSION_RETRY{60};

// One wait of the update task; false when the task is to stop instead.
using UpdateSleep = std::function<bool(std::chrono::seconds)>;

// The runtime's timer (woken early only by `stop`).
UpdateSleep runtime_sleep(std::stop_token stop = {});

// Body of the update task; never returns.
void run_updater_loop(shell::AppHandle app);
// The same with its waits given; returns once a wait says stop.
void run_updater_loop(shell::AppHandle app, const UpdateSleep& sleep);

// One pass. Up to date, postponed, or a wait that said stop: success. On a
// successful installation the process ends inside.
shell::Result<> check_and_prompt_update(const shell::AppHandle& app,
                                        const UpdateSleep& sleep = runtime_sleep());

// The web app reports a running session ("idle", "live" or "backstage").
bool update_blocked_by_session(const shell::AppHandle& app);

}  // namespace app
