/*
 * Tests pieces of the shell context. AssetTable serves Brotli-compressed embedded assets together
 * with CSP hashes. load_icon chooses or resamples PNG icons, and loading the default window icon
 * logs one warning on failure. Further tests cover the UpdaterSettings JSON round trip,
 * GlobPattern label matching and CommandAuthority's admission steps. compress builds Brotli
 * streams and png_of encodes solid-colour RGBA PNGs with libspng. logging::Capture gathers log
 * lines so a test can count them per target.
 */
#include "platform/shell/context.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <spng.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/log/log.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The output is sized to Brotli's worst-case bound plus slack, then shrunk to the length
// BrotliEncoderCompress writes back into size. Quality 11 is Brotli's highest, and 22 is the log2
// window size.
Bytes compress(std::string_view text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  Bytes out(size);
  EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// An RGBA PNG filled with one colour.
Bytes png_of(std::uint32_t side, std::array<std::uint8_t, 4> colour, std::uint32_t height = 0) {
  // A height of 0 makes the image square.
  if (height == 0)
    height = side;
  std::vector<std::uint8_t> pixels;
  // Each pixel adds four bytes, so a 16×16 image needs 1024 bytes of RGBA.
  for (std::uint32_t i = 0; i < side * height; ++i)
    pixels.insert(pixels.end(), colour.begin(), colour.end());
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  // The encoder writes into memory, and the buffer is fetched only after SPNG_ENCODE_FINALIZE has
  // completed the stream.
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = side;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  EXPECT_EQ(
      spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  std::size_t size = 0;
  int error = 0;
  // The returned buffer belongs to the caller, which is why it is copied and then released with
  // free before the context is freed.
  auto* buffer = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &size, &error));
  Bytes png(buffer, buffer + size);
  free(buffer);
  spng_ctx_free(ctx);
  return png;
}

// get answers only for an exact path whose stream decodes completely. A truncated stream, one
// trailing byte or non-Brotli data gives nothing.
TEST(AssetTable, DecompressesExactMatchesOnlyAndRejectsBrokenStreams) {
  const Bytes page = compress("<p>hello</p>");
  // Dropping the last two bytes cuts the stream short, while trailing has one extra zero byte
  // after a complete stream.
  Bytes truncated(page.begin(), page.end() - 2);
  Bytes trailing = page;
  trailing.push_back(0);
  const Bytes garbage{1, 2, 3, 4, 5};
  const shell::EmbeddedAsset entries[] = {
      {"/a.html", page}, {"/cut.html", truncated}, {"/tail.html", trailing}, {"/bad", garbage}};
  const std::string_view global[] = {"'sha256-g'"};
  const std::string_view page_hashes[] = {"'sha256-a'"};
  const shell::PageCspHashes per_page[] = {{"/a.html", page_hashes}};
  const shell::AssetTable table(entries, global, per_page);

  auto found = table.get("/a.html");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(std::string(found->begin(), found->end()), "<p>hello</p>");
  // Misses cover case differences, a missing leading slash, a shorter extension and every broken
  // stream.
  for (std::string_view miss : {"/A.html", "a.html", "/a.htm", "/cut.html", "/tail.html", "/bad"}) {
    EXPECT_FALSE(table.get(miss).has_value()) << miss;
  }
  // iter still lists all four entries, broken ones included, and stored points at the caller's
  // bytes.
  ASSERT_EQ(table.iter().size(), 4u);
  EXPECT_EQ(table.iter()[0].stored.data(), page.data()) << "borrowed, not copied";
  // Global hashes come first, then the page's own. A path with no entry of its own gets only the
  // global hashes.
  EXPECT_EQ(table.csp_hashes("/a.html"),
            (std::vector<std::string_view>{"'sha256-g'", "'sha256-a'"}));
  EXPECT_EQ(table.csp_hashes("/bad"), (std::vector<std::string_view>{"'sha256-g'"}));
}

