// URL patterns for the command access policy ("https://*.example.com/*") and
// shell-style globs for window labels.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/url/url.hpp"

namespace url {

// A URL pattern compiled once from text without a base URL and matched against
// many URLs. Supported: a literal scheme; a literal host or one with a leading
// "*." wildcard (or "*" for any host); an optional literal port (or "*");
// pathname, search and hash patterns in which "*" matches any run of text.
// A pathname that is absent, empty or "/" matches any path; an absent or empty
// search or hash matches anything.
class UrlPattern {
 public:
  static std::expected<UrlPattern, std::string> parse(std::string_view pattern);

  bool matches(const Url& url) const;
  // Parses `text` with no base and matches it; false when it is no URL.
  bool matches(std::string_view text) const;

  // The text the pattern was compiled from.
  const std::string& text() const;

  UrlPattern(const UrlPattern&);
  UrlPattern& operator=(const UrlPattern&);
  UrlPattern(UrlPattern&&) noexcept;
  UrlPattern& operator=(UrlPattern&&) noexcept;
  ~UrlPattern();

 private:
  struct Compiled;
  explicit UrlPattern(std::unique_ptr<Compiled> compiled);
  std::unique_ptr<Compiled> compiled_;
};

// Shell-style glob: "*" any run, "?" one character, "[abc]", "[a-z]",
// "[!a]" / "[^a]" classes, "\" escapes the next character. Matches the whole text.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace url
