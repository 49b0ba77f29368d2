// Fitting decoded frames into the camera's fixed canvas: scaled to fit with
// the aspect ratio kept, centred, the rest black; 32-bit BGRA out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace room {
class I420Buffer;
}

namespace vcam {

// Where the fitted picture lies on the canvas.
struct CanvasLayout {
  bool valid = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;

  friend bool operator==(const CanvasLayout&, const CanvasLayout&) = default;
};

// The fitted size and placement of a `source_width` x `source_height` frame on
// a `canvas_width` x `canvas_height` canvas (both sides at least 2). Always
// valid; a frame with a zero side covers the whole canvas.
CanvasLayout fit_frame(std::uint32_t canvas_width, std::uint32_t canvas_height,
                       std::uint32_t source_width, std::uint32_t source_height);

// How the colour conversion reaches the canvas. Both give the same bytes;
// `direct` writes into the canvas at the fitted offset, `via_scratch`
// converts into a tight buffer first and copies it row by row.
enum class ConvertPath { direct, via_scratch };

// Owned by one frame pump; not shared. Allocates its canvas once; buffers for
// scaling and conversion grow only when a larger picture needs them.
class Converter {
 public:
  // Both sides at least 2, `width` x `height` x 4 below 2^32. The canvas
  // starts opaque black.
  Converter(std::uint32_t width, std::uint32_t height, ConvertPath path = ConvertPath::direct);

  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  Converter(Converter&&) noexcept = default;
  Converter& operator=(Converter&&) noexcept = default;

  // Fits `frame` into the canvas and releases it. The view covers the whole
  // canvas (`width` x `height` x 4 bytes, rows `stride()` apart) and stays
  // valid until the next call.
  std::span<const std::uint8_t> convert(std::shared_ptr<const room::I420Buffer> frame);

  // The placement of the last converted frame (not valid before the first).
  const CanvasLayout& layout() const { return layout_; }
  std::span<const std::uint8_t> canvas() const { return canvas_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::size_t stride() const { return std::size_t{width_} * 4; }

 private:
  void clear_canvas();
  // Scales the whole frame to the layout's size into `scaled_`.
  void scale_into_planes(const room::I420Buffer& frame);

  std::uint32_t width_;
  std::uint32_t height_;
  ConvertPath path_;
  std::vector<std::uint8_t> canvas_;
  std::vector<std::uint8_t> scratch_;  // via_scratch only: fitted width x 4 x fitted height
  std::vector<std::uint8_t> scaled_;   // Y, U and V of the scaled frame, tight strides
  CanvasLayout layout_;
};

}  // namespace vcam
