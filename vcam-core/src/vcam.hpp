// The virtual camera's controller: one joined media room at a time, the
// persona's video fed to the camera output, and the camera status for
// whoever watches it. Copies are cheap and share everything.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "platform/room/room.hpp"
#include "platform/runtime/fair_mutex.hpp"
#include "platform/runtime/watch.hpp"
#include "vcam-core/src/frame_sink.hpp"

namespace vcam {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The camera status.
struct VcamState {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Connecting {
    friend bool operator==(const Connecting&, const Connecting&) = default;
  };
  struct WaitingForPersona {
    friend bool operator==(const WaitingForPersona&, const WaitingForPersona&) = default;
  };
  struct Streaming {
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
    friend bool operator==(const Streaming&, const Streaming&) = default;
  };
  struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };
  using Value = std::variant<Idle, Connecting, WaitingForPersona, Streaming, Error>;

  VcamState() = default;
  template <class V>
  requires std::is_constructible_v<Value, V&&> &&
      (!std::is_same_v<std::decay_t<V>, VcamState>)VcamState(V&& v)
      : value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  // "idle", "connecting", "waiting_for_persona", "streaming" or "error".
  std::string_view name() const;
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }

  friend bool operator==(const VcamState&, const VcamState&) = default;

  Value value;
};

// Compact JSON, "state" first: {"state":"streaming","source_width":640,"source_height":360}.
std::string serialize_vcam_state(const VcamState& state);
// The same as a JSON value, for embedding in a larger document.
nlohmann::ordered_json vcam_state_json(const VcamState& state);

namespace detail {
struct SinkSlot;
struct SessionSlot;
struct Services;
}  // namespace detail

class Vcam {
 public:
  // A place in the queue of camera commands. Taken where a command is
  // issued, it makes starts and stops take effect in issue order, whichever
  // thread runs them.
  using Turn = rt::FairMutex::Turn;

  // Owns `sink` for good; joins rooms through `rooms`. `clock` is the
  // monotonic clock of the frame rate limit (the steady clock when empty).
  Vcam(std::unique_ptr<FrameSink> sink, std::shared_ptr<room::Client> rooms,
       MonotonicClock clock = {});

  // A receiver that wakes on the next publish, not for the current value.
  rt::WatchReceiver<VcamState> subscribe() const;
  VcamState status() const;

  // Takes the next place in the command queue.
  Turn queue_command() const;

  // Has the room client load, in the background, what a first start needs.
  void prepare() const;

  // Leaves any session, then joins the room at `address` with `token` and
  // follows the persona's video. The error is "could not join the room: {}".
  // Waits for `turn` (every command queued before it) and blocks the calling
  // task until the join is done. The caller keeps the turn, and with it the
  // camera, until it drops it (say, once the command is answered).
  std::expected<void, std::string> start(Turn& turn, std::string_view address,
                                         std::string_view token);
  std::expected<void, std::string> start(std::string_view address, std::string_view token) {
    Turn turn = queue_command();
    return start(turn, address, token);
  }

  // Leaves the room (if any), shows the placeholder and publishes Idle, on
  // `turn` like start().
  void stop(Turn& turn);
  void stop() {
    Turn turn = queue_command();
    stop(turn);
  }

 private:
  // The steps of stop(), with the session slot's permit held.
  void leave_session();

  std::shared_ptr<detail::SinkSlot> sink_;
  std::shared_ptr<detail::SessionSlot> session_;
  rt::WatchSender<VcamState> status_tx_;
  std::shared_ptr<const detail::Services> services_;
};

// Opens the camera output that the controller is to own; the error is the
// display text.
std::expected<std::unique_ptr<FrameSink>, std::string> open_sink();

// True when the camera is registered with the system (defined with the
// Windows camera output).
bool camera_registered();

}  // namespace vcam
