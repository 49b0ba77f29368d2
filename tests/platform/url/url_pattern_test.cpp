/*
 * Tests url::UrlPattern end to end: parse a pattern string, then match it against a URL that
 * url::parse produced or against raw text. The table pairs patterns with URLs that must or must
 * not match across scheme, host, port, path, query and fragment. Rejected patterns must fail with
 * an error that quotes the input, and a parsed pattern must keep its text and matching through
 * copy and move.
 */
#include "platform/url/url_pattern.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct MatchCase {
  const char* pattern;
  const char* url;
  bool matches;
};

// Prints a row by its pattern and URL so a failing row can be found by its contents.
std::ostream& operator<<(std::ostream& os, const MatchCase& c) {
  return os << c.pattern << " vs " << c.url;
}

class UrlPatternMatch : public testing::TestWithParam<MatchCase> {};

// Both sides must parse before matching; ASSERT ends the row there, so a broken fixture shows up
// as a parse failure rather than as a wrong match result.
TEST_P(UrlPatternMatch, MatchesOnlyWhatItNames) {
  const auto& c = GetParam();
  auto pattern = url::UrlPattern::parse(c.pattern);
  // parse returns an expected-like value: true with the pattern, otherwise an error string,
  // printed only when the assertion fails.
  ASSERT_TRUE(pattern) << pattern.error();
  auto parsed = url::parse(c.url);
  ASSERT_TRUE(parsed) << c.url;
  // The table expects the URL to be compared as parsed, not as written: an upper-case host and an
  // explicit :443 on https still match, userinfo is ignored, and the host [0::1] matches a pattern
  // written [::1].
  EXPECT_EQ(pattern->matches(*parsed), c.matches) << c.pattern << " vs " << c.url;
}

// The access policy's four remote patterns, and the forms around them.
INSTANTIATE_TEST_SUITE_P(
    Table, UrlPatternMatch,
    testing::Values(
        // Web app domain and its www host over https: any path, query and fragment.
        MatchCase{"https://nevatro.example/*", "https://nevatro.example/", true},
        MatchCase{"https://www.nevatro.example/*", "https://www.nevatro.example/streaming?a=1#x",
                  true},
        MatchCase{"https://www.nevatro.example/*", "http://www.nevatro.example/streaming", false},
        MatchCase{"https://www.nevatro.example/*", "https://www.nevatro.example:8443/", false},
        MatchCase{"https://www.nevatro.example/*", "https://www.nevatro.example:443/", true},
        MatchCase{"https://www.nevatro.example/*", "https://nevatro.example/", false},
        MatchCase{"https://www.nevatro.example/*", "https://WWW.Nevatro.Example/x", true},
        MatchCase{"https://www.nevatro.example/*", "https://user:pw@www.nevatro.example/", true},
        MatchCase{"https://www.nevatro.example/*", "https://www.nevatro.example.evil/", false},
        // Any subdomain of the preview domain, but not the domain itself.
        MatchCase{"https://*.preview.example/*", "https://pr-12.preview.example/", true},
        MatchCase{"https://*.preview.example/*", "https://a.b.preview.example/x", true},
        MatchCase{"https://*.preview.example/*", "https://preview.example/", false},
        MatchCase{"https://*.preview.example/*", "https://evilpreview.example/", false},
        MatchCase{"https://*.preview.example/*", "https://x.preview.example.evil/", false},
        // The development server: plain http, localhost, port 3000 only.
        MatchCase{"http://localhost:3000/*", "http://localhost:3000/", true},
        MatchCase{"http://localhost:3000/*", "http://localhost:3000/studio?x#y", true},
        MatchCase{"http://localhost:3000/*", "http://localhost:3001/", false},
        MatchCase{"http://localhost:3000/*", "http://localhost/", false},
        MatchCase{"http://localhost:3000/*", "http://127.0.0.1:3000/", false},
        MatchCase{"http://localhost:3000/*", "https://localhost:3000/", false},
        // Without a path every path matches; a literal path is exact; "*" spans "/".
        MatchCase{"nevatro://localhost", "nevatro://localhost", true},
        MatchCase{"nevatro://localhost", "nevatro://localhost/index.html", true},
        MatchCase{"https://h.example/", "https://h.example/deep/path", true},
        MatchCase{"https://h.example/app/*", "https://h.example/app/a/b", true},
        MatchCase{"https://h.example/app/*", "https://h.example/other", false},
        MatchCase{"https://h.example/app", "https://h.example/app", true},
        MatchCase{"https://h.example/app", "https://h.example/app/", false},
        MatchCase{"https://h.example/*.html", "https://h.example/a/b.html", true},
        // Search and hash: empty or absent means any; given, they must match.
        MatchCase{"https://h.example/*?", "https://h.example/x?anything", true},
        MatchCase{"https://h.example/*?mode=*", "https://h.example/x?mode=dark", true},
        MatchCase{"https://h.example/*?mode=*", "https://h.example/x?other", false},
        MatchCase{"https://h.example/*#top", "https://h.example/x#top", true},
        MatchCase{"https://h.example/*#top", "https://h.example/x#bottom", false},
        // Wildcard scheme and port.
        MatchCase{"*://h.example/*", "wss://h.example/x", true},
        MatchCase{"http://h.example:*/*", "http://h.example:9/x", true},
        MatchCase{"http://[::1]:3000/*", "http://[0::1]:3000/", true},
        // Opaque paths keep their spaces.
        MatchCase{"mailto:*", "mailto:someone@example.com", true},
        MatchCase{"data:text/plain,a b", "data:text/plain,a b", true}));

