/*
 * Implements the portable OS services on Windows with Win32 calls, working in UTF-16 internally:
 * widen and narrow convert at the boundary, and system_error_text turns an error code into the
 * system's message plus the code. Libraries load with LoadLibraryExW, threads start with
 * CreateThread, the registry check opens a key under HKEY_CLASSES_ROOT, and both programs and
 * installers start through ShellExecuteW's open verb. Arguments are joined into one quoted command
 * line by command_line before being widened, and installer_command_line appends MSI properties
 * with msiexec's own quoting. Thread and library handles are owned by their objects and released
 * exactly once, on join, detach, reassignment or destruction.
 */
#include <windows.h>
// windows.h first: the headers below build on it.
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "platform/log/log.hpp"
#include "platform/os/installer_command.hpp"
#include "platform/os/os.hpp"
#include "platform/os/os_windows_detail.hpp"

namespace os {

namespace detail {

// Two passes: the call without a buffer returns the UTF-16 length needed, the second fills a
// string of exactly that size. Empty input returns early because a zero result would read as
// failure.
std::wstring widen(std::string_view utf8) {
  if (utf8.empty())
    return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

// The same two-pass sizing as widen, from UTF-16 back to UTF-8.
std::string narrow(std::wstring_view wide) {
  if (wide.empty())
    return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size,
                      nullptr, nullptr);
  return utf8;
}

std::string system_error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address in
  // buffer, hence the cast of &buffer and the LocalFree below.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length != 0 ? std::wstring(buffer, length) : std::wstring(L"unknown error");
  if (buffer)
    LocalFree(buffer);
  // System messages end with a period and a line break; trimming them lets the code follow
  // directly, so "Some text.\r\n" with code N becomes "Some text (os error N)".
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.'))
    text.pop_back();
  return narrow(text) + fmt::format(" (os error {})", code);
}

std::pair<std::wstring, std::wstring> installer_command_line(
    InstallerKind kind, InstallMode mode, const std::filesystem::path& installer,
    const std::vector<std::string>& forwarded_args) {
  std::optional<std::filesystem::path> system_root;
  // The first call returns the size including the terminator, the second the characters written
  // without it, so the resize drops the trailing null; a size of zero means the variable is unset.
  if (const DWORD size = GetEnvironmentVariableW(L"SYSTEMROOT", nullptr, 0); size != 0) {
    std::wstring root(size, L'\0');
    root.resize(GetEnvironmentVariableW(L"SYSTEMROOT", root.data(), size));
    system_root = std::filesystem::path(root);
  }
  const InstallerCommand command =
      installer_command(kind, mode, installer, forwarded_args, system_root);
  // Ordinary arguments get the C runtime's quoting; each property follows after a space with
  // msiexec's quoting instead.
  std::string parameters = command_line(command.arguments);
  for (const auto& [name, value] : command.properties)
    parameters += " " + msi_property(name, value);
  return {command.program.wstring(), widen(parameters)};
}

}  // namespace detail

namespace {

using detail::narrow;
using detail::system_error_text;
using detail::widen;

std::string last_error_text() {
  return system_error_text(GetLastError());
}

// Casts a looked-up entry point to its real type (through the generic
// function type, which converts to any other).
template <class Fn>
Fn* entry_point_cast(FARPROC address) {
  return reinterpret_cast<Fn*>(reinterpret_cast<void (*)()>(address));
}

std::expected<void, std::string> shell_open(const std::wstring& file,
                                            const std::wstring& parameters) {
  // Cleared so that a failure which sets no error can be told apart and the return value used as
  // the code.
  SetLastError(0);
  const HINSTANCE result =
      ShellExecuteW(nullptr, L"open", file.c_str(),
                    parameters.empty() ? nullptr : parameters.c_str(), nullptr, SW_SHOWNORMAL);
  // The returned HINSTANCE is not a real handle; read as an integer it is the launch's result
  // code.
  const auto code = reinterpret_cast<INT_PTR>(result);
  if (code > 32)
    return {};
  // Values up to 32 are the launch's failure; most of them are system error codes.
  const DWORD error = GetLastError();
  // The thread's last error is preferred; when none was set, the return value itself is formatted
  // as the code.
  return std::unexpected(system_error_text(error != 0 ? error : static_cast<DWORD>(code)));
}

}  // namespace

