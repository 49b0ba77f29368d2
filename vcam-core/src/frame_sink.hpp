// The camera output interface and the do-nothing output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace vcam {

inline constexpr std::uint32_t CANVAS_WIDTH = 1280;
inline constexpr std::uint32_t CANVAS_HEIGHT = 720;

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // `bgra`: one 1280x720 canvas of 32-bit pixels (blue, green, red, alpha),
  // rows top-down, `stride` bytes apart. The error carries a display text.
  virtual std::expected<void, std::string> push_frame(std::span<const std::uint8_t> bgra,
                                                      std::size_t stride) = 0;
  // From now on the camera shows the placeholder, until the next push.
  virtual void show_placeholder() = 0;
};

class NullSink final : public FrameSink {
 public:
  std::expected<void, std::string> push_frame(std::span<const std::uint8_t>, std::size_t) override {
    return {};
  }
  void show_placeholder() override {}
};

}  // namespace vcam
