// The frame number reader on pictures like the SDK persona's: at every
// simulcast layer's size, after scaling, and refusing what is no number.
#include <gtest/gtest.h>

#include <cstdint>

#include "frame_counter.hpp"

namespace {

std::shared_ptr<room::I420Buffer> numbered(std::uint32_t width, std::uint32_t height,
                                           std::uint16_t number) {
  auto picture = room::I420Buffer::create(width, height);
  picture->fill(110, 128, 128);
  lktest::draw_frame_number(*picture, number);
  return picture;
}

TEST(FrameNumberTest, ReadsWhatWasDrawnAtEveryLayerSize) {
  for (const auto& [width, height] : {std::pair{1280u, 720u}, {640u, 360u}, {320u, 180u}}) {
    for (const std::uint16_t number : {0, 1, 0x8000, 0xbeef, 0xffff}) {
      EXPECT_EQ(lktest::read_frame_number(*numbered(width, height, number)), number)
          << width << "x" << height;
    }
  }
}

TEST(FrameNumberTest, SurvivesScalingDownAsALowerLayer) {
  const auto scaled = numbered(1280, 720, 12345)->crop_and_scale(320, 180);
  EXPECT_EQ(lktest::read_frame_number(*scaled), 12345);
}

TEST(FrameNumberTest, RefusesPicturesThatCarryNoNumber) {
  auto plain = room::I420Buffer::create(1280, 720);
  plain->fill(110, 128, 128);
  EXPECT_FALSE(lktest::read_frame_number(*plain));

  // One bit's pair of blocks made alike: damaged, not a different number.
  auto damaged = numbered(1280, 720, 0xbeef);
  for (std::uint32_t y = 0; y < 160; ++y)
    std::fill_n(damaged->mutable_data_y() + y * damaged->stride_y() + 3 * 80, 80, 128);
  EXPECT_FALSE(lktest::read_frame_number(*damaged));

  EXPECT_FALSE(lktest::read_frame_number(*room::I420Buffer::create(32, 18)));
}

}  // namespace
