// The application context the shell is built from: configuration, package
// identity, embedded assets, default window icon, global web API scripts and
// the command authority with its access tables. Built once at start-up,
// read-only afterwards, shared by every thread of the shell.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/url/url.hpp"
#include "platform/url/url_pattern.hpp"
#include "platform/version/semver.hpp"

namespace shell {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Pictures

// 4 bytes per pixel (red, green, blue, alpha), rows top to bottom, no gaps.
struct RgbaImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const RgbaImage&) const = default;
};

// One square PNG image of an icon group (the executable's icon resource).
struct IconImage {
  std::uint32_t size = 0;  // pixels per side
  std::span<const std::uint8_t> png;
};

// The system's large-icon size; 32 where the system reports none.
int large_icon_size();

// Decodes the group's image of `size` pixels (a value of 0 or less means 32);
// without an exact size the nearest larger image (else the largest) is
// resampled. The error is a display text.
std::expected<RgbaImage, std::string> load_icon(std::span<const IconImage> group, int size);

// load_icon at large_icon_size(); on failure logs one warning under
// ICON_LOG_TARGET and gives none.
std::optional<RgbaImage> load_default_window_icon(std::span<const IconImage> group);
// The same from the running executable's icon resource `resource_id`
// (os::load_executable_icon: Windows only; elsewhere it warns and gives none).
std::optional<RgbaImage> load_default_window_icon(int resource_id);

inline constexpr std::string_view ICON_LOG_TARGET = "shell::image";

// ---------------------------------------------------------------------------
// Configuration

// The updater plugin's section of AppConfig::plugins ("updater").
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // release manifest addresses
  std::string pubkey;                  // base64 of the public-key file text
  std::string install_mode;            // windows.installMode: "passive", ...

  // {"endpoints": [...], "pubkey": "...", "windows": {"installMode": "..."}}
  Json to_json() const;
  // The error names the member that is missing or of the wrong type.
  static std::expected<UpdaterSettings, std::string> from_json(const Json& value);
};

// A window the shell creates when the application is built.
struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;
};

struct AppConfig {
  std::string product_name;
  std::string version;                  // text form of PackageIdentity::version
  std::string identifier;               // names the per-user application data directory
  std::filesystem::path frontend_dist;  // where the build took the assets from
  std::vector<WindowConfig> windows;
  bool with_global_api = false;                      // inject AppContext::global_api_scripts
  std::vector<std::string> bundle_icons;             // packaging inputs; not read at run time
  std::map<std::string, Json, std::less<>> plugins;  // plugin name -> its settings
};

struct PackageIdentity {
  std::string name;
  semver::Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// ---------------------------------------------------------------------------
// Embedded assets

// A page served from the application's own origin; `stored` is a brotli stream.
struct EmbeddedAsset {
  std::string_view path;
  std::span<const std::uint8_t> stored;
};

struct PageCspHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

// The shell's asset interface. Every operation is read-only and may be
// called from any thread.
class Assets {
 public:
  virtual ~Assets() = default;
  virtual void setup() = 0;
  // The decompressed bytes of `path` (exact, case-sensitive), freshly
  // decompressed on every call; none for a missing path or a broken stream.
  virtual std::optional<std::vector<std::uint8_t>> get(std::string_view path) const = 0;
  // Every entry with its stored (compressed) bytes, borrowed.
  virtual std::vector<EmbeddedAsset> iter() const = 0;
  // The global hashes, then those of `html_path`.
  virtual std::vector<std::string_view> csp_hashes(std::string_view html_path) const = 0;
};

// Static data compiled into the executable; the table only refers to it.
class AssetTable final : public Assets {
 public:
  AssetTable() = default;
  explicit AssetTable(std::span<const EmbeddedAsset> entries,
                      std::span<const std::string_view> global_csp_hashes = {},
                      std::span<const PageCspHashes> page_csp_hashes = {});

  void setup() override {}
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override;
  std::vector<EmbeddedAsset> iter() const override;
  std::vector<std::string_view> csp_hashes(std::string_view html_path) const override;

 private:
  std::span<const EmbeddedAsset> entries_;
  std::span<const std::string_view> global_csp_hashes_;
  std::span<const PageCspHashes> page_csp_hashes_;
};

// The global web API scripts, run in this order in every page of the web
// views. Static text of the executable.
struct GlobalApiScripts {
  std::vector<std::string_view> scripts;
};

// ---------------------------------------------------------------------------
// Permission manifests

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Identifiers of the same manifest, or "<manifest key>:default".
  std::vector<std::string> members;
};

