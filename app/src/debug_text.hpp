// Texts in their debug form: quoted, with backslash escapes.
#pragma once

#include <string>
#include <string_view>

namespace app {

// "\"no\"", "\"a\\\"b\"", "\"\\u{1}\"".
std::string debug_quoted(std::string_view text);

}  // namespace app
