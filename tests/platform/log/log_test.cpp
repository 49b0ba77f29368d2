/*
 * Checks the logging filter, the in-memory capture, the stderr line format under concurrent
 * writers, setup from the environment and the clipping of echoed input. Filter::parse turns a
 * comma list of directives into per-target maximum levels, and max_level resolves a target to one
 * of them. enabled, Capture and the stderr writer all consult the installed filter. init and
 * init_from_env replace that process-wide filter, so they change what later logging calls in the
 * same process let through.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"

namespace {

using logging::Filter;
using logging::Level;

struct FilterCase {
  const char* filter;
  const char* target;
  Level expected;
};

class FilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, LongestMatchingNameWins) {
  const auto& c = GetParam();
  EXPECT_EQ(Filter::parse(c.filter).max_level(c.target), c.expected)
      << c.filter << " / " << c.target;
}

// Names match by plain prefix, not by whole path segment, as the _api row shows, and the longest
// match decides: for vcam_core::sink::windows, vcam_core::sink=off beats vcam_core=debug. With no
// bare level, or with an empty string, the fallback is error. Level words are read
// case-insensitively, spaces are trimmed, and a bare name enables trace for that target.
INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTable,
    ::testing::Values(
        FilterCase{"info,livekit=warn,libwebrtc=warn", "nevatro_desktop", Level::info},
        FilterCase{"info,livekit=warn,libwebrtc=warn", "nevatro_desktop::tray", Level::info},
        FilterCase{"info,livekit=warn,libwebrtc=warn", "vcam_core::sink::windows", Level::info},
        FilterCase{"info,livekit=warn,libwebrtc=warn", "livekit", Level::warn},
        FilterCase{"info,livekit=warn,libwebrtc=warn", "livekit::rtc_engine", Level::warn},
        FilterCase{"info,livekit=warn,libwebrtc=warn", "livekit_api", Level::warn},
        FilterCase{"info,livekit=warn,libwebrtc=warn", "libwebrtc", Level::warn},
        FilterCase{"debug", "vcam_core", Level::debug},
        FilterCase{"vcam_core=trace", "vcam_core", Level::trace},
        FilterCase{"vcam_core=trace", "nevatro_desktop", Level::error},  // no bare level: error
        FilterCase{"warn,vcam_core=debug,vcam_core::sink=off", "vcam_core::sink::windows",
                   Level::off},
        FilterCase{"warn,vcam_core=debug,vcam_core::sink=off", "vcam_core", Level::debug},
        FilterCase{"vcam_core=info,vcam_core=debug", "vcam_core", Level::debug},  // last one wins
        FilterCase{" info , livekit = error ", "livekit", Level::error},
        FilterCase{"INFO", "x", Level::info}, FilterCase{"", "x", Level::error},
        FilterCase{"info,=debug,vcam_core=loud", "vcam_core", Level::info},  // malformed skipped
        FilterCase{"nevatro_desktop", "nevatro_desktop::updater", Level::trace}));

// One directive has an unknown level word and one has an empty name; each adds one problem and is
// dropped, while the rest still apply.
TEST(Filter, MalformedDirectivesAreReportedAndSkipped) {
  std::vector<std::string> problems;
  auto filter = Filter::parse("info,vcam_core=loud,=warn,livekit=warn", &problems);
  EXPECT_EQ(problems.size(), 2u);
  EXPECT_EQ(filter.max_level("livekit"), Level::warn);
  EXPECT_EQ(filter.max_level("vcam_core"), Level::info);
}

// Capture keeps only what its filter passes, so the debug call leaves no record, and messages
// arrive with their arguments already substituted.
TEST(Log, CaptureSeesFormattedMessagesWithTarget) {
  logging::Capture capture("info");
  logging::info("vcam_core", "vcam: persona video {}x{}", 640, 360);
  logging::debug("vcam_core", "hidden");
  logging::warn("nevatro_desktop::tray", "failed to refresh tray menu: {}", "gone");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::info);
  EXPECT_EQ(records[0].target, "vcam_core");
  EXPECT_EQ(records[0].message, "vcam: persona video 640x360");
  EXPECT_EQ(capture.messages("nevatro_desktop::tray"),
            std::vector<std::string>{"failed to refresh tray menu: gone"});
}

// Lines from many threads must come out whole, in the documented format.
TEST(Log, WholeLinesFromManyThreads) {
  logging::init(Filter::parse("info"), logging::Style::never);
  // Stderr capture starts before the threads and is read only after join and flush, so every line
  // is in the string.
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        logging::info("vcam_core", "thread {} line {} {}", t, i, std::string(40, 'x'));
    });
  }
  for (auto& th : threads)
    th.join();
  logging::flush();
  const std::string out = testing::internal::GetCapturedStderr();
  // Each line holds a UTC timestamp to the second, the level padded to five columns, the target
  // and then the message; 4 threads of 200 lines make the 800 counted below.
  const std::regex line(
      R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  vcam_core\] thread \d line \d+ x{40})");
  std::size_t count = 0, start = 0;
  while (start < out.size()) {
    const auto end = out.find('\n', start);
    // A line without its newline was cut short.
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(out.substr(start, end - start), line))
        << out.substr(start, end - start);
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, 800u);
}

// A set variable is the whole filter and is not merged with the default, so a target the default
// allowed falls back to error; once the variable is unset, the default applies again.
TEST(Log, EnvironmentReplacesTheDefaultEntirely) {
  setenv("NEVATRO_TEST_LOG", "livekit=info", 1);
  logging::init_from_env("NEVATRO_TEST_LOG", "info,livekit=warn", "NEVATRO_TEST_LOG_STYLE");
  EXPECT_TRUE(logging::enabled(Level::info, "livekit::signal"));
  EXPECT_FALSE(logging::enabled(Level::info, "nevatro_desktop"));
  unsetenv("NEVATRO_TEST_LOG");
  logging::init_from_env("NEVATRO_TEST_LOG", "info,livekit=warn", "NEVATRO_TEST_LOG_STYLE");
  EXPECT_TRUE(logging::enabled(Level::info, "nevatro_desktop"));
  EXPECT_FALSE(logging::enabled(Level::info, "livekit::signal"));
}

}  // namespace

TEST(Log, ClippedBoundsEchoedInputByCharacters) {
  EXPECT_EQ(logging::clipped("short"), "short");
  EXPECT_EQ(logging::clipped(std::string(200, 'x')), std::string(200, 'x'));
  // The default limit is 200 characters: 1 << 20 bytes keep their first 200 plus one ellipsis,
  // while exactly 200 come back unchanged.
  EXPECT_EQ(logging::clipped(std::string(1 << 20, 'x')), std::string(200, 'x') + "\u2026");
  // multi-byte characters are counted whole and never cut
  std::string wide;
  for (int i = 0; i < 300; ++i)
    wide += "\u00e9";
  std::string expected;
  for (int i = 0; i < 200; ++i)
    expected += "\u00e9";
  // Each é is two bytes, so 600 bytes clip to 200 characters (400 bytes) plus the ellipsis.
  EXPECT_EQ(logging::clipped(wide), expected + "\u2026");
  EXPECT_EQ(logging::clipped("abcdef", 3), "abc\u2026");
}