struct Permission {
  std::string identifier;  // "allow-vcam-start"
  std::optional<std::string> description;
  std::vector<std::string> allow_commands;  // bare command names
  std::vector<std::string> deny_commands;
  std::optional<std::vector<Json>> scope_allow;
  std::optional<std::vector<Json>> scope_deny;
  std::optional<std::vector<std::string>> target_platforms;
  std::optional<std::uint64_t> format_version;  // non-zero when present
};

// The permissions of one command namespace.
struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission, std::less<>> permissions;
  std::map<std::string, PermissionSet, std::less<>> named_sets;
  std::optional<Json> scope_schema;
};

// Manifest key ("__app-acl__", "core:event", "dialog", ...) -> manifest.
using ManifestTable = std::map<std::string, PermissionManifest, std::less<>>;

// ---------------------------------------------------------------------------
// Access policy

// A shell-style glob over window and web view labels, checked once when made.
class GlobPattern {
 public:
  static std::expected<GlobPattern, std::string> compile(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool literal_ = true;  // no wildcard: plain comparison
};

// Who a grant admits: pages served from the asset table (local), or remote
// pages whose current URL matches a URL Pattern.
class CallerContext {
 public:
  static CallerContext local() { return CallerContext(); }
  // Compiles `pattern` (no base URL); the error is a display text.
  static std::expected<CallerContext, std::string> remote(std::string_view pattern);

  bool is_local() const { return !pattern_; }
  // The compiled pattern of a remote context (its text: ->text()); null when local.
  const url::UrlPattern* url_pattern() const { return pattern_.get(); }

 private:
  CallerContext() = default;
  std::shared_ptr<const url::UrlPattern> pattern_;  // shared between copies
};

// One situation in which a command may be called.
struct CommandGrant {
  CallerContext caller;
  std::vector<GlobPattern> window_patterns;
  std::vector<GlobPattern> webview_patterns;  // empty: tests nothing
  std::optional<std::uint64_t> scope_ref;     // into AccessPolicy::scope_table
};

struct ResolvedScope {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

// Command key: the bare name for the app's own commands ("vcam_start"),
// "plugin:<namespace>|<command>" for the others ("plugin:event|listen").
struct AccessPolicy {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::map<std::uint64_t, ResolvedScope> scope_table;
  std::map<std::string, ResolvedScope, std::less<>> global_scope_table;
  bool app_manifest_present = false;  // subjects app commands of local pages too
};

// Where a call comes from.
class CallOrigin {
 public:
  static CallOrigin local() { return CallOrigin(); }
  static CallOrigin remote(url::Url page_url);
  // A page URL that does not parse matches no remote grant.
  static CallOrigin remote(std::string_view page_url);

  bool is_local() const { return local_; }
  // The page's current URL; null when local or unparsable.
  const url::Url* page_url() const { return page_url_ ? &*page_url_ : nullptr; }

 private:
  CallOrigin() = default;
  bool local_ = true;
  std::optional<url::Url> page_url_;
};

// "Command {} not allowed by ACL" with the command string as sent.
std::string acl_refusal(std::string_view command);

// Admits or refuses every call from a web view before it is dispatched.
// Immutable after construction; admit() may be called from any thread.
class CommandAuthority {
 public:
  CommandAuthority() = default;
  CommandAuthority(ManifestTable manifests, AccessPolicy policy);

  // The grants of `allowed` that admit the call, in table order (empty when
  // the command is not subject to the policy), or the refusal text. The
  // pointers stay valid as long as the authority.
  std::expected<std::vector<const CommandGrant*>, std::string> admit(
      std::string_view command, std::string_view window_label, std::string_view webview_label,
      const CallOrigin& origin) const;

  const ManifestTable& manifests() const { return manifests_; }
  const AccessPolicy& policy() const { return policy_; }

 private:
  ManifestTable manifests_;
  AccessPolicy policy_;
};

// ---------------------------------------------------------------------------
// The context

struct AppContext {
  AppConfig config;
  PackageIdentity package;
  std::optional<RgbaImage> default_window_icon;  // also the tray's picture
  CommandAuthority authority;
  std::unique_ptr<Assets> assets;
  std::optional<GlobalApiScripts> global_api_scripts;
};

}  // namespace shell
