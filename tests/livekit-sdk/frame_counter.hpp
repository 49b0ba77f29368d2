// The frame number that the SDK persona (publisher.mjs, frame-counter.mjs)
// draws into its pictures: two rows of 16 square blocks across the top, the
// number's bits (white = 1, most significant first) over their complement.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/room/video_frame.hpp"

namespace lktest {

inline constexpr int FRAME_NUMBER_BITS = 16;

// None when a block pair does not read as one clear bit (not such a picture,
// or one damaged beyond reading).
std::optional<std::uint16_t> read_frame_number(const room::I420Buffer& picture);

// Draws `number` the same way (tests of the reader).
void draw_frame_number(room::I420Buffer& picture, std::uint16_t number);

}  // namespace lktest
