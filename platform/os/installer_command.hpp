// The command that starts a downloaded installer, shared by the Linux and
// Windows launchers; the tests reach it directly.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os/os.hpp"

namespace os::detail {

struct InstallerCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // as the installer receives them
  // MSI public properties (name, value), after the arguments.
  std::vector<std::pair<std::string, std::string>> properties;
  bool operator==(const InstallerCommand&) const = default;
};

// `system_root`: the SYSTEMROOT variable, when set (msiexec lives below it).
InstallerCommand installer_command(InstallerKind kind, InstallMode mode,
                                   const std::filesystem::path& installer,
                                   const std::vector<std::string>& forwarded_args,
                                   const std::optional<std::filesystem::path>& system_root);

// The path's text in UTF-8 (not the system's code page).
std::string utf8(const std::filesystem::path& path);

// One argument as the C runtime's command-line parser reads it back. Works on
// UTF-8 as it is: every character it looks at is ASCII.
std::string quote_argument(std::string_view argument);

// The arguments quoted and joined by single spaces.
std::string command_line(std::span<const std::string> arguments);

// NAME=value as msiexec reads it back: the value in quotes, quotes inside it
// doubled, unless it is a plain word.
std::string msi_property(std::string_view name, std::string_view value);

}  // namespace os::detail
