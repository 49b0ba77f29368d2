/*
 * Checks the application context built from the embedded asset table. One fixture builds it once
 * per suite, and every fixture test reads that shared instance. The tests cover its asset store,
 * configuration, package identity, updater plugin section, default window icon and global API
 * scripts. Two local helpers turn byte vectors into text and undo base64, so the updater key can
 * be checked by its shape alone. Two plain tests build a separate context through
 * create_app_context and parse the deployment addresses.
 */
#include "app/config/context.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "app/config/deployment.hpp"
#include "platform/url/url.hpp"

namespace {

// Copies the bytes one to one into a string, so asset bodies compare directly with string
// literals.
std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Decodes standard base64 by hand. Each character adds six bits to an accumulator, and whenever
// eight or more bits are pending the top eight are emitted. A padding character ends the input.
// Any character outside the alphabet, including LF, makes the whole result a fixed marker text
// that no expectation below can match.
std::string base64_decode(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=')
      break;
    const auto value = kAlphabet.find(c);
    if (value == std::string_view::npos)
      return "<invalid base64>";
    // Only the bits below count matter after masking, so the older bits shifting out of the top do
    // no harm. For example, the four characters TWFu give 6, 12, 10 and 8 pending bits. That emits
    // three bytes and ends with count back at 0.
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

class ContextTest : public ::testing::Test {
 protected:
  // Built once for the whole suite, so the tests below only read the context and must never change
  // it.
  static void SetUpTestSuite() {
    context_ =
        new shell::AppContext(app_config::build_app_context(app_config::embedded_asset_table()));
  }
  // Deletes the shared context and resets the pointer to null, so a later run of the suite starts
  // from the same state.
  static void TearDownTestSuite() {
    delete context_;
    context_ = nullptr;
  }
  static shell::AppContext* context_;
};
shell::AppContext* ContextTest::context_ = nullptr;

// The exact bytes of the decompressed page, CRLF line ends included, so any change to the embedded
// page must be mirrored here.
constexpr std::string_view kIndexPage =
    "<!DOCTYPE html><meta charset=\"utf-8\"><title>Nevatro</title>\r\n"
    "<body style=\"background:hsl(220 18% 3%)\"></body>\r\n";

// Asks twice to show that a get neither consumes nor alters the stored entry.
TEST_F(ContextTest, ServesTheIndexPageDecompressedOnEveryCall) {
  const shell::Assets& assets = *context_->assets;
  for (int call = 0; call < 2; ++call) {
    auto page = assets.get("/index.html");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(as_text(*page), kIndexPage);
  }
}

// Lookup is exact: no default for the root, no added leading slash, no case folding, no trailing
// slash, no query stripping, and the empty path misses too.
TEST_F(ContextTest, OtherPathsMiss) {
  for (std::string_view path : {"/", "index.html", "/INDEX.HTML", "/Index.html", "/index.htm",
                                "/index.html/", "", "/index.html?x"}) {
    EXPECT_FALSE(context_->assets->get(path).has_value()) << path;
  }
}

// iter exposes the stored form, which must differ from the page text. This shows the entry is kept
// compressed and only get decompresses it.
TEST_F(ContextTest, IterYieldsTheOneCompressedEntryAndNoCspHashes) {
  const auto entries = context_->assets->iter();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, "/index.html");
  EXPECT_NE(std::string(entries[0].stored.begin(), entries[0].stored.end()), kIndexPage);
  ASSERT_FALSE(entries[0].stored.empty());
  EXPECT_EQ(entries[0].stored[0] & 0x0F, 0x0B) << "brotli stream with a 22-bit window";
  // No hashes come back, neither for the stored page nor for a path that is absent.
  EXPECT_TRUE(context_->assets->csp_hashes("/index.html").empty());
  EXPECT_TRUE(context_->assets->csp_hashes("/other.html").empty());
}

// The version must appear both as text in the configuration and as numeric parts in the package
// identity, with empty prerelease and build fields, and the two must print back alike.
TEST_F(ContextTest, IdentityAndVersions) {
  const shell::AppConfig& config = context_->config;
  EXPECT_EQ(config.product_name, "Nevatro");
  EXPECT_EQ(config.version, "1.0.2");
  EXPECT_EQ(config.identifier, "io.nevatro.desktop");
  EXPECT_EQ(config.frontend_dist, "dist");
  EXPECT_TRUE(config.windows.empty());
  EXPECT_TRUE(config.with_global_api);
  EXPECT_EQ(config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                           "icons/128x128@2x.png",
                                                           "icons/icon.icns", "icons/icon.ico"}));

  const shell::PackageIdentity& package = context_->package;
  EXPECT_EQ(package.name, "Nevatro");
  EXPECT_EQ(package.version.major, 1u);
  EXPECT_EQ(package.version.minor, 0u);
  EXPECT_EQ(package.version.patch, 2u);
  EXPECT_TRUE(package.version.pre.empty());
  EXPECT_TRUE(package.version.build.empty());
  EXPECT_EQ(package.version.to_string(), "1.0.2");
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description, "");
  EXPECT_EQ(package.package_name, "nevatro-desktop");
}

