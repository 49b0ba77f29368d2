// Stands in for an installer: writes its command line, then each argument as
// the C runtime parsed it, one per line (UTF-8), to the file named by
// NEVATRO_RECORDER_OUT; beside it first so a reader sees all or nothing.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.pop_back();  // the terminating NUL
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t target[MAX_PATH];
  if (GetEnvironmentVariableW(L"NEVATRO_RECORDER_OUT", target, MAX_PATH) == 0)
    return 2;
  std::string record = utf8(GetCommandLineW()) + "\n";
  for (int i = 1; i < argc; ++i)
    record += utf8(argv[i]) + "\n";
  const std::wstring partial = std::wstring(target) + L".partial";
  std::FILE* file = _wfopen(partial.c_str(), L"wb");
  if (!file)
    return 3;
  std::fwrite(record.data(), 1, record.size(), file);
  std::fclose(file);
  return MoveFileExW(partial.c_str(), target, MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}
