/*
 * Checks that os::classes_root_key_readable reports a key under HKEY_CLASSES_ROOT only once it
 * exists. The test creates the server key machine-wide with reg.exe, which it runs in a hidden
 * child process. It then checks that key, its parent, and a sibling key that was never created.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/os/os.hpp"

namespace {

// Runs a command line of the system's tools and gives its exit code.
DWORD run(std::wstring command) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, so it is given the writable buffer of the
  // by-value copy.
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &process)) {
    // A failure to start sets the high bit, so it can never equal the 0 that the caller asserts
    // for success.
    return GetLastError() | 0x80000000u;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}

TEST(Registry, TheCameraCountsAsRegisteredOnceItsServerKeyExists) {
  const std::string key = R"(CLSID\{C5BEF87E-0C1C-4695-9150-F943ED90EA4A}\InprocServer32)";
  // Before the add, the key must not read as present.
  EXPECT_FALSE(os::classes_root_key_readable(key));
  // Machine-wide registration: it shows through HKEY_CLASSES_ROOT everywhere.
  ASSERT_EQ(
      run(LR"(reg.exe add "HKLM\Software\Classes\CLSID\{C5BEF87E-0C1C-4695-9150-F943ED90EA4A}\InprocServer32" /ve /d C:\nevatro_camera.dll /f)"),
      0u);
  EXPECT_TRUE(os::classes_root_key_readable(key));
  // Creating the child key makes its parent CLSID key readable too, while a sibling that was never
  // added still reads as absent.
  EXPECT_TRUE(os::classes_root_key_readable(R"(CLSID\{C5BEF87E-0C1C-4695-9150-F943ED90EA4A})"));
  EXPECT_FALSE(os::classes_root_key_readable(
      R"(CLSID\{C5BEF87E-0C1C-4695-9150-F943ED90EA4A}\LocalServer32)"));
}

}  // namespace
