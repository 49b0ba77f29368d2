// The release manifest served at the update endpoint, and the pick of the
// platform entry for this build.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/version/semver.hpp"

namespace shell::updater {

struct ManifestEntry {
  std::string url;  // absolute URL of the package
  std::string signature;
};

struct Manifest {
  semver::Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, as written
  // Set when the document has "platforms"; otherwise `common` holds the
  // top-level "url" and "signature", used for every platform.
  std::optional<std::map<std::string, ManifestEntry, std::less<>>> platforms;
  std::optional<ManifestEntry> common;
};

// Reads the body of the endpoint's answer. Unknown keys are ignored; a key
// given twice, a value of the wrong type, a bad version or date reject the
// document. The error is a display text.
std::expected<Manifest, std::string> parse_manifest(std::string_view body);

// The entry of the first platform key that yields an address and a
// signature; the error lists the keys tried.
std::expected<ManifestEntry, std::string> pick_platform(const Manifest& manifest,
                                                        std::span<const std::string_view> keys);

// "windows-x86_64-nsis", then "windows-x86_64".
std::span<const std::string_view> platform_keys();

// True for an RFC 3339 date-time ("2024-05-01T12:00:00Z", "...+02:00").
bool is_rfc3339_date_time(std::string_view text);

// "v1.2.3" and "vv1.2.3" read as "1.2.3".
std::string_view strip_leading_v(std::string_view text);

}  // namespace shell::updater
