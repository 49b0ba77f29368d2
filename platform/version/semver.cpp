/*
 * Parses strict semantic-version text into a Version, turns it back into text, and orders
 * versions. parse splits off build metadata at the first '+' and then the pre-release at the first
 * '-' of what remains. It requires exactly three dot-separated core numbers, read by parse_number,
 * and turns each pre-release identifier into a numeric or alphanumeric Identifier. Version's <=>
 * compares the three numbers, ranks a release above its pre-releases, then compares identifiers in
 * order. Build metadata is used only by compare_with_build, as the last tie-break, and every error
 * is a display text that quotes the input.
 */
#include "platform/version/semver.hpp"

#include <algorithm>

namespace semver {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
// Allowed identifier characters are ASCII letters, digits and '-'; '.' is consumed by split before
// this check, and a second '+' inside build text fails it.
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Wraps text in double quotes for error messages, with no escaping of quotes inside it.
std::string quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// `what` names the field ("major", "pre-release", ...) in every error, so one routine serves the
// core numbers and numeric pre-release identifiers.
std::expected<std::uint64_t, std::string> parse_number(std::string_view text,
                                                       std::string_view what) {
  if (text.empty())
    return std::unexpected("empty " + std::string(what) + " version number");
  if (!std::all_of(text.begin(), text.end(), is_digit)) {
    return std::unexpected("invalid " + std::string(what) + " version number " + quoted(text));
  }
  // A lone "0" passes because of the size check, while "01" or "00" is rejected.
  if (text.size() > 1 && text.front() == '0') {
    return std::unexpected(std::string(what) + " version number " + quoted(text) +
                           " has a leading zero");
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying that value * 10 + digit cannot pass UINT64_MAX. For
    // "18446744073709551616", at the last digit value is 1844674407370955161 and (MAX - 6) / 10 is
    // 1844674407370955160, so it is too large. With a final 5 the bound is 1844674407370955161,
    // which passes and yields exactly UINT64_MAX.
    if (value > (UINT64_MAX - digit) / 10) {
      return std::unexpected(std::string(what) + " version number " + quoted(text) +
                             " is too large");
    }
    value = value * 10 + digit;
  }
  return value;
}

// Keeps empty pieces: "1..2" gives {"1", "", "2"} and "" gives {""}, which lets callers report
// empty identifiers and wrong part counts.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(sep, start);
    // With no separator left, substr(start, npos) takes the rest of the text as the last piece.
    parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos)
      return parts;
    start = at + 1;
  }
}

// Rebuilds the dotted build text from the identifiers parse stores, which are never empty.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty())
      out += '.';
    out += part;
  }
  return out;
}

// Build metadata has no precedence; this order only breaks ties where a total
// order is wanted: numeric before alphanumeric, numbers by value, texts by bytes.
std::strong_ordering compare_build(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b) {
  // Only positions both lists share are compared one by one; if all of them tie, the shorter list
  // sorts first, so an empty build sorts before any build.
  const auto n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool an = std::all_of(a[i].begin(), a[i].end(), is_digit);
    const bool bn = std::all_of(b[i].begin(), b[i].end(), is_digit);
    if (an && bn) {
      // Leading zeros are allowed here: compare by value, then by length.
      auto strip = [](std::string_view s) {
        // All-zero text strips to empty, so "0" and "000" have the same value and then differ only
        // by length.
        const auto nz = s.find_first_not_of('0');
        return nz == std::string_view::npos ? std::string_view() : s.substr(nz);
      };
      const auto sa = strip(a[i]);
      const auto sb = strip(b[i]);
      // Comparing the lengths of the stripped digits orders values of any size without converting
      // them: "10" beats "9" because 2 > 1. A tie in value then ranks "7" before "007" by raw
      // length.
      if (sa.size() != sb.size())
        return sa.size() <=> sb.size();
      // Equal-length digit strings compare the same way by bytes as by value.
      if (auto c = sa.compare(sb); c != 0)
        return c <=> 0;
      if (auto c = a[i].size() <=> b[i].size(); c != 0)
        return c;
    } else if (an != bn) {
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i].compare(b[i]); c != 0) {
      return c <=> 0;
    }
  }
  return a.size() <=> b.size();
}

}  // namespace

