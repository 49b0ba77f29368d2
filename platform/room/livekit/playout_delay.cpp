#include "platform/room/livekit/playout_delay.hpp"

#include <algorithm>

namespace room::livekit {

PlayoutDelay::Duration PlayoutDelay::update(Duration at, Duration lateness) {
  if (started_ && at > last_) {
    // Only the part of this step that lies past the hold counts.
    const Duration decay_from = std::max(last_, raised_at_ + HOLD);
    if (at > decay_from)
      delay_ -= std::min(delay_, (at - decay_from) / DECAY_DIVISOR);
  }
  if (!started_ || at > last_)
    last_ = at;
  started_ = true;
  lateness = std::clamp(lateness, Duration{0}, cap_);
  if (lateness >= delay_ && lateness > Duration{0}) {
    delay_ = lateness;
    raised_at_ = at;
  }
  return delay_;
}

}  // namespace room::livekit
