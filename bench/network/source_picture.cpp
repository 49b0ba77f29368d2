/*
 * Builds an I420 picture that depends only on width, height and number: a flat luma background
 * with chroma set to 128, the number drawn by lktest::draw_frame_number, and below row `top`
 * stripes of squares that scroll with the number plus a bar that steps with it. Only the luma
 * plane varies, so the same number always gives the same picture.
 */
#include "source_picture.hpp"

#include <algorithm>
#include <cstring>

#include "frame_counter.hpp"

namespace netbench {
namespace {

constexpr std::uint8_t BACKGROUND = 110;
constexpr std::uint32_t SQUARE = 64;
constexpr std::uint32_t SCROLL = 4;
constexpr std::uint8_t DARK = 60;
constexpr std::uint8_t LIGHT = 170;
constexpr std::uint8_t BAR = 200;
constexpr std::uint32_t BAR_WIDTH = 40;
constexpr std::uint32_t BAR_STEP = 8;

}  // namespace

std::shared_ptr<room::I420Buffer> source_picture(std::uint32_t width, std::uint32_t height,
                                                 std::uint16_t number) {
  auto picture = room::I420Buffer::create(width, height);
  std::uint8_t* luma = picture->mutable_data_y();
  const std::uint32_t stride = picture->stride_y();
  for (std::uint32_t y = 0; y < height; ++y)
    std::memset(luma + y * stride, BACKGROUND, width);
  std::memset(picture->mutable_data_u(), 128,
              std::size_t{picture->stride_u()} * picture->chroma_height());
  std::memset(picture->mutable_data_v(), 128,
              std::size_t{picture->stride_v()} * picture->chroma_height());
  lktest::draw_frame_number(*picture, number);

  // Rows above `top` keep only the background and the drawn number; the stripes and the bar start
  // here.
  const std::uint32_t top = 2 * (width / lktest::FRAME_NUMBER_BITS) + 20;
  const std::uint32_t period = 2 * SQUARE;
  for (std::uint32_t band = 0; top + band * SQUARE < height; ++band) {
    const std::uint32_t y0 = top + band * SQUARE;
    const std::uint32_t y1 = std::min(height, y0 + SQUARE);
    // Example: number 40 gives 160 % 128 = 32, so even bands shift by 32 and odd bands by 96,
    // scrolling the other way.
    const std::uint32_t moved = number * SCROLL % period;
    // The outer % keeps a zero move at 0 rather than 128.
    const std::uint32_t shift = band & 1 ? (period - moved) % period : moved;
    std::uint8_t* first = luma + y0 * stride;
    for (std::uint32_t x = 0; x < width; ++x)
      first[x] = (((x + shift) / SQUARE) & 1) ^ (band & 1) ? LIGHT : DARK;
    // Copies the band's first row down; y1 cuts the last band off at the picture's bottom.
    for (std::uint32_t y = y0 + 1; y < y1; ++y)
      std::memcpy(luma + y * stride, first, width);
  }
  // Example: width 1280 and number 200 give 1600 % 1280 = 320.
  const std::uint32_t bar = number * BAR_STEP % width;
  // The min clips the bar at the right edge: at bar 1264 only 16 columns are drawn.
  for (std::uint32_t y = top; y < height; ++y)
    std::memset(luma + y * stride + bar, BAR, std::min(width, bar + BAR_WIDTH) - bar);
  return picture;
}

}  // namespace netbench
