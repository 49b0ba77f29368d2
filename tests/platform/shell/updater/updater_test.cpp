#include <gtest/gtest.h>
#include <sys/stat.h>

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

constexpr const char* kTarget = "shell::updater";

// A newer release served by a local server, signed with a fresh key.
struct Release {
  LocalServer server;
  Signer signer;
  Signer other_signer;

  // Serves `package` at /pkg with the manifest at /latest.json.
  void publish(const std::string& version, const Bytes& package, const std::string& signature) {
    server.reply("/pkg", {200, "OK", std::string(package.begin(), package.end())});
    server.reply("/latest.json",
                 {200, "OK",
                  R"({"version":")" + version + R"(","platforms":{"windows-x86_64":{"url":")" +
                      server.url("/pkg") + R"(","signature":")" + signature + R"("}}})"});
  }

  Options options() const {
    Options o;
    o.endpoints = {server.url("/latest.json?v={{current_version}}&t={{target}}")};
    o.pubkey = signer.public_key();
    o.install_mode = "passive";
    o.current_version = semver::parse("1.0.2").value();
    o.args = {"/opt/nevatro/nevatro-desktop", "--flag", "with space"};
    o.product_name = "Nevatro";
    return o;
  }
};

std::optional<Update> checked(const Options& options) {
  auto updater = Updater::build(options);
  EXPECT_TRUE(updater) << updater.error().message;
  auto update = updater->check();
  EXPECT_TRUE(update) << update.error().message;
  return update ? *update : std::nullopt;
}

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
  EXPECT_EQ(release.server.requests()[0].path, "/latest.json?1.0.2");
  EXPECT_EQ(release.server.requests()[0].headers["user-agent"], "Nevatro-updater/1.0.2");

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
  EXPECT_EQ(requests[0].path, "/latest.json?v=1.0.2&t=windows");
  EXPECT_EQ(requests[0].headers["accept"], "application/json");
}

struct CheckCase {
  const char* name;
  int status;
  const char* body;
  std::optional<std::string> offered;  // none: nothing offered
  const char* error = nullptr;         // the check fails with this text (its beginning with "*")
  const char* logged = nullptr;        // an error line of the updater containing this
};

void PrintTo(const CheckCase& c, std::ostream* os) {
  *os << c.name;
}

class UpdaterCheckReplies : public ::testing::TestWithParam<CheckCase> {};

TEST_P(UpdaterCheckReplies, OfferNothingAReleaseOrFail) {
  const auto& c = GetParam();
  Release release;
  release.server.reply("/latest.json", {c.status, c.status == 404 ? "Not Found" : "OK", c.body});
  logging::Capture capture;
  auto updater = Updater::build(release.options()).value();
  auto result = updater.check();
  if (c.error) {
    ASSERT_FALSE(result);
    std::string expected = c.error;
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
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
  }
}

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

TEST_P(UpdaterDownload, VerifiesSignatureAndVersionBinding) {
  const auto& c = GetParam();
  Release release;
  const Bytes package = bytes("MZ installer bytes");
  const Signer& signer = c.other_key ? release.other_signer : release.signer;
  const std::string signature = signer.sign(package, c.trusted_comment, c.legacy);
  Bytes served = package;
  if (c.tampered)
    served.back() ^= 1;
  release.publish("1.0.3", served, signature);

  logging::Capture capture;
  auto update = checked(release.options());
  ASSERT_TRUE(update);
  std::size_t received = 0;
  bool finished = false;
  auto downloaded =
      update->download([&](std::size_t chunk, std::optional<std::uint64_t>) { received += chunk; },
                       [&] { finished = true; });
  EXPECT_EQ(received, served.size());
  EXPECT_TRUE(finished);
  if (c.error) {
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().message, c.error);
    EXPECT_EQ(downloaded.error().message.find(release.signer.public_key()), std::string::npos);
  } else {
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    EXPECT_EQ(*downloaded, package);
  }
  auto requests = release.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].headers["accept"], "application/octet-stream");
  // A plain-http address only warns.
  auto warnings = capture.messages(kTarget);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "the update package " + release.server.url("/pkg") + " is not downloaded over https");
}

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

TEST(UpdaterDownload, NotFoundNamesStatusAndReason) {
  Release release;
  release.publish("1.0.3", bytes("MZ"), "sig");
  release.server.reply("/pkg", {404, "Nope", ""});
  auto update = checked(release.options());
  ASSERT_TRUE(update);
  EXPECT_EQ(update->download().error().message,
            "Download request failed with status: 404 Not Found");
}

// Installation with the launch and the exit recorded instead of performed.
struct InstallRun {
  std::vector<std::string> events;
  std::optional<shell::updater::Launch> launched;
  std::optional<int> exit_code;

