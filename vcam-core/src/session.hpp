// The controller's shared parts and the session's tasks (room events, frame
// pump). Private to vcam-core and its tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/room/room.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"
#include "vcam-core/src/vcam.hpp"

namespace vcam {

inline constexpr std::string_view LOG_TARGET = "vcam_core";
// The owner of the camera's tasks, for the report of a task that fails.
inline constexpr rt::TaskOwner TASK_OWNER{LOG_TARGET, "vcam: "};
inline constexpr std::chrono::nanoseconds FRAME_INTERVAL = std::chrono::milliseconds{25};

namespace detail {

// The camera output behind its mutex. The mutex models poisoning: an
// exception escaping a call of the output marks it poisoned for good, and
// later holders take and release the mutex without calling the output.
struct SinkSlot {
  explicit SinkSlot(std::unique_ptr<FrameSink> output) : sink(std::move(output)) {}

  // Runs `use(FrameSink&)` with the mutex held; false (nothing run) when the
  // mutex is poisoned. An exception from `use` poisons it and is rethrown.
  template <class F>
  bool with_sink(F&& use) {
    std::lock_guard lock(mutex);
    if (poisoned)
      return false;
    try {
      use(*sink);
    } catch (...) {
      poisoned = true;
      throw;
    }
    return true;
  }

  bool is_poisoned() {
    std::lock_guard lock(mutex);
    return poisoned;
  }

  std::mutex mutex;
  bool poisoned = false;
  std::unique_ptr<FrameSink> sink;
};

// One joined media room.
struct VcamSession {
  std::shared_ptr<room::Room> room;
  rt::Task events_task;
};

// The session slot behind its one-permit, first-come first-served mutex. A
// camera command holds the permit from its first step to its last publish,
// so commands take effect whole and in the order they were issued.
struct SessionSlot {
  rt::FairMutex mutex;
  std::optional<VcamSession> session;  // only with the permit held
};

struct Services {
  std::shared_ptr<room::Client> rooms;
  MonotonicClock clock;
};

}  // namespace detail

using SinkHandle = std::shared_ptr<detail::SinkSlot>;

// The room-event task's body: follows the persona's video until the room
// disconnects, its events end, or the task is cancelled.
void run_room_events(std::shared_ptr<room::Room> room, room::EventStream events, SinkHandle sink,
                     rt::WatchSender<VcamState> status_tx, MonotonicClock clock,
                     std::stop_token stop);

// The frame pump's body: at most one frame every FRAME_INTERVAL, fitted into
// the canvas and handed to the camera output, until cancelled or the track's
// stream ends.
void run_frame_pump(std::shared_ptr<room::RemoteVideoTrack> track, SinkHandle sink,
                    rt::WatchSender<VcamState> status_tx, MonotonicClock clock,
                    std::stop_token stop);

// True when `metadata` is one JSON object whose "role" is the string "persona".
bool is_persona_metadata(std::string_view metadata);
bool is_persona(const room::RemoteParticipant& participant);

// The protocol's name of a disconnect reason code ("DuplicateIdentity" for 2).
std::string_view disconnect_reason_name(std::uint32_t reason);

// Shows the placeholder unless the sink is poisoned.
void show_placeholder(detail::SinkSlot& sink);

}  // namespace vcam
