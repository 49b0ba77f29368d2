/*
 * Reads named arguments from a call's payload. keyed_value finds the key in a JSON object body,
 * and each decode function converts that value. Every failure is wrapped in one "invalid args"
 * text.
 */
#include "app/src/args.hpp"

#include <fmt/format.h>

#include "app/src/json_decode.hpp"

namespace app {

namespace {

// E.g. ("token", "vcam_start", "missing") gives "invalid args `token` for command `vcam_start`:
// missing".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

// The value stored under `key`, or the rejection text.
std::expected<const shell::Json*, std::string> keyed_value(const shell::InvokeBody& body,
                                                           std::string_view command,
                                                           std::string_view key) {
  // A bytes payload has no keys, so it is rejected before any lookup.
  const shell::Json* json = std::get_if<shell::Json>(&body);
  if (json == nullptr) {
    return std::unexpected(invalid_args(
        key, command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    command, key)));
  }
  // A JSON body that is not an object, such as an array or null, is reported as a missing key.
  if (json->is_object()) {
    if (auto found = json->find(key); found != json->end())
      return &*found;
  }
  return std::unexpected(
      invalid_args(key, command, fmt::format("command {} missing required key {}", command, key)));
}

}  // namespace

std::expected<std::string, std::string> decode_text_arg(const shell::InvokeBody& body,
                                                        std::string_view command,
                                                        std::string_view key) {
  auto value = keyed_value(body, command, key);
  if (!value)
    return std::unexpected(std::move(value.error()));
  // Decoding errors get the same prefix as missing keys.
  auto text = decode_string(**value);
  if (!text)
    return std::unexpected(invalid_args(key, command, text.error()));
  return text;
}

std::expected<SessionState, std::string> decode_session_arg(const shell::InvokeBody& body,
                                                            std::string_view command,
                                                            std::string_view key) {
  auto value = keyed_value(body, command, key);
  if (!value)
    return std::unexpected(std::move(value.error()));
  auto session = decode_session_state(**value);
  if (!session)
    return std::unexpected(invalid_args(key, command, session.error()));
  return session;
}

}  // namespace app