// Whether an identifier is numeric is decided by empty text, so 1 < "rc" and "alpha" < "beta" by
// byte order.
std::strong_ordering Identifier::operator<=>(const Identifier& other) const {
  if (is_numeric() && other.is_numeric())
    return number <=> other.number;
  if (is_numeric() != other.is_numeric()) {
    return is_numeric() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return text.compare(other.text) <=> 0;
}

// For major 1, minor 0, patch 0, pre {"rc", 1} and build {"abc"} this gives "1.0.0-rc.1+abc".
std::string Version::to_string() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) {
    out += '-';
    for (std::size_t i = 0; i < pre.size(); ++i) {
      if (i)
        out += '.';
      out += pre[i].to_string();
    }
  }
  if (!build.empty())
    out += "+" + join(build);
  return out;
}

// The three numbers decide first, so 1.10.0 > 1.9.0 by value, not by text.
std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = major <=> other.major; c != 0)
    return c;
  if (auto c = minor <=> other.minor; c != 0)
    return c;
  if (auto c = patch <=> other.patch; c != 0)
    return c;
  // A release ranks above any of its pre-releases.
  if (pre.empty() != other.pre.empty()) {
    return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // Compares identifiers pairwise with Identifier's <=>, and a prefix ranks lower. For example
  // 1.0.0-alpha < 1.0.0-alpha.1, and beta.2 < beta.11 because numbers compare by value.
  return std::lexicographical_compare_three_way(pre.begin(), pre.end(), other.pre.begin(),
                                                other.pre.end());
}

// Goes through <=> so that == agrees with precedence rather than comparing every member.
bool Version::operator==(const Version& other) const {
  return (*this <=> other) == 0;
}

// Build metadata is consulted only when precedence ties.
std::strong_ordering compare_with_build(const Version& a, const Version& b) {
  if (auto c = a <=> b; c != 0)
    return c;
  return compare_build(a.build, b.build);
}

std::expected<Version, std::string> parse(std::string_view text) {
  auto fail = [&](const std::string& why) {
    return std::unexpected("invalid semantic version " + quoted(text) + ": " + why);
  };
  if (text.empty())
    return fail("empty string");

  Version version;
  std::string_view core = text;
  std::string_view pre_text, build_text;
  bool has_pre = false, has_build = false;
  // Splitting at '+' first keeps a '-' inside build metadata there: "1.0.0+b-5" has build "b-5"
  // and no pre-release. The later first-'-' split lets "1.0.0-rc-1" keep the pre-release "rc-1".
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    build_text = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    pre_text = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }

  const auto numbers = split(core, '.');
  if (numbers.size() != 3)
    return fail("expected major.minor.patch");
  // The names and field pointers line up by index, so an error names the field it came from.
  static constexpr std::string_view kNames[] = {"major", "minor", "patch"};
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = parse_number(numbers[i], kNames[i]);
    if (!n)
      return fail(n.error());
    *fields[i] = *n;
  }

  if (has_pre) {
    // "1.0.0-" sets has_pre with empty text, which is rejected rather than read as no pre-release.
    if (pre_text.empty())
      return fail("empty pre-release");
    for (auto id : split(pre_text, '.')) {
      if (id.empty())
        return fail("empty pre-release identifier");
      if (!std::all_of(id.begin(), id.end(), is_ident_char)) {
        return fail("invalid character in pre-release identifier " + quoted(id));
      }
      // All-digit identifiers go through parse_number, so "01" is rejected for its leading zero
      // and huge values for overflow. "0a" stays alphanumeric.
      if (std::all_of(id.begin(), id.end(), is_digit)) {
        auto n = parse_number(id, "pre-release");
        if (!n)
          return fail(n.error());
        version.pre.push_back(Identifier::numeric(*n));
      } else {
        version.pre.push_back(Identifier::alphanumeric(std::string(id)));
      }
    }
  }
  if (has_build) {
    if (build_text.empty())
      return fail("empty build metadata");
    for (auto id : split(build_text, '.')) {
      if (id.empty())
        return fail("empty build metadata identifier");
      if (!std::all_of(id.begin(), id.end(), is_ident_char)) {
        return fail("invalid character in build metadata " + quoted(id));
      }
      // Build identifiers are kept as raw text, so leading zeros such as "+001" are accepted.
      version.build.emplace_back(id);
    }
  }
  return version;
}

}  // namespace semver
