/*
 * Builds and sends the native status the web app receives. status_snapshot copies the driver state
 * and the camera status out of the shared AppState, together with the package version.
 * status_snapshot_json turns that snapshot into the event payload. set_driver_status and the relay
 * task both lead to emit_status. It refreshes the tray from the same snapshot before emitting, so
 * the tray and the event show the same camera status.
 */
#include "app/src/status.hpp"

#include "app/src/tray.hpp"

namespace app {

std::string_view driver_status_name(DriverStatus status) {
  switch (status) {
    case DriverStatus::unknown:
      return "unknown";
    case DriverStatus::ready:
      return "ready";
    case DriverStatus::needs_approval:
      return "needs_approval";
    case DriverStatus::needs_reboot:
      return "needs_reboot";
    case DriverStatus::move_to_applications:
      return "move_to_applications";
    case DriverStatus::failed:
      return "failed";
    case DriverStatus::unsupported:
      return "unsupported";
  }
  // A value outside the listed enumerators, such as one cast from a raw byte, is named "unknown".
  return "unknown";
}

shell::Json status_snapshot_json(const StatusSnapshot& snapshot) {
  shell::Json json = shell::Json::object();
  json["platform"] = snapshot.platform;
  json["appVersion"] = snapshot.app_version;
  json["driver"] = driver_status_name(snapshot.driver);
  // An absent message is written as an explicit null, so the key is always present.
  json["driverMessage"] =
      snapshot.driver_message ? shell::Json(*snapshot.driver_message) : shell::Json(nullptr);
  json["vcam"] = vcam::vcam_state_json(snapshot.vcam);
  return json;
}

StatusSnapshot status_snapshot(AppState& state, const shell::AppHandle& app) {
  // get() copies the driver state under its lock; the message is then moved out of that copy.
  DriverState driver = state.driver.get();
  StatusSnapshot snapshot;
  snapshot.app_version = app.package_info().version.to_string();
  snapshot.vcam = state.vcam.status();
  snapshot.platform = "windows";
  snapshot.driver = driver.status;
  snapshot.driver_message = std::move(driver.message);
  return snapshot;
}

void set_driver_status(const shell::AppHandle& app, DriverStatus status,
                       std::optional<std::string> message) {
  AppState& state = *app.state<AppStateRef>();
  state.driver.set(DriverState{status, std::move(message)});
  emit_status(app);
}

void emit_status(const shell::AppHandle& app) {
  AppState& state = *app.state<AppStateRef>();
  StatusSnapshot snapshot = status_snapshot(state, app);
  refresh_tray(app, snapshot.vcam);
  (void)app.emit(STATUS_EVENT, status_snapshot_json(snapshot));
}

void relay_vcam_status(shell::AppHandle app, rt::WatchReceiver<vcam::VcamState> receiver,
                       std::stop_token stop) {
  // Any result other than changed (the channel closed or a stop was requested) ends the loop.
  while (receiver.changed(stop) == rt::WatchResult::changed)
    emit_status(app);
}

}  // namespace app
