/*
 * Turns the room address the web app gives into the WebSocket /rtc address and its HTTP
 * /rtc/validate sibling, which carry the same authority, path and query. GLib parses the address,
 * the scheme decides secure or plain, and the host, port and path are rebuilt by hand. The query
 * keeps whatever the address already had, then adds the token, subscription choice, client fields
 * and, on resume, the session to take over. Each error comes back as display text rather than as a
 * GLib error.
 */
#include "platform/room/livekit/signal_url.hpp"

#include <glib.h>

#include <memory>

#include "platform/log/log.hpp"
#include "platform/room/livekit/version.hpp"

namespace room::livekit {
namespace {

// Deleters for unique_ptr, so the parsed URI and escaped strings are released on every return
// path.
struct UriFree {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
struct GFree {
  void operator()(char* text) const { g_free(text); }
};

// Escapes every reserved character (no allowed set, no UTF-8 pass-through), so a token holding '&'
// or '=' cannot split the query; the copy gives GLib a NUL-terminated string.
std::string escaped(std::string_view text) {
  std::unique_ptr<char, GFree> out(g_uri_escape_string(std::string(text).c_str(), nullptr, FALSE));
  return out.get();
}

// Matches by text only; no name is resolved, and any address in 127.x.x.x counts.
bool is_loopback(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]")
    return true;
  return host.starts_with("127.");
}

}  // namespace

std::expected<SignalUrls, std::string> signal_urls(std::string_view address, std::string_view token,
                                                   bool auto_subscribe,
                                                   const std::optional<Resume>& resume) {
  GError* error = nullptr;
  // With ENCODED, percent-escapes in the path and query stay as given and are copied into both
  // addresses unchanged.
  std::unique_ptr<GUri, UriFree> uri(
      g_uri_parse(std::string(address).c_str(), G_URI_FLAGS_ENCODED, &error));
  if (!uri) {
    g_error_free(error);
    return std::unexpected("the room address is not a URL");
  }
  const std::string scheme = g_uri_get_scheme(uri.get());
  bool secure;
  if (scheme == "wss" || scheme == "https") {
    secure = true;
  } else if (scheme == "ws" || scheme == "http") {
    secure = false;
  } else {
    // http and https are taken as ws and wss, as LiveKit's own clients do.
    return std::unexpected("the room address must begin with ws://, wss://, http:// or https://");
  }
  const char* host = g_uri_get_host(uri.get());
  if (host == nullptr || *host == '\0')
    return std::unexpected("the room address has no host");

  SignalUrls urls;
  std::string authority = host;
  // GLib returns an IPv6 host without brackets, so a colon means one must be added: host "::1"
  // with port 7880 becomes "[::1]:7880". A missing port reads as not positive and is left out.
  if (authority.find(':') != std::string::npos)
    authority = "[" + authority + "]";
  if (g_uri_get_port(uri.get()) > 0)
    authority += ":" + std::to_string(g_uri_get_port(uri.get()));
  urls.host = logging::clipped(authority);  // for texts only; the page chose it
  urls.loopback = is_loopback(host);

  std::string path = g_uri_get_path(uri.get());
  // Trailing slashes go so the segment joins cleanly: "/lk/" gives "/lk/rtc", and "/" or "" gives
  // "/rtc".
  while (!path.empty() && path.back() == '/')
    path.pop_back();

  std::string query;
  if (const char* given = g_uri_get_query(uri.get()); given != nullptr && *given != '\0') {
    query = std::string(given) + "&";
  }
  query += "access_token=" + escaped(token);
  query += auto_subscribe ? "&auto_subscribe=1" : "&auto_subscribe=0";
  query += "&adaptive_stream=0&sdk=cpp&version=" + escaped(CLIENT_VERSION);
  query += "&protocol=" + std::to_string(PROTOCOL_VERSION) + "&client_protocol=0";
  if (resume) {
    query += "&reconnect=1&sid=" + escaped(resume->sid) +
             "&reconnect_reason=" + std::to_string(resume->reason);
  }

  urls.rtc = std::string(secure ? "wss://" : "ws://") + authority + path + "/rtc?" + query;
  urls.validate =
      std::string(secure ? "https://" : "http://") + authority + path + "/rtc/validate?" + query;
  return urls;
}

}  // namespace room::livekit
