// The LiveKit-protocol test server (tests/livekit-server) as a child process:
// commands go to its stdin, its reports come back as JSON lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace lktest {

inline constexpr std::chrono::seconds WAIT_LIMIT{20};

// An HS256 access token for `identity` in `room`, valid for `valid_s` seconds
// (negative: already expired), signed with `secret` under `key`.
std::string mint_token(const std::string& identity, const std::string& room,
                       const std::string& key = "devkey", const std::string& secret = "secret",
                       long valid_s = 600, bool room_join = true);

// A child process that takes lines on its stdin and reports JSON objects,
// one a line, on its stdout (the test server, the SDK peers); other lines are
// skipped. It ends with its stdin (killed after 5 s).
class ReportingChild {
 public:
  // `argv[0]` is looked up in PATH.
  explicit ReportingChild(std::vector<std::string> argv);
  ~ReportingChild();
  ReportingChild(const ReportingChild&) = delete;
  ReportingChild& operator=(const ReportingChild&) = delete;

  bool running() const { return pid_ > 0; }
  void send(const std::string& line);
  void command(const nlohmann::json& command) { send(command.dump()); }
  // The first report from `from` on (an index into all reports) for which
  // `match` holds; none when it did not come within the limit or an "error"
  // report (say, an encoder that ended) came first.
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                         std::size_t from = 0,
                                         std::chrono::seconds limit = WAIT_LIMIT);
  std::optional<nlohmann::json> wait_event(const std::string& event, std::size_t from = 0,
                                           std::chrono::seconds limit = WAIT_LIMIT);
  std::size_t report_count() const;
  std::vector<nlohmann::json> reports() const;

 private:
  void read_reports();

  std::string name_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> reports_;
  bool ended_ = false;
};

struct ServerOptions {
  // PEM files of the server's certificate and key: with both, it serves
  // https/wss instead of http/ws.
  std::string tls_cert = {};
  std::string tls_key = {};
  // More of server.mjs's options (--address, --no-persona).
  std::vector<std::string> arguments = {};
};

class TestServer : public ReportingChild {
 public:
  explicit TestServer(const ServerOptions& options = {});

  bool started() const { return port_ != 0; }
  int port() const { return port_; }
  // The plain (ws) address; a server with a certificate is reached by the
  // certificate's name, see ServerOptions.
  std::string address() const { return "ws://" + host_ + ":" + std::to_string(port_); }

 private:
  int port_ = 0;
  std::string host_ = "127.0.0.1";
};

// Runs next(stop) with a stop token that fires after limit, so a wait on a
// stream or event queue fails the test instead of hanging it.
template <class Next>
auto with_limit(std::chrono::seconds limit, Next next) {
  std::stop_source stop;
  std::jthread timer([&](std::stop_token own) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    cv.wait_for(lock, own, limit, [] { return false; });
    stop.request_stop();
  });
  return next(stop.get_token());
}

}  // namespace lktest
