/*
 * Assembles the application context: configuration, updater settings, package identity, default
 * window icon, embedded assets, global API scripts, manifests and access policy. build_app_context
 * turns any expected error into a ContextPanic through unwrap. create_app_context runs that
 * builder on a dedicated thread with an 8 MiB stack and catches the panic there. It ends the
 * process if the thread cannot start or the build fails.
 */
#include "app/config/context.hpp"

#include <fmt/format.h>

#include <optional>
#include <span>
#include <utility>

#include "app/config/access_policy.hpp"
#include "app/config/deployment.hpp"
#include "app/config/embedded.hpp"
#include "platform/os/os.hpp"

namespace app_config {

namespace {

// Returns the contained value, or throws ContextPanic whose text ends with the error.
template <class T>
T unwrap(std::expected<T, std::string> result) {
  if (!result) {
    throw ContextPanic(
        fmt::format("called `Result::unwrap()` on an `Err` value: {}", result.error()));
  }
  return std::move(*result);
}

// Views the embedded bytes without copying them; they live for the whole program.
std::span<const std::uint8_t> bytes(const unsigned char* data, std::size_t size) {
  return {data, size};
}

std::string_view text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Windows reads the executable's icon group; executables elsewhere carry no
// icons, so the same images are compiled in as a stand-in.
#ifdef _WIN32
std::optional<shell::RgbaImage> default_window_icon() {
  return shell::load_default_window_icon(ICON_RESOURCE_ID);
}
#else
std::span<const shell::IconImage> icon_group() {
  using namespace embedded;
  // Static, so the spans handed out point into an array that lasts the whole program; sizes run
  // from 16 to 256.
  static const shell::IconImage group[] = {
      {16, bytes(icon_16_data, icon_16_size)}, {24, bytes(icon_24_data, icon_24_size)},
      {32, bytes(icon_32_data, icon_32_size)}, {48, bytes(icon_48_data, icon_48_size)},
      {64, bytes(icon_64_data, icon_64_size)}, {256, bytes(icon_256_data, icon_256_size)},
  };
  return group;
}

std::optional<shell::RgbaImage> default_window_icon() {
  return shell::load_default_window_icon(icon_group());
}
#endif

// Five scripts: core first, then the plugins in the order dialog, opener, process, updater.
shell::GlobalApiScripts global_api_scripts() {
  using namespace embedded;
  return {{
      text(core_js_data, core_js_size),
      text(dialog_js_data, dialog_js_size),
      text(opener_js_data, opener_js_size),
      text(process_js_data, process_js_size),
      text(updater_js_data, updater_js_size),
  }};
}

}  // namespace

shell::AssetTable embedded_asset_table() {
  // A single entry in a static array that lasts the whole program.
  static const shell::EmbeddedAsset entries[] = {
      {"/index.html", bytes(embedded::index_html_br_data, embedded::index_html_br_size)},
  };
  return shell::AssetTable(entries);
}

shell::AppContext build_app_context(shell::AssetTable assets) {
  shell::AppConfig config;
  config.product_name = PRODUCT_NAME;
  config.version = VERSION_TEXT;
  config.identifier = IDENTIFIER;
  config.frontend_dist = "dist";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  config.with_global_api = true;

  shell::UpdaterSettings updater;
  updater.endpoints = {std::string(UPDATE_MANIFEST_URL)};
  updater.pubkey = UPDATER_PUBLIC_KEY;
  updater.install_mode = "passive";
  // The updater settings are stored as JSON under the plugin key "updater".
  config.plugins.emplace("updater", updater.to_json());

  auto asset_box = std::make_unique<shell::AssetTable>(std::move(assets));

  std::optional<shell::RgbaImage> icon = default_window_icon();

  shell::PackageIdentity package;
  package.name = PRODUCT_NAME;
  package.version = unwrap(semver::parse(VERSION_TEXT));
  package.package_name = PACKAGE_NAME;

  // Manifests come first because the policy resolves its granted permissions in them; both are
  // then moved into one CommandAuthority.
  shell::ManifestTable manifests = build_manifest_table();
  shell::AccessPolicy policy = unwrap(build_access_policy(manifests));

  return shell::AppContext{
      .config = std::move(config),
      .package = std::move(package),
      .default_window_icon = std::move(icon),
      .authority = shell::CommandAuthority(std::move(manifests), std::move(policy)),
      .assets = std::move(asset_box),
      .global_api_scripts = global_api_scripts(),
  };
}

shell::AppContext context_thread_main(shell::AssetTable assets) {
  return build_app_context(std::move(assets));
}

shell::AppContext create_app_context(shell::AssetTable assets) {
  std::optional<shell::AppContext> context;
  std::string failure;
  auto thread = os::Thread::spawn(
      "create-context", CONTEXT_THREAD_STACK_SIZE, [&context, &failure, assets]() mutable {
        try {
          context = context_thread_main(std::move(assets));
        } catch (const ContextPanic& panic) {
          failure = panic.what();
        }  // anything else (an allocation failure) ends the process at once
      });
  if (!thread) {
    os::fatal(fmt::format("unable to create thread with 8MiB stack: {}", thread.error()));
  }
  // join must come before reading context or failure, which the thread writes.
  thread->join();
  if (!context) {
    // Reached when the builder threw ContextPanic; failure then holds its text.
    os::fatal(fmt::format("the start-up thread panicked while creating the application context: {}",
                          failure),
              101);
  }
  return std::move(*context);
}

}  // namespace app_config
