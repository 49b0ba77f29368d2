/*
 * Runs the periodic self-update: it waits, checks for a newer release, holds off while the web app
 * reports a running session, asks the user in a blocking dialog, then downloads, installs and
 * restarts. Every wait goes through an UpdateSleep, so a false wait ends the current pass with
 * success and then ends the loop. Session status is read from TrayModel under its lock, and
 * missing managed state raises logic_error.
 */
#include "app/src/updater.hpp"

#include <fmt/format.h>

#include <exception>
#include <stdexcept>
#include <string>

#include "app/src/state.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"
#include "platform/shell/plugins/dialog.hpp"
#include "platform/shell/plugins/updater/updater.hpp"

namespace app {

namespace {

// Programming errors end the update task only (the rest of the application
// goes on without updates).
template <class T>
T& required_state(const shell::AppHandle& app) {
  // try_state returns null when T was never managed; the resulting throw ends the update task.
  T* record = app.try_state<T>();
  if (!record)
    throw std::logic_error(
        fmt::format("state() called before manage() for {}", shell::detail::type_name<T>()));
  return *record;
}

shell::Result<bool> ask_to_update(const shell::AppHandle& app,
                                  const shell::updater::Update& update) {
  // Dialogs is copied so that the blocking thread's lambda owns its own value.
  const shell::dialog::Dialogs dialogs = required_state<shell::dialog::Dialogs>(app);
  shell::MessageDialog question{
      .kind = shell::MessageKind::info,
      .title = "Update Nevatro",
      .text =
          fmt::format("Nevatro {} is available. You have {}.\n\nUpdate now? Nevatro will restart.",
                      update.version, update.current_version),
      .buttons = shell::MessageButtons::ok_cancel("Update now", "Later"),
  };
  // The blocking form must not hold an asynchronous worker.
  auto job = rt::spawn_blocking([dialogs, question = std::move(question)]() mutable {
    return dialogs.show_blocking(std::move(question));
  });
  // join rethrows an exception from the dialog thread, and the catch blocks turn it into an error.
  // A true result means the first button, "Update now".
  try {
    return job.join();
  } catch (const std::exception& error) {
    return std::unexpected(
        shell::Error(fmt::format("the update question failed: {}", error.what())));
  } catch (...) {
    return std::unexpected(shell::Error("the update question failed"));
  }
}

}  // namespace

// The default token never requests a stop, so such a sleep ends only when its duration passes.
UpdateSleep runtime_sleep(std::stop_token stop) {
  return [stop](std::chrono::seconds duration) { return rt::sleep_for(duration, stop); };
}

void run_updater_loop(shell::AppHandle app) {
  const UpdateSleep sleep = runtime_sleep();
  run_updater_loop(std::move(app), sleep);
}

void run_updater_loop(shell::AppHandle app, const UpdateSleep& sleep) {
  // A false first wait ends the task before any check is made.
  if (!sleep(UPDATE_FIRST_CHECK_DELAY))
    return;
  while (true) {
    // A failed pass is only logged. The next interval starts after the pass ends, including any
    // time spent waiting for the session or the user.
    if (auto pass = check_and_prompt_update(app, sleep); !pass)
      logging::warn(UPDATER_LOG_TARGET, "update check failed: {}", pass.error().message);
    if (!sleep(UPDATE_CHECK_INTERVAL))
      return;
  }
}

shell::Result<> check_and_prompt_update(const shell::AppHandle& app, const UpdateSleep& sleep) {
  std::optional<shell::updater::Update> update;
  {
    auto updater = shell::updater::updater_for(app);
    if (!updater)
      return std::unexpected(updater.error());
    auto checked = updater->check();
    if (!checked)
      return std::unexpected(checked.error());
    update = std::move(*checked);
  }
  if (!update) {
    logging::info(UPDATER_LOG_TARGET, "up to date ({})", app.package_info().version.to_string());
    return {};
  }
  logging::info(UPDATER_LOG_TARGET, "update available: {} -> {}", update->current_version,
                update->version);

  // Polls every 60 s, so a session that lasts five more minutes costs about five polls before the
  // question appears.
  while (update_blocked_by_session(app)) {
    if (!sleep(UPDATE_SESSION_RETRY))
      return {};
  }

  auto confirmed = ask_to_update(app, *update);
  if (!confirmed)
    return std::unexpected(confirmed.error());
  if (!*confirmed) {
    logging::info(UPDATER_LOG_TARGET, "update {} postponed", update->version);
    return {};
  }

  // The progress and finish callbacks do nothing.
  if (auto installed =
          update->download_and_install([](std::size_t, std::optional<std::uint64_t>) {}, [] {});
      !installed)
    return std::unexpected(installed.error());
  logging::info(UPDATER_LOG_TARGET, "update {} installed; restarting", update->version);
  // On success the app restarts; the return only runs if restart comes back.
  app.restart();
  return {};
}

bool update_blocked_by_session(const shell::AppHandle& app) {
  TrayModel& model = required_state<TrayModel>(app);
  if (model.session.is_poisoned())
    throw std::logic_error("lock poisoned: a thread ended while holding it");
  std::optional<std::string> status;
  {
    auto session = model.session.lock();
    if (*session)
      status = (*session)->status;
  }
  // A missing session or status is an empty optional, which equals none of the three strings, so
  // it does not block.
  return status == "idle" || status == "live" || status == "backstage";
}

}  // namespace app
