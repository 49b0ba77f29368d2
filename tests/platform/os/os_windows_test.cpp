#include <windows.h>
// windows.h first: the headers below build on it.
#include <gtest/gtest.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/os/os.hpp"
#include "platform/os/os_windows_detail.hpp"

namespace fs = std::filesystem;

namespace {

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
  for (const char* invalid : {"", ".", "..", "..\\up", "a/b", "C:x"}) {
    EXPECT_FALSE(os::user_data_dir(invalid)) << invalid;
  }
}

// Loading never leaves the thread's error mode changed, whatever it was.
TEST(OsWindows, LibraryLoadingRestoresTheThreadErrorMode) {
  const auto dir = os::executable_path()->parent_path();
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
  SetThreadErrorMode(0, nullptr);
}

TEST(OsWindows, LibraryIsUnloadedWhenItsObjectGoes) {
  const wchar_t* name = L"hhctrl.ocx";  // not loaded by anything else here
  ASSERT_EQ(GetModuleHandleW(name), nullptr);
  {
    auto library = os::DynamicLibrary::open("C:\\windows\\system32\\hhctrl.ocx");
    ASSERT_TRUE(library) << library.error();
    EXPECT_NE(GetModuleHandleW(name), nullptr);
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
    stack = high - low;
    PWSTR description = nullptr;
    if (SUCCEEDED(get_description(GetCurrentThread(), &description))) {
      name = description;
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
    const wchar_t* argument;
    const wchar_t* quoted;
  } cases[] = {
      {L"/P", L"/P"},
      {L"", L"\"\""},
      {L"two words", L"\"two words\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"C:\\dir with space\\", L"\"C:\\dir with space\\\\\""},
      {L"C:\\plain\\path", L"C:\\plain\\path"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(os::detail::quote_argument(c.argument), c.quoted) << c.argument;
}

// --- installer launch -------------------------------------------------------------

class InstallerLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("installer_launch_" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(dir_);
    record_ = dir_ / "command-line.txt";
    SetEnvironmentVariableW(L"NEVATRO_RECORDER_OUT", record_.c_str());
    recorder_ = os::executable_path()->parent_path() / "os_installer_recorder.exe";
    wchar_t root[MAX_PATH];
    if (GetEnvironmentVariableW(L"SYSTEMROOT", root, MAX_PATH) != 0)
      system_root_ = root;
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"SYSTEMROOT", system_root_.empty() ? nullptr : system_root_.c_str());
    SetEnvironmentVariableW(L"NEVATRO_RECORDER_OUT", nullptr);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The launched program's command line, once it has written it.
  std::string recorded() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(record_) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream file(record_, std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    file.close();
    fs::remove(record_);
    return line;
  }

  static bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  }

  fs::path dir_;
  fs::path record_;
  fs::path recorder_;
  std::wstring system_root_;
};

TEST_F(InstallerLaunch, NsisInstallerGetsThePassiveUpdateParameters) {
  const struct {
    std::vector<std::string> forwarded;
    std::string parameters;
  } cases[] = {
      {{}, " /P /UPDATE /R /ARGS"},
      {{"--minimized", "a b"}, " /P /UPDATE /R /ARGS --minimized \"a b\""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(os::launch_installer(os::InstallerKind::nsis, recorder_, c.forwarded));
    const std::string line = recorded();
    EXPECT_TRUE(ends_with(line, c.parameters)) << line;
    EXPECT_NE(line.find("os_installer_recorder.exe"), std::string::npos) << line;
  }
}

TEST_F(InstallerLaunch, MsiPackageGoesToMsiexecOfTheSystemRoot) {
  const fs::path root = dir_ / "root";
  fs::create_directories(root / "System32");
  fs::copy_file(recorder_, root / "System32" / "msiexec.exe");
  SetEnvironmentVariableW(L"SYSTEMROOT", root.c_str());
  const fs::path package = dir_ / "Nevatro-1.0.3-updater-x" / "Nevatro-1.0.3-installer.msi";
  const struct {
    std::vector<std::string> forwarded;
    std::string tail;
  } cases[] = {
      {{}, " /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\""},
      {{"--minimized", "a b"},
       " /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"--minimized \"\"a b\"\"\""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(os::launch_installer(os::InstallerKind::msi, package, c.forwarded));
    const std::string line = recorded();
    EXPECT_NE(line.find("msiexec.exe"), std::string::npos) << line;
    EXPECT_TRUE(ends_with(line, " /i " + package.string() + c.tail)) << line;
  }
}

TEST(OsWindows, MsiexecIsFoundOnThePathWithoutASystemRoot) {
  wchar_t root[MAX_PATH];
  const bool had_root = GetEnvironmentVariableW(L"SYSTEMROOT", root, MAX_PATH) != 0;
  SetEnvironmentVariableW(L"SYSTEMROOT", nullptr);
  const auto [file, parameters] =
      os::detail::installer_command(os::InstallerKind::msi, "C:\\a b\\p.msi", {});
  if (had_root)
    SetEnvironmentVariableW(L"SYSTEMROOT", root);
  EXPECT_EQ(file, L"msiexec.exe");
  EXPECT_EQ(parameters,
            L"/i \"C:\\a b\\p.msi\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"");
}

TEST(OsWindows, LaunchingAMissingInstallerFailsWithTheSystemText) {
  const auto missing = os::executable_path()->parent_path() / "no-such-installer.exe";
  auto launched = os::launch_installer(os::InstallerKind::nsis, missing, {});
  ASSERT_FALSE(launched);
  EXPECT_NE(launched.error().find("os error 2"), std::string::npos) << launched.error();
}

// --- icon ------------------------------------------------------------------------

TEST(OsWindowsIcon, ExecutableIconIsReadAtTheLargeIconSize) {
  ASSERT_EQ(GetSystemMetrics(SM_CXICON), 32);
  auto icon = os::load_executable_icon(32512);
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->height, 32u);
  std::ifstream reference(NEVATRO_ICON_RGBA, std::ios::binary);
  const std::vector<std::uint8_t> expected((std::istreambuf_iterator<char>(reference)),
                                           std::istreambuf_iterator<char>());
  ASSERT_EQ(expected.size(), 32u * 32u * 4u);
  EXPECT_EQ(icon->rgba, expected);

  EXPECT_FALSE(os::load_executable_icon(4711));
}

TEST(OsWindowsIcon, SizeFallsBackTo32WhenTheSystemReportsNone) {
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
  DeleteObject(colour);
  DeleteObject(mask);
  ASSERT_NE(icon, nullptr);
  auto pixels = os::detail::icon_pixels(icon);
  DestroyIcon(icon);
  ASSERT_TRUE(pixels) << pixels.error();
  const std::vector<std::uint8_t> expected = {0x11, 0x22, 0x33, 255, 0x44, 0x55, 0x66, 0,
                                              0x77, 0x88, 0x99, 0,   0xaa, 0xbb, 0xcc, 255};
  EXPECT_EQ(pixels->rgba, expected);
}

}  // namespace
