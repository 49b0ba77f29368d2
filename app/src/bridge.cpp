/*
 * Routes the web app's six commands and answers each through the call's responder. vcam_start and
 * vcam_stop take their place in the camera's queue on the receiving thread, then run on a worker.
 * The other four commands run and answer at once. Status answers are snapshot JSON built from the
 * AppState record and the app.
 */
#include "app/src/bridge.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/config/deployment.hpp"
#include "app/src/args.hpp"
#include "app/src/setup.hpp"
#include "app/src/state.hpp"
#include "app/src/status.hpp"
#include "app/src/tray.hpp"
#include "platform/runtime/workers.hpp"
#include "platform/shell/plugins/opener.hpp"

namespace app {

namespace {

// The AppState argument; the record is registered at start-up.
std::expected<AppStateRef, std::string> app_state_arg(const shell::Invoke& call) {
  // try_state gives a pointer, null when AppStateRef was never managed; the error then follows the
  // usual "invalid args" form.
  if (auto* state = call.app.try_state<AppStateRef>())
    return *state;
  return std::unexpected(
      fmt::format("invalid args `state` for command `{}`: the application state is not registered",
                  call.command));
}

void reject(shell::Invoke& call, std::string text) {
  call.responder.reject(shell::Json(std::move(text)));
}

// The camera commands run on a worker and answer from there; `turn` is their
// place in the camera's queue, taken when the call arrived and held until
// the answer is out.
void vcam_start(shell::Invoke call, AppStateRef state, vcam::Vcam::Turn turn) {
  // wsUrl is read before token, so a call missing both is rejected for wsUrl.
  auto address = decode_text_arg(call.body, call.command, "wsUrl");
  if (!address)
    return reject(call, address.error());
  auto token = decode_text_arg(call.body, call.command, "token");
  if (!token)
    return reject(call, token.error());
  // A start failure rejects with its text; otherwise the answer is the status after starting.
  auto started = state->vcam.start(turn, *address, *token);
  if (!started)
    return reject(call, started.error());
  call.responder.resolve(status_snapshot_json(status_snapshot(*state, call.app)));
}

void vcam_stop(shell::Invoke call, AppStateRef state, vcam::Vcam::Turn turn) {
  state->vcam.stop(turn);
  call.responder.resolve(status_snapshot_json(status_snapshot(*state, call.app)));
}

// Takes the call's place in the camera's queue now, on the thread that
// receives calls in the page's order, and runs the command on a worker.
void run_camera_command(shell::Invoke& call,
                        void (*body)(shell::Invoke, AppStateRef, vcam::Vcam::Turn)) {
  auto state = app_state_arg(call);
  if (!state)
    return reject(call, state.error());
  // A failed state lookup rejects before any turn is taken.
  vcam::Vcam::Turn turn = (*state)->vcam.queue_command();
  // The call is moved into the task, so its answer is given from the worker.
  rt::post_to_workers(TASK_OWNER, [body, state = *state, turn = std::move(turn),
                                   moved = std::move(call)]() mutable {
    body(std::move(moved), std::move(state), std::move(turn));
  });
}

void vcam_status(shell::Invoke& call) {
  auto state = app_state_arg(call);
  if (!state)
    return reject(call, state.error());
  call.responder.resolve(status_snapshot_json(status_snapshot(**state, call.app)));
}

void tray_update(shell::Invoke& call) {
  auto session = decode_session_arg(call.body, call.command, "state");
  if (!session)
    return reject(call, session.error());
  call.app.state<TrayModel>().session.set(std::move(*session));
  const vcam::VcamState camera = call.app.state<AppStateRef>()->vcam.status();
  // The tray is redrawn from the session just stored and the camera status read just before.
  refresh_tray(call.app, camera);
  call.responder.resolve(shell::Json(nullptr));
}

void vcam_install(shell::Invoke& call) {
  AppState& state = *call.app.state<AppStateRef>();
  const DriverStatus status = state.driver.get().status;
  // Three cases. After a failure, it only opens the download page and leaves the status as it is.
  // Otherwise a registered camera sets ready, and an unregistered one sets failed with
  // DRIVER_NOT_REGISTERED_MESSAGE.
  if (status == DriverStatus::failed) {
    (void)call.app.state<shell::opener::Opener>().open_url(app_config::DOWNLOAD_PAGE_URL);
  } else if (vcam::camera_registered()) {
    set_driver_status(call.app, DriverStatus::ready, std::nullopt);
  } else {
    set_driver_status(call.app, DriverStatus::failed, std::string(DRIVER_NOT_REGISTERED_MESSAGE));
  }
  // The answer carries the status after any change made above.
  call.responder.resolve(status_snapshot_json(status_snapshot(state, call.app)));
}

void dev_log(shell::Invoke& call) {
  // msg must decode as text; the call then resolves with null.
  auto message = decode_text_arg(call.body, call.command, "msg");
  if (!message)
    return reject(call, message.error());
  call.responder.resolve(shell::Json(nullptr));
}

}  // namespace

// Names are compared in turn; any other name returns false without an answer.
bool dispatch_command(shell::Invoke& call) {
  const std::string_view name = call.command;
  if (name == "vcam_start") {
    run_camera_command(call, &vcam_start);
  } else if (name == "vcam_stop") {
    run_camera_command(call, &vcam_stop);
  } else if (name == "dev_log") {
    dev_log(call);
  } else if (name == "vcam_status") {
    vcam_status(call);
  } else if (name == "tray_update") {
    tray_update(call);
  } else if (name == "vcam_install") {
    vcam_install(call);
  } else {
    return false;
  }
  return true;
}

}  // namespace app
