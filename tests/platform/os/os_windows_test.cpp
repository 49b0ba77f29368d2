/*
 * Tests the Windows side of the os layer against the system itself: executable path, roaming data
 * directory, DLL loading and unloading, named threads, command-line quoting checked with
 * CommandLineToArgvW, installer launch and icon extraction. InstallerLaunch runs a recorder
 * program in place of the installer. The recorder learns where to write from NEVATRO_RECORDER_OUT,
 * and recorded() waits for that file, reads it and deletes it. The msi case places a copy of the
 * recorder as System32/msiexec.exe under a temporary SYSTEMROOT, and fixture teardown restores the
 * original variable.
 */
#include <windows.h>
// windows.h first: the headers below build on it.
#include <gtest/gtest.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/os/installer_command.hpp"
#include "platform/os/os.hpp"
#include "platform/os/os_windows_detail.hpp"

namespace fs = std::filesystem;

namespace {

// Looks up a kernel32 export by name at run time, giving nullptr when it is absent; the pass
// through a generic function pointer converts GetProcAddress's result to the wanted signature.
template <class Fn>
Fn* kernel_function(const char* name) {
  return reinterpret_cast<Fn*>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
}

TEST(OsWindows, ExecutablePathIsThisProgram) {
  auto path = os::executable_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->filename(), "os_windows_test.exe");
  EXPECT_TRUE(path->is_absolute());
}

TEST(OsWindows, DataDirectoryLiesInTheRoamingApplicationData) {
  wchar_t* roaming = nullptr;
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming)));
  const fs::path expected = fs::path(roaming) / "io.nevatro.desktop";
  CoTaskMemFree(roaming);
  EXPECT_EQ(*os::user_data_dir("io.nevatro.desktop"), expected);
  // Empty and dot names, anything with a path separator and drive-relative names are all refused.
  for (const char* invalid : {"", ".", "..", "..\\up", "a/b", "C:x"}) {
    EXPECT_FALSE(os::user_data_dir(invalid)) << invalid;
  }
}

// Loading never leaves the thread's error mode changed, whatever it was.
TEST(OsWindows, LibraryLoadingRestoresTheThreadErrorMode) {
  const auto dir = os::executable_path()->parent_path();
  // Each mode is set before the calls and must read back unchanged after both a failing load and a
  // succeeding one.
  for (const DWORD mode : {DWORD{0}, DWORD{SEM_FAILCRITICALERRORS}, DWORD{SEM_NOGPFAULTERRORBOX}}) {
    ASSERT_TRUE(SetThreadErrorMode(mode, nullptr));
    auto missing = os::DynamicLibrary::open(dir / "no_such_library.dll");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "LoadLibraryExW failed");
    EXPECT_EQ(GetThreadErrorMode(), mode);
    auto system = os::DynamicLibrary::open("C:\\windows\\system32\\version.dll");
    ASSERT_TRUE(system) << system.error();
    EXPECT_EQ(GetThreadErrorMode(), mode);
    EXPECT_TRUE(system->symbol("GetFileVersionInfoSizeW"));
    auto absent = system->symbol("NoSuchEntryPoint");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), "GetProcAddress failed");
  }
  // Resets the mode so the last loop value does not carry into later tests.
  SetThreadErrorMode(0, nullptr);
}

TEST(OsWindows, LibraryIsUnloadedWhenItsObjectGoes) {
  const wchar_t* name = L"hhctrl.ocx";  // not loaded by anything else here
  // Precondition: the module must not already be loaded, or its presence afterwards would prove
  // nothing.
  ASSERT_EQ(GetModuleHandleW(name), nullptr);
  {
    auto library = os::DynamicLibrary::open("C:\\windows\\system32\\hhctrl.ocx");
    ASSERT_TRUE(library) << library.error();
    EXPECT_NE(GetModuleHandleW(name), nullptr);
    // After the block both the moved-from object and the moved-to object are destroyed, and the
    // module must no longer be loaded.
    auto moved = std::move(*library);
  }
  EXPECT_EQ(GetModuleHandleW(name), nullptr);
}

