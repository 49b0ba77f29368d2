/*
 * Builds an updater from the application's recorded settings, asks each configured endpoint in
 * turn for a release manifest, and turns a newer release into an Update that shares the updater's
 * immutable Options. Update::download streams the package into a new temporary directory, then
 * checks its minisign signature against the configured public key and the version named in its
 * trusted comment. install starts the installer, and only then keeps that directory, runs the
 * clean-up hook and ends the process. The plugin's setup must run first, because updater_for reads
 * the Settings record that setup stores on the application.
 */
#include "platform/shell/plugins/updater/updater.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/log/log.hpp"
#include "platform/os/os.hpp"
#include "platform/shell/plugins/updater/manifest.hpp"
#include "platform/shell/plugins/updater/minisign.hpp"
#include "platform/url/url.hpp"

namespace shell::updater {

namespace {

// What this build installs: the platform's target, architecture and
// installer kind.
constexpr std::string_view kTarget = "windows";
// These are fixed at compile time, so every endpoint expansion in one build names the same target,
// architecture and installer kind.
constexpr std::string_view kArch = "x86_64";
constexpr std::string_view kBundleType = "nsis";

// The search resumes just past the inserted text, so a replacement that itself contains `from` is
// not expanded again: replacing "{{a}}" with "x{{a}}" in "{{a}}" gives "x{{a}}" after one pass.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// For example, product "Demo" at version 1.4.0 gives "Demo-updater/1.4.0", and an empty product
// name falls back to "shell".
std::string user_agent(const Options& options) {
  return fmt::format("{}-updater/{}", options.product_name.empty() ? "shell" : options.product_name,
                     options.current_version.to_string());
}

// Any 2xx status counts as success. check() tests for 204 before calling this, because a 204 there
// means no update rather than a manifest.
bool is_success(long status) {
  return status >= 200 && status <= 299;
}

class UpdaterPlugin final : public Plugin {
 public:
  std::string name() const override { return "updater"; }

