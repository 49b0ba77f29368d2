/*
 * Tests semver::parse, the text round trip of Version, and the order of versions. Parsing must
 * accept only canonical SemVer text, with each number up to the 64-bit maximum:
 * 18446744073709551615 parses and one more does not. Each rejection message must quote the input.
 * Comparison follows SemVer precedence, which ignores build metadata, while compare_with_build
 * also breaks ties on it.
 */
#include "platform/version/semver.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(SemverParse, PackageVersion) {
  auto v = semver::parse("1.0.2");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 0u);
  EXPECT_EQ(v->patch, 2u);
  EXPECT_TRUE(v->pre.empty());
  EXPECT_TRUE(v->build.empty());
  EXPECT_EQ(v->to_string(), "1.0.2");
}

TEST(SemverParse, PreReleaseAndBuildRoundTrip) {
  for (const char* text : {"1.0.3-rc.1", "1.0.3-alpha-2.0+build.7", "0.0.0+001.sha-5",
                           "18446744073709551615.0.0", "1.2.3-0.a.00b"}) {
    auto v = semver::parse(text);
    ASSERT_TRUE(v) << text << ": " << v.error();
    EXPECT_EQ(v->to_string(), text);
  }
  // "rc.11" splits on dots into an alphanumeric and a numeric identifier, the latter holding the
  // value 11, while build parts stay plain strings.
  auto v = semver::parse("1.0.3-rc.11+x.y");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->pre.size(), 2u);
  EXPECT_EQ(v->pre[0], semver::Identifier::alphanumeric("rc"));
  EXPECT_EQ(v->pre[1], semver::Identifier::numeric(11));
  EXPECT_EQ(v->build, (std::vector<std::string>{"x", "y"}));
}

// Covers too few or too many numbers, a 'v' prefix, surrounding spaces, leading zeros in numbers
// and numeric pre-release parts, empty identifiers, '_', and a second '+'.
TEST(SemverParse, RejectsNonCanonicalText) {
  for (const char* text : {"", "1", "1.0", "1.0.2.3", "v1.0.2", " 1.0.2", "1.0.2 ", "01.0.2",
                           "1.00.2", "1.0.-2", "1.0.2-", "1.0.2+", "1.0.2-rc..1", "1.0.2-01",
                           "1.0.2-r_c", "1.0.2+a+b", "a.b.c", "18446744073709551616.0.0"}) {
    auto v = semver::parse(text);
    EXPECT_FALSE(v) << '"' << text << "\" parsed as " << v->to_string();
    // EXPECT_FALSE does not stop the loop, so error() is read only after a real failure.
    if (!v) {
      EXPECT_NE(v.error().find(std::string("\"") + text + "\""), std::string::npos) << v.error();
    }
  }
}

// A bad fixture records a failure and yields a default Version, so the ordering test continues
// instead of aborting.
semver::Version V(const char* text) {
  auto v = semver::parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(semver::Version{});
}

TEST(SemverOrder, PrecedenceChain) {
  // The SemVer 2.0 example chain, plus numbers that compare by value.
  const std::vector<const char*> ascending = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                              "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                              "1.0.0-rc.1",  "1.0.0",         "1.0.2",
                                              "1.0.3-rc.1",  "1.0.3",         "1.0.10",
                                              "1.2.0",       "2.0.0",         "10.0.0"};
  // Each adjacent pair is checked both ways, testing < and >. beta.2 < beta.11 and 1.0.2 < 1.0.10
  // show that numbers compare by value, not as text.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(V(ascending[i]), V(ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(V(ascending[i + 1]), V(ascending[i]));
  }
}

TEST(SemverOrder, BuildMetadataHasNoPrecedenceButBreaksTies) {
  EXPECT_EQ(V("1.0.2+a"), V("1.0.2+b"));
  EXPECT_EQ(V("1.0.2+a"), V("1.0.2"));
  EXPECT_TRUE(semver::compare_with_build(V("1.0.2"), V("1.0.2+a")) < 0);
  EXPECT_TRUE(semver::compare_with_build(V("1.0.2+a"), V("1.0.2+b")) < 0);
  // Numeric build parts compare by value (2 < 10) and rank below alphanumeric ones (10 < a); a
  // version with no build sorts before one that has a build.
  EXPECT_TRUE(semver::compare_with_build(V("1.0.2+2"), V("1.0.2+10")) < 0);
  EXPECT_TRUE(semver::compare_with_build(V("1.0.2+10"), V("1.0.2+a")) < 0);
  EXPECT_TRUE(semver::compare_with_build(V("1.0.2+a"), V("1.0.2+a")) == 0);
  // Precedence still comes first.
  EXPECT_TRUE(semver::compare_with_build(V("1.0.3-rc.1+z"), V("1.0.3+a")) < 0);
}

}  // namespace
