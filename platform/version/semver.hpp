// Semantic versions (SemVer 2.0): parsing, precedence, text form.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace semver {

// One dot-separated pre-release identifier: numeric ("1") or alphanumeric ("rc").
struct Identifier {
  std::uint64_t number = 0;  // the value of a numeric identifier
  std::string text;          // an alphanumeric identifier; empty for numeric ones

  static Identifier numeric(std::uint64_t value) { return Identifier{value, {}}; }
  static Identifier alphanumeric(std::string value) { return Identifier{0, std::move(value)}; }

  bool is_numeric() const { return text.empty(); }
  std::string to_string() const { return is_numeric() ? std::to_string(number) : text; }
  // Numeric identifiers sort before alphanumeric ones; numbers by value,
  // texts by ASCII order.
  std::strong_ordering operator<=>(const Identifier& other) const;
  bool operator==(const Identifier& other) const = default;
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<Identifier> pre;     // "1.0.0-rc.1" -> {"rc", 1}
  std::vector<std::string> build;  // "1.0.0+abc.5" -> {"abc", "5"}; ignored for ordering

  std::string to_string() const;

  // SemVer precedence: a pre-release sorts before its release; build metadata
  // is ignored, so 1.0.0+a == 1.0.0+b under these operators.
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const;
};

// Total order: precedence first, then build metadata as the last tie-break
// (identifier by identifier, numeric before alphanumeric, no build before any).
// Used where two releases must never compare equal unless identical, e.g. the
// updater's "is the offered release newer".
std::strong_ordering compare_with_build(const Version& a, const Version& b);

// Strict SemVer 2.0 text ("1.2.3", "1.2.3-beta.1+sha.5"): no leading "v", no
// leading zeros in numbers, no surrounding spaces. The error is a display text.
std::expected<Version, std::string> parse(std::string_view text);

}  // namespace semver
