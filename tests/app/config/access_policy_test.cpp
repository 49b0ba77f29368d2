/*
 * Checks the command access configuration in three layers. The first is the generated permission
 * manifests: their counts, default sets and identifier naming. The second is the access policy
 * built from them: eight command keys with the same five grants each, a local grant then four URL
 * patterns, all limited to the window labelled main. The third is CommandAuthority::admit over a
 * table of callers, windows and command names. expand puts the deployment's domains into test
 * text, so the cases follow whatever domains the configuration defines.
 */
#include "app/config/access_policy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "app/config/deployment.hpp"

namespace {

// "{web}" and "{preview}" stand for the deployment's two domains.
std::string expand(std::string_view text) {
  // Every occurrence is replaced, searching again from the start after each replacement.
  std::string out(text);
  for (auto [marker, value] :
       {std::pair<std::string_view, std::string_view>{"{web}", app_config::WEB_APP_DOMAIN},
        {"{preview}", app_config::PREVIEW_DOMAIN}}) {
    for (auto at = out.find(marker); at != std::string::npos; at = out.find(marker)) {
      out.replace(at, marker.size(), value);
    }
  }
  return out;
}

const shell::CommandAuthority& authority() {
  // Built once on first use and shared by all tests. A policy build error becomes an exception
  // carrying its message, so the test that first needs the authority fails with that text.
  static const shell::CommandAuthority instance = [] {
    shell::ManifestTable manifests = app_config::build_manifest_table();
    auto policy = app_config::build_access_policy(manifests);
    if (!policy)
      throw std::runtime_error(policy.error());
    return shell::CommandAuthority(std::move(manifests), std::move(*policy));
  }();
  return instance;
}

TEST(Manifests, CountsIdentifiersAndDefaultSets) {
  struct Row {
    std::string_view key;
    std::size_t permissions;
    std::optional<std::size_t> default_members;
  };
  // Rows are in key order because the table is walked in step with them; a nullopt default count
  // means the manifest has no default set.
  const Row rows[] = {
      {"__app-acl__", 12, std::nullopt},
      {"core", 0, 9},
      {"core:app", 32, 8},
      {"core:event", 8, 4},
      {"core:image", 10, 5},
      {"core:menu", 44, 22},
      {"core:path", 16, 8},
      {"core:resources", 2, 1},
      {"core:tray", 24, 12},
      {"core:webview", 36, 4},
      {"core:window", 158, 28},
      {"dialog", 10, 3},
      {"opener", 7, 3},
      {"process", 4, 2},
      {"updater", 8, 4},
  };
  const shell::ManifestTable table = app_config::build_manifest_table();
  ASSERT_EQ(table.size(), std::size(rows));
  std::size_t total = 0;
  auto manifest = table.begin();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(manifest->first, row.key);  // key order
    const shell::PermissionManifest& m = manifest->second;
    EXPECT_EQ(m.permissions.size(), row.permissions);
    total += m.permissions.size();
    ASSERT_EQ(m.default_set.has_value(), row.default_members.has_value());
    if (m.default_set) {
      EXPECT_EQ(m.default_set->identifier, "default");
      EXPECT_EQ(m.default_set->description, "");
      EXPECT_EQ(m.default_set->members.size(), *row.default_members);
      for (const std::string& member : m.default_set->members) {
        // A member is a permission of this manifest or another manifest's default set.
        const bool other_default =
            member.ends_with(":default") && table.contains(member.substr(0, member.size() - 8));
        EXPECT_TRUE(m.permissions.contains(member) || other_default) << member;
      }
    }
    EXPECT_TRUE(m.named_sets.empty());
    EXPECT_FALSE(m.scope_schema.has_value());
    for (const auto& [id, permission] : m.permissions) {
      EXPECT_EQ(id, permission.identifier);
      EXPECT_FALSE(permission.description || permission.target_platforms ||
                   permission.format_version || permission.scope_deny)
          << id;
      // allow-default-urls grants a URL scope rather than a command and is checked in its own
      // test.
      if (id == "allow-default-urls")
        continue;
      // allow-/deny- followed by the one command with "-" for "_".
      const bool allow = id.starts_with("allow-");
      const auto& commands = allow ? permission.allow_commands : permission.deny_commands;
      ASSERT_EQ(commands.size(), 1u) << id;
      EXPECT_TRUE((allow ? permission.deny_commands : permission.allow_commands).empty()) << id;
      std::string expected = commands[0];
      // A command such as "set_title" must give the identifier "allow-set-title" or
      // "deny-set-title". Identifiers ending in -ask or -confirm instead all name the command
      // "message".
      std::replace(expected.begin(), expected.end(), '_', '-');
      if (id.ends_with("-ask") || id.ends_with("-confirm")) {
        EXPECT_EQ(commands[0], "message") << id;
      } else {
        EXPECT_EQ(id, (allow ? "allow-" : "deny-") + expected);
      }
      EXPECT_FALSE(permission.scope_allow.has_value()) << id;
    }
    ++manifest;
  }
  // 371 is the sum of the rows' permission column.
  EXPECT_EQ(total, 371u);
}

