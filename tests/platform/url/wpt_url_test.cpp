// Runs the web-platform-tests URL parsing cases. Every case is in scope: cases
// with a base parse the base first (a base that fails makes the case a
// failure, as the URL constructor does).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/url/url.hpp"

namespace {

using nlohmann::json;

std::string with_prefix(const std::optional<std::string>& part, char prefix) {
  if (!part || part->empty())
    return "";
  return std::string(1, prefix) + *part;
}

// The component getters of a URL as a browser exposes them.
std::vector<std::pair<std::string, std::string>> components(const url::Url& u) {
  const std::string port = u.port() ? std::to_string(*u.port()) : "";
  return {
      {"href", u.href()},
      {"protocol", u.scheme() + ":"},
      {"username", u.username()},
      {"password", u.password()},
      {"host", u.host_str() + (port.empty() ? "" : ":" + port)},
      {"hostname", u.host_str()},
      {"port", port},
      {"pathname", u.path()},
      {"search", with_prefix(u.query(), '?')},
      {"hash", with_prefix(u.fragment(), '#')},
      {"origin", u.origin()},
  };
}

// Empty when the case passes, else what differed.
std::string run_case(const json& c) {
  const std::string input = c.at("input").get<std::string>();
  std::optional<url::Url> base;
  bool base_failed = false;
  if (!c.at("base").is_null()) {
    auto parsed_base = url::parse(c.at("base").get<std::string>());
    if (parsed_base) {
      base = *parsed_base;
    } else {
      base_failed = true;
    }
  }
  const auto result = base_failed ? std::expected<url::Url, url::ParseError>(
                                        std::unexpected(url::ParseError::RelativeUrlWithoutBase))
                                  : url::parse(input, base ? &*base : nullptr);
  const bool expect_failure = c.value("failure", false);
  if (expect_failure) {
    return result ? "expected failure, got " + result->href() : "";
  }
  if (!result)
    return "unexpected failure " + std::string(url::debug_text(result.error()));
  std::string diff;
  for (const auto& [name, actual] : components(*result)) {
    if (!c.contains(name))
      continue;
    const auto expected = c.at(name).get<std::string>();
    if (expected != actual)
      diff += " " + name + ": expected '" + expected + "' got '" + actual + "'";
  }
  // Serialising and parsing again must give the same URL.
  if (diff.empty()) {
    auto again = url::parse(result->href());
    if (!again || again->href() != result->href())
      diff += " href does not reparse to itself";
  }
  return diff;
}

TEST(WptUrl, AllParsingCasesPass) {
  std::ifstream file(WPT_URL_TEST_DATA);
  ASSERT_TRUE(file) << "missing " << WPT_URL_TEST_DATA;
  const json cases = json::parse(file);

  int total = 0;
  int passed = 0;
  std::ostringstream failures;
  for (const auto& c : cases) {
    if (!c.is_object())
      continue;  // comment lines
    ++total;
    const auto diff = run_case(c);
    if (diff.empty()) {
      ++passed;
    } else {
      failures << "  input " << c.at("input").dump() << " base " << c.at("base").dump() << ":"
               << diff << "\n";
    }
  }
  std::cout << "WPT URL: " << passed << " of " << total << " passed\n";
  RecordProperty("wpt_url_passed", passed);
  RecordProperty("wpt_url_total", total);
  EXPECT_GT(total, 800);
  EXPECT_EQ(passed, total) << failures.str();
}

}  // namespace
