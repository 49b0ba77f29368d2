// The updater's HTTP GET over libcurl: http and https only, redirects
// followed, TLS peers verified with the system's certificates, no timeout.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace shell::updater {

struct HttpResponse {
  long status = 0;
  std::string reason;  // the status line's reason phrase, when it has one
  std::vector<std::uint8_t> body;
};

struct HttpRequest {
  std::string url;
  std::string accept;
  std::string user_agent;
  // Per received chunk: its size and the announced total, when known.
  std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> on_chunk;
};

// The error is a display text naming the address and what failed.
std::expected<HttpResponse, std::string> http_get(const HttpRequest& request);

// "404 Not Found": the code and its reason phrase (the standard one when the
// code has one, else the server's).
std::string status_text(long status, std::string_view server_reason = {});

}  // namespace shell::updater
