/*
 * Exercises the POSIX side of the os layer: executable path, shared-library loading, named threads
 * with a chosen stack, XDG data directories, a registry key emulated by directories under the
 * config home, launching without a shell, installer command building and fatal exit. TempHome
 * points XDG_CONFIG_HOME and XDG_DATA_HOME at a private per-process directory, so os functions
 * that read those variables touch only that directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/os/installer_command.hpp"
#include "platform/os/os.hpp"

namespace fs = std::filesystem;

namespace {

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("os_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
  }
  fs::path dir_;
};

TEST(Os, ExecutablePathIsThisProgram) {
  auto path = os::executable_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->filename(), "os_test");
  EXPECT_TRUE(path->is_absolute());
}

TEST(Os, LibraryLoadsResolvesAndReportsTheLoadersText) {
  const auto dir = os::executable_path()->parent_path();
  // The test library beside this executable exports os_test_answer, which returns 42; load
  // failures carry the loader's own text.
  auto lib = os::DynamicLibrary::open(dir / "libos_test_library.so");
  ASSERT_TRUE(lib) << lib.error();
  auto answer = lib->function<int()>("os_test_answer");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)(), 42);

  auto missing_symbol = lib->symbol("no_such_symbol");
  ASSERT_FALSE(missing_symbol);
  EXPECT_NE(missing_symbol.error().find("no_such_symbol"), std::string::npos);

  auto missing = os::DynamicLibrary::open(dir / "no_such_library.so");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("cannot open shared object file"), std::string::npos)
      << missing.error();
}

TEST(Os, ThreadRunsWithTheGivenStackAndName) {
  std::atomic<std::size_t> stack{0};
  // Linux thread names hold 15 characters plus the NUL, which context-builder fills exactly.
  char name[16] = {};
  auto thread = os::Thread::spawn("context-builder", 8 * 1024 * 1024, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    std::size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    stack = size;
    pthread_getname_np(pthread_self(), name, sizeof name);
  });
  ASSERT_TRUE(thread) << thread.error();
  thread->join();
  // At least rather than equal, since the system may round the stack size up.
  EXPECT_GE(stack.load(), 8u * 1024 * 1024);
  EXPECT_STREQ(name, "context-builder");
}

TEST(Os, ThreadStartFailureCarriesTheSystemText) {
  // A 2^62-byte stack cannot be reserved, so spawn fails with the system's text.
  auto thread = os::Thread::spawn("huge", std::size_t{1} << 62, [] {});
  ASSERT_FALSE(thread);
  EXPECT_NE(thread.error().find("os error"), std::string::npos) << thread.error();
}

TEST_F(TempHome, DataDirectoryFollowsXdgDataHome) {
  EXPECT_EQ(*os::user_data_dir("io.nevatro.desktop"), dir_ / "data" / "io.nevatro.desktop");
  // A relative XDG_DATA_HOME is ignored and the directory falls back to $HOME/.local/share; names
  // that could climb out of it are rejected.
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(*os::user_data_dir("io.nevatro.desktop"),
            fs::path("/home/someone/.local/share/io.nevatro.desktop"));
  EXPECT_FALSE(os::user_data_dir("../escape"));
}

TEST_F(TempHome, RegistryKeyCountsWhenItsDirectoryOpens) {
  // The key maps to the nested directories spelled out below, under the registry folder of the
  // config home. It counts as readable only when that directory exists and opens, and parent
  // components are refused.
  const std::string key = R"(CLSID\{C5BEF87E-0C1C-4695-9150-F943ED90EA4A}\InprocServer32)";
  EXPECT_FALSE(os::classes_root_key_readable(key));
  const auto dir = dir_ /
                   "nevatro/registry/HKEY_CLASSES_ROOT/CLSID/"
                   "{C5BEF87E-0C1C-4695-9150-F943ED90EA4A}/InprocServer32";
  fs::create_directories(dir);
  EXPECT_TRUE(os::classes_root_key_readable(key));
  EXPECT_FALSE(os::classes_root_key_readable(R"(CLSID\..\..\..)"));
  if (geteuid() != 0) {  // root reads everything
    fs::permissions(dir, fs::perms::none);
    EXPECT_FALSE(os::classes_root_key_readable(key));
  }
}

TEST_F(TempHome, ShellExecuteStartsAProgramWithoutAShell) {
  const auto marker = dir_ / "ran";
  // The argument is passed as it is: no shell expands it.
  ASSERT_TRUE(os::shell_execute("/usr/bin/touch", {marker.string()}));
  // The launch does not wait for the program, so the marker is polled up to 200 times at 10 ms,
  // two seconds in all.
  for (int i = 0; i < 200 && !fs::exists(marker); ++i)
    usleep(10000);
  EXPECT_TRUE(fs::exists(marker));
  // The argument is a literal file name; a shell would have run the inner touch and left injected
  // in the current directory.
  ASSERT_TRUE(os::shell_execute("/usr/bin/touch", {(dir_ / "$(touch injected)").string()}));
  for (int i = 0; i < 200 && !fs::exists(dir_ / "$(touch injected)"); ++i)
    usleep(10000);
  EXPECT_FALSE(fs::exists(fs::current_path() / "injected"));

  auto missing = os::shell_execute(dir_ / "no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
}

// An argument stays bare unless it is empty or holds a space or quote. Inside quotes, backslashes
// are doubled only where a quote follows, so a trailing backslash becomes two before the closing
// quote, and two backslashes before a quote become four plus the escaping one.
TEST(InstallerCommand, ArgumentsAreQuotedAsTheCRuntimeReadsThemBack) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"with space", "\"with space\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"C:\\no\\space", "C:\\no\\space"},
  };
  for (const auto& [raw, quoted] : cases)
    EXPECT_EQ(os::detail::quote_argument(raw), quoted) << raw;
  // A plain value stays bare; an empty value, or one with spaces, is wrapped in quotes with each
  // inner quote doubled.
  EXPECT_EQ(os::detail::msi_property("AUTOLAUNCHAPP", "True"), "AUTOLAUNCHAPP=True");
  EXPECT_EQ(os::detail::msi_property("LAUNCHAPPARGS", ""), "LAUNCHAPPARGS=\"\"");
  EXPECT_EQ(os::detail::msi_property("LAUNCHAPPARGS", "--flag \"a b\""),
            "LAUNCHAPPARGS=\"--flag \"\"a b\"\"\"");
}

TEST(InstallerCommand, NsisAndMsiInEachMode) {
  using os::InstallerKind;
  using os::InstallMode;
  using os::detail::InstallerCommand;
  // nsis gets /P for passive, /S for quiet and nothing for basic_ui, then /UPDATE /R /ARGS and the
  // forwarded arguments unchanged. msi runs msiexec.exe from System32 of the system root, or by
  // bare name without one, and folds the forwarded arguments into LAUNCHAPPARGS, quoting the one
  // with a space.
  const std::vector<std::string> forwarded = {"--flag", "two words"};
  const std::filesystem::path root = "/win";
  const struct {
    InstallerKind kind;
    InstallMode mode;
    std::optional<std::filesystem::path> system_root;
    InstallerCommand command;
  } cases[] = {
      {InstallerKind::nsis,
       InstallMode::passive,
       root,
       {"/t/setup.exe", {"/P", "/UPDATE", "/R", "/ARGS", "--flag", "two words"}, {}}},
      {InstallerKind::nsis,
       InstallMode::quiet,
       root,
       {"/t/setup.exe", {"/S", "/UPDATE", "/R", "/ARGS", "--flag", "two words"}, {}}},
      {InstallerKind::nsis,
       InstallMode::basic_ui,
       root,
       {"/t/setup.exe", {"/UPDATE", "/R", "/ARGS", "--flag", "two words"}, {}}},
      {InstallerKind::msi,
       InstallMode::passive,
       root,
       {root / "System32" / "msiexec.exe",
        {"/i", "/t/setup.exe", "/passive", "/promptrestart"},
        {{"AUTOLAUNCHAPP", "True"}, {"LAUNCHAPPARGS", "--flag \"two words\""}}}},
      {InstallerKind::msi,
       InstallMode::basic_ui,
       std::nullopt,
       {"msiexec.exe",
        {"/i", "/t/setup.exe", "/qb", "/promptrestart"},
        {{"AUTOLAUNCHAPP", "True"}, {"LAUNCHAPPARGS", "--flag \"two words\""}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        os::detail::installer_command(c.kind, c.mode, "/t/setup.exe", forwarded, c.system_root),
        c.command)
        << static_cast<int>(c.kind) << " " << static_cast<int>(c.mode);
  }
}

TEST(Os, FatalWritesTheMessageAndExitsWithTheCode) {
  // EXPECT_EXIT runs fatal in a child process and checks both its exit code and that its stderr
  // contains the message.
  EXPECT_EXIT(os::fatal("failed to build app: boom", 101), ::testing::ExitedWithCode(101),
              "failed to build app: boom");
}

}  // namespace
