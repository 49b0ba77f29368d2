/*
 * Tests a camera library loaded at run time through os::DynamicLibrary, calling three functions it
 * exports by name. load() opens a DLL that sits beside the test executable, resolves the create,
 * send and delete functions, and returns them in a Camera together with the library handle that
 * keeps them valid. Before each test the fixture moves the camera lock into a fresh temporary
 * directory, and it removes that directory afterwards. The tests check the loader's error texts,
 * that only one camera can exist at a time, and a trace file whose lines are matched against
 * checksums computed with nevatro_frame_checksum.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "camera-lib/frame_checksum.h"
#include "platform/os/os.hpp"
#include "tests/vcam-core/camera_env.hpp"

namespace fs = std::filesystem;

namespace {

using CreateCameraFn = void*(std::int32_t, std::int32_t, float);
using SendFrameFn = void(void*, const std::uint8_t*);
using DeleteCameraFn = void(void*);

// One 1280 x 720 frame at three bytes a pixel, which is 2,764,800 bytes, matching the size every
// create call in these tests asks for.
constexpr std::size_t FRAME_BYTES = 1280 * 720 * 3;

fs::path beside_test(const char* name) {
  // Test DLLs are found in the test executable's own directory, not through the loader's search
  // path.
  return os::executable_path()->parent_path() / name;
}

// Keeps the library handle alongside the function pointers it resolved, so the pointers stay
// usable for as long as the Camera exists.
struct Camera {
  os::DynamicLibrary library;
  CreateCameraFn* create;
  SendFrameFn* send;
  DeleteCameraFn* remove;
};

// A missing library or function is reported as a non-fatal expectation, and the handle is then
// moved out of the result into the Camera.
Camera load(const char* name) {
  auto library = os::DynamicLibrary::open(beside_test(name));
  EXPECT_TRUE(library) << library.error();
  auto create = library->function<CreateCameraFn>("scCreateCamera");
  auto send = library->function<SendFrameFn>("scSendFrame");
  auto remove = library->function<DeleteCameraFn>("scDeleteCamera");
  EXPECT_TRUE(create && send && remove);
  return Camera{std::move(*library), *create, *send, *remove};
}

// The camera lock lives in the temporary directory, which every program under
// the one Wine prefix shares: a test of its own gets its own directory.
class CameraLibrary : public testing::Test {
 protected:
  // The directory is created when the fixture is constructed, so each test points the lock at a
  // directory of its own.
  void SetUp() override { test_support::use_camera_lock_dir(dir_); }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

 private:
  fs::path dir_ = test_support::make_temp_dir("camera-lib-test");
};

TEST_F(CameraLibrary, OpenFailuresCarryTheLoadersTexts) {
  auto missing = os::DynamicLibrary::open(beside_test("no_camera_here.dll"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "LoadLibraryExW failed");

  // This DLL exports create and send but not delete, so the open succeeds and only the lookup of
  // the third name fails.
  auto no_delete = os::DynamicLibrary::open(beside_test("nevatro_camera_no_delete.dll"));
  ASSERT_TRUE(no_delete) << no_delete.error();
  EXPECT_TRUE(no_delete->symbol("scCreateCamera"));
  EXPECT_TRUE(no_delete->symbol("scSendFrame"));
  auto absent = no_delete->symbol("scDeleteCamera");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "GetProcAddress failed");

  // A library that loads fully, but whose create returns null.
  Camera refusing = load("nevatro_camera_null_create.dll");
  EXPECT_EQ(refusing.create(1280, 720, 30.0f), nullptr);
}

// Two handles to the same DLL: the second create is refused while the first camera exists, and it
// succeeds once delete has released the lock.
TEST_F(CameraLibrary, OneCameraAtATime) {
  Camera first = load("nevatro_camera.dll");
  Camera second = load("nevatro_camera.dll");
  void* camera = first.create(1280, 720, 30.0f);
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(second.create(1280, 720, 30.0f), nullptr);  // in use
  first.remove(camera);
  void* again = second.create(1280, 720, 30.0f);
  EXPECT_NE(again, nullptr);
  second.remove(again);
}

TEST_F(CameraLibrary, FramesReachTheCameraAsSent) {
  // The process id in the name keeps concurrent test runs from sharing one trace file, and the
  // removal on the next line drops lines left over from a stale file.
  const fs::path trace =
      fs::temp_directory_path() / ("camera_trace_" + std::to_string(GetCurrentProcessId()));
  fs::remove(trace);
  // Set before the library is loaded and the camera created, so the create line is traced too.
  ASSERT_EQ(_putenv_s("NEVATRO_CAMERA_TRACE", trace.string().c_str()), 0);
  Camera library = load("nevatro_camera.dll");
  void* camera = library.create(1280, 720, 30.0f);
  ASSERT_NE(camera, nullptr);

  // The placeholder's background colour, then a pushed frame.
  std::vector<std::uint8_t> placeholder(FRAME_BYTES);
  for (std::size_t i = 0; i < FRAME_BYTES; i += 3) {
    placeholder[i] = 11;
    placeholder[i + 1] = 8;
    placeholder[i + 2] = 7;
  }
  std::vector<std::uint8_t> pushed(FRAME_BYTES);
  for (std::size_t i = 0; i < FRAME_BYTES; ++i)
    pushed[i] = static_cast<std::uint8_t>(i % 251 + 1);
  library.send(camera, placeholder.data());
  library.send(camera, placeholder.data());
  library.send(camera, pushed.data());
  library.remove(camera);
  // Cleared only after delete, so the delete line also reaches the trace.
  _putenv_s("NEVATRO_CAMERA_TRACE", "");

  std::ifstream file(trace);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);)
    lines.push_back(line);
  file.close();
  fs::remove(trace);
  // One create line, three send lines and one delete line.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("create "), std::string::npos);
  EXPECT_NE(lines[0].find("width=1280 height=720 fps=30"), std::string::npos) << lines[0];
  const struct {
    std::size_t line;
    const std::vector<std::uint8_t>* frame;
    const char* number;
    const char* first;
  } sends[] = {{1, &placeholder, "frame=0", "first=11,8,7"},
               {2, &placeholder, "frame=1", "first=11,8,7"},
               {3, &pushed, "frame=2", "first=1,2,3"}};
  // For each send, its line must start with "send " and must carry the running frame index from 0,
  // the frame's checksum as 16 zero-padded hex digits, and the first pixel's bytes; the pushed
  // frame's bytes run i % 251 + 1, so its first pixel is 1,2,3.
  for (const auto& s : sends) {
    char sum[32];
    std::snprintf(
        sum, sizeof sum, "sum=%016llx",
        static_cast<unsigned long long>(nevatro_frame_checksum(s.frame->data(), FRAME_BYTES)));
    const std::string& line = lines[s.line];
    EXPECT_EQ(line.rfind("send ", 0), 0u) << line;
    EXPECT_NE(line.find(s.number), std::string::npos) << line;
    EXPECT_NE(line.find(sum), std::string::npos) << line;
    EXPECT_NE(line.find(s.first), std::string::npos) << line;
  }
  EXPECT_NE(lines[4].find("delete "), std::string::npos);
  // The delete line counts all three sends, the two identical placeholders included.
  EXPECT_NE(lines[4].find("frames=3"), std::string::npos) << lines[4];
}

}  // namespace
