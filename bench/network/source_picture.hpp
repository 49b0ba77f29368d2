// The SDK persona's picture (tests/livekit-sdk/frame-counter.mjs drawFrame),
// regenerated from its frame number to judge what the camera got.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/room/video_frame.hpp"

namespace netbench {

// A 1280x720 (or any) I420 picture exactly as the persona draws frame `number`.
std::shared_ptr<room::I420Buffer> source_picture(std::uint32_t width, std::uint32_t height,
                                                 std::uint16_t number);

}  // namespace netbench
