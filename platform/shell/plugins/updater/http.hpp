// The updater's HTTP GET over libcurl: http and https only, redirects
// followed, TLS peers verified with the system's certificates. No time limit
// for a transfer that makes progress; one that stalls ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace shell::updater {

// When a request counts as stalled: a half-open connection or a server that
// never answers must not hold the update loop for ever.
struct StallLimits {
  std::chrono::seconds connect{30};  // connection and TLS handshake
  // Slower than `min_bytes_per_second` for this long, the answer's headers
  // included.
  std::chrono::seconds slow{60};
  long min_bytes_per_second = 100;
};

struct HttpResponse {
  long status = 0;
  std::string reason;              // the status line's reason phrase, when it has one
  std::vector<std::uint8_t> body;  // http_get only
};

struct HttpRequest {
  std::string url;
  std::string accept;
  std::string user_agent;
  StallLimits limits;
  // A longer body fails the request.
  std::uint64_t max_body = 0;
  // Per received chunk: its size and the announced total, when known.
  std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> on_chunk;
};

// The body in memory. The error is a display text naming the address and
// what failed.
std::expected<HttpResponse, std::string> http_get(const HttpRequest& request);

// The body written to `file`, which must not exist yet; on failure the file
// may hold part of it.
std::expected<HttpResponse, std::string> http_download(const HttpRequest& request,
                                                       const std::filesystem::path& file);

// "404 Not Found": the code and its reason phrase (the standard one when the
// code has one, else the server's).
std::string status_text(long status, std::string_view server_reason = {});

}  // namespace shell::updater
