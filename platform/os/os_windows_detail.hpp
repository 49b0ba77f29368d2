// Pieces of the Windows implementation that the tests reach directly.
#pragma once

#include <windows.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "platform/os/os.hpp"

namespace os::detail {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// The system's text for an error code, with the code.
std::string system_error_text(DWORD code);

// The file and the parameter string that start an installer.
std::pair<std::wstring, std::wstring> installer_command_line(
    InstallerKind kind, InstallMode mode, const std::filesystem::path& installer,
    const std::vector<std::string>& forwarded_args);

// The system's large-icon size, 32 where it reports none.
std::pair<int, int> large_icon_size(int reported_width, int reported_height);

// An icon's pixels; transparency comes from the mask when the colour image
// has no alpha at all.
std::expected<IconPixels, std::string> icon_pixels(HICON icon);

}  // namespace os::detail
