// Texts and numbers in their debug form, as rejection texts show values.
#pragma once

#include <string>
#include <string_view>

namespace app {

// Quoted, with backslash escapes: "\"no\"", "\"a\\\"b\"", "\"\\u{1}\"",
// "\"\\u{2028}\"". Characters that would not show as themselves (controls,
// format characters, separators but the space, unassigned code points) and
// grapheme extenders are written as \u{hex}.
std::string debug_quoted(std::string_view text);

// The shortest digits that read back as `value`, written out without an
// exponent and with a decimal point: "1.5", "100000000000000000000000.0",
// "0.0000001", "-0.0", "inf", "NaN".
std::string float_text(double value);

}  // namespace app
