/*
 * Performs HTTP GET requests with libcurl, either into memory or into a new file. perform sets up
 * one easy handle whose body and header callbacks share a Transfer record. The body callback
 * enforces max_body, writes each chunk to the file or the in-memory body, and reports progress.
 * The header callback keeps the reason phrase. A failure returns a text naming the address; an
 * HTTP error status is still a success whose status the caller must check.
 */
#include "platform/shell/plugins/updater/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

namespace shell::updater {

namespace {

// Shared by perform and both callbacks for one request. curl is kept so the body callback can ask
// for the announced length; failure, when set, takes precedence in perform's error text.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  CURL* curl = nullptr;
  std::FILE* file = nullptr;  // null: the body goes into `response.body`
  const std::filesystem::path* file_path = nullptr;
  std::uint64_t received = 0;
  std::string failure;  // why the body callback ended the transfer
};

// Example: 1048576 gives "1 MiB", 1500 gives "1500 bytes".
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0)
    return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

std::optional<std::uint64_t> announced_length(CURL* curl) {
  curl_off_t total = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total) == CURLE_OK && total >= 0)
    return static_cast<std::uint64_t>(total);
  return std::nullopt;
}

// Returning less than `length` ends the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // A max_body of 0 means no limit. The announced length is checked on every chunk, so with a 1
  // MiB limit and 2 MiB announced, the first chunk fails before anything is written. Returning 0
  // makes curl end the transfer with a write error.
  const auto announced = announced_length(transfer->curl);
  const std::uint64_t limit = transfer->request->max_body;
  transfer->received += length;
  if (limit != 0 && (transfer->received > limit || announced.value_or(0) > limit)) {
    transfer->failure = fmt::format("the response is larger than {}", size_text(limit));
    return 0;
  }
  if (transfer->file) {
    if (std::fwrite(data, 1, length, transfer->file) != length) {
      transfer->failure = fmt::format("could not write {}: {}", transfer->file_path->string(),
                                      std::strerror(errno));
      return 0;
    }
  } else {
    transfer->response.body.insert(transfer->response.body.end(), data, data + length);
  }
  if (transfer->request->on_chunk)
    transfer->request->on_chunk(length, announced);
  return length;
}

// Keeps the reason phrase of the last status line (redirects come first).
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  // Only status lines count, and each replaces the last, so after redirects the final one remains.
  // "HTTP/1.1 404 Not Found\r\n" gives "Not Found"; "HTTP/2 200\r\n" has no second space and gives
  // an empty reason.
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.remove_suffix(1);
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    transfer->response.reason =
        second == std::string_view::npos ? std::string() : std::string(line.substr(second + 1));
  }
  return length;
}

void global_init() {
  static std::once_flag once;
  // libcurl's global setup runs once per process, whichever thread makes the first request.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Listed codes always use the standard phrase, even when the server sent another.
std::string status_text(long status, std::string_view server_reason) {
  std::string_view reason;
  switch (status) {
    case 200:
      reason = "OK";
      break;
    case 201:
      reason = "Created";
      break;
    case 202:
      reason = "Accepted";
      break;
    case 204:
      reason = "No Content";
      break;
    case 301:
      reason = "Moved Permanently";
      break;
    case 302:
      reason = "Found";
      break;
    case 304:
      reason = "Not Modified";
      break;
    case 307:
      reason = "Temporary Redirect";
      break;
    case 308:
      reason = "Permanent Redirect";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 408:
      reason = "Request Timeout";
      break;
    case 410:
      reason = "Gone";
      break;
    case 429:
      reason = "Too Many Requests";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 501:
      reason = "Not Implemented";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    case 504:
      reason = "Gateway Timeout";
      break;
    default:
      reason = server_reason;
      break;
  }
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

namespace {

std::expected<HttpResponse, std::string> perform(const HttpRequest& request, Transfer& transfer) {
  global_init();
  // The handle and the header list are freed on every return path; the error buffer lives on this
  // stack frame until the transfer ends.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl)
    return std::unexpected(std::string("could not start an HTTP request"));
  const std::string accept = "Accept: " + request.accept;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, accept.c_str()), &curl_slist_free_all);

  transfer.request = &request;
  transfer.curl = curl.get();
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_USERAGENT, request.user_agent.c_str());
  // Both the first request and every redirect are limited to http and https, with at most 10
  // redirects.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  // Timeouts must not rely on signals, since requests may run on threads other than the main one.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(request.limits.connect.count()));
  // The transfer ends when it stays below min_bytes_per_second for the slow duration. There is no
  // total time limit.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, request.limits.min_bytes_per_second);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.limits.slow.count()));
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);

  if (const CURLcode code = curl_easy_perform(handle); code != CURLE_OK) {
    // The body callback's own reason is preferred, then curl's detailed buffer, then the generic
    // text for the code.
    const std::string reason = !transfer.failure.empty() ? transfer.failure
                               : error_text[0] != '\0'   ? std::string(error_text)
                                                         : std::string(curl_easy_strerror(code));
    return std::unexpected(fmt::format("request to {} failed: {}", request.url, reason));
  }
  // Reached for any completed exchange, including 404 or 500; only transport failures return an
  // error.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::expected<HttpResponse, std::string> http_get(const HttpRequest& request) {
  Transfer transfer;
  return perform(request, transfer);
}

std::expected<HttpResponse, std::string> http_download(const HttpRequest& request,
                                                       const std::filesystem::path& file) {
  // "x": never replaces or follows something already there.
  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(file.c_str(), "wbx"));
  // The "x" mode fails when the path already exists.
  if (!out)
    return std::unexpected(
        fmt::format("could not create {}: {}", file.string(), std::strerror(errno)));
  Transfer transfer;
  transfer.file = out.get();
  transfer.file_path = &file;
  auto response = perform(request, transfer);
  if (!response)
    return response;
  // Releasing before fclose keeps FileCloser from closing the file a second time and lets a failed
  // final flush be reported. On an earlier failure, the closer closes the file and leaves the
  // partial body in place.
  if (std::fclose(out.release()) != 0)
    return std::unexpected(
        fmt::format("could not write {}: {}", file.string(), std::strerror(errno)));
  return response;
}

}  // namespace shell::updater
