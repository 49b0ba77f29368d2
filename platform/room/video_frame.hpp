// Decoded video frames as the room client delivers them: a buffer of some
// kind that converts to I420, with its rotation and time stamp.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace room {

class I420Buffer;

class VideoFrameBuffer {
 public:
  virtual ~VideoFrameBuffer() = default;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  // The frame as I420 (the buffer itself when it already is one).
  virtual std::shared_ptr<const I420Buffer> to_i420() const = 0;
};

// 8-bit planar Y, U, V; U and V of half the width and half the height,
// rounded up; each plane with its own row stride.
class I420Buffer final : public VideoFrameBuffer, public std::enable_shared_from_this<I420Buffer> {
 public:
  // Tight strides (width, (width + 1) / 2); planes zeroed.
  static std::shared_ptr<I420Buffer> create(std::uint32_t width, std::uint32_t height);
  // Given strides, each at least its plane's width; planes zeroed.
  static std::shared_ptr<I420Buffer> create(std::uint32_t width, std::uint32_t height,
                                            std::uint32_t stride_y, std::uint32_t stride_u,
                                            std::uint32_t stride_v);
  // Planes that someone else holds (a decoder's mapped picture, say), read in
  // place: `keeper` keeps them valid and is released with the buffer. Strides
  // as for create().
  static std::shared_ptr<const I420Buffer> wrap(std::uint32_t width, std::uint32_t height,
                                                const std::uint8_t* y, std::uint32_t stride_y,
                                                const std::uint8_t* u, std::uint32_t stride_u,
                                                const std::uint8_t* v, std::uint32_t stride_v,
                                                std::shared_ptr<const void> keeper);

  I420Buffer(const I420Buffer&) = delete;
  I420Buffer& operator=(const I420Buffer&) = delete;

  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  std::uint32_t chroma_width() const { return (width_ + 1) / 2; }
  std::uint32_t chroma_height() const { return (height_ + 1) / 2; }
  std::shared_ptr<const I420Buffer> to_i420() const override { return shared_from_this(); }

  const std::uint8_t* data_y() const { return planes_[0]; }
  const std::uint8_t* data_u() const { return planes_[1]; }
  const std::uint8_t* data_v() const { return planes_[2]; }
  // Only buffers of our own (create()) are ever writable.
  std::uint8_t* mutable_data_y() { return data_.data(); }
  std::uint8_t* mutable_data_u() { return data_.data() + offset_u_; }
  std::uint8_t* mutable_data_v() { return data_.data() + offset_v_; }
  std::uint32_t stride_y() const { return stride_y_; }
  std::uint32_t stride_u() const { return stride_u_; }
  std::uint32_t stride_v() const { return stride_v_; }

  // Sets every sample of each plane (tests, placeholders).
  void fill(std::uint8_t y, std::uint8_t u, std::uint8_t v);

  // The whole frame scaled to `width` x `height` (box filter) as a new buffer.
  std::shared_ptr<I420Buffer> crop_and_scale(std::uint32_t width, std::uint32_t height) const;

  // Shares no storage: the buffer's bytes copied.
  std::shared_ptr<I420Buffer> copy() const;

 private:
  I420Buffer(std::uint32_t width, std::uint32_t height, std::uint32_t stride_y,
             std::uint32_t stride_u, std::uint32_t stride_v);
  static void check_strides(std::uint32_t width, std::uint32_t stride_y, std::uint32_t stride_u,
                            std::uint32_t stride_v);

  std::uint32_t width_, height_, stride_y_, stride_u_, stride_v_;
  std::size_t offset_u_ = 0, offset_v_ = 0;
  std::vector<std::uint8_t> data_;  // empty when wrapped
  const std::uint8_t* planes_[3] = {nullptr, nullptr, nullptr};
  std::shared_ptr<const void> keeper_;
};

struct VideoFrame {
  std::shared_ptr<const VideoFrameBuffer> buffer;
  int rotation = 0;  // degrees clockwise; the pump ignores it
  std::int64_t timestamp_us = 0;
};

}  // namespace room