  // A null section still stores a record holding a default UpdaterSettings, so updater_for finds
  // the plugin registered. A section that fails to read aborts setup with the reader's message.
  Result<> setup(const AppHandle& app, const Json& settings) override {
    Settings record;
    if (!settings.is_null()) {
      auto read = UpdaterSettings::from_json(settings);
      if (!read)
        return std::unexpected(Error(fmt::format("invalid updater settings: {}", read.error())));
      record.value = std::move(*read);
    }
    app.manage(std::move(record));
    return {};
  }
};

}  // namespace

std::string expand_endpoint(std::string_view endpoint, std::string_view current_version) {
  std::string out(endpoint);
  const std::pair<std::string_view, std::string_view> names[] = {
      {"current_version", current_version},
      {"target", kTarget},
      {"arch", kArch},
      {"bundle_type", kBundleType}};
  for (const auto& [name, value] : names) {
    // Doubled braces escape fmt's own braces, so this format yields "{{name}}" around the
    // placeholder name.
    replace_all(out, fmt::format("{{{{{}}}}}", name), value);
    replace_all(out, fmt::format("%7B%7B{}%7D%7D", name), value);
    replace_all(out, fmt::format("%7b%7b{}%7d%7d", name), value);
  }
  return out;
}

// Endpoints are validated after expansion, because a raw endpoint with placeholders may only
// become a URL once they are filled in. The options move into a shared const block that each
// Update from check() also holds, so an update stays usable after its Updater is gone.
Result<Updater> Updater::build(Options options) {
  if (options.endpoints.empty())
    return std::unexpected(Error("the updater has no endpoint configured"));
  const std::string current = options.current_version.to_string();
  for (const auto& endpoint : options.endpoints) {
    if (!url::parse(expand_endpoint(endpoint, current)))
      return std::unexpected(Error(fmt::format("the update endpoint {} is not a URL", endpoint)));
  }
  if (auto mode = parse_install_mode(options.install_mode); !mode)
    return std::unexpected(Error(mode.error()));
  // Unset hooks get their defaults here, so install() can call launch and exit_process without
  // checking them.
  if (!options.launch)
    options.launch = os::launch_installer;
  if (!options.exit_process) {
    // std::_Exit skips destructors and atexit handlers, so the log is flushed first; otherwise its
    // last lines could be lost.
    options.exit_process = [](int code) {
      logging::flush();
      std::_Exit(code);
    };
  }
  return Updater(std::make_shared<const Options>(std::move(options)));
}

// Endpoints are tried in order. A transport failure or a non-2xx status moves on to the next
// endpoint, while a 204, a manifest that fails to parse or a missing platform entry ends the
// search at once. When every endpoint fails, the error is the last transport message or the
// generic no-release text.
Result<std::optional<Update>> Updater::check() const {
  const Options& options = *options_;
  const std::string current = options.current_version.to_string();
  std::string failure = "no release was found at the update endpoint";
  for (const auto& endpoint : options.endpoints) {
    const std::string address = expand_endpoint(endpoint, current);
    auto response = http_get({address,
                              "application/json",
                              user_agent(options),
                              options.stall_limits,
                              MAX_MANIFEST_BYTES,
                              {}});
    if (!response) {
      logging::error(LOG_TARGET, "update request failed: {}", response.error());
      failure = response.error();
      continue;
    }
    if (response->status == 204)
      return std::optional<Update>();
    if (!is_success(response->status)) {
      logging::error(LOG_TARGET, "update endpoint {} answered with status {}", address,
                     status_text(response->status, response->reason));
      // A status error after a transport error resets the reported reason to the generic text, so
      // only the last endpoint's kind of failure is reported.
      failure = "no release was found at the update endpoint";
      continue;
    }
    const std::string_view body(reinterpret_cast<const char*>(response->body.data()),
                                response->body.size());
    auto manifest = parse_manifest(body);
    if (!manifest) {
      logging::error(LOG_TARGET, "release manifest from {} rejected: {}", address,
                     manifest.error());
      return std::unexpected(Error(manifest.error()));
    }
    // Build metadata takes part in the comparison, so a manifest version equal to or older than
    // the running one offers nothing.
    if (semver::compare_with_build(manifest->version, options.current_version) <= 0)
      return std::optional<Update>();
    auto entry = pick_platform(*manifest, platform_keys());
    if (!entry)
      return std::unexpected(Error(entry.error()));
    Update update;
    update.current_version = current;
    update.version = manifest->version.to_string();
    update.date = manifest->pub_date;
    update.body = manifest->notes;
    update.download_url = entry->url;
    update.signature = entry->signature;
    // The update shares the updater's options, which download() and install() read later.
    update.options_ = options_;
    return std::optional<Update>(std::move(update));
  }
  return std::unexpected(Error(failure));
}

// The steps run in a fixed order: stream to disk, report completion, then decode the key and the
// signature and verify. on_finished therefore fires before verification, and any later error drops
// `package` together with its TempDirectory.
Result<Package> Update::download(const ChunkCallback& on_chunk,
                                 const FinishedCallback& on_finished) const {
  const Options& options = *options_;
  // A non-https or unparsable address only logs a warning; the signature check below still decides
  // whether the package is accepted.
  if (auto address = url::parse(download_url); !address || address->scheme() != "https")
    logging::warn(LOG_TARGET, "the update package {} is not downloaded over https", download_url);
  auto directory = TempDirectory::create(options.product_name, version);
  if (!directory)
    return std::unexpected(Error(directory.error()));
  Package package{std::move(*directory), {}};
  package.file =
      package.directory.path() / fmt::format("{}-{}.download", options.product_name, version);
  auto response = http_download({download_url, "application/octet-stream", user_agent(options),
                                 options.stall_limits, options.max_package_bytes, on_chunk},
                                package.file);
  if (!response)
    return std::unexpected(Error(response.error()));
  if (!is_success(response->status))
    return std::unexpected(Error(fmt::format("Download request failed with status: {}",
                                             status_text(response->status, response->reason))));
  if (on_finished)
    on_finished();

  auto key = decode_public_key(options.pubkey);
  if (!key)
    return std::unexpected(Error(key.error()));
  auto decoded = decode_signature(signature);
  if (!decoded)
    return std::unexpected(Error(decoded.error()));
  if (auto verified = verify(*key, *decoded, package.file); !verified)
    return std::unexpected(Error(verified.error()));
  if (auto bound = check_version_binding(*decoded, version); !bound)
    return std::unexpected(Error(bound.error()));
  return package;
}

Result<> Update::install(Package package) const {
  const Options& options = *options_;
  auto mode = parse_install_mode(options.install_mode);
  if (!mode)
    return std::unexpected(Error(mode.error()));
  // The first argument, the program path, is dropped so that only the user's arguments reach the
  // installer. With no arguments, nothing is forwarded.
  std::vector<std::string> forwarded(options.args.begin() + (options.args.empty() ? 0 : 1),
                                     options.args.end());
  auto installer =
      prepare_installer(package.file, package.directory.path(), options.product_name, version);
  if (!installer)
    return std::unexpected(Error(installer.error()));
  if (auto started = options.launch(installer->kind, *mode, installer->file, forwarded); !started)
    return std::unexpected(Error(fmt::format("could not start the installer {}: {}",
                                             installer->file.string(), started.error())));
  // Only now: a launch that failed leaves the tray, the single-instance
  // listener and the rest of the application as they were.
  package.directory.keep();
  if (options.before_exit)
    options.before_exit();
  // If exit_process returns, as a test hook may, install reports success with the installer
  // already started.
  options.exit_process(0);
  return {};
}

Result<> Update::download_and_install(const ChunkCallback& on_chunk,
                                      const FinishedCallback& on_finished) const {
  auto package = download(on_chunk, on_finished);
  if (!package)
    return std::unexpected(package.error());
  return install(std::move(*package));
}

// Reads the record that setup stored. The before_exit closure holds only a weak handle, so it does
// not keep the application alive and does nothing if the application is already gone.
Result<Updater> updater_for(const AppHandle& app) {
  const Settings* settings = app.try_state<Settings>();
  if (!settings)
    return std::unexpected(Error("the updater plugin is not registered"));
  Options options;
  options.endpoints = settings->value.endpoints;
  options.pubkey = settings->value.pubkey;
  options.install_mode = settings->value.install_mode;
  options.current_version = app.package_info().version;
  options.args = app.args();
  options.product_name = app.config().product_name;
  options.stall_limits = settings->stall_limits;
  options.before_exit = [weak = app.downgrade()] {
    if (auto handle = weak.lock())
      handle->cleanup_before_exit();
  };
  return Updater::build(std::move(options));
}

std::unique_ptr<Plugin> init() {
  return std::make_unique<UpdaterPlugin>();
}

}  // namespace shell::updater
