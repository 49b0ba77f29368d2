# cmake -DINPUT=<png> -DOUTPUT=<cpp> -P embed_png.cmake
# Writes a C++ source that defines vcam::PLACEHOLDER_PNG with the bytes of INPUT.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes to a line.
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.partial" "// Generated from placeholder.png at build time; not to be edited.
#include \"vcam-core/src/assets/placeholder_png.hpp\"

namespace vcam {
namespace {
const std::uint8_t placeholder_png_bytes[${size}] = {
    ${bytes}
};
}  // namespace

const std::span<const std::uint8_t> PLACEHOLDER_PNG{placeholder_png_bytes, ${size}};

}  // namespace vcam
")
file(RENAME "${OUTPUT}.partial" "${OUTPUT}")
