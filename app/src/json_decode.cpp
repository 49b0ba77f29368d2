/*
 * Checks the web app's JSON arguments against the records and produces rejection texts in a fixed
 * wording. Each public overload forwards to one template, so json and ordered_json share the same
 * logic. A struct is accepted either as an object or as an array. An object is walked in sorted
 * key order, and unknown keys are ignored. An array is read in field order and must have the exact
 * length. The first failure found returns its text at once, and describe renders the offending
 * value inside that text.
 */
#include "app/src/json_decode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "app/src/debug_text.hpp"

namespace app {

namespace {

template <class J>
std::string describe(const J& value) {
  using Type = typename J::value_t;
  switch (value.type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      return fmt::format("boolean `{}`", value.template get<bool>());
    case Type::number_integer:
      // nlohmann keeps signed and unsigned integers apart, so each is read with its own type and a
      // large unsigned value prints without wrapping.
      return fmt::format("integer `{}`", value.template get<std::int64_t>());
    case Type::number_unsigned:
      return fmt::format("integer `{}`", value.template get<std::uint64_t>());
    case Type::number_float:
      return fmt::format("floating point `{}`", float_text(value.template get<double>()));
    case Type::string:
      return "string " + debug_quoted(value.template get_ref<const std::string&>());
    case Type::array:
      return "sequence";
    case Type::object:
      return "map";
    case Type::binary:
      return "byte array";
    // A discarded value (the parser's placeholder) breaks out to the "unit value" text below.
    case Type::discarded:
      break;
  }
  return "unit value";
}

template <class J>
std::string invalid_type(const J& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

// An object's entries in ascending byte order of their keys.
template <class J>
std::vector<std::pair<std::string_view, const J*>> sorted_entries(const J& object) {
  std::vector<std::pair<std::string_view, const J*>> entries;
  entries.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it)
    entries.emplace_back(it.key(), &it.value());
  // The visiting order decides which error is reported when several fields are bad. For
  // {"name":1,"id":2} the "id" error comes first because "id" sorts before "name". The
  // string_views point into the object, so the vector must not outlive it.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return entries;
}

template <class J>
std::expected<std::string, std::string> read_string(const J& value) {
  if (!value.is_string())
    return std::unexpected(invalid_type(value, "a string"));
  return value.template get<std::string>();
}

template <class J>
std::expected<std::optional<std::string>, std::string> read_optional_string(const J& value) {
  // null becomes an empty optional; any other non-string gives the "expected a string" text.
  if (value.is_null())
    return std::optional<std::string>{};
  auto text = read_string(value);
  if (!text)
    return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

template <class J>
std::expected<bool, std::string> read_bool(const J& value) {
  if (!value.is_boolean())
    return std::unexpected(invalid_type(value, "a boolean"));
  return value.template get<bool>();
}

template <class J>
std::expected<PersonaItem, std::string> read_persona_item(const J& value) {
  PersonaItem item;
  if (value.is_object()) {
    bool has_id = false, has_name = false;
    for (const auto& [key, entry] : sorted_entries(value)) {
      if (key == "id" || key == "name") {
        auto text = read_string(*entry);
        if (!text)
          return std::unexpected(text.error());
        (key == "id" ? item.id : item.name) = std::move(*text);
        (key == "id" ? has_id : has_name) = true;
      }
    }
    // The presence checks run after the loop, so a bad field beats a missing one. {"name":1}
    // reports "invalid type: integer `1`, expected a string", not "missing field `id`".
    if (!has_id)
      return std::unexpected(missing_field("id"));
    if (!has_name)
      return std::unexpected(missing_field("name"));
    return item;
  }
  if (value.is_array()) {
    constexpr std::string_view expected = "struct PersonaItem with 2 elements";
    const std::size_t n = value.size();
    // The length is tested before each element, so ["a"] fails at i=1 with "invalid length 1,
    // expected struct PersonaItem with 2 elements". [5] reports the type error first.
    for (std::size_t i = 0; i < 2; ++i) {
      if (i >= n)
        return std::unexpected(invalid_length(n, expected));
      auto text = read_string(value[i]);
      if (!text)
        return std::unexpected(text.error());
      (i == 0 ? item.id : item.name) = std::move(*text);
    }
    // Extra elements are only noticed after both fields read cleanly: ["a","b","c"] gives "invalid
    // length 3, expected fewer elements in array".
    if (n > 2)
      return std::unexpected(invalid_length(n, "fewer elements in array"));
    return item;
  }
  return std::unexpected(invalid_type(value, "struct PersonaItem"));
}

template <class J>
std::expected<std::vector<PersonaItem>, std::string> read_personas(const J& value) {
  if (!value.is_array())
    return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<PersonaItem> items;
  items.reserve(value.size());
  for (const auto& element : value) {
    auto item = read_persona_item(element);
    // The first bad element ends the read. The text does not say which index failed.
    if (!item)
      return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

template <class J>
std::expected<SessionState, std::string> read_session_state(const J& value) {
  SessionState state;
  if (value.is_object()) {
    bool has_busy = false, has_personas = false;
    for (const auto& [key, entry] : sorted_entries(value)) {
      // status and activePersonaId are optional: an absent key leaves nullopt, the same as null.
      // busy and personas must be present.
      if (key == "status" || key == "activePersonaId") {
        auto text = read_optional_string(*entry);
        if (!text)
          return std::unexpected(text.error());
        (key == "status" ? state.status : state.activePersonaId) = std::move(*text);
      } else if (key == "busy") {
        auto busy = read_bool(*entry);
        if (!busy)
          return std::unexpected(busy.error());
        state.busy = *busy;
        has_busy = true;
      } else if (key == "personas") {
        auto personas = read_personas(*entry);
        if (!personas)
          return std::unexpected(personas.error());
        state.personas = std::move(*personas);
        has_personas = true;
      }
    }
    // Sorted order is activePersonaId, busy, personas, status. So {"busy":"x","status":3} reports
    // busy's type error, and the status error is never reached.
    if (!has_busy)
      return std::unexpected(missing_field("busy"));
    if (!has_personas)
      return std::unexpected(missing_field("personas"));
    return state;
  }
  if (value.is_array()) {
    // Elements in declared order; the count is tested before each element.
    constexpr std::string_view expected = "struct SessionState with 4 elements";
    const std::size_t n = value.size();
    auto need = [&](std::size_t i) -> std::expected<void, std::string> {
      if (i >= n)
        return std::unexpected(invalid_length(n, expected));
      return {};
    };
    // Each need(i) guards one element, so [null,true] stops at need(2) with "invalid length 2,
    // expected struct SessionState with 4 elements" after reading two fields.
    if (auto ok = need(0); !ok)
      return std::unexpected(ok.error());
    auto status = read_optional_string(value[0]);
    if (!status)
      return std::unexpected(status.error());
    state.status = std::move(*status);
    if (auto ok = need(1); !ok)
      return std::unexpected(ok.error());
    auto busy = read_bool(value[1]);
    if (!busy)
      return std::unexpected(busy.error());
    state.busy = *busy;
    if (auto ok = need(2); !ok)
      return std::unexpected(ok.error());
    auto active = read_optional_string(value[2]);
    if (!active)
      return std::unexpected(active.error());
    state.activePersonaId = std::move(*active);
    if (auto ok = need(3); !ok)
      return std::unexpected(ok.error());
    auto personas = read_personas(value[3]);
    if (!personas)
      return std::unexpected(personas.error());
    state.personas = std::move(*personas);
    if (n > 4)
      return std::unexpected(invalid_length(n, "fewer elements in array"));
    return state;
  }
  // A scalar such as 5 gives "invalid type: integer `5`, expected struct SessionState".
  return std::unexpected(invalid_type(value, "struct SessionState"));
}

}  // namespace

// The public overloads only pick the JSON flavour for the shared templates.
std::string describe_json_value(const nlohmann::json& value) {
  return describe(value);
}
std::string describe_json_value(const nlohmann::ordered_json& value) {
  return describe(value);
}

std::expected<std::string, std::string> decode_string(const nlohmann::json& value) {
  return read_string(value);
}
std::expected<std::string, std::string> decode_string(const nlohmann::ordered_json& value) {
  return read_string(value);
}

std::expected<PersonaItem, std::string> decode_persona_item(const nlohmann::json& value) {
  return read_persona_item(value);
}
std::expected<PersonaItem, std::string> decode_persona_item(const nlohmann::ordered_json& value) {
  return read_persona_item(value);
}

std::expected<SessionState, std::string> decode_session_state(const nlohmann::json& value) {
  return read_session_state(value);
}
std::expected<SessionState, std::string> decode_session_state(const nlohmann::ordered_json& value) {
  return read_session_state(value);
}

}  // namespace app
