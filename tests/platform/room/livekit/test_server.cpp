/*
 * Runs a helper program as a child process with pipes on its stdin and stdout, and collects what
 * it reports. A reader thread parses each stdout line as JSON and appends each object to a
 * mutex-guarded list, waking waiters through a condition variable. wait_for and wait_event scan
 * that list from an index the caller gives, so a caller can take report_count() before sending a
 * command and then wait only for later reports. TestServer runs the install script first, starts
 * server.mjs, and learns its port from the first "listening" report. mint_token signs JWT access
 * tokens with HMAC-SHA256 for the tests to present.
 */
#include "test_server.hpp"

#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

extern char** environ;

namespace lktest {
namespace {

// sodium_base64_encoded_len counts a terminating nul, so the buffer has one byte more than the
// text; resizing at the first nul drops it. For example, 3 input bytes give 4 characters plus the
// nul, and the result is 4 long.
std::string base64url(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.find('\0'));
  return out;
}

}  // namespace

std::string mint_token(const std::string& identity, const std::string& room, const std::string& key,
                       const std::string& secret, long valid_s, bool room_join) {
  // sodium_init returns 1 when libsodium is already initialised, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0)
    throw std::runtime_error("libsodium");
  const long now = static_cast<long>(std::time(nullptr));
  nlohmann::json claims = {{"iss", key},
                           {"sub", identity},
                           {"nbf", now - 10},
                           {"exp", now + valid_s},
                           {"video", {{"roomJoin", room_join}, {"room", room}}}};
  // The signed input is the header and the claims, each in unpadded base64url and joined by a dot,
  // as JWT requires.
  const std::string signing =
      base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(claims.dump());
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(secret.data()),
                              secret.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(signing.data()),
                                signing.size());
  crypto_auth_hmacsha256_final(&state, mac);
  // The 32-byte MAC is encoded the same way and appended after a second dot.
  return signing + "." + base64url(std::string(reinterpret_cast<char*>(mac), sizeof mac));
}

namespace {

// The server's npm packages, installed once (before any child starts).
bool install_server() {
  // The path is single-quoted so the shell takes it as one word; the script's output goes to
  // stderr. A nonzero exit counts as a failed install.
  return std::system(("'" + std::string(LIVEKIT_SERVER_DIR) + "/install' >&2").c_str()) == 0;
}

std::vector<std::string> server_argv(const ServerOptions& options) {
  std::vector<std::string> args = {"node", std::string(LIVEKIT_SERVER_DIR) + "/server.mjs"};
  // If either path is set, both flags are passed, even when one of them is empty.
  if (!options.tls_cert.empty() || !options.tls_key.empty())
    args.insert(args.end(), {"--tls-cert", options.tls_cert, "--tls-key", options.tls_key});
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  // An empty argv makes the ReportingChild constructor return without spawning anything, so
  // running() is false.
  return install_server() ? args : std::vector<std::string>{};
}

}  // namespace

ReportingChild::ReportingChild(std::vector<std::string> args) {
  if (args.empty())
    return;
  // The second argument is the script path and its base name tags error lines, e.g.
  // ".../server.mjs" gives "server.mjs"; with no slash, rfind gives npos and npos + 1 wraps to 0,
  // so the whole string is kept.
  name_ = args.size() > 1 ? args[1].substr(args[1].rfind('/') + 1) : args[0];
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0)
    return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, stdin becomes the read end of `in` and stdout the write end of `out`; the
  // parent's ends are closed in the child.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  // The char pointers point into `args`, which stays alive until after posix_spawnp returns.
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's pipe ends. That way the child sees end of input once to_child_
  // is closed, and read_reports sees end of file once the child exits.
  close(in[0]);
  close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  // If the spawn fails, the pipe descriptors are still stored for the destructor to close, but no
  // reader thread starts.
  if (spawned != 0) {
    pid_ = -1;
    return;
  }
  // The thread uses `this`, so the destructor must join it before the members go.
  reader_ = std::thread([this] { read_reports(); });
}

