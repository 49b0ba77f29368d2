// Carries the persona's frames to the camera output, at most one every
// FRAME_INTERVAL.
#include <optional>
#include <string>
#include <utility>

#include "platform/log/log.hpp"
#include "vcam-core/src/convert.hpp"
#include "vcam-core/src/session.hpp"

namespace vcam {

void run_frame_pump(std::shared_ptr<room::RemoteVideoTrack> track, SinkHandle sink,
                    rt::WatchSender<VcamState> status_tx, MonotonicClock clock,
                    std::stop_token stop) {
  std::unique_ptr<room::VideoStream> stream = track->open_stream();
  Converter converter(CANVAS_WIDTH, CANVAS_HEIGHT);
  std::pair<std::uint32_t, std::uint32_t> last_size{0, 0};
  std::optional<std::string> last_error;
  // Starts one interval in the past so the first frame is accepted.
  auto last_accepted = clock() - FRAME_INTERVAL;

  // The loop ends when next returns nothing.
  while (auto frame = stream->next(stop)) {
    if (stop.stop_requested())
      break;
    const auto now = clock();
    // A clock reading before the last accepted one counts as no time passed.
    if (now < last_accepted || now - last_accepted < FRAME_INTERVAL)
      continue;
    // Frames skipped further down still use up the slot: the interval counts from the last frame
    // that passed the rate check.
    last_accepted = now;

    if (!frame->buffer)
      continue;
    // The frame's original buffer is released straight after conversion, so only the I420 form is
    // held from here on.
    std::shared_ptr<const room::I420Buffer> i420 = frame->buffer->to_i420();
    frame->buffer.reset();
    if (!i420)
      continue;
    const std::pair size{i420->width(), i420->height()};
    // Only size changes are logged and published as Streaming.
    if (size != last_size) {
      last_size = size;
      logging::info(LOG_TARGET, "vcam: persona video {}x{}", size.first, size.second);
      status_tx.send(VcamState::Streaming{size.first, size.second});
    }

    const std::span<const std::uint8_t> canvas = converter.convert(std::move(i420));
    sink->with_sink([&](FrameSink& output) {
      auto pushed = output.push_frame(canvas, converter.stride());
      if (!pushed) {
        // A failure is logged only when its text differs from the last one, and recovery is logged
        // once, so a steady failure does not flood the log.
        if (last_error != pushed.error()) {
          logging::warn(LOG_TARGET, "vcam: camera output failing: {}", pushed.error());
          last_error = std::move(pushed.error());
        }
      } else if (last_error) {
        logging::info(LOG_TARGET, "vcam: camera output recovered");
        last_error.reset();
      }
    });
  }
}

}  // namespace vcam
