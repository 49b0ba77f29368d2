/*
 * Builds the WebKit context that the application's web views share and serves the application's
 * own URI scheme from an asset lookup. create_web_context turns on the web-process sandbox,
 * registers serve for the scheme, and marks the scheme as secure and CORS-enabled. serve maps each
 * request path to bytes through the lookup. It answers with a not-found error, or with a 200
 * response whose content type comes from asset_content_type.
 */
#include "platform/shell/backends/gtk/web_context.hpp"

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <utility>

namespace shell::gtk {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& lookup = *static_cast<AssetLookup*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // A missing or empty path, and "/" itself, are both served as "/index.html".
  std::string path = raw_path && *raw_path ? raw_path : "/";
  if (path == "/")
    path = "/index.html";

  std::optional<std::vector<std::uint8_t>> bytes;
  // An empty lookup function makes every path not found.
  if (lookup)
    bytes = lookup(path);
  if (!bytes) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s was not found", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes move to the heap and the GBytes deletes them when its last reference goes, so the
  // stream can outlive this call.
  auto* owned = new std::vector<std::uint8_t>(std::move(*bytes));
  GBytes* body = g_bytes_new_with_free_func(
      owned->data(), owned->size(),
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response,
                                              std::string(asset_content_type(path)).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Only this function's references are dropped here; the response has already been handed to the
  // request.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

}  // namespace

std::string_view asset_content_type(std::string_view path) {
  // Suffixes are matched in table order and case-sensitively, so "/app.JS" and any unlisted
  // extension fall back to application/octet-stream.
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},        {".htm", "text/html"},  {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},   {".json", "application/json"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},  {".ico", "image/x-icon"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},
  };
  for (const auto& [suffix, type] : types) {
    if (ends_with(path, suffix))
      return type;
  }
  return "application/octet-stream";
}

bool is_app_uri(std::string_view uri) {
  // The scheme name must be followed directly by ':', so a URI whose scheme only begins with the
  // name, followed by more letters, is rejected.
  return uri.size() > APP_SCHEME.size() && uri.substr(0, APP_SCHEME.size()) == APP_SCHEME &&
         uri[APP_SCHEME.size()] == ':';
}

WebKitWebContext* create_web_context(AssetLookup lookup) {
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  const std::string scheme(APP_SCHEME);
  // The context owns the heap copy of the lookup as user data and deletes it through the notify.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve,
                                         new AssetLookup(std::move(lookup)),
                                         [](gpointer p) { delete static_cast<AssetLookup*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return context;
}

}  // namespace shell::gtk