TEST_F(ContextTest, UpdaterIsTheOnlyPluginSection) {
  const auto& plugins = context_->config.plugins;
  ASSERT_EQ(plugins.size(), 1u);
  const shell::Json& json = plugins.at("updater");
  // Comparing the dumped text checks keys, nesting and values in one step against the section
  // built from the deployment constants.
  EXPECT_EQ(json.dump(), shell::Json({{"endpoints", {app_config::UPDATE_MANIFEST_URL}},
                                      {"pubkey", app_config::UPDATER_PUBLIC_KEY},
                                      {"windows", {{"installMode", "passive"}}}})
                             .dump());

  // The same section must also parse into updater settings with a single https endpoint whose path
  // is /latest.json.
  auto settings = shell::UpdaterSettings::from_json(json);
  ASSERT_TRUE(settings.has_value()) << settings.error();
  ASSERT_EQ(settings->endpoints.size(), 1u);
  auto endpoint = url::parse(settings->endpoints[0]);
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->scheme(), "https");
  EXPECT_EQ(endpoint->path(), "/latest.json");
  EXPECT_EQ(settings->install_mode, "passive");

  // A public-key file: a comment line and a key line of 42 bytes, each ending in LF.
  EXPECT_EQ(settings->pubkey.size(), 152u);
  // Decodes the outer layer: 152 base64 characters give at most 152 / 4 * 3 = 114 bytes.
  const std::string file = base64_decode(settings->pubkey);
  const auto first_lf = file.find('\n');
  ASSERT_NE(first_lf, std::string::npos);
  EXPECT_TRUE(file.starts_with("untrusted comment: "));
  const std::string key_line = file.substr(first_lf + 1);
  ASSERT_TRUE(key_line.ends_with('\n'));
  // The only LF in the key line is its last byte, so the decoded file has exactly two lines.
  EXPECT_EQ(key_line.find('\n'), key_line.size() - 1);
  // The trailing LF is stripped first, because LF is outside the alphabet and would yield the
  // marker text.
  EXPECT_EQ(base64_decode(key_line.substr(0, key_line.size() - 1)).size(), 42u);
}

TEST_F(ContextTest, DefaultWindowIconIsA32PixelRgbaImage) {
  ASSERT_TRUE(context_->default_window_icon.has_value());
  const shell::RgbaImage& icon = *context_->default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // A 32 by 32 image with four bytes per pixel must hold exactly 4096 bytes.
  ASSERT_EQ(icon.rgba.size(), 32u * 32u * 4u);
  // Returns a pointer to the first byte of pixel (x, y) in row-major order. For example, (16, 2)
  // starts at (2 * 32 + 16) * 4 = 320, and index 3 from there is its alpha.
  const auto pixel = [&](int x, int y) { return &icon.rgba[(y * 32 + x) * 4]; };
  EXPECT_EQ(pixel(0, 0)[3], 0) << "transparent corner";
  EXPECT_EQ(pixel(16, 2)[3], 255) << "opaque square";
  EXPECT_LT(pixel(16, 2)[0], 32) << "near-black square";
  EXPECT_GT(pixel(16, 12)[0], 224) << "white disc";
}

TEST_F(ContextTest, GlobalApiScriptsAreTheFiveFilesInOrder) {
  ASSERT_TRUE(context_->global_api_scripts.has_value());
  const auto& scripts = context_->global_api_scripts->scripts;
  ASSERT_EQ(scripts.size(), 5u);
  const char* names[] = {"core", "dialog", "opener", "process", "updater"};
  for (std::size_t i = 0; i < 5; ++i) {
    // Read in binary mode so line ends are not translated, because each script must equal its file
    // byte for byte and in this order.
    std::ifstream file(std::string(SCRIPTS_DIR) + "/" + names[i] + ".js", std::ios::binary);
    const std::string source{std::istreambuf_iterator<char>(file), {}};
    // A missing file reads as empty, and this check reports that instead of letting two empty
    // strings match.
    EXPECT_FALSE(source.empty()) << names[i];
    EXPECT_EQ(scripts[i], source) << names[i];
  }
}

// A plain TEST, so it never touches the suite's shared context and builds its own through
// create_app_context.
TEST(ContextThread, BuildsTheContextOnItsOwnThread) {
  shell::AppContext context = app_config::create_app_context(app_config::embedded_asset_table());
  EXPECT_EQ(context.package.version.to_string(), "1.0.2");
  EXPECT_TRUE(context.assets->get("/index.html").has_value());
}

// Each deployment address must parse as https with the expected path.
TEST(Deployment, AddressesHaveTheirPaths) {
  auto address = url::parse(app_config::DEFAULT_WEB_URL);
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(address->scheme(), "https");
  EXPECT_EQ(address->path(), "/streaming");
  auto download = url::parse(app_config::DOWNLOAD_PAGE_URL);
  ASSERT_TRUE(download.has_value());
  EXPECT_EQ(download->scheme(), "https");
  EXPECT_EQ(download->path(), "/download");
}

}  // namespace