TEST(OsWindows, ThreadRunsWithTheGivenStackAndName) {
  using GetDescriptionFn = HRESULT WINAPI(HANDLE, PWSTR*);
  auto* get_description = kernel_function<GetDescriptionFn>("GetThreadDescription");
  ASSERT_NE(get_description, nullptr);
  std::atomic<ULONG_PTR> stack{0};
  std::wstring name;
  auto thread = os::Thread::spawn("nevatro-camera", 8 * 1024 * 1024, [&] {
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    // This is the span of the thread's stack range, and it must be at least the 8 MiB asked for.
    stack = high - low;
    PWSTR description = nullptr;
    if (SUCCEEDED(get_description(GetCurrentThread(), &description))) {
      name = description;
      // GetThreadDescription allocates the string, which the caller frees with LocalFree.
      LocalFree(description);
    }
  });
  ASSERT_TRUE(thread) << thread.error();
  thread->join();
  EXPECT_GE(stack.load(), 8u * 1024 * 1024);
  EXPECT_EQ(name, L"nevatro-camera");

  auto huge = os::Thread::spawn("huge", std::size_t{1} << 62, [] {});
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().find("os error"), std::string::npos) << huge.error();
}

TEST(OsWindows, ArgumentsAreQuotedForTheCommandLineParser) {
  const struct {
    const char* argument;
    const char* quoted;
  } cases[] = {
      {"/P", "/P"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
      {"C:\\plain\\path", "C:\\plain\\path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os::detail::quote_argument(c.argument), c.quoted) << c.argument;
    // What the system's own parser makes of it.
    int count = 0;
    // Prefixing prog makes the quoted argument argv[1]; a count of 2 shows it was not split, and
    // narrowing it must give back the original.
    const std::wstring line = L"prog " + os::detail::widen(os::detail::quote_argument(c.argument));
    wchar_t** parsed = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_EQ(count, 2) << c.argument;
    EXPECT_EQ(os::detail::narrow(parsed[1]), c.argument);
    LocalFree(parsed);
  }
}

// --- installer launch -------------------------------------------------------------

// Forwarded arguments with a space, quotes and a trailing backslash.
const std::vector<std::string> kForwarded = {"--minimized", "a b", "say \"hi\" there",
                                             "C:\\dir with space\\"};

// Text after the last newline is dropped; the recorder ends every line with one, so nothing is
// lost.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// The arguments of a command line, as a relaunched program's C runtime reads them.
std::vector<std::string> parse_command_line(const std::string& line) {
  int count = 0;
  // prog stands in for argv[0] and is skipped, so an empty line yields no arguments.
  wchar_t** parsed = CommandLineToArgvW(os::detail::widen("prog " + line).c_str(), &count);
  std::vector<std::string> out;
  for (int i = 1; i < count; ++i)
    out.push_back(os::detail::narrow(parsed[i]));
  LocalFree(parsed);
  return out;
}

class InstallerLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps runs apart, and the record path reaches the recorder through the
    // environment variable.
    dir_ =
        fs::temp_directory_path() / ("installer_launch_" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(dir_);
    record_ = dir_ / "command-line.txt";
    SetEnvironmentVariableW(L"NEVATRO_RECORDER_OUT", record_.c_str());
    recorder_ = os::executable_path()->parent_path() / "os_installer_recorder.exe";
    // SYSTEMROOT is saved because the msi test overwrites it; an empty saved value means it was
    // unset.
    wchar_t root[MAX_PATH];
    if (GetEnvironmentVariableW(L"SYSTEMROOT", root, MAX_PATH) != 0)
      system_root_ = root;
  }
  void TearDown() override {
    // A null value deletes the variable, restoring the unset state.
    SetEnvironmentVariableW(L"SYSTEMROOT", system_root_.empty() ? nullptr : system_root_.c_str());
    SetEnvironmentVariableW(L"NEVATRO_RECORDER_OUT", nullptr);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The launched program's record (its command line, then its arguments),
  // once it has written it.
  std::vector<std::string> recorded() {
    // Polls every 20 ms for up to 60 s. The recorder renames a finished .partial file into place,
    // so once the name exists its content is complete. After a timeout the read yields nothing,
    // and the callers' non-empty check fails.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(record_) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream file(record_, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    file.close();
    // Deleting the record makes the next launch in a loop wait for its own file instead of reading
    // this one.
    fs::remove(record_);
    return split_lines(text);
  }

  fs::path dir_;
  fs::path record_;
  fs::path recorder_;
  std::wstring system_root_;
};

TEST_F(InstallerLaunch, NsisInstallerReceivesTheUpdateSwitchesAndTheForwardedArguments) {
  const struct {
    os::InstallMode mode;
    std::vector<std::string> forwarded;
    std::vector<std::string> arguments;
  } cases[] = {
      {os::InstallMode::passive, {}, {"/P", "/UPDATE", "/R", "/ARGS"}},
      {os::InstallMode::quiet, {}, {"/S", "/UPDATE", "/R", "/ARGS"}},
      {os::InstallMode::passive,
       kForwarded,
       {"/P", "/UPDATE", "/R", "/ARGS", "--minimized", "a b", "say \"hi\" there",
        "C:\\dir with space\\"}},
  };
  // lines[0] is the recorder's raw command line, and the rest are its arguments as its C runtime
  // split them, which must equal the expected switches in order.
  for (const auto& c : cases) {
    ASSERT_TRUE(os::launch_installer(os::InstallerKind::nsis, c.mode, recorder_, c.forwarded));
    const auto lines = recorded();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("os_installer_recorder.exe"), std::string::npos) << lines[0];
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.arguments) << lines[0];
  }
}

