/*
 * Implements the portable OS services on Linux with POSIX calls: dlopen and dlsym for libraries,
 * pthreads with an optional stack size, posix_spawn for starting programs, and XDG directories
 * taken from environment variables with a fallback under HOME. Calls that return an error number
 * are reported through errno_text as the system's message plus the code. The class-root key check
 * maps the key path onto a directory tree under the config directory and asks only whether that
 * directory opens. Installer launches build the same command as Windows through installer_command,
 * but each argument becomes its own argv entry, so nothing is quoted.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include "platform/log/log.hpp"
#include "platform/os/installer_command.hpp"
#include "platform/os/os.hpp"

// The process environment, handed unchanged to every spawned program.
extern char** environ;

namespace os {

namespace {

// pthread and posix_spawn return their error number instead of setting errno, so the code is
// passed in; code 11, for example, yields the system's message followed by " (os error 11)".
std::string errno_text(int code) {
  return std::system_category().message(code) + fmt::format(" (os error {})", code);
}

// An unset or empty HOME falls back to the root directory, so callers still get an absolute base.
std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home)
    return home;
  return "/";
}

// Example: with XDG_DATA_HOME unset, HOME=/home/u and fallback ".local/share", the result is
// /home/u/.local/share.
std::filesystem::path xdg_dir(const char* variable, const char* fallback) {
  // Relative values are invalid by the XDG rules and are ignored.
  if (const char* value = std::getenv(variable); value && value[0] == '/')
    return value;
  return home_dir() / fallback;
}

}  // namespace

std::expected<std::filesystem::path, std::string> executable_path() {
  std::error_code error;
  // /proc/self/exe is a symbolic link to the running executable, so reading it gives the full path
  // without a buffer-size loop.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    return std::unexpected(error.message() + fmt::format(" (os error {})", error.value()));
  return path;
}

std::expected<std::filesystem::path, std::string> user_data_dir(std::string_view identifier) {
  // The identifier becomes a single path component: an empty name, a slash, "." or ".." would make
  // the result the data directory itself, its parent, or a nested path.
  if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier == "." ||
      identifier == "..") {
    return std::unexpected(fmt::format("invalid application identifier '{}'", identifier));
  }
  return xdg_dir("XDG_DATA_HOME", ".local/share") / std::string(identifier);
}

// --- dynamic libraries -------------------------------------------------------

std::expected<DynamicLibrary, std::string> DynamicLibrary::open(const std::filesystem::path& path) {
  // Clears any pending error from earlier calls, so the dlerror after a failure reports this
  // dlopen.
  dlerror();
  // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here and not on the
  // first call; RTLD_LOCAL keeps the library's symbols from resolving references in libraries
  // loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* text = dlerror();
    return std::unexpected(
        std::string(text ? text : "dlopen failed, but system did not report the error"));
  }
  return DynamicLibrary(handle);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  // Without this check, self-assignment would close the handle it is about to keep.
  if (this != &other) {
    if (handle_)
      dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_)
    dlclose(handle_);
}

std::expected<void*, std::string> DynamicLibrary::symbol(const char* name) const {
  // dlsym can legitimately return null, so failure is detected through dlerror, cleared first; a
  // null address without an error is still refused because callers turn it into a function
  // pointer.
  dlerror();
  void* address = dlsym(handle_, name);
  if (const char* text = dlerror())
    return std::unexpected(std::string(text));
  if (!address)
    return std::unexpected(fmt::format("{}: symbol resolves to null", name));
  return address;
}

// --- threads -------------------------------------------------------------------

struct Thread::Impl {
  pthread_t thread{};
  // Cleared once the thread is joined or detached, so each pthread gets exactly one of the two.
  bool joinable = true;
};

namespace {

// Start data on the heap, passed to the new thread through pthread_create's single pointer
// argument.
struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* raw) {
  // Takes ownership back from the raw pointer, so the name and body are freed when the body
  // returns.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  set_current_thread_name(start->name);
  start->body();
  return nullptr;
}

}  // namespace

std::expected<Thread, std::string> Thread::spawn(std::string name, std::size_t stack_size,
                                                 std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0)
    return std::unexpected(errno_text(rc));
  // Destroys the attribute object on every return path, including the failures below; a thread
  // already created does not depend on it.
  struct AttrGuard {
    pthread_attr_t* attr;
    ~AttrGuard() { pthread_attr_destroy(attr); }
  } guard{&attr};
  // Zero keeps the system's default stack size.
  if (stack_size != 0) {
    if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0)
      return std::unexpected(errno_text(rc));
  }
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(name), std::move(body)});
  auto impl = std::make_unique<Impl>();
  // If creation fails, start still owns the data and frees it on this return.
  if (int rc = pthread_create(&impl->thread, &attr, thread_main, start.get()); rc != 0) {
    return std::unexpected(errno_text(rc));
  }
  start.release();  // the thread owns it now
  return Thread(std::move(impl));
}

Thread::Thread(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Thread::Thread(Thread&& other) noexcept = default;
// The thread held before is detached, not joined, before the other's is taken over.
Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    detach();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Thread::~Thread() {
  detach();
}

void Thread::join() {
  if (impl_ && impl_->joinable) {
    pthread_join(impl_->thread, nullptr);
    impl_->joinable = false;
  }
}

void Thread::detach() {
  if (impl_ && impl_->joinable) {
    pthread_detach(impl_->thread);
    impl_->joinable = false;
  }
}

void set_current_thread_name(std::string_view name) {
  // Linux keeps 15 bytes of a thread's name.
  std::string shortened(name.substr(0, 15));
  // The kernel allows 15 bytes plus the terminator and rejects a longer name outright, so it is
  // cut here rather than left unnamed.
  pthread_setname_np(pthread_self(), shortened.c_str());
}

// --- registry stand-in ------------------------------------------------------------

bool classes_root_key_readable(std::string_view path) {
  // Example: the key path "Foo\shell\open" becomes "Foo/shell/open", the path relative to the
  // HKEY_CLASSES_ROOT directory.
  std::string relative(path);
  for (char& c : relative) {
    if (c == '\\')
      c = '/';
  }
  // A key path never climbs out of the registry tree.
  for (const auto& part : std::filesystem::path(relative)) {
    if (part == "..")
      return false;
  }
  // Leading slashes are removed because joining an absolute path would replace the base directory
  // entirely.
  while (!relative.empty() && relative.front() == '/')
    relative.erase(0, 1);
  const auto dir = xdg_dir("XDG_CONFIG_HOME", ".config") / "nevatro" / "registry" /
                   "HKEY_CLASSES_ROOT" / relative;
  // O_DIRECTORY makes a regular file at that path count as a missing key; the descriptor is only a
  // probe and is closed at once.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  ::close(fd);
  return true;
}

// --- launching programs ---------------------------------------------------------

namespace {

// Starts `program` and does not wait for it; `search_path`: a name without
// a directory is looked up on the path.
std::expected<void, std::string> spawn(const std::filesystem::path& program,
                                       const std::vector<std::string>& args, bool search_path) {
  // argv[0] is the program as given, followed by the arguments; owned keeps the strings alive
  // while argv points into them.
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : owned)
    argv.push_back(arg.data());
  // The argument vector must end with a null pointer.
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawnp searches PATH only for a name without a slash; both calls return the error number
  // instead of setting errno.
  const int rc = search_path
                     ? posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ)
                     : posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0)
    return std::unexpected(errno_text(rc));
  // Success means only that the child was created; its outcome is not awaited.
  return {};
}

}  // namespace

std::expected<void, std::string> shell_execute(const std::filesystem::path& program,
                                               const std::vector<std::string>& args) {
  // The program path is used as given, with no PATH lookup.
  return spawn(program, args, false);
}

std::expected<void, std::string> launch_installer(InstallerKind kind, InstallMode mode,
                                                  const std::filesystem::path& installer,
                                                  const std::vector<std::string>& forwarded_args) {
  std::optional<std::filesystem::path> system_root;
  // When SYSTEMROOT is unset, installer_command receives no root and names msiexec without a
  // directory.
  if (const char* root = std::getenv("SYSTEMROOT"))
    system_root = root;
  auto command = detail::installer_command(kind, mode, installer, forwarded_args, system_root);
  // Each property becomes one argv entry of the form NAME=value, unquoted because no command line
  // is parsed on the way.
  for (const auto& [name, value] : command.properties)
    command.arguments.push_back(fmt::format("{}={}", name, value));
  // msiexec without a system root is looked up, as the Windows shell does.
  return spawn(command.program, command.arguments, true);
}

// --- Windows-only services ----------------------------------------------------

std::expected<IconPixels, std::string> load_executable_icon(int /*resource_id*/) {
  return std::unexpected(std::string("executables carry no icon resources on this system"));
}

[[noreturn]] void fatal(std::string_view message, int exit_code) {
  // The log is flushed first so its lines come before the message.
  logging::flush();
  std::string line(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // _Exit ends the process at once, without atexit handlers, static destructors or stream
  // flushing, which is why stderr is flushed by hand above.
  std::_Exit(exit_code);
}

}  // namespace os
