/*
 * Parses the update endpoint's JSON manifest and picks the entry for this build.
 * parse_without_duplicates parses the body while a callback tracks the keys of each open object.
 * parse_manifest then checks the version, notes and publication date, and then either a
 * "platforms" table read entry by entry through read_entry or a top-level url and signature. The
 * first failed check ends parsing with display text. pick_platform then tries the keys from
 * platform_keys in order against the result.
 */
#include "platform/shell/plugins/updater/manifest.hpp"

#include <fmt/format.h>

#include <array>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/url/url.hpp"

namespace shell::updater {

namespace {

using Json = nlohmann::json;

// Text that starts with '[' but has no "] " is kept whole.
std::string strip_json_prefix(std::string_view what) {
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!what.empty() && what.front() == '[') {
    if (auto end = what.find("] "); end != std::string_view::npos)
      what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// Parses `body`, rejecting any object that names a key twice.
std::expected<Json, std::string> parse_without_duplicates(std::string_view body) {
  // There is one key set per open object, innermost last, so a key may repeat in nested or sibling
  // objects but not within one object.
  std::vector<std::set<std::string, std::less<>>> open_objects;
  std::optional<std::string> duplicate;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty())
          open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        // insert(...).second is false when the innermost set already has the key; only the first
        // duplicate is kept for the message.
        if (!open_objects.empty() &&
            !open_objects.back().insert(parsed.get<std::string>()).second && !duplicate)
          duplicate = parsed.get<std::string>();
        break;
      default:
        break;
    }
    // Returning true keeps every value, so the callback only observes and parsing runs to the end
    // even after a duplicate.
    return true;
  };
  Json value;
  try {
    value = Json::parse(body.begin(), body.end(), watch);
  } catch (const Json::exception& error) {
    return std::unexpected(
        fmt::format("the update response is not JSON: {}", strip_json_prefix(error.what())));
  }
  // This is checked after a successful parse, so malformed JSON is reported as such even if a
  // duplicate key came before the syntax error.
  if (duplicate)
    return std::unexpected(fmt::format("the update manifest gives the key `{}` twice", *duplicate));
  return value;
}

// A member that must be text when present; null counts as absent.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& object,
                                                                     std::string_view key,
                                                                     std::string_view where) {
  auto it = object.find(key);
  // `where` prefixes the key in messages, for example "platforms.windows-x86_64." followed by
  // "url".
  if (it == object.end() || it->is_null())
    return std::optional<std::string>();
  if (!it->is_string())
    return std::unexpected(fmt::format("the update manifest's `{}{}` must be a string, not {}",
                                       where, key, it->type_name()));
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<std::string, std::string> package_url(const std::string& text,
                                                    std::string_view where) {
  // The entry stores the href of the parsed URL, not `text` as written.
  auto parsed = url::parse(text);
  if (!parsed)
    return std::unexpected(fmt::format("the update manifest's `{}url` is not a URL", where));
  return parsed->href();
}

std::expected<ManifestEntry, std::string> read_entry(const std::string& platform,
                                                     const Json& value) {
  const std::string where = fmt::format("platforms.{}.", platform);
  if (!value.is_object())
    return std::unexpected(
        fmt::format("the update manifest's `platforms.{}` must be an object", platform));
  // Both members are type-checked before either is required, so a numeric "url" is reported as a
  // type error even when "signature" is missing.
  auto address = optional_text(value, "url", where);
  if (!address)
    return std::unexpected(address.error());
  auto signature = optional_text(value, "signature", where);
  if (!signature)
    return std::unexpected(signature.error());
  if (!*address)
    return std::unexpected(fmt::format("the update manifest's `{}url` is missing", where));
  if (!*signature)
    return std::unexpected(fmt::format("the update manifest's `{}signature` is missing", where));
  auto absolute = package_url(**address, where);
  if (!absolute)
    return std::unexpected(absolute.error());
  return ManifestEntry{std::move(*absolute), std::move(**signature)};
}

constexpr std::array<std::string_view, 2> kPlatformKeys = {"windows-x86_64-nsis", "windows-x86_64"};

// Reads exactly `count` decimal digits from `at`. For example, digits("2024-05", 0, 4, v) sets v
// to 2024. It returns false when the text is too short or holds a non-digit, and `value` may be
// partly written then.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size())
    return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9')
      return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Under the Gregorian rule 2000 is a leap year and 1900 is not. The caller checks that `month`
  // is 1 to 12 before indexing.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::string_view strip_leading_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v')
    text.remove_prefix(1);
  return text;
}