// msiexec reads its own command line: the property's value comes in quotes
// with inner quotes doubled, and is the relaunched program's command line.
TEST_F(InstallerLaunch, MsiPackageGoesToMsiexecOfTheSystemRoot) {
  // With the recorder copied to root/System32/msiexec.exe and SYSTEMROOT pointed at root,
  // launch_installer starts the recorder in place of the real msiexec.
  const fs::path root = dir_ / "root";
  fs::create_directories(root / "System32");
  fs::copy_file(recorder_, root / "System32" / "msiexec.exe");
  SetEnvironmentVariableW(L"SYSTEMROOT", root.c_str());
  const fs::path package = dir_ / "Nevatro-1.0.3-updater-x" / "Nevatro-1.0.3-installer.msi";
  const std::string head = " /i " + package.string() + " /passive /promptrestart ";
  for (const auto& forwarded : {std::vector<std::string>{}, kForwarded}) {
    ASSERT_TRUE(
        os::launch_installer(os::InstallerKind::msi, os::InstallMode::passive, package, forwarded));
    const auto lines = recorded();
    ASSERT_FALSE(lines.empty());
    const std::string& line = lines[0];
    EXPECT_NE(line.find("msiexec.exe"), std::string::npos) << line;
    const std::string tail = head + "AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"";
    const auto at = line.find(tail);
    ASSERT_NE(at, std::string::npos) << line;
    ASSERT_TRUE(line.ends_with("\"")) << line;
    // The value lies between the quote after LAUNCHAPPARGS= and the final quote; with no forwarded
    // arguments the line ends in two quotes and the length is 0.
    std::string value = line.substr(at + tail.size(), line.size() - at - tail.size() - 1);
    // Each doubled quote loses one character, and stepping past the quote that remains keeps it
    // from pairing with the next one.
    for (std::size_t quote = 0; (quote = value.find("\"\"", quote)) != std::string::npos; ++quote)
      value.erase(quote, 1);
    EXPECT_EQ(parse_command_line(value), forwarded) << line;
  }
}

