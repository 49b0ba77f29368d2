#include "app/src/debug_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace app {
namespace {

struct CodeRange {
  std::uint32_t first;
  std::uint32_t last;
};

#include "app/src/debug_escapes.inc"

template <std::size_t N>
bool in(const CodeRange (&ranges)[N], std::uint32_t c) {
  auto after =
      std::upper_bound(std::begin(ranges), std::end(ranges), c,
                       [](std::uint32_t value, const CodeRange& r) { return value < r.first; });
  return after != std::begin(ranges) && c <= std::prev(after)->last;
}

// The next code point of `text` from `at`, or none for a byte that starts no
// well-formed UTF-8 sequence (one byte is consumed then).
std::optional<std::uint32_t> next_code_point(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at++]);
  if (lead < 0x80)
    return lead;
  std::size_t length = 0;
  std::uint32_t c = 0;
  std::uint32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 1, c = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 2, c = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 3, c = lead & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - at < length)
    return std::nullopt;
  for (std::size_t i = 0; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80)
      return std::nullopt;
    c = (c << 6) | (next & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
    return std::nullopt;
  at += length;
  return c;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = at;
    const auto decoded = next_code_point(text, at);
    if (!decoded) {
      out += "\xEF\xBF\xBD";  // a byte that is no UTF-8 shows as the replacement character
      continue;
    }
    const std::uint32_t c = *decoded;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (in(NOT_PRINTABLE, c) || in(GRAPHEME_EXTEND, c)) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out.append(text, start, at - start);
    }
  }
  out += '"';
  return out;
}

std::string float_text(double value) {
  if (std::isnan(value))
    return "NaN";
  if (std::isinf(value))
    return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come in scientific form; they are then
  // laid out in full ("fixed" without a precision would print the exact
  // binary value of large numbers instead).
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, ec == std::errc{} ? static_cast<std::size_t>(end - buffer) : 0);
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.')
      digits += c;
  }
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // The decimal point sits after `point` digits.
  const long point = 1L + exponent;
  const auto count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= count) {
    out += digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace app