TEST(Manifests, OpenerDefaultUrlsCarryTheirScope) {
  const shell::ManifestTable table = app_config::build_manifest_table();
  const shell::Permission& urls = table.at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.allow_commands.empty());
  EXPECT_TRUE(urls.deny_commands.empty());
  ASSERT_TRUE(urls.scope_allow.has_value());
  EXPECT_EQ(shell::Json(*urls.scope_allow).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
}

TEST(Policy, EightKeysWithTheSameFiveGrants) {
  const shell::AccessPolicy& policy = authority().policy();
  std::vector<std::string> keys;
  // The policy is walked in key order, which is why the expected keys are sorted. Grant 0 must be
  // the local caller and grants 1 to 4 must be remote callers with URL patterns in that order.
  for (const auto& [key, grants] : policy.allowed) {
    keys.push_back(key);
    ASSERT_EQ(grants.size(), 5u) << key;
    EXPECT_TRUE(grants[0].caller.is_local());
    std::vector<std::string> patterns;
    for (std::size_t i = 1; i < grants.size(); ++i) {
      ASSERT_FALSE(grants[i].caller.is_local());
      patterns.push_back(grants[i].caller.url_pattern()->text());
    }
    EXPECT_EQ(patterns, (std::vector<std::string>{
                            expand("https://{web}/*"), expand("https://www.{web}/*"),
                            expand("https://*.{preview}/*"), "http://localhost:3000/*"}));
    for (const shell::CommandGrant& grant : grants) {
      ASSERT_EQ(grant.window_patterns.size(), 1u);
      EXPECT_EQ(grant.window_patterns[0].text(), "main");
      EXPECT_TRUE(grant.webview_patterns.empty());
      EXPECT_FALSE(grant.scope_ref.has_value());
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"dev_log", "plugin:event|listen",
                                            "plugin:event|unlisten", "tray_update", "vcam_install",
                                            "vcam_start", "vcam_status", "vcam_stop"}));
  EXPECT_TRUE(policy.denied.empty());
  EXPECT_TRUE(policy.scope_table.empty());
  EXPECT_TRUE(policy.global_scope_table.empty());
  EXPECT_TRUE(policy.app_manifest_present);
  // The authority holds the same fifteen manifests the rows list.
  EXPECT_EQ(authority().manifests().size(), 15u);
}

struct AdmissionCase {
  std::string_view command;
  std::string_view window;
  std::string_view caller;  // "local" or the page's URL
  int grant;                // index of the one grant kept; -1: refused
};

