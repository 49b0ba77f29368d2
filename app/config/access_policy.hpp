// The permission manifests of every command namespace and the resolved policy:
// the app's six commands and event (un)subscription, for window "main" on a
// local page or one of the web app's origins.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/context.hpp"

namespace app_config {

// Manifest key of the app's own commands.
inline constexpr std::string_view APP_MANIFEST_KEY = "__app-acl__";

// The fifteen manifests.
shell::ManifestTable build_manifest_table();

// The four remote URL Pattern texts, in grant order.
std::vector<std::string> remote_caller_patterns();

// Grants the app's allow- permissions and core:event's allow-listen and
// allow-unlisten to window "main" for local pages and the remote patterns.
// The error is a pattern that failed to compile, or a permission missing
// from `manifests`.
std::expected<shell::AccessPolicy, std::string> build_access_policy(
    const shell::ManifestTable& manifests);

}  // namespace app_config
