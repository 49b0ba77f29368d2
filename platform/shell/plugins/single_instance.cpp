/*
 * Keeps one running process per user and identifier on an abstract Unix stream socket. At setup
 * the plugin first tries to hand this launch to a listener. If that succeeds, the process ends; if
 * nobody listens, it binds the name and starts a thread that accepts later launches. Each accepted
 * peer must belong to the same user and send one JSON object with args and cwd, then close its
 * writing side. The listener answers "ok" and posts the callback to the backend. stop shuts the
 * socket down, which ends the accept loop, and joins the thread.
 */
#include "platform/shell/plugins/single_instance.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/shell/core/backend.hpp"

namespace shell::single_instance {

namespace {

constexpr std::string_view kLogTarget = "shell::single_instance";
// A launch's arguments and directory; more is refused.
constexpr std::size_t kMaxMessage = 1 << 20;
// A peer that neither sends nor answers is dropped after this long, so that
// it cannot hold the listener up (nor a later launch).
constexpr int kPeerTimeoutSeconds = 5;
constexpr std::string_view kAck = "ok";

// Move-only owner of one descriptor; -1 means empty, and reset or destruction closes it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string errno_text(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

// Abstract address: a leading NUL, then the name (no file, nothing stale
// after the process dies).
std::pair<sockaddr_un, socklen_t> abstract_address(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte of sun_path goes to the leading NUL, so the name is cut to fit the rest. The returned
  // length counts only the used bytes; for the 11-character name "app-si-1000" it is the offset of
  // sun_path plus 12.
  const std::size_t length = std::min(name.size(), sizeof(address.sun_path) - 1);
  std::memcpy(address.sun_path + 1, name.data(), length);
  return {address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length)};
}

// Asks the kernel for the connected peer's credentials; empty when the query fails, which callers
// treat as a foreign user.
std::optional<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
    return std::nullopt;
  return credentials.uid;
}

void set_timeouts(int fd) {
  timeval timeout{kPeerTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. A partial send
    // loops on the rest.
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads until the peer closes its side; none on error or when over `limit`.
std::optional<std::string> read_all(int fd, std::size_t limit) {
  std::string data;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return std::nullopt;
    }
    if (got == 0)
      return data;
    data.append(buffer, static_cast<std::size_t>(got));
    // The limit is checked after each appended chunk, so a message is refused as soon as it passes
    // the limit, not after the peer finishes.
    if (data.size() > limit)
      return std::nullopt;
  }
}

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
};

std::optional<Launch> parse_launch(const std::string& text) {
  // Parsing with exceptions off yields a discarded value for bad JSON. One non-string element in
  // args rejects the whole message.
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object())
    return std::nullopt;
  auto args = message.find("args");
  auto cwd = message.find("cwd");
  if (args == message.end() || !args->is_array() || cwd == message.end() || !cwd->is_string())
    return std::nullopt;
  Launch launch;
  for (const auto& arg : *args) {
    if (!arg.is_string())
      return std::nullopt;
    launch.args.push_back(arg.get<std::string>());
  }
  launch.cwd = cwd->get<std::string>();
  return launch;
}

class SingleInstancePlugin final : public Plugin {
 public:
  SingleInstancePlugin(Callback callback, Options options)
      : callback_(std::move(callback)), options_(std::move(options)) {}
  ~SingleInstancePlugin() override { stop(); }

  std::string name() const override { return "single-instance"; }

  Result<> setup(const AppHandle& app, const Json&) override {
    // An explicit name from the options wins; the derived one is, for example, "app-si-1000" for
    // uid 1000 and no backend tag.
    const std::string name = options_.socket_name.value_or(socket_name(
        app.config().identifier, static_cast<unsigned>(::getuid()), app.backend().instance_tag()));
    std::error_code error;
    const std::string cwd = std::filesystem::current_path(error).string();
    // Two rounds cover a race. If listening fails with EADDRINUSE, another first instance bound
    // the name in between, so the second round hands over to it. A second failure only logs, and
    // the application runs without single instance.
    for (int attempt = 0; attempt < 2; ++attempt) {
      switch (hand_over(name, app.args(), cwd)) {
        case HandOver::delivered:
          logging::info(kLogTarget, "handed this launch over to the running instance");
          end_process(0);
          return {};
        case HandOver::refused:
          logging::warn(kLogTarget,
                        "another process holds the instance name; running without single instance");
          return {};
        case HandOver::no_instance:
          break;
      }
      auto listening = listen_on(name);
      if (listening) {
        start_listener(app);
        return {};
      }
      // Errors other than a taken name are not retried; the application keeps running without
      // listening.
      if (listening.error() != EADDRINUSE) {
        logging::warn(kLogTarget, "cannot listen for later launches: {}",
                      errno_text(listening.error()));
        return {};
      }
      // Another first instance won the race: hand over to it.
    }
    logging::warn(kLogTarget, "cannot listen for later launches: the name stays taken");
    return {};
  }

