/*
 * Checks the updater's manifest reading, its choice of platform entry, its archive entry-name
 * check and its package kind detection. Each ManifestCase body goes through parse_manifest:
 * rejected documents are matched against their error text, and accepted ones by version and then
 * by the URL that pick_platform chooses from platform_keys(). The last two tests are plain tables
 * fed to is_safe_entry_name and package_kind, with no shared state between any of the tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/shell/plugins/updater/install.hpp"
#include "platform/shell/plugins/updater/manifest.hpp"

namespace {

using namespace shell::updater;

struct ManifestCase {
  const char* body;
  // On success: version, then the url picked for this platform (or "" when
  // no key matches); on failure: the error text (or its beginning, with "*").
  bool ok;
  const char* version_or_error;
  // Empty by default, meaning no platform entry is expected to match.
  const char* picked_url = "";
};

// gtest prints parameters with this, so a failing case shows its JSON body.
void PrintTo(const ManifestCase& c, std::ostream* os) {
  *os << c.body;
}

class ManifestReading : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestReading, AcceptsOrRejectsTheDocument) {
  const auto& c = GetParam();
  auto manifest = parse_manifest(c.body);
  if (!c.ok) {
    ASSERT_FALSE(manifest) << c.body;
    std::string expected = c.version_or_error;
    // A trailing "*" turns the check into a prefix match, for errors whose tail varies.
    if (expected.ends_with("*")) {
      EXPECT_TRUE(manifest.error().starts_with(expected.substr(0, expected.size() - 1)))
          << manifest.error();
    } else {
      EXPECT_EQ(manifest.error(), expected);
    }
    return;
  }
  ASSERT_TRUE(manifest) << c.body << ": " << manifest.error();
  EXPECT_EQ(manifest->version.to_string(), c.version_or_error);
  // platform_keys() gives the keys to try, in order. The expected message below assumes they are
  // windows-x86_64-nsis, then windows-x86_64.
  auto picked = pick_platform(*manifest, platform_keys());
  if (std::string(c.picked_url).empty()) {
    ASSERT_FALSE(picked);
    EXPECT_EQ(picked.error(),
              "the update manifest has no entry for this platform (tried `windows-x86_64-nsis`, "
              "`windows-x86_64`)");
  } else {
    ASSERT_TRUE(picked) << picked.error();
    EXPECT_EQ(picked->url, c.picked_url);
  }
}

constexpr const char* kEntry = R"({"url":"https://h.example/a.zip","signature":"s"})";

// With both keys present the nsis entry wins. Unknown top-level keys pass. A pub_date with a leap
// second and a fraction is accepted, while 2023-02-29 and a space in place of T are rejected. A
// key given twice fails, even inside a platform entry, and so do version and name given together.
INSTANTIATE_TEST_SUITE_P(
    Documents, ManifestReading,
    ::testing::Values(
        // Platform keys: the installer-specific one wins, the plain one serves alone.
        ManifestCase{
            R"({"version":"1.0.3","platforms":{"windows-x86_64":{"url":"https://h.example/plain.zip","signature":"s"},"windows-x86_64-nsis":{"url":"https://h.example/nsis.zip","signature":"s"}}})",
            true, "1.0.3", "https://h.example/nsis.zip"},
        ManifestCase{
            R"({"version":"1.0.3","platforms":{"windows-x86_64":{"url":"https://h.example/plain.zip","signature":"s"}}})",
            true, "1.0.3", "https://h.example/plain.zip"},
        ManifestCase{
            R"({"version":"1.0.3","platforms":{"linux-x86_64":{"url":"https://h.example/l.zip","signature":"s"}}})",
            true, "1.0.3", ""},
        // Without "platforms" the top-level pair serves every platform.
        ManifestCase{
            R"({"version":"1.0.3","url":"https://h.example/a.zip","signature":"s","notes":"n","pub_date":"2024-02-29T23:59:60.5+05:30","extra":[1]})",
            true, "1.0.3", "https://h.example/a.zip"},
        ManifestCase{R"({"name":"vv1.0.3-rc.1","url":"https://h.example/a.zip","signature":"s"})",
                     true, "1.0.3-rc.1", "https://h.example/a.zip"},
        ManifestCase{R"({"version":"1.0.3","signature":"s"})", false,
                     "the `url` field was not set on the updater response"},
        ManifestCase{R"({"version":"1.0.3"})", false,
                     "the `url` field was not set on the updater response"},
        ManifestCase{R"({"version":"1.0.3","url":"https://h.example/a.zip"})", false,
                     "the `signature` field was not set on the updater response"},
        // Strict types, duplicates, versions and dates.
        ManifestCase{"not json", false, "the update response is not JSON: *"},
        ManifestCase{"[1]", false, "the update manifest must be a JSON object, not array"},
        ManifestCase{
            R"({"version":"1.0.3","version":"1.0.4","url":"https://h.example/a.zip","signature":"s"})",
            false, "the update manifest gives the key `version` twice"},
        ManifestCase{
            R"({"version":"1.0.3","platforms":{"windows-x86_64":{"url":"https://h.example/a.zip","signature":"s","signature":"t"}}})",
            false, "the update manifest gives the key `signature` twice"},
        ManifestCase{R"({"version":103,"url":"https://h.example/a.zip","signature":"s"})", false,
                     "the update manifest's `version` must be a string, not number"},
        ManifestCase{
            R"({"version":"1.0.3","notes":5,"url":"https://h.example/a.zip","signature":"s"})",
            false, "the update manifest's `notes` must be a string, not number"},
        ManifestCase{
            R"({"version":"1.0.3","platforms":{"windows-x86_64":{"url":"https://h.example/a.zip","signature":7}}})",
            false,
            "the update manifest's `platforms.windows-x86_64.signature` must be a string, not "
            "number"},
        ManifestCase{
            R"({"version":"1.0.3","platforms":{"windows-x86_64":{"url":"https://h.example/a.zip"}}})",
            false, "the update manifest's `platforms.windows-x86_64.signature` is missing"},
        ManifestCase{
            R"({"version":"1.0.3","platforms":{"windows-x86_64":{"url":"no url","signature":"s"}}})",
            false, "the update manifest's `platforms.windows-x86_64.url` is not a URL"},
        ManifestCase{R"({"version":"1.0.3","platforms":[]})", false,
                     "the update manifest's `platforms` must be an object, not array"},
        ManifestCase{R"({"url":"https://h.example/a.zip","signature":"s"})", false,
                     "the update manifest has no `version`"},
        ManifestCase{R"({"version":"1.0","url":"https://h.example/a.zip","signature":"s"})", false,
                     "the update manifest's version `1.0` is not valid: *"},
        ManifestCase{
            R"({"version":"1.0.3","name":"1.0.3","url":"https://h.example/a.zip","signature":"s"})",
            false, "the update manifest gives its version twice (`version` and `name`)"},
        ManifestCase{
            R"({"version":"1.0.3","pub_date":"2023-02-29T10:00:00Z","url":"https://h.example/a.zip","signature":"s"})",
            false,
            "the update manifest's `pub_date` `2023-02-29T10:00:00Z` is not an RFC 3339 date-time"},
        ManifestCase{
            R"({"version":"1.0.3","pub_date":"2024-05-01 10:00:00","url":"https://h.example/a.zip","signature":"s"})",
            false,
            "the update manifest's `pub_date` `2024-05-01 10:00:00` is not an RFC 3339 "
            "date-time"}));

// A name passes unless it is empty, absolute, has a drive prefix, contains any backslash, or has a
// whole ".." component. "a..b/c" passes because its ".." is part of a longer component.
TEST(EntryNames, RefuseEveryFormThatLeavesTheDirectory) {
  for (const char* safe : {"setup.exe", "dir/setup.exe", "dir/", "a..b/c", "./x"})
    EXPECT_TRUE(is_safe_entry_name(safe)) << safe;
  for (const char* unsafe :
       {"", "/etc/x", "../x", "a/../../x", "a/..", "..\\x", "a\\b", "C:x", "C:/x", "c:\\x"})
    EXPECT_FALSE(is_safe_entry_name(unsafe)) << unsafe;
}

// Each row pairs leading bytes with the expected kind, or with none when no kind should be found.
TEST(PackageKinds, FollowTheFirstBytes) {
  using K = PackageKind;
  const std::pair<std::vector<std::uint8_t>, std::optional<K>> cases[] = {
      {{0x50, 0x4B, 0x03, 0x04, 0}, K::zip},
      {{0x50, 0x4B, 0x05, 0x06}, K::zip},
      {{0x50, 0x4B, 0x07, 0x08}, K::zip},
      {{0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04}, K::zip},
      {{0x50, 0x4B, 0x30, 0x30}, std::nullopt},
      {{'M', 'Z'}, K::nsis},
      {{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0}, K::msi},
      {{0xD0, 0xCF, 0x11}, std::nullopt},
      {{'M'}, std::nullopt},
      {{}, std::nullopt},
      {{0x7F, 'E', 'L', 'F'}, std::nullopt},
  };
  for (const auto& [data, kind] : cases) {
    auto found = package_kind(data);
    // The input length labels a failure, since the bytes themselves are not printed. The kinds are
    // compared only when both sides have one.
    EXPECT_EQ(found.has_value(), kind.has_value()) << data.size();
    if (found && kind) {
      EXPECT_EQ(*found, *kind);
    }
  }
}

}  // namespace
