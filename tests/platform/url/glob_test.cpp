/*
 * Checks url::glob_match against a table of pattern and text pairs, each row run as its own
 * parameterised case. The rows expect a whole-text, case-sensitive match where * spans any run,
 * including empty text and '/', ? takes one character, brackets hold sets and ranges negated by !
 * or ^, a backslash makes the next character literal, and an unclosed '[' is matched as plain
 * text.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "platform/url/url_pattern.hpp"

namespace {

struct GlobCase {
  const char* pattern;
  const char* text;
  bool matches;
};

// Lets gtest print a row by its pattern and text in test names and failure output instead of raw
// bytes.
std::ostream& operator<<(std::ostream& os, const GlobCase& c) {
  return os << c.pattern << " vs " << c.text;
}

class Glob : public testing::TestWithParam<GlobCase> {};

TEST_P(Glob, MatchesWholeLabel) {
  const auto& c = GetParam();
  EXPECT_EQ(url::glob_match(c.pattern, c.text), c.matches) << c.pattern << " vs " << c.text;
}

// The a*a*a*a*b row has no 'b' to find, so it must fail after trying the stars at every split;
// "[]]" expects a ']' right after '[' to be a member, not the close.
INSTANTIATE_TEST_SUITE_P(
    Table, Glob,
    testing::Values(GlobCase{"main", "main", true}, GlobCase{"main", "Main", false},
                    GlobCase{"main", "main2", false}, GlobCase{"main", "", false},
                    GlobCase{"", "", true}, GlobCase{"*", "", true},
                    GlobCase{"*", "anything/at all", true}, GlobCase{"main-*", "main-1", true},
                    GlobCase{"main-*", "main", false}, GlobCase{"*-view", "a-b-view", true},
                    GlobCase{"a*b*c", "axxbyyc", true}, GlobCase{"a*b*c", "axxbyy", false},
                    GlobCase{"a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaa", false},
                    GlobCase{"w?n", "win", true}, GlobCase{"w?n", "wn", false},
                    GlobCase{"w?n", "w\xC3\xA4n", true},  // "?" takes one character
                    GlobCase{"[mw]ain", "wain", true}, GlobCase{"[mw]ain", "rain", false},
                    GlobCase{"tab[0-9]", "tab7", true}, GlobCase{"tab[!0-9]", "tab7", false},
                    GlobCase{"tab[^0-9]", "tabx", true}, GlobCase{"[]]", "]", true},
                    GlobCase{"a\\*", "a*", true}, GlobCase{"a\\*", "ab", false},
                    GlobCase{"[ab", "[ab", true}));

}  // namespace
