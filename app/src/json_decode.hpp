// Strict reading of the web app's JSON arguments, with the rejection texts
// the web app matches on. Works on either JSON flavour without copying it
// (a payload's nesting depth never matters beyond the fields read).
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "app/src/records.hpp"

namespace app {

// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"no\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);
std::string describe_json_value(const nlohmann::ordered_json& value);

std::expected<std::string, std::string> decode_string(const nlohmann::json& value);
std::expected<std::string, std::string> decode_string(const nlohmann::ordered_json& value);
std::expected<PersonaItem, std::string> decode_persona_item(const nlohmann::json& value);
std::expected<PersonaItem, std::string> decode_persona_item(const nlohmann::ordered_json& value);
// Object entries are read in ascending byte order of their keys.
std::expected<SessionState, std::string> decode_session_state(const nlohmann::json& value);
std::expected<SessionState, std::string> decode_session_state(const nlohmann::ordered_json& value);

}  // namespace app
