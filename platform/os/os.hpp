// OS services the program needs: paths, dynamic libraries, threads with a
// stack size, the registry probe, launching a program, fatal exits.
// Portable header: no platform types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace os {

// Full path of the running executable; the error is the system's text.
std::expected<std::filesystem::path, std::string> executable_path();

// The per-user application data directory for `identifier`
// (Linux: $XDG_DATA_HOME or ~/.local/share, joined with the identifier).
std::expected<std::filesystem::path, std::string> user_data_dir(std::string_view identifier);

// A loaded dynamic library, unloaded when the object goes.
class DynamicLibrary {
 public:
  // Loads the library by full path; the error is the loader's text.
  static std::expected<DynamicLibrary, std::string> open(const std::filesystem::path& path);

  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // Address of an exported symbol; the error is the loader's text.
  std::expected<void*, std::string> symbol(const char* name) const;

  template <class Fn>
  std::expected<Fn*, std::string> function(const char* name) const {
    auto address = symbol(name);
    if (!address)
      return std::unexpected(address.error());
    return reinterpret_cast<Fn*>(*address);
  }

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// A joinable thread started with a name and a stack size.
class Thread {
 public:
  // Starts `body` on a new thread; the error is the system's text.
  static std::expected<Thread, std::string> spawn(std::string name, std::size_t stack_size,
                                                  std::function<void()> body);

  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();  // detaches a thread that was not joined

  void join();
  void detach();

 private:
  struct Impl;
  explicit Thread(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Names the calling thread (as far as the system allows; errors ignored).
void set_current_thread_name(std::string_view name);

// True when the key HKEY_CLASSES_ROOT\<path> exists and opens for reading.
// On Linux the registry is a directory tree:
// <$XDG_CONFIG_HOME or ~/.config>/nevatro/registry/HKEY_CLASSES_ROOT/<path with '\' as '/'>.
bool classes_root_key_readable(std::string_view path);

// Starts `program` with `args` (no shell in between) and does not wait for
// it; the error is the system's text.
std::expected<void, std::string> shell_execute(const std::filesystem::path& program,
                                               const std::vector<std::string>& args);

// An icon's pixels: 4 bytes each (red, green, blue, alpha), rows top to bottom.
struct IconPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// The running executable's icon resource `resource_id` at the system's
// large-icon size. Windows only; elsewhere the executable carries no icons
// and the result is an error.
std::expected<IconPixels, std::string> load_executable_icon(int resource_id);

enum class InstallerKind { nsis, msi };
// passive: progress only, no questions; quiet: nothing shown; basic_ui: the
// installer's own small interface.
enum class InstallMode { passive, quiet, basic_ui };

// Starts a downloaded installer and does not wait for it, asking it to
// relaunch the program with `forwarded_args` once it has installed. Each
// argument reaches the installer, and the relaunched program, as given: the
// quoting a command line needs happens here and nowhere else. MSI packages
// go to msiexec ($SYSTEMROOT/System32, else found on the path). On Linux the
// same arguments are passed as they are (of use only for a stand-in
// installer: the packages are Windows programs). The error is the system's
// text.
std::expected<void, std::string> launch_installer(InstallerKind kind, InstallMode mode,
                                                  const std::filesystem::path& installer,
                                                  const std::vector<std::string>& forwarded_args);

// Writes `message` on stderr (after flushing the log) and ends the process
// with `exit_code`.
[[noreturn]] void fatal(std::string_view message, int exit_code = 1);

}  // namespace os