bool is_rfc3339_date_time(std::string_view t) {
  int year, month, day, hour, minute, second;
  // digits checks the year's bounds itself. Size 20 is the shortest accepted form,
  // "YYYY-MM-DDTHH:MM:SSZ", and makes every fixed index up to 19 readable.
  if (!digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, month) ||
      t[7] != '-' || !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') ||
      !digits(t, 11, 2, hour) || t[13] != ':' || !digits(t, 14, 2, minute) || t[16] != ':' ||
      !digits(t, 17, 2, second))
    return false;
  // A second of 60 allows a leap second, and days are checked against the real month length, so
  // February 29 passes only in leap years.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60)
    return false;
  std::size_t at = 19;
  // A fraction needs at least one digit after the dot, and it may have any number of digits.
  if (t[at] == '.') {
    const std::size_t first = ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9')
      ++at;
    if (at == first)
      return false;
  }
  // A zone is required: 'Z' or 'z' must end the text, or else a signed offset of exactly six
  // characters, such as "+02:00", must end it.
  if (at >= t.size())
    return false;
  if (t[at] == 'Z' || t[at] == 'z')
    return at + 1 == t.size();
  if (t[at] != '+' && t[at] != '-')
    return false;
  int offset_hour, offset_minute;
  return at + 6 == t.size() && digits(t, at + 1, 2, offset_hour) && t[at + 3] == ':' &&
         digits(t, at + 4, 2, offset_minute) && offset_hour <= 23 && offset_minute <= 59;
}

std::span<const std::string_view> platform_keys() {
  return kPlatformKeys;
}

std::expected<Manifest, std::string> parse_manifest(std::string_view body) {
  auto document = parse_without_duplicates(body);
  if (!document)
    return std::unexpected(document.error());
  const Json& root = *document;
  if (!root.is_object())
    return std::unexpected(
        fmt::format("the update manifest must be a JSON object, not {}", root.type_name()));

  Manifest manifest;
  // If both "version" and "name" appear, the manifest is refused. If neither appears, the lookup
  // of "name" finds nothing and the missing-version error follows.
  const bool has_version = root.contains("version");
  if (has_version && root.contains("name"))
    return std::unexpected(
        std::string("the update manifest gives its version twice (`version` and `name`)"));
  auto version_text = optional_text(root, has_version ? "version" : "name", "");
  if (!version_text)
    return std::unexpected(version_text.error());
  if (!*version_text)
    return std::unexpected(std::string("the update manifest has no `version`"));
  // For example, "v1.2.3" parses as 1.2.3, and the error message quotes the text as written.
  auto version = semver::parse(strip_leading_v(**version_text));
  if (!version)
    return std::unexpected(fmt::format("the update manifest's version `{}` is not valid: {}",
                                       **version_text, version.error()));
  manifest.version = std::move(*version);

  auto notes = optional_text(root, "notes", "");
  if (!notes)
    return std::unexpected(notes.error());
  manifest.notes = std::move(*notes);

  auto date = optional_text(root, "pub_date", "");
  if (!date)
    return std::unexpected(date.error());
  if (*date && !is_rfc3339_date_time(**date))
    return std::unexpected(
        fmt::format("the update manifest's `pub_date` `{}` is not an RFC 3339 date-time", **date));
  manifest.pub_date = std::move(*date);

  // Top-level address and signature: type-checked always, used without "platforms".
  auto address = optional_text(root, "url", "");
  if (!address)
    return std::unexpected(address.error());
  auto signature = optional_text(root, "signature", "");
  if (!signature)
    return std::unexpected(signature.error());

  // A null "platforms" counts as absent. When the table is present every entry must be valid, an
  // empty object gives an empty table, and the top-level url and signature are not required.
  if (auto platforms = root.find("platforms"); platforms != root.end() && !platforms->is_null()) {
    if (!platforms->is_object())
      return std::unexpected(fmt::format(
          "the update manifest's `platforms` must be an object, not {}", platforms->type_name()));
    auto& table = manifest.platforms.emplace();
    for (const auto& [key, value] : platforms->items()) {
      auto entry = read_entry(key, value);
      if (!entry)
        return std::unexpected(entry.error());
      table.emplace(key, std::move(*entry));
    }
    return manifest;
  }

  // Without a table both top-level fields are required, and the result goes into `common`.
  if (!*address)
    return std::unexpected(std::string("the `url` field was not set on the updater response"));
  if (!*signature)
    return std::unexpected(
        std::string("the `signature` field was not set on the updater response"));
  auto absolute = package_url(**address, "");
  if (!absolute)
    return std::unexpected(absolute.error());
  manifest.common = ManifestEntry{std::move(*absolute), std::move(**signature)};
  return manifest;
}

std::expected<ManifestEntry, std::string> pick_platform(const Manifest& manifest,
                                                        std::span<const std::string_view> keys) {
  // Keys are tried in order. Without a table, `common` answers the first key. A table is searched
  // by exact key through the transparent comparator, so string_view lookups need no std::string.
  for (auto key : keys) {
    if (!manifest.platforms) {
      if (manifest.common)
        return *manifest.common;
      // With neither a table nor `common`, no key can match, and the loop runs out to the error.
      continue;
    }
    if (auto it = manifest.platforms->find(key); it != manifest.platforms->end())
      return it->second;
  }
  std::string tried;
  // This builds the list in the form "`windows-x86_64-nsis`, `windows-x86_64`".
  for (auto key : keys)
    tried += fmt::format("{}`{}`", tried.empty() ? "" : ", ", key);
  return std::unexpected(
      fmt::format("the update manifest has no entry for this platform (tried {})", tried));
}

}  // namespace shell::updater
