// The self-updater: reads the release manifest at the configured endpoints,
// offers a newer release, downloads its package, verifies its minisign
// signature with the configured public key and starts its installer.
// Registers the record `shell::updater::Settings` from the "updater" section
// of the configuration.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/os.hpp"
#include "platform/shell/core/app.hpp"
#include "platform/shell/plugins/updater/http.hpp"
#include "platform/shell/plugins/updater/install.hpp"
#include "platform/version/semver.hpp"

namespace shell::updater {

inline constexpr std::string_view LOG_TARGET = "shell::updater";

// A release manifest is a few hundred bytes; an installer a few tens of MiB.
// Both come from addresses that the unsigned manifest names.
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 1024 * 1024;
inline constexpr std::uint64_t MAX_PACKAGE_BYTES = 512 * 1024 * 1024;

// The plugin's record: the configuration section as read at build, and the
// stall limits of every request (not configurable; tests shorten them).
struct Settings {
  UpdaterSettings value;
  StallLimits stall_limits;
};

// What an updater is built from.
struct Options {
  std::vector<std::string> endpoints;
  std::string pubkey;        // base64 of the public-key file
  std::string install_mode;  // "passive", "quiet" or "basicUi"
  semver::Version current_version;
  std::vector<std::string> args;  // the process's command line, program path first
  std::string product_name;       // names the temporary files
  StallLimits stall_limits;
  std::uint64_t max_package_bytes = MAX_PACKAGE_BYTES;
  // The shell's clean-up, once the installer has started and just before
  // the process ends.
  std::function<void()> before_exit;
  // Starts the installer; default os::launch_installer.
  std::function<std::expected<void, std::string>(os::InstallerKind kind, os::InstallMode mode,
                                                 const std::filesystem::path& installer,
                                                 const std::vector<std::string>& forwarded_args)>
      launch;
  // Ends the process once the installer runs; default: flush the log and
  // end at once with the code.
  std::function<void(int code)> exit_process;
};

// A downloaded package that passed its signature and version checks, in its
// private temporary directory (which goes with the object).
struct Package {
  TempDirectory directory;
  std::filesystem::path file;
};

using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
using FinishedCallback = std::function<void()>;

// A newer release offered by the manifest.
class Update {
 public:
  std::string current_version;  // running version, text
  std::string version;          // offered version, canonical, no leading "v"
  std::optional<std::string> date;
  std::optional<std::string> body;  // release notes
  std::string download_url;
  std::string signature;

  // The package, streamed to disk, once its signature and version binding
  // passed; a package over the size limit fails.
  Result<Package> download(const ChunkCallback& on_chunk = {},
                           const FinishedCallback& on_finished = {}) const;
  // download(), then the installation: starts the installer, then runs the
  // clean-up hook and ends the process with code 0. Returns only with an
  // error (or where the exit hook returns); a failed launch leaves the
  // application as it was and nothing on disk.
  Result<> download_and_install(const ChunkCallback& on_chunk = {},
                                const FinishedCallback& on_finished = {}) const;

 private:
  friend class Updater;
  // Only with a package that download() verified.
  Result<> install(Package package) const;
  std::shared_ptr<const Options> options_;
};

class Updater {
 public:
  // Fails only for options the updater cannot use (no endpoint, an
  // endpoint that is not a URL, an unknown install mode).
  static Result<Updater> build(Options options);

  // None when no newer release is offered.
  Result<std::optional<Update>> check() const;

 private:
  explicit Updater(std::shared_ptr<const Options> options) : options_(std::move(options)) {}
  std::shared_ptr<const Options> options_;
};

// An updater from the application: its configuration section, package
// version, recorded arguments, product name and clean-up hook.
Result<Updater> updater_for(const AppHandle& app);

// "{{current_version}}", "{{target}}", "{{arch}}", "{{bundle_type}}" (and
// their percent-encoded forms) replaced.
std::string expand_endpoint(std::string_view endpoint, std::string_view current_version);

std::unique_ptr<Plugin> init();

}  // namespace shell::updater