TEST(OsWindows, MsiexecIsFoundOnThePathWithoutASystemRoot) {
  wchar_t root[MAX_PATH];
  const bool had_root = GetEnvironmentVariableW(L"SYSTEMROOT", root, MAX_PATH) != 0;
  // Without SYSTEMROOT the file is the bare name, left to the system's search; the variable is
  // restored right after the call, before any assertion can return.
  SetEnvironmentVariableW(L"SYSTEMROOT", nullptr);
  const auto [file, parameters] = os::detail::installer_command_line(
      os::InstallerKind::msi, os::InstallMode::passive, "C:\\a b\\p.msi", {});
  if (had_root)
    SetEnvironmentVariableW(L"SYSTEMROOT", root);
  EXPECT_EQ(file, L"msiexec.exe");
  // The package path holds a space, so it is quoted, and having no forwarded arguments gives an
  // empty quoted LAUNCHAPPARGS.
  EXPECT_EQ(parameters,
            L"/i \"C:\\a b\\p.msi\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"");
}

TEST(OsWindows, LaunchingAMissingInstallerFailsWithTheSystemText) {
  const auto missing = os::executable_path()->parent_path() / "no-such-installer.exe";
  auto launched =
      os::launch_installer(os::InstallerKind::nsis, os::InstallMode::passive, missing, {});
  ASSERT_FALSE(launched);
  // The system's error number for a missing file appears in the text.
  EXPECT_NE(launched.error().find("os error 2"), std::string::npos) << launched.error();
}

// --- icon ------------------------------------------------------------------------

TEST(OsWindowsIcon, ExecutableIconIsReadAtTheLargeIconSize) {
  // The reference image is 32 by 32, so the test only holds where the system's large icon size is
  // 32.
  ASSERT_EQ(GetSystemMetrics(SM_CXICON), 32);
  auto icon = os::load_executable_icon(32512);
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->height, 32u);
  // The macro names the reference file of raw RGBA pixels, 32 × 32 × 4 = 4096 bytes.
  std::ifstream reference(NEVATRO_ICON_RGBA, std::ios::binary);
  const std::vector<std::uint8_t> expected((std::istreambuf_iterator<char>(reference)),
                                           std::istreambuf_iterator<char>());
  ASSERT_EQ(expected.size(), 32u * 32u * 4u);
  EXPECT_EQ(icon->rgba, expected);

  EXPECT_FALSE(os::load_executable_icon(4711));
}

TEST(OsWindowsIcon, SizeFallsBackTo32WhenTheSystemReportsNone) {
  // Each dimension that is not positive is replaced by 32 on its own: (-1, 48) gives (32, 48).
  EXPECT_EQ(os::detail::large_icon_size(0, 0), std::make_pair(32, 32));
  EXPECT_EQ(os::detail::large_icon_size(-1, 48), std::make_pair(32, 48));
  EXPECT_EQ(os::detail::large_icon_size(48, 48), std::make_pair(48, 48));
}

// An icon whose colour pixels carry no alpha takes its transparency from the mask.
TEST(OsWindowsIcon, TransparencyComesFromTheMaskWithoutAlpha) {
  // 2 x 2 pixels, blue-green-red-unused; the mask's rows are padded to 16 bits.
  const std::uint32_t colour_bits[4] = {0x00112233, 0x00445566, 0x00778899, 0x00aabbcc};
  const std::uint8_t mask_bits[4] = {0x40, 0x00, 0x80, 0x00};  // (1,0) and (0,1) transparent
  HBITMAP colour = CreateBitmap(2, 2, 1, 32, colour_bits);
  HBITMAP mask = CreateBitmap(2, 2, 1, 1, mask_bits);
  ICONINFO info{TRUE, 0, 0, mask, colour};
  HICON icon = CreateIconIndirect(&info);
  // CreateIconIndirect keeps its own copies of the bitmaps, so they can be deleted at once.
  DeleteObject(colour);
  DeleteObject(mask);
  ASSERT_NE(icon, nullptr);
  auto pixels = os::detail::icon_pixels(icon);
  DestroyIcon(icon);
  ASSERT_TRUE(pixels) << pixels.error();
  // The word 0x00112233 lies in memory as blue 0x33, green 0x22, red 0x11, so it comes out as
  // bytes 11 22 33. Mask row 0, 0x40, sets the bit for (1,0), and row 1, 0x80, sets the bit for
  // (0,1). Those two pixels get alpha 0 and the others get 255.
  const std::vector<std::uint8_t> expected = {0x11, 0x22, 0x33, 255, 0x44, 0x55, 0x66, 0,
                                              0x77, 0x88, 0x99, 0,   0xaa, 0xbb, 0xcc, 255};
  EXPECT_EQ(pixels->rgba, expected);
}

}  // namespace
