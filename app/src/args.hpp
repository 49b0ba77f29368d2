// Reading the commands' JSON-keyed arguments from a call's payload, with the
// rejection texts the web app matches on.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/src/records.hpp"
#include "platform/shell/core/types.hpp"

namespace app {

// The text argument `key` of `command`, or the whole rejection text
// "invalid args `{key}` for command `{command}`: {why}".
std::expected<std::string, std::string> decode_text_arg(const shell::InvokeBody& body,
                                                        std::string_view command,
                                                        std::string_view key);
std::expected<SessionState, std::string> decode_session_arg(const shell::InvokeBody& body,
                                                            std::string_view command,
                                                            std::string_view key);

}  // namespace app
