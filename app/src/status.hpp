// What the web app is told about the native side: the status snapshot, the
// driver state's writer, the "vcam-status" event and the relay that turns
// every camera status change into a tray refresh and an event.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/src/state.hpp"
#include "platform/shell/core/app.hpp"

namespace app {

inline constexpr std::string_view STATUS_EVENT = "vcam-status";

struct StatusSnapshot {
  std::string platform;
  std::string app_version;
  DriverStatus driver = DriverStatus::unknown;
  std::optional<std::string> driver_message;
  vcam::VcamState vcam;
};

// {"platform":..,"appVersion":..,"driver":..,"driverMessage":..,"vcam":{..}} in that order.
shell::Json status_snapshot_json(const StatusSnapshot& snapshot);

// Driver part and camera part are each read under their own lock, one after
// the other. Any thread.
StatusSnapshot status_snapshot(AppState& state, const shell::AppHandle& app);

// Stores the driver state, then emit_status (on every call).
void set_driver_status(const shell::AppHandle& app, DriverStatus status,
                       std::optional<std::string> message);

// Refreshes the tray with the snapshot's camera status, then sends
// "vcam-status" to every web view. Never fails.
void emit_status(const shell::AppHandle& app);

// Task body: emit_status after every change on the channel, until it closes
// (or the task is stopped).
void relay_vcam_status(shell::AppHandle app, rt::WatchReceiver<vcam::VcamState> receiver,
                       std::stop_token stop);

}  // namespace app
