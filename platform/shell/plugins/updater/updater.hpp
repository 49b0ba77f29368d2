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

#include "platform/shell/core/app.hpp"
#include "platform/version/semver.hpp"

namespace shell::updater {

inline constexpr std::string_view LOG_TARGET = "shell::updater";

// The plugin's record: the configuration section as read at build.
struct Settings {
  UpdaterSettings value;
};

// What an updater is built from.
struct Options {
  std::vector<std::string> endpoints;
  std::string pubkey;        // base64 of the public-key file
  std::string install_mode;  // "passive", "quiet" or "basicUi"
  semver::Version current_version;
  std::vector<std::string> args;  // the process's command line, program path first
  std::string product_name;       // names the temporary files
  // The shell's clean-up before the installer takes over.
  std::function<void()> before_exit;
  // Starts the installer; default os::shell_execute.
  std::function<std::expected<void, std::string>(const std::filesystem::path& file,
                                                 const std::vector<std::string>& parameters)>
      launch;
  // Ends the process once the installer runs; default: flush the log and
  // end at once with the code.
  std::function<void(int code)> exit_process;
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

  // The package's bytes, once its signature and version binding passed.
  Result<std::vector<std::uint8_t>> download(const ChunkCallback& on_chunk = {},
                                             const FinishedCallback& on_finished = {}) const;
  // download(), then the installation: writes the package out, runs the
  // clean-up hook, starts the installer and ends the process with code 0.
  // Returns only with an error (or where the exit hook returns).
  Result<> download_and_install(const ChunkCallback& on_chunk = {},
                                const FinishedCallback& on_finished = {}) const;

 private:
  friend class Updater;
  // Only with the bytes that download() verified.
  Result<> install(std::span<const std::uint8_t> package) const;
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