// Covers empty and relative text, named or grouped path syntax (:id, x:y, (a|b), {a}, a+), a port
// with trailing letters or above 65535, and an unclosed IPv6 bracket.
TEST(UrlPatternParse, RejectsWhatItCannotMatchFaithfully) {
  for (const char* text :
       {"", "/relative/*", "https://h/:id", "https://h/x:y", "https://h/(a|b)", "https://h/{a}?",
        "https://h:80x/", "https://h:99999/", "https://[::1/", "https://h/a+"}) {
    auto pattern = url::UrlPattern::parse(text);
    EXPECT_FALSE(pattern) << text;
    // EXPECT_FALSE does not stop the loop, so error() is read only when parsing really failed; the
    // message must contain the whole input.
    if (!pattern) {
      EXPECT_NE(pattern.error().find(text), std::string::npos) << pattern.error();
    }
  }
}

// The copy and the move both come from one parsed value, and each must still match a different
// subdomain afterwards; the string_view overload returns false for text that does not parse as a
// URL.
TEST(UrlPatternParse, CompiledOnceAndCopyable) {
  auto pattern = url::UrlPattern::parse("https://*.preview.example/*");
  ASSERT_TRUE(pattern);
  const url::UrlPattern copy = *pattern;
  // After this move only copy and moved are used; *pattern is not touched again.
  url::UrlPattern moved = std::move(*pattern);
  EXPECT_EQ(copy.text(), "https://*.preview.example/*");
  EXPECT_TRUE(copy.matches(std::string_view("https://a.preview.example/")));
  EXPECT_TRUE(moved.matches(std::string_view("https://b.preview.example/x")));
  EXPECT_FALSE(copy.matches(std::string_view("not a url")));
}

// The C++ literal holds one backslash, so the pattern path is a\*b: the star is a literal
// character, matching "a*b" but not "axb".
TEST(UrlPatternParse, EscapedStarIsLiteral) {
  auto pattern = url::UrlPattern::parse("https://h.example/a\\*b");
  ASSERT_TRUE(pattern) << pattern.error();
  EXPECT_TRUE(pattern->matches(std::string_view("https://h.example/a*b")));
  EXPECT_FALSE(pattern->matches(std::string_view("https://h.example/axb")));
}

}  // namespace