// Requests of zero or below are treated as 32, so 0 and -5 give the same result. An exact size is
// used as is. Otherwise the nearest larger image is scaled down, so 24 and 32 both come from the
// 64 one. With none larger, the largest is scaled up to 128.
TEST(LoadIcon, PicksOrResamplesToTheRequestedSize) {
  const Bytes small = png_of(16, {255, 0, 0, 255});
  const Bytes large = png_of(64, {0, 0, 255, 128});
  const shell::IconImage group[] = {{16, small}, {64, large}};
  struct Case {
    int requested;
    std::uint32_t side;
    std::array<std::uint8_t, 4> pixel;
  } cases[] = {
      {16, 16, {255, 0, 0, 255}},  // exact
      {0, 32, {0, 0, 255, 128}},   // 0 means 32; nearest larger, scaled down
      {-5, 32, {0, 0, 255, 128}},   {24, 24, {0, 0, 255, 128}},
      {128, 128, {0, 0, 255, 128}},  // none larger: the largest, scaled up
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    auto icon = shell::load_icon(group, c.requested);
    ASSERT_TRUE(icon.has_value()) << icon.error();
    EXPECT_EQ(icon->width, c.side);
    EXPECT_EQ(icon->height, c.side);
    ASSERT_EQ(icon->rgba.size(), std::size_t{c.side} * c.side * 4);
    // Only the last pixel is compared. The source is uniform, so resampling must leave it at the
    // source colour, alpha 128 included.
    EXPECT_TRUE(std::equal(c.pixel.begin(), c.pixel.end(), icon->rgba.end() - 4));
  }
}

TEST(LoadIcon, FailureLogsOneWarningAndGivesNone) {
  const Bytes not_png{'n', 'o', 'p', 'e'};
  // This image is 8 wide and 4 high, so it is not square.
  const Bytes oblong = png_of(8, {0, 0, 0, 255}, 4);
  const shell::IconImage broken[] = {{32, not_png}};
  const shell::IconImage not_square[] = {{32, oblong}};
  for (std::span<const shell::IconImage> group :
       {std::span<const shell::IconImage>(), std::span<const shell::IconImage>(broken),
        std::span<const shell::IconImage>(not_square)}) {
    // A fresh Capture each pass makes every case count only its own lines: empty group,
    // undecodable bytes, oblong image.
    logging::Capture capture;
    EXPECT_FALSE(shell::load_default_window_icon(group).has_value());
    const auto lines = capture.messages(shell::ICON_LOG_TARGET);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(
        "failed to load the default window icon from the application icon resource: "))
        << lines[0];
  }
  // An executable without that icon resource (this test program has none).
  logging::Capture capture;
  // The overload taking a resource number fails the same way and still logs exactly once.
  EXPECT_FALSE(shell::load_default_window_icon(32512).has_value());
  EXPECT_EQ(capture.messages(shell::ICON_LOG_TARGET).size(), 1u);
}

// to_json nests the install mode under windows.installMode. from_json's error text names the
// member that failed. Cases cover missing endpoints, a non-string endpoint, a missing pubkey,
// windows not an object, and a top level that is not an object.
TEST(UpdaterSettings, RoundTripsAndNamesTheBadMember) {
  const shell::UpdaterSettings settings{{"https://u.example/latest.json"}, "a2V5", "passive"};
  const shell::Json json = settings.to_json();
  EXPECT_EQ(
      json.dump(),
      R"({"endpoints":["https://u.example/latest.json"],"pubkey":"a2V5","windows":{"installMode":"passive"}})");
  auto back = shell::UpdaterSettings::from_json(json);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->endpoints, settings.endpoints);
  EXPECT_EQ(back->pubkey, settings.pubkey);
  EXPECT_EQ(back->install_mode, settings.install_mode);

  for (auto [text, member] :
       {std::pair{R"({"pubkey":"k"})", "endpoints"},
        std::pair{R"({"endpoints":[1],"pubkey":"k"})", "endpoints"},
        std::pair{R"({"endpoints":[]})", "pubkey"},
        std::pair{R"({"endpoints":[],"pubkey":"k","windows":3})", "installMode"},
        std::pair{R"([])", "object"}}) {
    auto parsed = shell::UpdaterSettings::from_json(shell::Json::parse(text));
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_NE(parsed.error().find(member), std::string::npos) << parsed.error();
  }
}

