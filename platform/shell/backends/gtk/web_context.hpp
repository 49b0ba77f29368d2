// The web context all web views of one application share: web-process
// sandbox on, and the application's own scheme serving the embedded assets.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;

namespace shell::gtk {

// Pages served from the asset table live under this scheme
// ("nevatro://localhost/index.html") and count as local callers.
inline constexpr std::string_view APP_SCHEME = "nevatro";

// The decompressed bytes of an asset path ("/index.html"), or none.
using AssetLookup = std::function<std::optional<std::vector<std::uint8_t>>(std::string_view path)>;

// A new context; the caller owns the reference. Main thread only.
WebKitWebContext* create_web_context(AssetLookup lookup);

// True when `uri` is a page of the application's own scheme.
bool is_app_uri(std::string_view uri);

// The content type served for an asset path, by its extension.
std::string_view asset_content_type(std::string_view path);

}  // namespace shell::gtk
