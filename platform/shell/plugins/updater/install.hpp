// Turning a verified release package into an installer: the package kind, the
// private temporary directory, ZIP extraction and the installer's file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/os.hpp"

namespace shell::updater {

enum class PackageKind { zip, nsis, msi };

// From the first bytes; the error names an invalid package.
std::expected<PackageKind, std::string> package_kind(std::span<const std::uint8_t> bytes);
// The same from the first bytes of a file.
std::expected<PackageKind, std::string> package_kind(const std::filesystem::path& file);

// False for names that could leave the extraction directory: empty,
// absolute, with a ".." part, a backslash or a drive colon.
bool is_safe_entry_name(std::string_view name);

// Extracts every entry of the archive file below `dir` (which must exist);
// refuses the whole archive, before writing anything, when an entry name is
// unsafe or an entry is a symbolic link. Returns the regular files' names in
// archive order.
std::expected<std::vector<std::string>, std::string> extract_zip(
    const std::filesystem::path& archive, const std::filesystem::path& dir);

// A new directory in the system's temporary directory, private to the user
// (mode 0700): "<product>-<version>-updater-<random>". It goes, with
// everything in it, when the object goes, unless it was kept.
class TempDirectory {
 public:
  static std::expected<TempDirectory, std::string> create(std::string_view product,
                                                          std::string_view version);
  TempDirectory(TempDirectory&& other) noexcept;
  TempDirectory& operator=(TempDirectory&& other) noexcept;
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  ~TempDirectory();

  const std::filesystem::path& path() const { return path_; }
  // Leaves the directory in place (an installer runs from it).
  void keep() { path_.clear(); }

 private:
  explicit TempDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

std::expected<os::InstallMode, std::string> parse_install_mode(std::string_view text);

struct Installer {
  os::InstallerKind kind = os::InstallerKind::nsis;
  std::filesystem::path file;
};

// The installer of the downloaded `package`, which lies in `dir`: a bare
// installer is renamed "<product>-<version>-installer.exe" (or ".msi"); an
// archive is extracted into `dir` and removed, and its first ".exe" or
// ".msi" file is taken.
std::expected<Installer, std::string> prepare_installer(const std::filesystem::path& package,
                                                        const std::filesystem::path& dir,
                                                        std::string_view product,
                                                        std::string_view version);

}  // namespace shell::updater