  void on_cleanup(const AppHandle&) override { stop(); }

 private:
  std::expected<void, int> listen_on(const std::string& name) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
      return std::unexpected(errno);
    auto [address, length] = abstract_address(name);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
      return std::unexpected(errno);
    // A backlog of 16 pending launches.
    if (::listen(fd.get(), 16) != 0)
      return std::unexpected(errno);
    listener_ = std::move(fd);
    return {};
  }

  void start_listener(const AppHandle& app) {
    Backend* backend = &app.backend();
    WeakAppHandle weak = app.downgrade();
    const int fd = listener_.get();
    // The thread uses the raw descriptor. It ends when stop's shutdown makes accept4 fail with
    // something other than EINTR or ECONNABORTED.
    thread_ = std::thread([fd, backend, weak, callback = callback_] {
      const uid_t self = ::getuid();
      while (true) {
        const int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) {
          if (errno == EINTR || errno == ECONNABORTED)
            continue;
          return;  // shut down
        }
        Fd peer(accepted);
        const auto uid = peer_uid(peer.get());
        // A peer of another user, or one whose credentials cannot be read, is closed unanswered
        // when peer goes out of scope.
        if (!uid || *uid != self) {
          logging::warn(kLogTarget, "ignored a launch request from another user");
          continue;
        }
        set_timeouts(peer.get());
        auto text = read_all(peer.get(), kMaxMessage);
        auto launch = text ? parse_launch(*text) : std::nullopt;
        if (!launch)
          continue;
        (void)send_all(peer.get(), kAck);
        // The callback runs on the backend's thread through post. It is skipped when the
        // application has already ended. The "ok" has gone out before, and closing peer at the end
        // of the iteration lets the client's read finish.
        backend->post([weak, callback, launch = std::move(*launch)]() mutable {
          auto running = weak.lock();
          if (running && callback)
            callback(*running, std::move(launch.args), std::move(launch.cwd));
        });
      }
    });
  }

  void stop() {
    if (listener_)
      ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) {
      // Joining its own thread would throw, so a stop reached on the listener thread detaches
      // instead.
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
    listener_.reset();
  }

  // std::_Exit runs no destructors or atexit handlers, so logs and every stdio stream are flushed
  // first. An exit_process option replaces all of this.
  void end_process(int code) {
    if (options_.exit_process) {
      options_.exit_process(code);
      return;
    }
    logging::flush();
    std::fflush(nullptr);
    std::_Exit(code);
  }

  Callback callback_;
  Options options_;
  Fd listener_;
  std::thread thread_;
};

}  // namespace

// Example: identifier "app", uid 1000 and tag "x" give "app-si-1000-x"; an empty tag adds nothing.
std::string socket_name(std::string_view identifier, unsigned uid, std::string_view tag) {
  std::string name = fmt::format("{}-si-{}", identifier, uid);
  if (!tag.empty())
    name += fmt::format("-{}", tag);
  return name;
}

HandOver hand_over(const std::string& name, const std::vector<std::string>& args,
                   const std::string& cwd) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return HandOver::refused;
  auto [address, length] = abstract_address(name);
  // An interrupted connect is retried. ECONNREFUSED or ENOENT means nobody listens; any other
  // error counts as refused, so the caller will not try to take the name.
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (errno == EINTR)
      continue;
    return errno == ECONNREFUSED || errno == ENOENT ? HandOver::no_instance : HandOver::refused;
  }
  // Hand our arguments only to our own user's instance.
  const auto uid = peer_uid(fd.get());
  if (!uid || *uid != ::getuid())
    return HandOver::refused;
  set_timeouts(fd.get());
  Json message = {{"args", args}, {"cwd", cwd}};
  // Invalid UTF-8 in arguments or directory is replaced during dump instead of throwing.
  if (!send_all(fd.get(), message.dump(-1, ' ', false, Json::error_handler_t::replace)))
    return HandOver::refused;
  ::shutdown(fd.get(), SHUT_WR);
  // Shutting down the writing side lets the listener's read see the end of the message. The answer
  // must then be exactly "ok" within 64 bytes, else the hand-over counts as refused.
  auto answer = read_all(fd.get(), 64);
  return answer && *answer == kAck ? HandOver::delivered : HandOver::refused;
}

std::unique_ptr<Plugin> init(Callback on_second_instance, Options options) {
  return std::make_unique<SingleInstancePlugin>(std::move(on_second_instance), std::move(options));
}

}  // namespace shell::single_instance
