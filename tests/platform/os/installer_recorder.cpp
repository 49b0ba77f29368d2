// Stands in for an installer: writes its command line (UTF-8) to the file
// named by NEVATRO_RECORDER_OUT, beside it first so a reader sees all or nothing.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain() {
  wchar_t target[MAX_PATH];
  if (GetEnvironmentVariableW(L"NEVATRO_RECORDER_OUT", target, MAX_PATH) == 0)
    return 2;
  const wchar_t* line = GetCommandLineW();
  const int size = WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, line, -1, utf8.data(), size, nullptr, nullptr);
  utf8.pop_back();  // the terminating NUL
  const std::wstring partial = std::wstring(target) + L".partial";
  std::FILE* file = _wfopen(partial.c_str(), L"wb");
  if (!file)
    return 3;
  std::fwrite(utf8.data(), 1, utf8.size(), file);
  std::fclose(file);
  return MoveFileExW(partial.c_str(), target, MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}
