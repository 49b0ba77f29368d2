// camera_registered() against the class key that the camera library
// registers: on Windows in the real registry (the tests change it, so they
// run in a registry of their own), elsewhere in the per-user stand-in.
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <string>

#include "tests/vcam-core/camera_env.hpp"
#include "vcam-core/src/sink/windows.hpp"

namespace vcam {
namespace {

namespace fs = std::filesystem;

// One parametrised case: the key to create under the classes root, whether to lock it against
// reading afterwards, and what camera_registered() must then answer.
struct RegistryCase {
  const char* name;
  const char* key;  // relative to HKEY_CLASSES_ROOT; empty: nothing created
  bool unreadable;
  bool registered;
  // Lets gtest print a case by its name instead of dumping its raw pointers and flags.
  friend void PrintTo(const RegistryCase& c, std::ostream* os) { *os << c.name; }
};

#if defined(_WIN32)

// Machine-wide classes: they show through HKEY_CLASSES_ROOT everywhere (Wine
// shows no per-user ones there).
const std::wstring CLASSES = L"Software\\Classes\\";
// The class key under the machine-wide classes; SetUp and TearDown delete this whole tree, so
// every case starts and ends without it.
const std::wstring CAMERA_CLASS = CLASSES + L"CLSID\\{C5BEF87E-0C1C-4695-9150-F943ED90EA4A}";

std::wstring wide(std::string_view text) {
  // Each char becomes one wchar_t of the same value, which spells the key right only while it
  // stays ASCII.
  return std::wstring(text.begin(), text.end());  // ASCII keys only
}

// Sets the key's access list: none at all admits nobody; a null list admits everybody.
void set_access(const std::wstring& key, bool nobody) {
  HKEY handle = nullptr;
  // WRITE_DAC is the one right needed to replace the key's access list.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, WRITE_DAC, &handle), ERROR_SUCCESS);
  ACL empty{};
  // A fresh ACL with no entries: set as the access list, it grants nothing.
  ASSERT_TRUE(InitializeAcl(&empty, sizeof empty, ACL_REVISION));
  SECURITY_DESCRIPTOR descriptor{};
  ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, nobody ? &empty : nullptr, FALSE));
  EXPECT_EQ(RegSetKeySecurity(handle, DACL_SECURITY_INFORMATION, &descriptor), ERROR_SUCCESS);
  RegCloseKey(handle);
}

class Registration : public testing::TestWithParam<RegistryCase> {
 protected:
  // Clears whatever a previous case may have left under the class key before this case builds its
  // own.
  void SetUp() override { RegDeleteTreeW(HKEY_LOCAL_MACHINE, CAMERA_CLASS.c_str()); }
  // Access is given back first, because a key that admits nobody cannot be deleted. The delete may
  // fail only in the case that created no key.
  void TearDown() override {
    if (!locked_.empty())
      set_access(locked_, false);
    EXPECT_TRUE(RegDeleteTreeW(HKEY_LOCAL_MACHINE, CAMERA_CLASS.c_str()) == ERROR_SUCCESS ||
                !*GetParam().key);
  }

  void create(std::string_view key) {
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (CLASSES + wide(key)).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(handle);
  }
  void make_unreadable(std::string_view key) {
    locked_ = CLASSES + wide(key);
    set_access(locked_, true);
    HKEY handle = nullptr;
    // Proves the lock took effect: a KEY_READ open must now be denied, or the case would really be
    // testing a readable key.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, locked_.c_str(), 0, KEY_READ, &handle),
              ERROR_ACCESS_DENIED);
  }

 private:
  std::wstring locked_;
};

#else

// The stand-in: <XDG_CONFIG_HOME>/nevatro/registry/HKEY_CLASSES_ROOT/<key>.
class Registration : public testing::TestWithParam<RegistryCase> {
 protected:
  void SetUp() override {
    dir_ = test_support::make_temp_dir("vcam-registry");
    test_support::set_env("XDG_CONFIG_HOME", dir_.string());
    // Registry keys map to directories under this root. XDG_CONFIG_HOME points camera_registered()
    // at the temporary directory instead of the user's own config.
    root_ = dir_ / "nevatro" / "registry" / "HKEY_CLASSES_ROOT";
    fs::create_directories(root_);
  }
  void TearDown() override {
    // Owner rights come back before remove_all, which could not enter a directory whose
    // permissions are none.
    if (!locked_.empty())
      fs::permissions(locked_, fs::perms::owner_all);
    test_support::unset_env("XDG_CONFIG_HOME");
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  void create(std::string_view key) { fs::create_directories(path(key)); }
  void make_unreadable(std::string_view key) {
    // Root ignores permission bits, so the lock would not make the key unreadable; the case is
    // skipped instead.
    if (geteuid() == 0)
      GTEST_SKIP() << "root reads every directory";
    locked_ = path(key);
    fs::permissions(locked_, fs::perms::none);
  }

 private:
  // Turns a registry path into a directory path by making each backslash a slash, so
  // CLSID\X\InprocServer32 becomes root_/CLSID/X/InprocServer32.
  fs::path path(std::string_view key) const {
    std::string relative(key);
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return root_ / relative;
  }

  fs::path dir_;
  fs::path root_;
  fs::path locked_;
};

#endif

TEST_P(Registration, ProbesTheCameraClassKey) {
  const RegistryCase& c = GetParam();
  if (*c.key)
    create(c.key);
  if (c.unreadable)
    make_unreadable(c.key);
  // GTEST_SKIP inside make_unreadable returns only from that helper, so the test checks for the
  // skip itself before probing.
  if (IsSkipped())
    return;
  EXPECT_EQ(camera_registered(), c.registered);
}

// Together the cases show that only the server subkey counts: the class key alone is not enough,
// and a server key that cannot be read reads as not registered.
INSTANTIATE_TEST_SUITE_P(
    Keys, Registration,
    testing::Values(RegistryCase{"present",
                                 R"(CLSID\{C5BEF87E-0C1C-4695-9150-F943ED90EA4A}\InprocServer32)",
                                 false, true},
                    RegistryCase{"absent", "", false, false},
                    RegistryCase{"class_without_server",
                                 R"(CLSID\{C5BEF87E-0C1C-4695-9150-F943ED90EA4A})", false, false},
                    RegistryCase{"unreadable",
                                 R"(CLSID\{C5BEF87E-0C1C-4695-9150-F943ED90EA4A}\InprocServer32)",
                                 true, false}),
    [](const testing::TestParamInfo<RegistryCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace vcam
