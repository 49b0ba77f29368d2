/*
 * Builds the Windows command that runs an update installer and then relaunches the program with
 * forwarded arguments, plus the quoting helpers it needs. An NSIS installer runs directly, with
 * its switches and the arguments appended as they are; an MSI goes through msiexec, with the
 * arguments folded by command_line into one LAUNCHAPPARGS property. quote_argument follows the
 * Windows argument convention for backslashes and quotes, and msi_property quotes a value by
 * doubling its quotes.
 */
#include <fmt/format.h>

#include "platform/os/installer_command.hpp"

namespace os::detail {

// Copies the bytes of u8string, so the result is UTF-8 whatever the narrow native encoding is.
std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

InstallerCommand installer_command(InstallerKind kind, InstallMode mode,
                                   const std::filesystem::path& installer,
                                   const std::vector<std::string>& forwarded_args,
                                   const std::optional<std::filesystem::path>& system_root) {
  InstallerCommand command;
  if (kind == InstallerKind::nsis) {
    command.program = installer;
    // Modes other than passive and quiet add neither /P nor /S.
    if (mode == InstallMode::passive)
      command.arguments.push_back("/P");
    if (mode == InstallMode::quiet)
      command.arguments.push_back("/S");
    // /R relaunches the program after installing, with what follows /ARGS.
    for (const char* fixed : {"/UPDATE", "/R", "/ARGS"})
      command.arguments.push_back(fixed);
    command.arguments.insert(command.arguments.end(), forwarded_args.begin(), forwarded_args.end());
    return command;
  }
  // With a system root the full System32 path is used; without one msiexec.exe is left to the
  // search path.
  command.program = system_root ? *system_root / "System32" / "msiexec.exe"
                                : std::filesystem::path("msiexec.exe");
  command.arguments = {"/i", utf8(installer),
                       mode == InstallMode::passive ? "/passive"
                       : mode == InstallMode::quiet ? "/quiet"
                                                    : "/qb",
                       "/promptrestart"};
  // The relaunched program gets LAUNCHAPPARGS as its command line.
  command.properties = {{"AUTOLAUNCHAPP", "True"}, {"LAUNCHAPPARGS", command_line(forwarded_args)}};
  return command;
}

std::string quote_argument(std::string_view argument) {
  // A plain nonempty word passes through unchanged; an empty argument must become "" to still
  // count as one argument.
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(argument);
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: doubled there, the quote escaped.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    quoted.push_back(c);
    backslashes = 0;
  }
  quoted.append(backslashes * 2, '\\');
  quoted.push_back('"');
  return quoted;
}

std::string command_line(std::span<const std::string> arguments) {
  std::string line;
  for (const auto& argument : arguments) {
    if (!line.empty())
      line.push_back(' ');
    line += quote_argument(argument);
  }
  return line;
}

std::string msi_property(std::string_view name, std::string_view value) {
  if (!value.empty() && value.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return fmt::format("{}={}", name, value);
  std::string quoted;
  for (const char c : value) {
    quoted.push_back(c);
    if (c == '"')
      quoted.push_back('"');
  }
  return fmt::format("{}=\"{}\"", name, quoted);
}

}  // namespace os::detail
