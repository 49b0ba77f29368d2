// The shell's shared records: the application record (camera controller and
// driver state) and the tray record (the session state the web app pushed).
// Every lock here is held only to copy or replace a value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/src/records.hpp"
#include "platform/runtime/task.hpp"
#include "platform/shell/core/sync.hpp"
#include "vcam-core/src/vcam.hpp"

namespace app {

inline constexpr std::string_view LOG_TARGET = "nevatro_desktop";
inline constexpr std::string_view TRAY_LOG_TARGET = "nevatro_desktop::tray";
// The owner of the shell's tasks, for the report of a task that fails.
inline constexpr rt::TaskOwner TASK_OWNER{LOG_TARGET};

// Install state of the camera driver. This build produces unknown, ready and
// failed; the other values belong to the web app's vocabulary.
enum class DriverStatus : std::uint8_t {
  unknown = 0,
  ready = 1,
  needs_approval = 2,
  needs_reboot = 3,
  move_to_applications = 4,
  failed = 5,
  unsupported = 6,
};

// "unknown", "ready", "needs_approval", ...
std::string_view driver_status_name(DriverStatus status);

struct DriverState {
  DriverStatus status = DriverStatus::unknown;
  std::optional<std::string> message;  // only with failed
  bool operator==(const DriverState&) const = default;
};

// Created once at start-up and registered as a shared reference.
struct AppState {
  explicit AppState(vcam::Vcam controller) : vcam(std::move(controller)) {}

  vcam::Vcam vcam;
  shell::Mutex<DriverState> driver;
};

using AppStateRef = std::shared_ptr<AppState>;

// Registered by value: empty until the first tray_update.
struct TrayModel {
  TrayModel() = default;
  // Only for handing the record to the shell before anything shares it.
  TrayModel(TrayModel&& other) noexcept : session(other.session.get()) {}
  TrayModel& operator=(TrayModel&&) = delete;

  shell::Mutex<std::optional<SessionState>> session;
};

}  // namespace app