class Admission : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(Admission, FollowsThePolicy) {
  const AdmissionCase& c = GetParam();
  const std::string url = expand(c.caller);
  const shell::CallOrigin origin =
      c.caller == "local" ? shell::CallOrigin::local() : shell::CallOrigin::remote(url);
  // The window label serves as both the window and the webview label. A success holds pointers
  // into the policy's own grants, so the check compares identity against the grant at the expected
  // index.
  const auto result = authority().admit(c.command, c.window, c.window, origin);
  if (c.grant < 0) {
    ASSERT_FALSE(result.has_value());
    // A refusal always answers with this fixed text naming the command, whatever the reason.
    EXPECT_EQ(result.error(), "Command " + std::string(c.command) + " not allowed by ACL");
  } else {
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_EQ(result->size(), 1u);
    const auto& grants = authority().policy().allowed.at(std::string(c.command));
    EXPECT_EQ((*result)[0], &grants[static_cast<std::size_t>(c.grant)]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, Admission,
    ::testing::Values(
        // The default address's host, and the web app's own domain.
        AdmissionCase{"vcam_start", "main", "https://www.{web}/streaming", 2},
        AdmissionCase{"vcam_start", "main", "https://{web}/", 1},
        AdmissionCase{"vcam_status", "main", "https://{web}", 1},
        AdmissionCase{"vcam_stop", "main", "https://www.{web}/a/b?room=1#top", 2},
        AdmissionCase{"vcam_start", "main", "http://www.{web}/streaming", -1},
        AdmissionCase{"vcam_start", "main", "https://evil{web}/", -1},
        AdmissionCase{"vcam_start", "main", "https://{web}.attacker.example/", -1},
        AdmissionCase{"vcam_start", "main", "https://api.{web}/", -1},
        // Preview deployments: any subdomain, not the bare domain.
        AdmissionCase{"tray_update", "main", "https://pr-12.{preview}/", 3},
        AdmissionCase{"tray_update", "main", "https://a.b.{preview}/x", 3},
        AdmissionCase{"tray_update", "main", "https://{preview}/", -1},
        AdmissionCase{"tray_update", "main", "http://pr-12.{preview}/", -1},
        // The development server.
        AdmissionCase{"vcam_install", "main", "http://localhost:3000/", 4},
        AdmissionCase{"dev_log", "main", "http://localhost:3000/dev?x=1", 4},
        AdmissionCase{"dev_log", "main", "http://localhost:3001/", -1},
        AdmissionCase{"dev_log", "main", "http://localhost/", -1},
        AdmissionCase{"dev_log", "main", "https://localhost:3000/", -1},
        AdmissionCase{"dev_log", "main", "http://127.0.0.1:3000/", -1},
        // An address outside the patterns (NEVATRO_WEB_URL elsewhere) and a broken one.
        AdmissionCase{"vcam_start", "main", "https://elsewhere.example/", -1},
        AdmissionCase{"plugin:event|listen", "main", "https://elsewhere.example/", -1},
        AdmissionCase{"vcam_start", "main", "not a url", -1},
        // Event subscription, yes; emitting, no.
        AdmissionCase{"plugin:event|listen", "main", "https://www.{web}/streaming", 2},
        AdmissionCase{"plugin:event|unlisten", "main", "https://www.{web}/streaming", 2},
        AdmissionCase{"plugin:event|emit", "main", "https://www.{web}/streaming", -1},
        AdmissionCase{"plugin:event|emit_to", "main", "https://www.{web}/streaming", -1},
        // Plugins and shell namespaces present for the native side only.
        AdmissionCase{"plugin:dialog|message", "main", "https://www.{web}/", -1},
        AdmissionCase{"plugin:opener|open_url", "main", "https://www.{web}/", -1},
        AdmissionCase{"plugin:process|exit", "main", "https://www.{web}/", -1},
        AdmissionCase{"plugin:updater|check", "main", "https://www.{web}/", -1},
        AdmissionCase{"plugin:window|close", "main", "https://www.{web}/", -1},
        AdmissionCase{"plugin:tray|set_menu", "main", "local", -1},
        AdmissionCase{"plugin:app|version", "main", "local", -1},
        // Local pages: every key through grant 1.
        AdmissionCase{"vcam_start", "main", "local", 0},
        AdmissionCase{"plugin:event|listen", "main", "local", 0},
        AdmissionCase{"dev_log", "main", "local", 0},
        // Any other window label.
        AdmissionCase{"vcam_start", "settings", "https://www.{web}/streaming", -1},
        AdmissionCase{"vcam_start", "Main", "local", -1},
        AdmissionCase{"vcam_start", "main2", "local", -1},
        AdmissionCase{"vcam_start", "", "local", -1},
        // Unknown or misspelt keys.
        AdmissionCase{"vcam_strat", "main", "https://www.{web}/streaming", -1},
        AdmissionCase{"VCAM_START", "main", "local", -1},
        AdmissionCase{"event|listen", "main", "local", -1},
        AdmissionCase{"", "main", "local", -1}));

// The configured default address must fall inside one of the remote patterns, or the app's own
// start page could not call commands.
TEST(Admission, DefaultAddressIsAdmitted) {
  const auto result = authority().admit("vcam_start", "main", "main",
                                        shell::CallOrigin::remote(app_config::DEFAULT_WEB_URL));
  EXPECT_TRUE(result.has_value());
}

}  // namespace
