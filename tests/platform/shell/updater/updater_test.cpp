/*
 * Tests the updater end to end against a local HTTP server: building it from Options or from an
 * application's plugin settings, checking a manifest, downloading and verifying a minisign-signed
 * package, and installing it. A Release bundles a server and two key pairs; publish() serves a
 * manifest at /latest.json that points at /pkg, and options() aims the updater at it with current
 * version 1.0.2. Most install tests replace the launch, before_exit and exit hooks with recorders
 * so the test process survives them. Two tests launch for real, using a program that records its
 * arguments as the installer, one of them inside a death test. PrivateTmp gives each test an empty
 * TMPDIR, so it can assert exactly what the updater leaves behind.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <sstream>

#include <chrono>
#include <thread>

#include "platform/log/log.hpp"
#include "platform/shell/backends/headless/headless.hpp"
#include "platform/shell/plugins/updater/install.hpp"
#include "platform/shell/plugins/updater/updater.hpp"
#include "tests/platform/shell/updater/support.hpp"

namespace {

using namespace updater_test;
using shell::updater::Options;
using shell::updater::Update;
using shell::updater::Updater;

// The log target whose captured messages the tests count and match.
constexpr const char* kTarget = "shell::updater";

// A newer release served by a local server, signed with a fresh key.
struct Release {
  LocalServer server;
  Signer signer;
  // Used only to sign a package with a key the updater does not trust.
  Signer other_signer;

  // Serves `package` at /pkg with the manifest at /latest.json.
  void publish(const std::string& version, const Bytes& package, const std::string& signature) {
    // The package bytes become the body, served with their Content-Length.
    server.reply("/pkg", {200, "OK", std::string(package.begin(), package.end())});
    // The manifest lists only the "windows-x86_64" platform, with an absolute URL into the same
    // server.
    server.reply("/latest.json",
                 {200, "OK",
                  R"({"version":")" + version + R"(","platforms":{"windows-x86_64":{"url":")" +
                      server.url("/pkg") + R"(","signature":")" + signature + R"("}}})"});
  }

  // The endpoint carries placeholders; the tests show {{current_version}} expanding to 1.0.2 and
  // {{target}} to windows. args[0] is the program's own path; only the three arguments after it
  // are forwarded to the installer.
  Options options() const {
    Options o;
    o.endpoints = {server.url("/latest.json?v={{current_version}}&t={{target}}")};
    o.pubkey = signer.public_key();
    o.install_mode = "passive";
    o.current_version = semver::parse("1.0.2").value();
    o.args = {"/opt/nevatro/nevatro-desktop", "--flag", "with space", "say \"hi\""};
    o.product_name = "Nevatro";
    return o;
  }
};

// Uses EXPECT, so a failure is recorded without stopping the test; it returns nullopt both when
// the check fails and when nothing is offered, and callers then ASSERT_TRUE on the result.
std::optional<Update> checked(const Options& options) {
  auto updater = Updater::build(options);
  EXPECT_TRUE(updater) << updater.error().message;
  auto update = updater->check();
  EXPECT_TRUE(update) << update.error().message;
  return update ? *update : std::nullopt;
}

// The missing endpoint is reported before the install mode is looked at; a bad URL is quoted
// verbatim in the message.
TEST(UpdaterBuild, RefusesOptionsItCannotUse) {
  Options o;
  o.install_mode = "passive";
  EXPECT_EQ(Updater::build(o).error().message, "the updater has no endpoint configured");
  o.endpoints = {"not a url"};
  EXPECT_EQ(Updater::build(o).error().message, "the update endpoint not a url is not a URL");
  o.endpoints = {"https://h.example/latest.json"};
  o.install_mode = "loud";
  EXPECT_EQ(Updater::build(o).error().message, "unknown Windows install mode `loud`");
}

// Settings go under the plugin name "updater"; the package version 1.0.2 becomes the updater's
// current version, as the request path in the next test shows.
shell::Result<shell::App> app_with_updater(shell::Json settings) {
  shell::AppContext context;
  context.config.product_name = "Nevatro";
  context.config.identifier = "io.example.updater-test";
  context.config.plugins.emplace("updater", std::move(settings));
  context.package.version = semver::parse("1.0.2").value();
  return shell::Builder::new_with_backend(shell::headless::Backend::create())
      .plugin(shell::updater::init())
      .build(std::move(context));
}

// "key" is not a usable public key, yet the check succeeds, so checking does not need the key. A
// 204 reply means no update is offered.
TEST(UpdaterPlugin, BuildsTheUpdaterFromTheApplication) {
  Release release;
  release.server.reply("/latest.json", {204, "No Content", ""});
  shell::UpdaterSettings settings{
      {release.server.url("/latest.json?{{current_version}}")}, "key", "passive"};
  auto app = app_with_updater(settings.to_json());
  ASSERT_TRUE(app) << app.error().message;
  auto updater = shell::updater::updater_for(app->handle());
  ASSERT_TRUE(updater) << updater.error().message;
  auto update = updater->check();
  ASSERT_TRUE(update) << update.error().message;
  EXPECT_FALSE(update->has_value());
  ASSERT_EQ(release.server.requests().size(), 1u);
  // The bare {{current_version}} placeholder expands to the package version.
  EXPECT_EQ(release.server.requests()[0].path, "/latest.json?1.0.2");
  // The user agent combines the product name and the running version.
  EXPECT_EQ(release.server.requests()[0].headers["user-agent"], "Nevatro-updater/1.0.2");

  // A non-list endpoints value makes the whole application build fail.
  EXPECT_FALSE(app_with_updater(shell::Json{{"endpoints", 5}}));
}

TEST(UpdaterCheck, AsksForJsonAtTheExpandedEndpoint) {
  Release release;
  release.publish("1.0.3", bytes("MZ"), "sig");
  auto update = checked(release.options());
  ASSERT_TRUE(update);
  EXPECT_EQ(update->current_version, "1.0.2");
  EXPECT_EQ(update->version, "1.0.3");
  EXPECT_EQ(update->download_url, release.server.url("/pkg"));
  auto requests = release.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The target placeholder expands to "windows", and the template's query survives unchanged
  // around it.
  EXPECT_EQ(requests[0].path, "/latest.json?v=1.0.2&t=windows");
  EXPECT_EQ(requests[0].headers["accept"], "application/json");
}

struct CheckCase {
  // Shown as the case name in test output.
  const char* name;
  int status;
  const char* body;
  std::optional<std::string> offered;  // none: nothing offered
  const char* error = nullptr;         // the check fails with this text (its beginning with "*")
  const char* logged = nullptr;        // an error line of the updater containing this
};

// gtest prints this name instead of dumping the struct's bytes.
void PrintTo(const CheckCase& c, std::ostream* os) {
  *os << c.name;
}

class UpdaterCheckReplies : public ::testing::TestWithParam<CheckCase> {};

TEST_P(UpdaterCheckReplies, OfferNothingAReleaseOrFail) {
  const auto& c = GetParam();
  Release release;
  // Every status except 404 is sent with the reason "OK", including 204.
  release.server.reply("/latest.json", {c.status, c.status == 404 ? "Not Found" : "OK", c.body});
  // Started before build, so every updater log line of this test is captured.
  logging::Capture capture;
  auto updater = Updater::build(release.options()).value();
  auto result = updater.check();
  if (c.error) {
    ASSERT_FALSE(result);
    std::string expected = c.error;
    // A trailing "*" turns the expectation into a prefix match, so "the update response is not
    // JSON: *" accepts any parser detail after it.
    if (expected.ends_with("*")) {
      EXPECT_TRUE(result.error().message.starts_with(expected.substr(0, expected.size() - 1)))
          << result.error().message;
    } else {
      EXPECT_EQ(result.error().message, expected);
    }
  } else {
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(result->has_value(), c.offered.has_value());
    if (c.offered) {
      EXPECT_EQ((*result)->version, *c.offered);
    }
  }
  if (c.logged) {
    auto lines = capture.messages(kTarget);
    // Exactly one line: a failed check logs once under the updater's target.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
  }
}

// "Equal" and "Lower" offer nothing; leading v's are stripped ("vvv1.0.3-beta.2" gives
// 1.0.3-beta.2). A pre-release of 1.0.2 ranks below 1.0.2 and so offers nothing, while "1.0.2+1"
// is offered, meaning build metadata counts as newer here. An equal version with no platform entry
// is no error, because the platform lookup only fails ("windows-x86_64-nsis", then
// "windows-x86_64") once a newer version is found. Top-level url and signature serve when there is
// no platforms map.
INSTANTIATE_TEST_SUITE_P(
    Replies, UpdaterCheckReplies,
    ::testing::Values(
        CheckCase{"NoContent", 204, "", std::nullopt},
        CheckCase{"Equal", 200,
                  R"({"version":"1.0.2","url":"https://h.example/p","signature":"s"})",
                  std::nullopt},
        CheckCase{"Lower", 200,
                  R"({"version":"1.0.1","url":"https://h.example/p","signature":"s"})",
                  std::nullopt},
        CheckCase{"EqualWithoutPlatformEntry", 200, R"({"version":"1.0.2","platforms":{}})",
                  std::nullopt},
        CheckCase{"Newer", 200,
                  R"({"version":"1.0.3","url":"https://h.example/p","signature":"s"})", "1.0.3"},
        CheckCase{"LeadingVsAndPreRelease", 200,
                  R"({"version":"vvv1.0.3-beta.2","url":"https://h.example/p","signature":"s"})",
                  "1.0.3-beta.2"},
        CheckCase{"PreReleaseOfTheRunningVersion", 200,
                  R"({"version":"1.0.2-rc.1","url":"https://h.example/p","signature":"s"})",
                  std::nullopt},
        CheckCase{"BuildMetadataBreaksTheTie", 200,
                  R"({"version":"1.0.2+1","url":"https://h.example/p","signature":"s"})",
                  "1.0.2+1"},
        CheckCase{
            "NoPlatformEntry", 200,
            R"({"version":"1.0.3","platforms":{"darwin-aarch64":{"url":"https://h.example/p","signature":"s"}}})",
            std::nullopt,
            "the update manifest has no entry for this platform (tried `windows-x86_64-nsis`, "
            "`windows-x86_64`)"},
        CheckCase{"NotJson", 200, "<html>", std::nullopt, "the update response is not JSON: *",
                  "rejected"},
        CheckCase{
            "DuplicateKey", 200,
            R"({"version":"1.0.3","version":"1.0.3","url":"https://h.example/p","signature":"s"})",
            std::nullopt, "the update manifest gives the key `version` twice", "rejected"},
        CheckCase{"NumberForText", 200, R"({"version":"1.0.3","url":5,"signature":"s"})",
                  std::nullopt, "the update manifest's `url` must be a string, not number",
                  "rejected"},
        CheckCase{"NotFound", 404, "missing", std::nullopt,
                  "no release was found at the update endpoint",
                  "answered with status 404 Not Found"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The server is destroyed at the end of the block, so nothing listens on its port and the request
// fails to connect. No key is configured, since a check does not need one.
TEST(UpdaterCheck, FailsWithTheConnectionError) {
  std::string closed;
  {
    LocalServer gone;
    closed = gone.url("/latest.json");
  }
  Options o;
  o.endpoints = {closed};
  o.install_mode = "passive";
  auto result = Updater::build(o).value().check();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("request to " + closed + " failed: "))
      << result.error().message;
}

struct DownloadCase {
  const char* name;
  // Passed to minisign as the trusted comment; fields are separated by tabs.
  std::string trusted_comment;
  bool legacy = false;
  bool other_key = false;
  bool tampered = false;
  const char* error = nullptr;
};

void PrintTo(const DownloadCase& c, std::ostream* os) {
  *os << c.name;
}

class UpdaterDownload : public ::testing::TestWithParam<DownloadCase> {};

// Signs the real package, then serves possibly altered bytes, so verification runs against what
// was downloaded.
TEST_P(UpdaterDownload, VerifiesSignatureAndVersionBindingOnDisk) {
  const auto& c = GetParam();
  Release release;
  const Bytes package = bytes("MZ installer bytes");
  const Signer& signer = c.other_key ? release.other_signer : release.signer;
  const std::string signature = signer.sign(package, c.trusted_comment, c.legacy);
  Bytes served = package;
  // Flips the lowest bit of the last byte after signing, so the signature no longer matches the
  // served bytes.
  if (c.tampered)
    served.back() ^= 1;
  release.publish("1.0.3", served, signature);

  PrivateTmp tmp;
  logging::Capture capture;
  auto update = checked(release.options());
  ASSERT_TRUE(update);
  std::size_t received = 0;
  bool finished = false;
  auto downloaded =
      update->download([&](std::size_t chunk, std::optional<std::uint64_t>) { received += chunk; },
                       [&] { finished = true; });
  EXPECT_EQ(received, served.size());
  // The finish callback runs whether or not verification succeeds.
  EXPECT_TRUE(finished);
  if (c.error) {
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().message, c.error);
    // No error message ever echoes the configured public key.
    EXPECT_EQ(downloaded.error().message.find(release.signer.public_key()), std::string::npos);
  } else {
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    // In its private directory, until the package goes.
    EXPECT_EQ(read_text(downloaded->file), std::string(package.begin(), package.end()));
    EXPECT_EQ(downloaded->file.parent_path(), downloaded->directory.path());
    // The package sits in its own directory directly under the private TMPDIR.
    EXPECT_EQ(downloaded->directory.path().parent_path(), tmp.dir.path);
    { auto gone = std::move(*downloaded); }
  }
  // After success, destroying the moved-out result removed its directory; after failure, nothing
  // was left behind.
  EXPECT_TRUE(tmp.entries().empty());
  auto requests = release.server.requests();
  // The manifest request comes first, then the package request.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].headers["accept"], "application/octet-stream");
  // A plain-http address only warns.
  auto warnings = capture.messages(kTarget);
  // The manifest endpoint is plain http too, yet only the package URL produces a warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "the update package " + release.server.url("/pkg") + " is not downloaded over https");
}

// Prehashed is minisign's default; "Legacy" signs with -l, and its "v1.0.3" still matches 1.0.3. A
// trusted comment without a version field is accepted, so the version binding is only checked when
// the field is present.
INSTANTIATE_TEST_SUITE_P(
    Signatures, UpdaterDownload,
    ::testing::Values(
        DownloadCase{"Prehashed", "timestamp:1\tfile:nevatro.zip\tversion:1.0.3"},
        DownloadCase{"Legacy", "timestamp:1\tversion:v1.0.3", true},
        DownloadCase{"WithoutVersionField", "timestamp:1\tfile:nevatro.zip"},
        DownloadCase{"AnotherKey", "version:1.0.3", false, true, false,
                     "the package was signed with another key than the updater's public key"},
        DownloadCase{"Tampered", "version:1.0.3", false, false, true,
                     "the package's signature does not match its contents"},
        DownloadCase{
            "AnotherVersion", "timestamp:1\tversion:1.0.4", false, false, false,
            "the package was signed for version 1.0.4, not for the offered version 1.0.3"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The server says "Nope", yet the message reads "Not Found", so the updater names the standard
// reason for the status rather than the server's text.
TEST(UpdaterDownload, NotFoundNamesStatusAndReason) {
  Release release;
  release.publish("1.0.3", bytes("MZ"), "sig");
  release.server.reply("/pkg", {404, "Nope", ""});
  auto update = checked(release.options());
  ASSERT_TRUE(update);
  EXPECT_EQ(update->download().error().message,
            "Download request failed with status: 404 Not Found");
}

TEST(UpdaterLimits, AnOversizedManifestFailsTheCheck) {
  // Run with and without Content-Length; both fail with the same message, so the limit also
  // applies while reading the body, not only to the announced size.
  for (const bool announced : {true, false}) {
    Release release;
    release.server.reply(
        "/latest.json",
        {200, "OK", std::string(shell::updater::MAX_MANIFEST_BYTES + 1, ' '), announced});
    auto result = Updater::build(release.options()).value().check();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.ends_with(" failed: the response is larger than 1 MiB"))
        << result.error().message;
  }
}

struct OversizeCase {
  const char* name;
  std::uint64_t cap;
  bool announced;
  // The soft RLIMIT_FSIZE in bytes, applied during the download only.
  rlim_t file_size_limit;  // what the disk takes
  const char* reason;      // the error ends with it
};

void PrintTo(const OversizeCase& c, std::ostream* os) {
  *os << c.name;
}

class UpdaterOversizedPackage : public ::testing::TestWithParam<OversizeCase> {};

// Over the cap or over what the disk takes: the pass fails with the reason
// and leaves nothing behind.
TEST_P(UpdaterOversizedPackage, FailsAndLeavesNothing) {
  const auto& c = GetParam();
  Release release;
  // 20000 bytes, more than both the 1000-byte cap and the 4096-byte file size limit.
  const Bytes package(20000, 'M');
  release.publish("1.0.3", package, release.signer.sign(package, "version:1.0.3"));
  // Replaces the /pkg reply from publish with one that sends no Content-Length.
  if (!c.announced)
    release.server.reply("/pkg", {200, "OK", std::string(package.begin(), package.end()), false});
  Options o = release.options();
  o.max_package_bytes = c.cap;
  auto update = checked(o);
  ASSERT_TRUE(update);

  PrivateTmp tmp;
  rlimit previous{};
  ::getrlimit(RLIMIT_FSIZE, &previous);
  // With SIGXFSZ ignored, going past the file size limit makes the write fail with EFBIG ("File
  // too large") instead of killing the test process.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = previous;
  // Only the soft limit changes; the hard limit stays as it was, so the later restore is
  // permitted.
  limited.rlim_cur = c.file_size_limit;
  ::setrlimit(RLIMIT_FSIZE, &limited);
  // The limit covers this call alone, not the test's own setup or checks.
  auto downloaded = update->download();
  ::setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(downloaded);
  EXPECT_TRUE(downloaded.error().message.ends_with(c.reason)) << downloaded.error().message;
  EXPECT_TRUE(tmp.entries().empty());
}

// The disk case keeps the default package cap, so only the 4096-byte file limit can stop the
// 20000-byte download.
INSTANTIATE_TEST_SUITE_P(
    Limits, UpdaterOversizedPackage,
    ::testing::Values(OversizeCase{"OverTheCap", 1000, true, RLIM_INFINITY,
                                   "failed: the response is larger than 1000 bytes"},
                      OversizeCase{"OverTheCapUnannounced", 1000, false, RLIM_INFINITY,
                                   "failed: the response is larger than 1000 bytes"},
                      OversizeCase{"DiskFull", shell::updater::MAX_PACKAGE_BYTES, true, 4096,
                                   ": File too large"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Installation with the launch and the exit recorded instead of performed.
struct InstallRun {
  std::vector<std::string> events;
  std::optional<os::InstallerKind> kind;
  fs::path installer;
  std::vector<std::string> forwarded;
  std::optional<int> exit_code;
  bool fail_launch = false;

  // The hooks capture this, so the InstallRun must outlive the Update that calls them.
  Options options(Options o) {
    o.before_exit = [this] { events.push_back("before_exit"); };
    // Records the installer kind, its file and the forwarded arguments, which exclude args[0].
    o.launch = [this](os::InstallerKind launched_kind, os::InstallMode, const fs::path& file,
                      const std::vector<std::string>& args) -> std::expected<void, std::string> {
      events.push_back("launch");
      kind = launched_kind;
      installer = file;
      forwarded = args;
      // This text ends up at the end of the install error.
      if (fail_launch)
        return std::unexpected(std::string("Exec format error"));
      return {};
    };
    // Records the code instead of exiting, so download_and_install returns to the test.
    o.exit_process = [this](int code) {
      events.push_back("exit");
      exit_code = code;
    };
    return o;
  }
};

// options().args without its first element.
const std::vector<std::string> kForwarded = {"--flag", "with space", "say \"hi\""};

struct InstallCase {
  const char* name;
  // Builds the package when the test runs rather than when the cases are instantiated.
  std::function<Bytes()> package;
  const char* installer = nullptr;  // file name of the launched installer
  const char* error = nullptr;
};

void PrintTo(const InstallCase& c, std::ostream* os) {
  *os << c.name;
}

class UpdaterInstall : public ::testing::TestWithParam<InstallCase> {};

TEST_P(UpdaterInstall, LaunchesTheInstallerOrRefusesThePackage) {
  const auto& c = GetParam();
  Release release;
  const Bytes package = c.package();
  release.publish("1.0.3", package, release.signer.sign(package, "version:1.0.3"));
  PrivateTmp tmp;
  InstallRun run;
  auto update = checked(run.options(release.options()));
  ASSERT_TRUE(update);
  auto installed = update->download_and_install();
  if (c.error) {
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, c.error);
    // A refused package runs none of the hooks and, on the next line, leaves nothing in TMPDIR.
    EXPECT_TRUE(run.events.empty());
    EXPECT_TRUE(tmp.entries().empty());
    return;
  }
  ASSERT_TRUE(installed) << installed.error().message;
  // The clean-up only once the installer runs.
  EXPECT_EQ(run.events, (std::vector<std::string>{"launch", "before_exit", "exit"}));
  EXPECT_EQ(run.exit_code, 0);
  // Both a bare executable and one extracted from a ZIP launch as NSIS.
  EXPECT_EQ(run.kind, os::InstallerKind::nsis);
  EXPECT_EQ(run.installer.filename(), c.installer);
  EXPECT_EQ(run.forwarded, kForwarded);
  // Only the installer's private directory, the archive gone.
  ASSERT_EQ(tmp.entries().size(), 1u);
  const fs::path dir = tmp.dir.path / tmp.entries()[0];
  // The directory name is "<product>-<version>-updater-" followed by a suffix.
  EXPECT_TRUE(dir.filename().string().starts_with("Nevatro-1.0.3-updater-")) << dir;
  EXPECT_TRUE(run.installer.string().starts_with(dir.string())) << run.installer;
  // The downloaded file is removed once the installer has been taken from it.
  EXPECT_FALSE(fs::exists(dir / "Nevatro-1.0.3.download"));
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  // The installer directory is readable only by its owner.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// A bare executable is renamed "<product>-1.0.3-installer.exe"; one found in a ZIP, even under
// "bin/", keeps its own name. Backslash and drive-letter names are refused even though they are
// ordinary names on this platform, and every refusal quotes the entry as stored.
INSTANTIATE_TEST_SUITE_P(
    Packages, UpdaterInstall,
    ::testing::Values(
        InstallCase{"BareNsis", [] { return bytes("MZ\x90 installer"); },
                    "Nevatro-1.0.3-installer.exe"},
        InstallCase{
            "ZipWithInstaller",
            [] {
              return make_zip({{"docs/", ""}, {"docs/readme.txt", "r"}, {"bin/setup.exe", "MZ"}});
            },
            "setup.exe"},
        InstallCase{"ZipWithoutInstaller",
                    [] {
                      return make_zip({{"readme.txt", "r"}});
                    },
                    nullptr, "the update archive holds no installer (.exe or .msi)"},
        InstallCase{"ZipTraversal",
                    [] {
                      return make_zip({{"a.exe", "MZ"}, {"../evil.exe", "MZ"}});
                    },
                    nullptr,
                    "the update archive has an entry that leaves its directory: ../evil.exe"},
        InstallCase{"ZipAbsolute",
                    [] {
                      return make_zip({{"/tmp/evil.exe", "MZ"}});
                    },
                    nullptr,
                    "the update archive has an entry that leaves its directory: /tmp/evil.exe"},
        InstallCase{"ZipBackslash",
                    [] {
                      return make_zip({{"..\\evil.exe", "MZ"}});
                    },
                    nullptr,
                    "the update archive has an entry that leaves its directory: ..\\evil.exe"},
        InstallCase{"ZipDrive",
                    [] {
                      return make_zip({{"C:evil.exe", "MZ"}});
                    },
                    nullptr,
                    "the update archive has an entry that leaves its directory: C:evil.exe"},
        InstallCase{"ZipSymlink",
                    [] {
                      return make_zip({{"link.exe", "/bin/sh", true}});
                    },
                    nullptr, "the update archive has a symbolic link: link.exe"},
        InstallCase{"UnknownKind", [] { return bytes("#!/bin/sh\n"); }, nullptr,
                    "the update package is invalid: neither a ZIP archive nor an installer"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(UpdaterInstall, BareMsiIsAnMsiInstaller) {
  Release release;
  // Bytes the test expects the updater to classify as an MSI installer.
  const Bytes package = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 1, 2, 3};
  release.publish("1.0.3", package, release.signer.sign(package, "version:1.0.3"));
  PrivateTmp tmp;
  InstallRun run;
  auto update = checked(run.options(release.options()));
  ASSERT_TRUE(update);
  ASSERT_TRUE(update->download_and_install());
  EXPECT_EQ(run.kind, os::InstallerKind::msi);
  EXPECT_EQ(run.installer.filename(), "Nevatro-1.0.3-installer.msi");
  // The installer is the package unchanged, under an .msi name.
  EXPECT_EQ(read_text(run.installer), std::string(package.begin(), package.end()));
  EXPECT_EQ(run.forwarded, kForwarded);
}

TEST(UpdaterInstall, FailedLaunchIsAnErrorAndCleansNothingUp) {
  Release release;
  const Bytes package = bytes("MZ");
  release.publish("1.0.3", package, release.signer.sign(package, "version:1.0.3"));
  PrivateTmp tmp;
  InstallRun run;
  run.fail_launch = true;
  auto update = checked(run.options(release.options()));
  ASSERT_TRUE(update);
  auto installed = update->download_and_install();
  ASSERT_FALSE(installed);
  // The message starts with a fixed phrase, contains the installer path, and ends with the
  // launcher's error text.
  EXPECT_TRUE(installed.error().message.starts_with("could not start the installer "))
      << installed.error().message;
  EXPECT_TRUE(installed.error().message.ends_with("Nevatro-1.0.3-installer.exe: Exec format error"))
      << installed.error().message;
  // No clean-up, no exit; the installer's directory goes.
  EXPECT_EQ(run.events, (std::vector<std::string>{"launch"}));
  EXPECT_TRUE(tmp.entries().empty());
}

// Polls up to 400 times 50 ms, 20 s in all; if the file never appears, read_text gives an empty
// string and so no lines. The recorder's rename means the file is complete whenever it exists.
std::vector<std::string> wait_for_record(const fs::path& record) {
  // The installer runs on its own; a safety limit only.
  for (int i = 0; i < 400 && !fs::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<std::string> lines;
  std::istringstream text(read_text(record));
  for (std::string line; std::getline(text, line);)
    lines.push_back(line);
  return lines;
}

// The real launch: what the installer (a program that records its
// arguments) receives, each forwarded argument as it was given.
TEST(UpdaterInstall, InstallerReceivesEachArgumentAsGiven) {
  // The recorder program's bytes, used as the installer inside the package.
  const std::string recorder = read_text(UPDATER_RECORDER_PATH);
  TempDir record_dir;
  const fs::path record = record_dir.path / "args.txt";
  ::setenv("NEVATRO_RECORD_ARGS_FILE", record.c_str(), 1);
  // msiexec of the system root is the recorder too.
  fs::create_directories(record_dir.path / "System32");
  fs::copy_file(UPDATER_RECORDER_PATH, record_dir.path / "System32" / "msiexec.exe");
  ::setenv("SYSTEMROOT", record_dir.path.c_str(), 1);

  // A ZIP holding the recorder under an executable name, so the updater extracts it and launches
  // it as NSIS.
  const Bytes nsis = make_zip({{"Nevatro-setup.exe", recorder}});
  const Bytes msi = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 1, 2, 3};
  // NSIS receives each forwarded argument as its own word after /ARGS. MSI folds them into one
  // LAUNCHAPPARGS property with quoting: with space becomes "with space" and say "hi" becomes "say
  // \"hi\"".
  const struct {
    Bytes package;
    std::string program;
    std::vector<std::string> arguments;  // "*": the installer's path
  } cases[] = {
      {nsis,
       "Nevatro-setup.exe",
       {"/P", "/UPDATE", "/R", "/ARGS", "--flag", "with space", "say \"hi\""}},
      {msi,
       "msiexec.exe",
       {"/i", "*", "/passive", "/promptrestart", "AUTOLAUNCHAPP=True",
        "LAUNCHAPPARGS=--flag \"with space\" \"say \\\"hi\\\"\""}},
  };
  for (const auto& c : cases) {
    Release release;
    release.publish("1.0.3", c.package, release.signer.sign(c.package, "version:1.0.3"));
    Options o = release.options();
    std::optional<int> exit_code;
    // Only the exit is replaced; the launch is real.
    o.exit_process = [&](int code) { exit_code = code; };
    auto update = checked(o);
    ASSERT_TRUE(update);
    ASSERT_TRUE(update->download_and_install());
    EXPECT_EQ(exit_code, 0);
    // The installer runs asynchronously, so the test waits for its record.
    auto lines = wait_for_record(record);
    // One extra line for the program path the recorder writes first.
    ASSERT_EQ(lines.size(), c.arguments.size() + 1) << read_text(record);
    EXPECT_EQ(fs::path(lines[0]).filename(), c.program);
    for (std::size_t i = 0; i < c.arguments.size(); ++i) {
      if (c.arguments[i] == "*") {
        EXPECT_EQ(fs::path(lines[i + 1]).filename(), "Nevatro-1.0.3-installer.msi");
      } else {
        EXPECT_EQ(lines[i + 1], c.arguments[i]);
      }
    }
    // Removed so that the next case waits for a fresh record.
    fs::remove(record);
  }
  ::unsetenv("SYSTEMROOT");
  ::unsetenv("NEVATRO_RECORD_ARGS_FILE");
}

// The real exit: the installer starts and the process ends at once with code 0.
TEST(UpdaterInstallDeathTest, GoodPackageStartsTheInstallerAndEndsTheProcess) {
  // The threadsafe style re-executes the test binary to run this test, so the child starts from
  // the top with the parent's environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child re-runs this test: it finds the parent's record path.
  std::optional<TempDir> owned;
  // Only the parent creates the directory and sets the variable; the child finds the variable set
  // and reuses the same path.
  if (!std::getenv("NEVATRO_RECORD_ARGS_FILE")) {
    owned.emplace();
    ::setenv("NEVATRO_RECORD_ARGS_FILE", (owned->path / "args.txt").c_str(), 1);
  }
  const fs::path record = std::getenv("NEVATRO_RECORD_ARGS_FILE");
  // The child passes only if the real exit ends it with code 0; if download_and_install returns at
  // all, it prints the outcome and exits with 1.
  EXPECT_EXIT(
      {
        Release release;
        const std::string recorder = read_text(UPDATER_RECORDER_PATH);
        const Bytes package = make_zip({{"Nevatro-setup.exe", recorder}});
        release.publish("1.0.3", package,
                        release.signer.sign(package, "timestamp:1\tversion:1.0.3"));
        auto update = Updater::build(release.options()).value().check().value();
        auto installed = update->download_and_install();
        std::fprintf(stderr, "returned: %s\n",
                     installed ? "ok" : installed.error().message.c_str());
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
  // The record was written by the installer that the child launched.
  const auto lines = wait_for_record(record);
  ASSERT_FALSE(lines.empty());
  const fs::path installer = lines[0];
  EXPECT_EQ(installer.filename(), "Nevatro-setup.exe");
  EXPECT_TRUE(installer.parent_path().filename().string().starts_with("Nevatro-1.0.3-updater-"))
      << installer;
  // No PrivateTmp is used here, so the updater's directory under the real temporary directory is
  // removed by hand.
  fs::remove_all(installer.parent_path());
  ::unsetenv("NEVATRO_RECORD_ARGS_FILE");
}

}  // namespace
