#include "frame_counter.hpp"

#include <cstdlib>

namespace lktest {
namespace {

constexpr int WHITE = 235;
constexpr int BLACK = 16;
// Two blocks of a bit differ by this much at least in a readable picture.
constexpr int MIN_CONTRAST = 80;

std::uint32_t block_size(const room::I420Buffer& picture) {
  return picture.width() / FRAME_NUMBER_BITS;
}

// Mean luma of a 5 x 5 grid over the block's middle half: away from edges
// that an encoder or a scaler smears.
int block_mean(const room::I420Buffer& picture, std::uint32_t x0, std::uint32_t y0) {
  const std::uint32_t block = block_size(picture);
  int sum = 0;
  for (std::uint32_t j = 0; j < 5; ++j) {
    for (std::uint32_t i = 0; i < 5; ++i) {
      const std::uint32_t x = x0 + block * (2 + i) / 8;
      const std::uint32_t y = y0 + block * (2 + j) / 8;
      sum += picture.data_y()[y * picture.stride_y() + x];
    }
  }
  return sum / 25;
}

}  // namespace

std::optional<std::uint16_t> read_frame_number(const room::I420Buffer& picture) {
  const std::uint32_t block = block_size(picture);
  if (block < 4 || 2 * block > picture.height())
    return std::nullopt;
  unsigned number = 0;
  for (int bit = 0; bit < FRAME_NUMBER_BITS; ++bit) {
    const int top = block_mean(picture, bit * block, 0);
    const int bottom = block_mean(picture, bit * block, block);
    if (std::abs(top - bottom) < MIN_CONTRAST)
      return std::nullopt;
    number = (number << 1) | (top > bottom ? 1u : 0u);
  }
  return static_cast<std::uint16_t>(number);
}

void draw_frame_number(room::I420Buffer& picture, std::uint16_t number) {
  const std::uint32_t block = block_size(picture);
  for (int bit = 0; bit < FRAME_NUMBER_BITS; ++bit) {
    const bool on = (number >> (FRAME_NUMBER_BITS - 1 - bit)) & 1;
    for (std::uint32_t y = 0; y < 2 * block && y < picture.height(); ++y) {
      const bool top = y < block;
      std::uint8_t* row = picture.mutable_data_y() + y * picture.stride_y() + bit * block;
      for (std::uint32_t x = 0; x < block; ++x)
        row[x] = top == on ? WHITE : BLACK;
    }
  }
}

}  // namespace lktest
