/*
 * Builds the permission manifest of every command namespace from the static kNamespaces table, and
 * resolves the fixed kGranted list into an access policy keyed by command. build_manifest_table
 * gives each namespace one allow- and one deny- permission per command, plus its default set if it
 * has one and the extras from add_extras. build_access_policy then looks each granted permission
 * up in such a table. For each command that permission allows, it appends one grant per caller:
 * local first, then each remote pattern, all limited to window "main". The table passed in must
 * hold every granted permission, or the policy build fails with a message naming the missing one.
 */
#include "app/config/access_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <utility>

#include "app/config/deployment.hpp"

namespace app_config {

namespace {

using Names = std::initializer_list<std::string_view>;

// One command namespace: its commands and the members of its default set
// (none for the app's own manifest).
struct NamespaceSpec {
  // Manifest key in the table; command_key also derives the looked-up command name from it, so
  // keys with the "core:" prefix become plugin names without that prefix.
  std::string_view key;
  // Each command yields an allow- and a deny- permission; an empty list, as for "core", yields
  // none.
  Names commands;
  // False only for the app manifest, whose manifest then gets no default set at all.
  bool has_default_set;
  // Identifiers copied into the default set unchanged; "core" lists other namespaces' default
  // sets, and opener's "allow-default-urls" exists only because add_extras adds it.
  Names default_members;
};

// The shell's and the plugins' namespaces as our shell implements them.
const NamespaceSpec kNamespaces[] = {
    {APP_MANIFEST_KEY,
     {"dev_log", "tray_update", "vcam_install", "vcam_start", "vcam_status", "vcam_stop"},
     false,
     {}},
    {"core",
     {},
     true,
     {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
      "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
      "core:tray:default"}},
    {"core:app",
     {"bundle_type", "data_directory", "default_window_icon", "hide", "identifier", "locale",
      "log_directory", "name", "register_listener", "remove_listener", "request_user_attention",
      "set_theme", "shell_version", "show", "supports_multiple_windows", "version"},
     true,
     {"allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
      "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
    {"core:event",
     {"emit", "emit_to", "listen", "unlisten"},
     true,
     {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
    {"core:image",
     {"from_bytes", "from_path", "new", "rgba", "size"},
     true,
     {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
    {"core:menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"},
     true,
     {"allow-new",
      "allow-append",
      "allow-prepend",
      "allow-insert",
      "allow-remove",
      "allow-remove-at",
      "allow-items",
      "allow-get",
      "allow-popup",
      "allow-create-default",
      "allow-set-as-app-menu",
      "allow-set-as-window-menu",
      "allow-text",
      "allow-set-text",
      "allow-is-enabled",
      "allow-set-enabled",
      "allow-set-accelerator",
      "allow-set-as-windows-menu-for-nsapp",
      "allow-set-as-help-menu-for-nsapp",
      "allow-is-checked",
      "allow-set-checked",
      "allow-set-icon"}},
    {"core:path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"},
     true,
     {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
      "allow-extname", "allow-basename", "allow-is-absolute"}},
    {"core:resources", {"close"}, true, {"allow-close"}},
    {"core:tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"},
     true,
     {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
      "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
      "allow-set-icon-as-template", "allow-set-icon-with-as-template",
      "allow-set-show-menu-on-left-click"}},
    {"core:webview",
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
      "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
      "set_webview_background_color", "set_webview_focus", "set_webview_position",
      "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_position",
      "webview_show", "webview_size"},
     true,
     {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
      "allow-internal-toggle-devtools"}},
    {"core:window",
     {"activity_name",
      "available_monitors",
      "center",
      "close",
      "create",
      "current_monitor",
      "cursor_position",
      "destroy",
      "get_all_windows",
      "hide",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "maximize",
      "minimize",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "request_user_attention",
      "scale_factor",
      "scene_identifier",
      "set_always_on_bottom",
      "set_always_on_top",
      "set_background_color",
      "set_badge_count",
      "set_badge_label",
      "set_closable",
      "set_content_protected",
      "set_cursor_grab",
      "set_cursor_icon",
      "set_cursor_position",
      "set_cursor_visible",
      "set_decorations",
      "set_effects",
      "set_enabled",
      "set_focus",
      "set_focusable",
      "set_fullscreen",
      "set_icon",
      "set_ignore_cursor_events",
      "set_max_size",
      "set_maximizable",
      "set_min_size",
      "set_minimizable",
      "set_overlay_icon",
      "set_parent",
      "set_position",
      "set_progress_bar",
      "set_resizable",
      "set_shadow",
      "set_simple_fullscreen",
      "set_size",
      "set_size_constraints",
      "set_skip_taskbar",
      "set_theme",
      "set_title",
      "set_title_bar_style",
      "set_visible_on_all_workspaces",
      "show",
      "start_dragging",
      "start_resize_dragging",
      "theme",
      "title",
      "toggle_maximize",
      "unmaximize",
      "unminimize"},
     true,
     {"allow-get-all-windows",    "allow-scale-factor",
      "allow-inner-position",     "allow-outer-position",
      "allow-inner-size",         "allow-outer-size",
      "allow-is-fullscreen",      "allow-is-minimized",
      "allow-is-maximized",       "allow-is-focused",
      "allow-is-decorated",       "allow-is-resizable",
      "allow-is-maximizable",     "allow-is-minimizable",
      "allow-is-closable",        "allow-is-visible",
      "allow-is-enabled",         "allow-title",
      "allow-current-monitor",    "allow-primary-monitor",
      "allow-monitor-from-point", "allow-available-monitors",
      "allow-cursor-position",    "allow-theme",
      "allow-is-always-on-top",   "allow-activity-name",
      "allow-scene-identifier",   "allow-internal-toggle-maximize"}},
    {"dialog", {"message", "open", "save"}, true, {"allow-message", "allow-save", "allow-open"}},
    {"opener",
     {"open_path", "open_url", "reveal_item_in_dir"},
     true,
     {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
    {"process", {"exit", "restart"}, true, {"allow-exit", "allow-restart"}},
    {"updater",
     {"check", "download", "download_and_install", "install"},
     true,
     {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
};

// "allow-" / "deny-" followed by the command with "-" for "_".
std::string permission_id(std::string_view prefix, std::string_view command) {
  // Example: prefix "allow-" and command "set_icon_as_template" give "allow-set-icon-as-template";
  // the prefix itself is copied as is.
  std::string id(prefix);
  for (const char c : command)
    id.push_back(c == '_' ? '-' : c);
  return id;
}

// identifier is copied into the permission before it is moved into the map key; with those two
// steps swapped the stored identifier would be read from a moved-from string.
void add_permission(shell::PermissionManifest& manifest, std::string identifier,
                    std::vector<std::string> allows, std::vector<std::string> denies) {
  shell::Permission permission;
  permission.identifier = identifier;
  permission.allow_commands = std::move(allows);
  permission.deny_commands = std::move(denies);
  manifest.permissions.emplace(std::move(identifier), std::move(permission));
}

// Permissions beyond the allow-/deny- pair of each command.
void add_extras(std::string_view key, shell::PermissionManifest& manifest) {
  // Only dialog and opener get extras; any other key leaves the manifest as the command pairs made
  // it.
  if (key == "dialog") {
    // ask and confirm are message dialogs with other buttons.
    for (std::string_view alias : {"ask", "confirm"}) {
      // allow-ask and allow-confirm each allow the "message" command, and deny-ask and
      // deny-confirm deny it, so granting either ask permission opens the whole message command.
      add_permission(manifest, permission_id("allow-", alias), {"message"}, {});
      add_permission(manifest, permission_id("deny-", alias), {}, {"message"});
    }
  } else if (key == "opener") {
    // A scope-only permission: it names no commands, only allowed URL patterns for mailto, tel,
    // http and https; it is a member of opener's default set.
    shell::Permission urls;
    urls.identifier = "allow-default-urls";
    urls.scope_allow = std::vector<shell::Json>{
        {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
    manifest.permissions.emplace(urls.identifier, std::move(urls));
  }
}

// The command key under which a call of `command` in namespace `key` is looked up.
std::string command_key(std::string_view key, std::string_view command) {
  // The app's own commands are looked up by their bare name, e.g. "vcam_start".
  if (key == APP_MANIFEST_KEY)
    return std::string(command);
  std::string_view name = key;
  // "core:window" becomes "window"; keys without the "core:" prefix, such as "dialog", stay whole.
  if (name.starts_with("core:"))
    name.remove_prefix(5);
  // E.g. ("core:event", "listen") gives "plugin:event|listen" and ("updater", "check") gives
  // "plugin:updater|check".
  return fmt::format("plugin:{}|{}", name, command);
}

// The permissions granted to the web app's window.
struct GrantedPermission {
  // Namespace key of the manifest that must hold the permission.
  std::string_view manifest;
  // Permission identifier looked up among that manifest's permissions.
  std::string_view identifier;
};
// Eight grants: the allow- permission of each of the app's six commands, plus event listen and
// unlisten; build_access_policy fails if any of them is absent from the manifests.
const GrantedPermission kGranted[] = {
    {APP_MANIFEST_KEY, "allow-dev-log"},      {APP_MANIFEST_KEY, "allow-tray-update"},
    {APP_MANIFEST_KEY, "allow-vcam-install"}, {APP_MANIFEST_KEY, "allow-vcam-start"},
    {APP_MANIFEST_KEY, "allow-vcam-status"},  {APP_MANIFEST_KEY, "allow-vcam-stop"},
    {"core:event", "allow-listen"},           {"core:event", "allow-unlisten"},
};

// Window label compiled as a glob pattern for every grant, so only the window named "main"
// matches.
constexpr std::string_view kMainWindow = "main";

// The grants for one command: local first, then each remote pattern. Each
// grant compiles its own patterns.
std::expected<std::vector<shell::CommandGrant>, std::string> caller_grants() {
  // Returns one grant per caller context; with the four remote patterns that is five grants.
  std::vector<shell::CommandGrant> grants;
  // The local caller is put first, so the grant order is local, then the patterns in
  // remote_caller_patterns order.
  std::vector<shell::CallerContext> callers{shell::CallerContext::local()};
  for (const std::string& pattern : remote_caller_patterns()) {
    auto remote = shell::CallerContext::remote(pattern);
    // The first pattern that fails to compile ends the whole call with its error; no partial list
    // is returned.
    if (!remote)
      return std::unexpected(remote.error());
    callers.push_back(std::move(*remote));
  }
  for (shell::CallerContext& caller : callers) {
    // Compiled afresh for each caller because each grant takes its pattern by move.
    auto window = shell::GlobPattern::compile(kMainWindow);
    if (!window)
      return std::unexpected(window.error());
    // Only the caller and the single window pattern are filled in; the two middle fields stay
    // empty and the last is nullopt.
    shell::CommandGrant grant{std::move(caller), {}, {}, std::nullopt};
    grant.window_patterns.push_back(std::move(*window));
    grants.push_back(std::move(grant));
  }
  return grants;
}

}  // namespace

// Builds one manifest per kNamespaces entry and stores it under that entry's key.
shell::ManifestTable build_manifest_table() {
  shell::ManifestTable table;
  for (const NamespaceSpec& spec : kNamespaces) {
    shell::PermissionManifest manifest;
    // The set is named "default" and lists the spec's members in their written order.
    if (spec.has_default_set) {
      manifest.default_set = shell::PermissionSet{
          "default", "",
          std::vector<std::string>(spec.default_members.begin(), spec.default_members.end())};
    }
    // Two permissions per command: e.g. "emit_to" gives allow-emit-to, which allows it, and
    // deny-emit-to, which denies it.
    for (const std::string_view command : spec.commands) {
      add_permission(manifest, permission_id("allow-", command), {std::string(command)}, {});
      add_permission(manifest, permission_id("deny-", command), {}, {std::string(command)});
    }
    // Extras come after the command pairs and go into the same manifest.
    add_extras(spec.key, manifest);
    table.emplace(std::string(spec.key), std::move(manifest));
  }
  return table;
}

// Four patterns, in the order the grants use them: the web app's domain, its www host, any
// subdomain of the preview domain, and http on localhost port 3000.
std::vector<std::string> remote_caller_patterns() {
  return {
      fmt::format("https://{}/*", WEB_APP_DOMAIN),
      fmt::format("https://www.{}/*", WEB_APP_DOMAIN),
      fmt::format("https://*.{}/*", PREVIEW_DOMAIN),
      "http://localhost:3000/*",
  };
}

std::expected<shell::AccessPolicy, std::string> build_access_policy(
    const shell::ManifestTable& manifests) {
  shell::AccessPolicy policy;
  for (const GrantedPermission& granted : kGranted) {
    // Stays null unless both the manifest key and the identifier are found.
    const shell::Permission* permission = nullptr;
    if (const auto manifest = manifests.find(granted.manifest); manifest != manifests.end()) {
      const auto& permissions = manifest->second.permissions;
      if (const auto found = permissions.find(granted.identifier); found != permissions.end()) {
        permission = &found->second;
      }
    }
    // E.g. "permission core:event:allow-listen is not in any manifest" when the table lacks that
    // permission.
    if (permission == nullptr) {
      return std::unexpected(fmt::format("permission {}:{} is not in any manifest",
                                         granted.manifest, granted.identifier));
    }
    for (const std::string& command : permission->allow_commands) {
      // caller_grants runs again for each command because the previous list was moved out; a
      // pattern error here also ends the build.
      auto grants = caller_grants();
      if (!grants)
        return std::unexpected(grants.error());
      // operator[] creates an empty list for a new key; a key reached twice gets its grants
      // appended, not replaced.
      auto& list = policy.allowed[command_key(granted.manifest, command)];
      std::move(grants->begin(), grants->end(), std::back_inserter(list));
    }
  }
  // Records whether the given table has the app's manifest; for the table from
  // build_manifest_table it is true.
  policy.app_manifest_present = manifests.contains(APP_MANIFEST_KEY);
  return policy;
}

}  // namespace app_config