std::expected<std::filesystem::path, std::string> executable_path() {
  // Starts at MAX_PATH and doubles while the name fills the whole buffer, because a truncated
  // result comes back with a length equal to the buffer size.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0)
      return std::unexpected(last_error_text());
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    // Growth stops once the buffer reaches 32768 characters, reported as an insufficient-buffer
    // error rather than looping on.
    if (buffer.size() >= 32768)
      return std::unexpected(system_error_text(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

// The roaming profile's application data: the data here (the first-close
// marker) belongs to the user and not to one machine, which is what that
// folder is for; the local one holds caches.
std::expected<std::filesystem::path, std::string> user_data_dir(std::string_view identifier) {
  // Backslashes and colons are refused too: on Windows they would add directories or name a drive
  // or stream.
  if (identifier.empty() || identifier.find_first_of("/\\:") != std::string_view::npos ||
      identifier == "." || identifier == "..") {
    return std::unexpected(fmt::format("invalid application identifier '{}'", identifier));
  }
  wchar_t* folder = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder);
  if (FAILED(result)) {
    // The returned string must be freed with CoTaskMemFree even when the call fails; freeing null
    // does nothing.
    CoTaskMemFree(folder);
    // The HRESULT goes through the same formatter as system error codes.
    return std::unexpected(system_error_text(static_cast<DWORD>(result)));
  }
  std::filesystem::path path(folder);
  CoTaskMemFree(folder);
  return path / widen(identifier);
}

// --- dynamic libraries -------------------------------------------------------

std::expected<DynamicLibrary, std::string> DynamicLibrary::open(const std::filesystem::path& path) {
  const std::wstring wide = path.wstring();
  // No error dialog from the system while loading.
  DWORD previous_mode = 0;
  // SEM_FAILCRITICALERRORS stops the system from showing a dialog when the file or a dependency
  // cannot be opened; the thread's previous mode is saved for the restore below.
  const bool mode_set = SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous_mode) != 0;
  HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, 0);
  // The error is read immediately, before restoring the mode can overwrite it.
  const DWORD error = module ? 0 : GetLastError();
  // The mode is restored only if setting it succeeded and it actually differed.
  if (mode_set && previous_mode != SEM_FAILCRITICALERRORS)
    SetThreadErrorMode(previous_mode, nullptr);
  if (!module) {
    return std::unexpected(
        std::string(error != 0 ? "LoadLibraryExW failed"
                               : "LoadLibraryExW failed, but system did not report the error"));
  }
  return DynamicLibrary(module);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_)
      FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_)
    FreeLibrary(static_cast<HMODULE>(handle_));
}

std::expected<void*, std::string> DynamicLibrary::symbol(const char* name) const {
  // Cleared so the check below can tell a reported failure from one that left no error code.
  SetLastError(0);
  const FARPROC address = GetProcAddress(static_cast<HMODULE>(handle_), name);
  if (!address) {
    return std::unexpected(std::string(
        GetLastError() != 0 ? "GetProcAddress failed"
                            : "GetProcAddress failed, but system did not report the error"));
  }
  return reinterpret_cast<void*>(address);
}

// --- threads -------------------------------------------------------------------

struct Thread::Impl {
  HANDLE handle = nullptr;
  // True until join or detach closes the handle, so the handle is closed exactly once.
  bool joinable = true;
};

namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

// Frees the start data when the body returns; the thread's exit code is always 0.
DWORD WINAPI thread_main(void* raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  set_current_thread_name(start->name);
  start->body();
  return 0;
}

}  // namespace

std::expected<Thread, std::string> Thread::spawn(std::string name, std::size_t stack_size,
                                                 std::function<void()> body) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(name), std::move(body)});
  auto impl = std::make_unique<Impl>();
  // A stack size of 0 takes the executable's default; otherwise the flag makes the size the
  // reserved address space rather than the initial commit.
  impl->handle = CreateThread(nullptr, stack_size, thread_main, start.get(),
                              stack_size != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
  if (!impl->handle)
    return std::unexpected(last_error_text());
  start.release();  // the thread owns it now
  return Thread(std::move(impl));
}

Thread::Thread(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Thread::Thread(Thread&& other) noexcept = default;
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
    // Waits for the thread to end before closing the handle; detach closes without waiting and
    // lets the thread run on.
    WaitForSingleObject(impl_->handle, INFINITE);
    CloseHandle(impl_->handle);
    impl_->joinable = false;
  }
}

void Thread::detach() {
  if (impl_ && impl_->joinable) {
    // Closing the handle does not stop the thread; it keeps running, and the system frees it when
    // it ends.
    CloseHandle(impl_->handle);
    impl_->joinable = false;
  }
}

void set_current_thread_name(std::string_view name) {
  // Not declared by every SDK and missing on old systems: looked up.
  using SetThreadDescriptionFn = HRESULT WINAPI(HANDLE, PCWSTR);
  // Looked up once on first use and kept for the process; when the function is absent the pointer
  // is null and naming does nothing.
  static SetThreadDescriptionFn* const set_description = [] {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return kernel ? entry_point_cast<SetThreadDescriptionFn>(
                        GetProcAddress(kernel, "SetThreadDescription"))
                  : nullptr;
  }();
  if (set_description)
    set_description(GetCurrentThread(), widen(name).c_str());
}

// --- registry ---------------------------------------------------------------------

bool classes_root_key_readable(std::string_view path) {
  HKEY key = nullptr;
  // A missing key and a key that cannot be opened for reading both give false.
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, widen(path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

// --- launching programs ---------------------------------------------------------

std::expected<void, std::string> shell_execute(const std::filesystem::path& program,
                                               const std::vector<std::string>& args) {
  // ShellExecuteW takes a single parameter string, so the arguments are joined with quoting that
  // the started program's C runtime splits back into the same list.
  return shell_open(program.wstring(), widen(detail::command_line(args)));
}

std::expected<void, std::string> launch_installer(InstallerKind kind, InstallMode mode,
                                                  const std::filesystem::path& installer,
                                                  const std::vector<std::string>& forwarded_args) {
  const auto [file, parameters] =
      detail::installer_command_line(kind, mode, installer, forwarded_args);
  return shell_open(file, parameters);
}

[[noreturn]] void fatal(std::string_view message, int exit_code) {
  // The log is flushed first so its lines come before the message; _Exit then skips static
  // destructors and stream flushing, hence the explicit stderr flush.
  logging::flush();
  std::string line(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(exit_code);
}

}  // namespace os
