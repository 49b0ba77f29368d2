/*
 * Fits decoded I420 frames into a fixed BGRA canvas. fit_frame works out a centred,
 * aspect-preserving rectangle with even sides. Converter::convert scales the frame to that
 * rectangle when needed, converts it to 32-bit pixels at the rectangle's offset and returns a view
 * of the whole canvas. The canvas is cleared to opaque black at construction and whenever the
 * rectangle changes, so the bars around the picture stay black. The scaled-plane and scratch
 * buffers persist across calls and are reused.
 */
#include "vcam-core/src/convert.hpp"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <cstring>
#include <stdexcept>

#include "platform/room/video_frame.hpp"

namespace vcam {

namespace {

// Opaque black as one 32-bit BGRA pixel read little-endian: bytes 0, 0, 0, 255.
constexpr std::uint32_t OPAQUE_BLACK = 0xFF000000u;

// Even and at least 2, so the chroma planes of the scaled frame line up.
std::uint32_t even_at_least_two(std::uint32_t value) {
  // 0, 1 and 2 give 2; larger values lose their low bit, so 533 becomes 532.
  return value < 3 ? 2 : (value & ~std::uint32_t{1});
}

int as_int(std::uint32_t value) {
  return static_cast<int>(value);
}

}  // namespace

CanvasLayout fit_frame(std::uint32_t canvas_width, std::uint32_t canvas_height,
                       std::uint32_t source_width, std::uint32_t source_height) {
  std::uint32_t fw = canvas_width;
  std::uint32_t fh = canvas_height;
  if (source_width > 0 && source_height > 0) {
    // Aspect ratios are compared by cross-multiplying in 64 bits, which avoids division and
    // overflow. When wide > tall the source is relatively wider than the canvas, so its width
    // fills the canvas and its height shrinks. On 1280x720, a 1920x800 source gives fh = 1024000 /
    // 1920 = 533, rounded to 532 and placed at y = 94. A 640x480 source gives fw = 960, placed at
    // x = 160.
    const std::uint64_t wide = std::uint64_t{canvas_height} * source_width;
    const std::uint64_t tall = std::uint64_t{canvas_width} * source_height;
    if (wide > tall) {
      fh = static_cast<std::uint32_t>(tall / source_width);
    } else {
      fw = static_cast<std::uint32_t>(wide / source_height);
    }
    fw = even_at_least_two(fw);
    fh = even_at_least_two(fh);
  }
  return CanvasLayout{.valid = true,
                      .width = fw,
                      .height = fh,
                      .x = (canvas_width - fw) / 2,
                      .y = (canvas_height - fh) / 2};
}

Converter::Converter(std::uint32_t width, std::uint32_t height, ConvertPath path)
    : width_(width), height_(height), path_(path) {
  // A canvas below 2^32 bytes with a height of at least 2 keeps width × 4 under 2^31, so the int
  // strides passed to libyuv fit.
  if (width < 2 || height < 2 || std::uint64_t{width} * height * 4 >= (std::uint64_t{1} << 32)) {
    throw std::invalid_argument("canvas size out of range");
  }
  canvas_.resize(std::size_t{width} * height * 4);
  clear_canvas();
}

void Converter::clear_canvas() {
  libyuv::ARGBRect(canvas_.data(), as_int(width_ * 4), 0, 0, as_int(width_), as_int(height_),
                   OPAQUE_BLACK);
}

void Converter::scale_into_planes(const room::I420Buffer& frame) {
  const std::size_t fw = layout_.width;
  const std::size_t fh = layout_.height;
  const std::size_t luma = fw * fh;
  // Layouts here have even sides, so each chroma plane is exactly half the luma size in each
  // direction.
  const std::size_t chroma = (fw / 2) * (fh / 2);
  // Grows only for a larger picture than any before; never shrinks.
  if (scaled_.size() < luma + 2 * chroma)
    scaled_.resize(luma + 2 * chroma);
  std::uint8_t* y = scaled_.data();
  std::uint8_t* u = y + luma;
  std::uint8_t* v = u + chroma;
  libyuv::I420Scale(frame.data_y(), as_int(frame.stride_y()), frame.data_u(),
                    as_int(frame.stride_u()), frame.data_v(), as_int(frame.stride_v()),
                    as_int(frame.width()), as_int(frame.height()), y, as_int(layout_.width), u,
                    as_int(layout_.width / 2), v, as_int(layout_.width / 2), as_int(layout_.width),
                    as_int(layout_.height), libyuv::kFilterBox);
}

std::span<const std::uint8_t> Converter::convert(std::shared_ptr<const room::I420Buffer> frame) {
  const std::uint32_t sw = frame->width();
  const std::uint32_t sh = frame->height();
  const CanvasLayout fitted = fit_frame(width_, height_, sw, sh);
  // layout_ starts not valid and fit_frame always returns a valid layout, so the first call always
  // clears the canvas.
  if (fitted != layout_) {
    clear_canvas();
    layout_ = fitted;
  }
  const std::size_t canvas_stride = stride();
  std::uint8_t* picture = canvas_.data() + layout_.y * canvas_stride + std::size_t{layout_.x} * 4;

  if (sw == 0 || sh == 0) {
    // Nothing to scale from: the whole picture area is black.
    libyuv::ARGBRect(picture, as_int(width_ * 4), 0, 0, as_int(layout_.width),
                     as_int(layout_.height), OPAQUE_BLACK);
    return canvas_;
  }

  const std::uint8_t* y = frame->data_y();
  const std::uint8_t* u = frame->data_u();
  const std::uint8_t* v = frame->data_v();
  int stride_y = as_int(frame->stride_y());
  int stride_u = as_int(frame->stride_u());
  int stride_v = as_int(frame->stride_v());
  // A frame already at the fitted size is converted straight from its own planes and strides.
  if (sw != layout_.width || sh != layout_.height) {
    scale_into_planes(*frame);
    y = scaled_.data();
    u = y + std::size_t{layout_.width} * layout_.height;
    v = u + std::size_t{layout_.width / 2} * (layout_.height / 2);
    stride_y = as_int(layout_.width);
    stride_u = stride_v = as_int(layout_.width / 2);
  }

  if (path_ == ConvertPath::direct) {
    libyuv::I420ToARGB(y, stride_y, u, stride_u, v, stride_v, picture, as_int(width_ * 4),
                       as_int(layout_.width), as_int(layout_.height));
  } else {
    const std::size_t row = std::size_t{layout_.width} * 4;
    scratch_.resize(row * layout_.height);
    libyuv::I420ToARGB(y, stride_y, u, stride_u, v, stride_v, scratch_.data(), as_int(row),
                       as_int(layout_.width), as_int(layout_.height));
    for (std::size_t i = 0; i < layout_.height; ++i) {
      std::memcpy(picture + i * canvas_stride, scratch_.data() + i * row, row);
    }
  }
  // Drops this call's reference to the frame before returning.
  frame.reset();
  return canvas_;
}

}  // namespace vcam