// Matches must cover the whole label and are case-sensitive. "main-*" needs the dash, ? takes one
// character, brackets take a set, and a backslash escapes. A trailing backslash or an unclosed
// bracket fails to compile, and remote() rejects a text that is no pattern.
TEST(GlobPattern, CompilesOnceAndMatchesWholeLabels) {
  struct Case {
    std::string_view pattern, label;
    bool matches;
  } cases[] = {{"main", "main", true},     {"main", "main2", false},  {"main", "Main", false},
               {"main-*", "main-2", true}, {"main-*", "main", false}, {"?ain", "main", true},
               {"[mn]ain", "nain", true},  {"\\*", "*", true},        {"\\*", "a", false}};
  for (const Case& c : cases) {
    auto glob = shell::GlobPattern::compile(c.pattern);
    ASSERT_TRUE(glob.has_value()) << c.pattern;
    EXPECT_EQ(glob->matches(c.label), c.matches) << c.pattern << " ~ " << c.label;
  }
  EXPECT_FALSE(shell::GlobPattern::compile("main\\").has_value());
  EXPECT_FALSE(shell::GlobPattern::compile("[main").has_value());
  EXPECT_FALSE(shell::CallerContext::remote("not a pattern").has_value());
}

// The algorithm's steps that the application's own policy never reaches.
TEST(CommandAuthority, DeniedSubjectAndWebviewSteps) {
  // Builds a grant for one caller with at most one window and one webview pattern. An empty string
  // adds no pattern of that kind.
  const auto grant = [](shell::CallerContext caller, std::string_view window,
                        std::string_view webview) {
    shell::CommandGrant g{std::move(caller), {}, {}, std::nullopt};
    if (!window.empty())
      g.window_patterns.push_back(*shell::GlobPattern::compile(window));
    if (!webview.empty())
      g.webview_patterns.push_back(*shell::GlobPattern::compile(webview));
    return g;
  };
  const auto remote = [](std::string_view p) { return *shell::CallerContext::remote(p); };
  shell::AccessPolicy policy;
  policy.allowed["run"].push_back(grant(remote("https://*.example.com/*"), "main", ""));
  policy.allowed["plugin:x|w"].push_back(grant(shell::CallerContext::local(), "", "panel"));
  policy.allowed["plugin:x|y"].push_back(grant(remote("https://*.example.com/*"), "*", ""));
  // Denied for one host whatever the labels.
  policy.denied["run"].push_back(grant(remote("https://bad.example.com/*"), "nowhere", ""));
  // Without the app's manifest, local calls to non-plugin commands bypass the policy entirely (see
  // below).
  policy.app_manifest_present = false;
  const shell::CommandAuthority authority({}, std::move(policy));

  const auto local = shell::CallOrigin::local();
  // Without the app's manifest, local app commands are not subject to the policy.
  auto unchecked = authority.admit("anything", "w", "v", local);
  ASSERT_TRUE(unchecked.has_value());
  EXPECT_TRUE(unchecked->empty());
  // "plugin:" keys always are.
  EXPECT_FALSE(authority.admit("plugin:x|z", "w", "v", local).has_value());
  EXPECT_FALSE(authority.admit("plugin:x|y", "w", "v", local).has_value());
  EXPECT_TRUE(
      authority.admit("plugin:x|y", "w", "v", shell::CallOrigin::remote("https://a.example.com/"))
          .has_value());
  // Denied beats allowed and ignores labels.
  EXPECT_EQ(
      authority.admit("run", "main", "v", shell::CallOrigin::remote("https://bad.example.com/"))
          .error(),
      "Command run not allowed by ACL");
  EXPECT_TRUE(
      authority.admit("run", "main", "v", shell::CallOrigin::remote("https://ok.example.com/"))
          .has_value());
  // A web view pattern admits whatever the window.
  auto by_webview = authority.admit("plugin:x|w", "other", "panel", local);
  // The window "other" fits no window pattern, yet webview "panel" matches, and exactly that one
  // grant is returned.
  ASSERT_TRUE(by_webview.has_value());
  EXPECT_EQ(by_webview->size(), 1u);
  EXPECT_FALSE(authority.admit("plugin:x|w", "other", "main", local).has_value());
}

}  // namespace
