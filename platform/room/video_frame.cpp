/*
 * Holds I420 frames in one of two ways: storage of its own, with the Y, U and V planes laid out
 * one after another in a single zeroed vector, or a read-only view of planes held elsewhere, kept
 * alive by a keeper. Both factories check the strides before building, and the constructor is
 * private so every buffer comes from them. Scaling and copying go through libyuv into freshly
 * created buffers of their own.
 */
#include "platform/room/video_frame.hpp"

#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace room {

I420Buffer::I420Buffer(std::uint32_t width, std::uint32_t height, std::uint32_t stride_y,
                       std::uint32_t stride_u, std::uint32_t stride_v)
    : width_(width),
      height_(height),
      stride_y_(stride_y),
      stride_u_(stride_u),
      stride_v_(stride_v) {
  // Width 5, height 3, tight strides 5, 3, 3: chroma_rows is 2, offset_u_ is 15, offset_v_ is 21
  // and the vector holds 27 bytes.
  const std::size_t chroma_rows = (height + 1) / 2;
  offset_u_ = std::size_t{stride_y} * height;
  offset_v_ = offset_u_ + std::size_t{stride_u} * chroma_rows;
  data_.assign(offset_v_ + std::size_t{stride_v} * chroma_rows, 0);
  planes_[0] = data_.data();
  planes_[1] = data_.data() + offset_u_;
  planes_[2] = data_.data() + offset_v_;
}

void I420Buffer::check_strides(std::uint32_t width, std::uint32_t stride_y, std::uint32_t stride_u,
                               std::uint32_t stride_v) {
  // Chroma width rounds up, so width 5 needs U and V strides of at least 3; a smaller stride
  // throws invalid_argument.
  const std::uint32_t chroma = (width + 1) / 2;
  if (stride_y < width || stride_u < chroma || stride_v < chroma) {
    throw std::invalid_argument("I420 stride smaller than the plane's width");
  }
}

std::shared_ptr<I420Buffer> I420Buffer::create(std::uint32_t width, std::uint32_t height) {
  return create(width, height, width, (width + 1) / 2, (width + 1) / 2);
}

std::shared_ptr<I420Buffer> I420Buffer::create(std::uint32_t width, std::uint32_t height,
                                               std::uint32_t stride_y, std::uint32_t stride_u,
                                               std::uint32_t stride_v) {
  check_strides(width, stride_y, stride_u, stride_v);
  // Plain new because make_shared cannot reach the private constructor.
  return std::shared_ptr<I420Buffer>(new I420Buffer(width, height, stride_y, stride_u, stride_v));
}

std::shared_ptr<const I420Buffer> I420Buffer::wrap(std::uint32_t width, std::uint32_t height,
                                                   const std::uint8_t* y, std::uint32_t stride_y,
                                                   const std::uint8_t* u, std::uint32_t stride_u,
                                                   const std::uint8_t* v, std::uint32_t stride_v,
                                                   std::shared_ptr<const void> keeper) {
  check_strides(width, stride_y, stride_u, stride_v);
  // Sized 0 x 0, so nothing of its own is allocated.
  std::shared_ptr<I420Buffer> view(new I420Buffer(0, 0, stride_y, stride_u, stride_v));
  // The real size is set only after construction, since constructing with it would allocate planes
  // that the view never uses.
  view->width_ = width;
  view->height_ = height;
  view->planes_[0] = y;
  view->planes_[1] = u;
  view->planes_[2] = v;
  view->keeper_ = std::move(keeper);
  return view;
}

void I420Buffer::fill(std::uint8_t y, std::uint8_t u, std::uint8_t v) {
  // Whole ranges are filled, row padding included; a wrapped buffer has all offsets at 0 and an
  // empty vector, so nothing is written.
  std::fill(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(offset_u_), y);
  std::fill(data_.begin() + static_cast<std::ptrdiff_t>(offset_u_),
            data_.begin() + static_cast<std::ptrdiff_t>(offset_v_), u);
  std::fill(data_.begin() + static_cast<std::ptrdiff_t>(offset_v_), data_.end(), v);
}

std::shared_ptr<I420Buffer> I420Buffer::crop_and_scale(std::uint32_t width,
                                                       std::uint32_t height) const {
  // The output is created first with tight strides, so a zero-sized request or source returns a
  // zeroed buffer of the requested size without calling libyuv. The whole source is scaled, so the
  // shape changes when the proportions differ.
  auto out = create(width, height);
  if (width == 0 || height == 0 || width_ == 0 || height_ == 0)
    return out;
  libyuv::I420Scale(
      data_y(), static_cast<int>(stride_y_), data_u(), static_cast<int>(stride_u_), data_v(),
      static_cast<int>(stride_v_), static_cast<int>(width_), static_cast<int>(height_),
      out->mutable_data_y(), static_cast<int>(out->stride_y()), out->mutable_data_u(),
      static_cast<int>(out->stride_u()), out->mutable_data_v(), static_cast<int>(out->stride_v()),
      static_cast<int>(width), static_cast<int>(height), libyuv::kFilterBox);
  return out;
}

std::shared_ptr<I420Buffer> I420Buffer::copy() const {
  // The copy keeps the source strides; libyuv copies width bytes per row, so padding stays zero. A
  // wrapped source also yields a buffer of its own, since only the read accessors are used.
  auto out = create(width_, height_, stride_y_, stride_u_, stride_v_);
  libyuv::I420Copy(data_y(), static_cast<int>(stride_y_), data_u(), static_cast<int>(stride_u_),
                   data_v(), static_cast<int>(stride_v_), out->mutable_data_y(),
                   static_cast<int>(stride_y_), out->mutable_data_u(), static_cast<int>(stride_u_),
                   out->mutable_data_v(), static_cast<int>(stride_v_), static_cast<int>(width_),
                   static_cast<int>(height_));
  return out;
}

}  // namespace room