  Options options(Options o) {
    o.before_exit = [this] { events.push_back("before_exit"); };
    o.launch = [this](
                   const fs::path& file,
                   const std::vector<std::string>& parameters) -> std::expected<void, std::string> {
      events.push_back("launch");
      launched = shell::updater::Launch{file, parameters};
      return {};
    };
    o.exit_process = [this](int code) {
      events.push_back("exit");
      exit_code = code;
    };
    return o;
  }
};

struct InstallCase {
  const char* name;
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
  InstallRun run;
  auto update = checked(run.options(release.options()));
  ASSERT_TRUE(update);
  auto installed = update->download_and_install();
  if (c.error) {
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, c.error);
    EXPECT_TRUE(run.events.empty());
    EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "evil.exe"));
    return;
  }
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(run.events, (std::vector<std::string>{"before_exit", "launch", "exit"}));
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_TRUE(run.launched);
  const fs::path file = run.launched->file;
  EXPECT_EQ(file.filename(), c.installer);
  fs::path dir = file.parent_path();
  while (dir.parent_path() != fs::temp_directory_path())
    dir = dir.parent_path();
  EXPECT_TRUE(dir.filename().string().starts_with("Nevatro-1.0.3-updater-")) << dir;
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(run.launched->parameters,
            (std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS", "--flag", "\"with space\""}));
  fs::remove_all(dir);
}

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

TEST(UpdaterInstall, BareMsiGoesToMsiexec) {
  Release release;
  const Bytes package = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 1, 2, 3};
  release.publish("1.0.3", package, release.signer.sign(package, "version:1.0.3"));
  InstallRun run;
  ::unsetenv("SYSTEMROOT");
  auto update = checked(run.options(release.options()));
  ASSERT_TRUE(update);
  ASSERT_TRUE(update->download_and_install());
  ASSERT_TRUE(run.launched);
  EXPECT_EQ(run.launched->file, "msiexec.exe");
  const auto& p = run.launched->parameters;
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(p[0], "/i");
  EXPECT_TRUE(p[1].ends_with("/Nevatro-1.0.3-installer.msi")) << p[1];
  EXPECT_EQ(std::vector<std::string>(p.begin() + 2, p.end()),
            (std::vector<std::string>{"/passive", "/promptrestart", "AUTOLAUNCHAPP=True",
                                      "LAUNCHAPPARGS=\"--flag \"\"with space\"\"\""}));
  EXPECT_EQ(read_text(p[1]), std::string(package.begin(), package.end()));
  fs::remove_all(fs::path(p[1]).parent_path());
}

TEST(UpdaterInstall, FailedLaunchIsAnError) {
  Release release;
  const Bytes package = bytes("MZ");
  release.publish("1.0.3", package, release.signer.sign(package, "version:1.0.3"));
  Options o = release.options();
  o.launch = [](const fs::path&,
                const std::vector<std::string>&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Exec format error"));
  };
  bool exited = false;
  o.exit_process = [&](int) { exited = true; };
  auto update = checked(o);
  ASSERT_TRUE(update);
  auto installed = update->download_and_install();
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().message.starts_with("could not start the installer "))
      << installed.error().message;
  EXPECT_TRUE(installed.error().message.ends_with(": Exec format error"));
  EXPECT_FALSE(exited);
  // The installer's directory goes with the failed launch.
  const std::string message = installed.error().message;
  const std::string prefix = "could not start the installer ";
  const fs::path file = message.substr(prefix.size(), message.rfind(": ") - prefix.size());
  EXPECT_EQ(file.filename(), "Nevatro-1.0.3-installer.exe");
  EXPECT_FALSE(fs::exists(file.parent_path())) << file;
}

// The real launch and exit: the installer (a program that records its
// arguments) starts and the process ends at once with code 0.
TEST(UpdaterInstallDeathTest, GoodPackageStartsTheInstallerAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child re-runs this test: it finds the parent's record path.
  std::optional<TempDir> owned;
  if (!std::getenv("NEVATRO_RECORD_ARGS_FILE")) {
    owned.emplace();
    ::setenv("NEVATRO_RECORD_ARGS_FILE", (owned->path / "args.txt").c_str(), 1);
  }
  const fs::path record = std::getenv("NEVATRO_RECORD_ARGS_FILE");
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
  // The installer runs on its own; wait for its record (a safety limit only).
  for (int i = 0; i < 400 && !fs::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string recorded = read_text(record);
  const auto first_line = recorded.find('\n');
  ASSERT_NE(first_line, std::string::npos) << recorded;
  const fs::path installer = recorded.substr(0, first_line);
  EXPECT_EQ(installer.filename(), "Nevatro-setup.exe");
  EXPECT_TRUE(installer.parent_path().filename().string().starts_with("Nevatro-1.0.3-updater-"))
      << installer;
  EXPECT_EQ(recorded.substr(first_line + 1), "/P\n/UPDATE\n/R\n/ARGS\n--flag\n\"with space\"\n");
  fs::remove_all(installer.parent_path());
  ::unsetenv("NEVATRO_RECORD_ARGS_FILE");
}

}  // namespace
