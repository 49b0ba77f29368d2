// The camera's built-in placeholder picture, compiled in from placeholder.png.
#pragma once

#include <cstdint>
#include <span>

namespace vcam {

extern const std::span<const std::uint8_t> PLACEHOLDER_PNG;

}  // namespace vcam
