// URL Pattern compile and match, and label globs: no crash, no hang. The first
// line is the pattern, the rest the URL (or label) it is matched against.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/url/url_pattern.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const auto pattern_text = input.substr(0, newline);
  const auto subject =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  if (auto pattern = url::UrlPattern::parse(pattern_text)) {
    const bool matched = pattern->matches(subject);
    // A copy is the same compiled pattern.
    const url::UrlPattern copy = *pattern;
    if (copy.matches(subject) != matched)
      std::abort();
    // A pattern that is a plain URL with no wildcard matches its own URL.
    if (auto as_url = url::parse(pattern_text);
        as_url && pattern_text.find_first_of("*\\") == std::string_view::npos &&
        !pattern->matches(*as_url)) {
      // Only when the text serialises to itself, so no canonicalisation is involved.
      if (as_url->href() == pattern_text)
        std::abort();
    }
  }
  (void)url::glob_match(pattern_text, subject);
  return 0;
}
