// Turning a verified release package into an installer launch: the package
// kind, ZIP extraction into a private temporary directory, the installer's
// file and its command line.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell::updater {

enum class PackageKind { zip, nsis, msi };

// From the first bytes; the error names an invalid package.
std::expected<PackageKind, std::string> package_kind(std::span<const std::uint8_t> bytes);

// False for names that could leave the extraction directory: empty,
// absolute, with a ".." part, a backslash or a drive colon.
bool is_safe_entry_name(std::string_view name);

// Extracts every entry below `dir` (which must exist); refuses the whole
// archive, before writing anything, when an entry name is unsafe or an entry
// is a symbolic link. Returns the regular files' names in archive order.
std::expected<std::vector<std::string>, std::string> extract_zip(
    std::span<const std::uint8_t> bytes, const std::filesystem::path& dir);

// A new directory in the system's temporary directory, private to the user
// (mode 0700): "<product>-<version>-updater-<random>".
std::expected<std::filesystem::path, std::string> make_private_temp_dir(std::string_view product,
                                                                        std::string_view version);

// One argument as the installer's C runtime will read it back.
std::string escape_argument(std::string_view argument);

struct Launch {
  std::filesystem::path file;
  std::vector<std::string> parameters;  // escaped; joined by single spaces on launch
  bool operator==(const Launch&) const = default;
};

enum class InstallMode { passive, quiet, basic_ui };

std::expected<InstallMode, std::string> parse_install_mode(std::string_view text);

// `forwarded`: the running process's arguments after the program path.
Launch nsis_launch(const std::filesystem::path& installer, InstallMode mode,
                   std::span<const std::string> forwarded);
// `system_root`: the SYSTEMROOT variable, when set.
Launch msi_launch(const std::filesystem::path& package, InstallMode mode,
                  std::span<const std::string> forwarded, std::optional<std::string> system_root);

struct PreparedInstaller {
  Launch launch;
  std::filesystem::path directory;  // the temporary directory holding it
};

// Writes the package out (or extracts it) into a fresh private temporary
// directory and gives the launch of its installer. On failure the directory
// is removed again.
std::expected<PreparedInstaller, std::string> prepare_installer(
    std::span<const std::uint8_t> package, std::string_view product, std::string_view version,
    InstallMode mode, std::span<const std::string> forwarded);

}  // namespace shell::updater