TestServer::TestServer(const ServerOptions& options) : ReportingChild(server_argv(options)) {
  if (!running())
    return;
  // If "listening" does not come within WAIT_LIMIT, port_ stays 0 and started() is false. If the
  // report has no "address", host_ keeps 127.0.0.1.
  if (auto listening = wait_event("listening")) {
    port_ = (*listening)["port"].get<int>();
    host_ = listening->value("address", host_);
  }
}

ReportingChild::~ReportingChild() {
  if (to_child_ >= 0)
    close(to_child_);  // the child ends with its stdin
  if (pid_ > 0) {
    // The loop polls 50 times at 100 ms, about 5 s, before killing the child.
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(100'000);
    }
    if (pid_ > 0) {
      // After SIGKILL, a blocking waitpid reaps the child.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The join comes after the child is reaped, when its stdout has closed and read() returns 0.
  if (reader_.joinable())
    reader_.join();
  if (from_child_ >= 0)
    close(from_child_);
}

void ReportingChild::send(const std::string& line) {
  const std::string whole = line + "\n";
  const ssize_t written = write(to_child_, whole.data(), whole.size());
  (void)written;
}

void ReportingChild::read_reports() {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    // read() returns 0 at end of file and a negative value on error; both end the loop.
    const ssize_t n = read(from_child_, chunk, sizeof chunk);
    if (n <= 0)
      break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    // A chunk can hold several lines, or part of one; the partial tail stays in `buffer` until its
    // newline arrives. Text left without a newline at end of file is never parsed.
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
      // With exceptions off, a line that is not JSON parses to a discarded value instead of
      // throwing.
      auto report = nlohmann::json::parse(buffer.substr(0, end), nullptr, false);
      buffer.erase(0, end + 1);
      if (report.is_discarded() || !report.is_object())
        continue;
      // At once, not only in a failed check at the end: says why a wait fails.
      if (report.value("event", "") == "error")
        std::fprintf(stderr, "%s: %s\n", name_.c_str(), report.dump().c_str());
      std::lock_guard lock(mutex_);
      reports_.push_back(std::move(report));
      cv_.notify_all();
    }
  }
  // ended_ lets waiters stop at once instead of waiting out their limit once no more reports can
  // come.
  std::lock_guard lock(mutex_);
  ended_ = true;
  cv_.notify_all();
}

std::optional<nlohmann::json> ReportingChild::wait_for(
    const std::function<bool(const nlohmann::json&)>& match, std::size_t from,
    std::chrono::seconds limit) {
  // `next` survives across wake-ups, so each report is checked once. A report that matches is
  // returned even if it is an "error" event, because match is tried first. Error reports before
  // `from` are not seen. The result is empty after a timeout, an error report, or the end of the
  // child's output.
  std::unique_lock lock(mutex_);
  std::size_t next = from;
  std::optional<nlohmann::json> found;
  // An error report ends the wait: what was waited for will not come.
  cv_.wait_for(lock, limit, [&] {
    for (; next < reports_.size(); ++next) {
      if (match(reports_[next])) {
        found = reports_[next];
        return true;
      }
      if (reports_[next].value("event", "") == "error")
        return true;
    }
    return ended_;
  });
  return found;
}

std::optional<nlohmann::json> ReportingChild::wait_event(const std::string& event, std::size_t from,
                                                         std::chrono::seconds limit) {
  return wait_for([&](const nlohmann::json& r) { return r.value("event", "") == event; }, from,
                  limit);
}

std::size_t ReportingChild::report_count() const {
  std::lock_guard lock(mutex_);
  return reports_.size();
}

std::vector<nlohmann::json> ReportingChild::reports() const {
  std::lock_guard lock(mutex_);
  // This returns a copy taken under the lock, so the caller can read it while the reader thread
  // keeps appending.
  return reports_;
}

}  // namespace lktest
