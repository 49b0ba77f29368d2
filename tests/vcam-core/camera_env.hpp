// What the camera output's tests need around the camera library stand-in, on
// Linux and on Windows: private directories, environment variables, and the
// stand-in's builds beside the test program.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "platform/os/os.hpp"

namespace test_support {

inline void set_env(const char* name, const std::string& value) {
#if defined(_WIN32)
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

inline void unset_env(const char* name) {
#if defined(_WIN32)
  _putenv_s(name, "");  // an empty value removes it
#else
  unsetenv(name);
#endif
}

// A new, empty directory in the system's temporary directory (as it was at
// the first call: use_camera_lock_dir changes it on Windows).
inline std::filesystem::path make_temp_dir(std::string_view prefix) {
  static std::mt19937_64 random{std::random_device{}()};
  static const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    const auto dir = base / (std::string(prefix) + "-" + std::to_string(random() % 1'000'000'000));
    if (std::filesystem::create_directory(dir))
      return dir;
  }
}

// The stand-in allows one camera per user through a lock file in a per-user
// directory; pointing that directory elsewhere gives a test its own camera,
// apart from those that earlier tests of the process left running.
inline void use_camera_lock_dir(const std::filesystem::path& dir) {
#if defined(_WIN32)
  set_env("TMP", dir.string());  // the first place GetTempPathW looks
#else
  set_env("XDG_RUNTIME_DIR", dir.string());
#endif
}

// A build of the stand-in beside the test program, by target name
// ("nevatro_camera_no_delete").
inline std::filesystem::path camera_library(std::string_view target) {
#if defined(_WIN32)
  constexpr std::string_view suffix = ".dll";
#else
  constexpr std::string_view suffix = ".so";
#endif
  return os::executable_path().value().parent_path() / (std::string(target) + std::string(suffix));
}

}  // namespace test_support
