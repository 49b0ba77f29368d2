// The few places where the core meets the operating system.
#include <cxxabi.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "platform/os/os.hpp"
#include "platform/shell/core/app.hpp"
#include "platform/shell/core/backend.hpp"
#include "platform/shell/core/sync.hpp"

// Declared here so that posix_spawnp hands the current process environment on to xdg-open.
extern char** environ;

namespace shell {

namespace detail {

// Returns the readable name, or the mangled text unchanged when __cxa_demangle reports a nonzero
// status or gives back null; the buffer it allocates is released with std::free.
std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

void poisoned_lock() {
  os::fatal("lock poisoned: a thread ended while holding it");
}

// Splits /proc/self/cmdline at NUL bytes, so "a\0b\0" gives {"a", "b"}: the final NUL ends the
// loop rather than adding an empty argument. An unreadable or empty file gives no arguments.
std::vector<std::string> current_process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return args;
}

}  // namespace detail

Result<> system_open_url(const std::string& address) {
  std::string program = "xdg-open";
  std::string arg = address;
  // argv needs mutable char pointers, so both texts are copied into local strings first.
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
  // posix_spawnp returns the error number itself rather than setting errno, hence strerror(rc).
  if (rc != 0)
    return std::unexpected(Error(fmt::format("cannot start xdg-open: {}", std::strerror(rc))));
  // Reap the child so that it leaves no zombie behind.
  std::thread([pid] {
    int status = 0;
    // Retries only when a signal interrupts the wait; any other failure ends the thread.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Result<> Backend::relaunch(const std::vector<std::string>& args) {
  auto program = os::executable_path();
  if (!program)
    return std::unexpected(Error(program.error()));
  // Drops args[0], because the running executable's own path is used as the program; empty args
  // start it with no arguments.
  std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  auto started = os::shell_execute(*program, rest);
  if (!started)
    return std::unexpected(Error(started.error()));
  return {};
}

}  // namespace shell
