// How long after its stream time a decoded picture is handed on. A picture
// that is decoded on time goes at once. A late one (a repaired loss, jitter,
// a keyframe spread over many packets) goes at once too, but raises the delay
// to its lateness: the pictures held back with it then keep their spacing
// instead of coming all at once. Never beyond `cap`, the jitterbuffer's own
// wait. Once no picture has come late for a while, the delay falls slowly.
#pragma once

#include <chrono>

namespace room::livekit {

class PlayoutDelay {
 public:
  using Duration = std::chrono::nanoseconds;

  // The delay is kept for this much stream time after the last late picture
  // (a loss or a keyframe every second or two keeps it up)...
  static constexpr Duration HOLD = std::chrono::seconds(2);
  // ...then falls by this share of the stream time that passes: pictures come
  // at most 5 % closer together than they were captured, which nobody sees.
  static constexpr int DECAY_DIVISOR = 20;

  explicit PlayoutDelay(Duration cap) : cap_(cap) {}

  // The picture of stream time `at`, decoded `lateness` after it (negative:
  // early): the delay it and the pictures after it are handed on with.
  Duration update(Duration at, Duration lateness);

 private:
  Duration cap_;
  Duration delay_{0};
  Duration raised_at_{0};  // stream time of the last picture that needed all of it
  Duration last_{0};       // the newest stream time seen
  bool started_ = false;
};

}  // namespace room::livekit
