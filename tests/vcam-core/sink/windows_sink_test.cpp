/*
 * Exercises WindowsSink against builds of the camera library that write, to a per-test trace file,
 * one "send" line per frame given to the camera, carrying the frame's checksum and its first three
 * bytes. Each fixture test points the library at its own lock directory and trace file. It opens a
 * sink driven by a hand-moved clock, then pushes canvases or moves the clock and reads the trace
 * back through sends(), send_at() and next_send(). feed_threads() and library_loaded() check that
 * a failed open leaves no feed thread and no loaded library. The placeholder tests check the
 * embedded PNG's header and chunks and the pixels it decodes to.
 */
#include "vcam-core/src/sink/windows.hpp"

#include <gtest/gtest.h>
#include <spng.h>
#if defined(_WIN32)
#include <windows.h>
// after windows.h, whose types it uses
#include <tlhelp32.h>
#else
#include <dlfcn.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camera-lib/frame_checksum.h"
#include "platform/log/log.hpp"
#include "tests/vcam-core/camera_env.hpp"
#include "tests/vcam-core/convert/allocation_counter.hpp"
#include "vcam-core/src/assets/placeholder_png.hpp"

namespace vcam {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Instant = std::chrono::steady_clock::time_point;

// A monotonic clock moved by hand; shared with the feed thread, which
// outlives the test.
struct ManualClock {
  // Held through a shared_ptr so the lambda from function() keeps the counter alive after the
  // fixture is gone. It starts 1000 hours in, so a step back such as the 5 s one in
  // LiveFrameExpiresAfterOneSecond stays after the clock's epoch.
  std::shared_ptr<std::atomic<Instant::rep>> ticks = std::make_shared<std::atomic<Instant::rep>>(
      Instant(std::chrono::hours(1000)).time_since_epoch().count());

  MonotonicClock function() const {
    // Copies the shared_ptr, not this, so the sink's clock stays valid however long the feed
    // thread runs.
    return [ticks = ticks] { return Instant(Instant::duration(ticks->load())); };
  }
  Instant now() const { return Instant(Instant::duration(ticks->load())); }
  void set(Instant at) { ticks->store(at.time_since_epoch().count()); }
};

// One parsed trace line: the frame's checksum and the first pixel's three bytes as the camera got
// them.
struct SendLine {
  std::uint64_t sum = 0;
  unsigned first[3] = {0, 0, 0};
};

std::uint64_t checksum(const std::vector<std::uint8_t>& frame) {
  // The library's own checksum function, so a sum computed here matches the sum the trace records
  // for the same bytes.
  return nevatro_frame_checksum(frame.data(), frame.size());
}

#if defined(_WIN32)
// Counts this process's threads whose description is the feed thread's name, or returns -1 when
// GetThreadDescription or the thread snapshot is unavailable.
int feed_threads() {
  using GetDescriptionFn = HRESULT WINAPI(HANDLE, PWSTR*);
  static auto* const get_description =
      reinterpret_cast<GetDescriptionFn*>(reinterpret_cast<void (*)()>(
          GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get_description == nullptr)
    return -1;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE)
    return -1;
  int count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  // The snapshot lists threads of every process, so entries owned by other processes are skipped.
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != GetCurrentProcessId())
      continue;
    HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
    if (thread == nullptr)
      continue;
    PWSTR description = nullptr;
    if (SUCCEEDED(get_description(thread, &description))) {
      count += std::wstring_view(description) == L"nevatro-camera";
      LocalFree(description);
    }
    CloseHandle(thread);
  }
  CloseHandle(snapshot);
  return count;
}

bool library_loaded(const fs::path& path) {
  // GetModuleHandleW only finds a module that is already loaded; it never loads one, so the probe
  // cannot change the answer.
  return GetModuleHandleW(path.wstring().c_str()) != nullptr;
}
#else
int feed_threads() {
  int count = 0;
  // Each entry in /proc/self/task is one thread of this process, and its comm file holds the
  // thread's name.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    count += name == "nevatro-camera";
  }
  return count;
}

bool library_loaded(const fs::path& path) {
  // RTLD_NOLOAD returns a handle only for an already loaded library; dlclose then drops the
  // reference that handle added.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr)
    return false;
  dlclose(handle);
  return true;
}
#endif

// Name generator for gtest that uses the case's name field as the test's suffix.
template <class Case>
std::string case_name(const testing::TestParamInfo<Case>& param_info) {
  return param_info.param.name;
}

// Each test gets its own lock directory (so its camera does not collide with
// the cameras that earlier tests left running) and its own trace file.
class WindowsSinkTest : public testing::Test {
 protected:
  // Each test's camera writes its trace to its own file, and the snapshot variable is removed so
  // that none is set while the test runs.
  void SetUp() override {
    dir_ = test_support::make_temp_dir("vcam-sink");
    trace_ = dir_ / "trace.log";
    test_support::use_camera_lock_dir(dir_);
    test_support::set_env("NEVATRO_CAMERA_TRACE", trace_.string());
    test_support::unset_env("NEVATRO_CAMERA_SNAPSHOT");
  }
  // A camera left running keeps its files open where the system forbids
  // removing open files; those stay behind.
  void TearDown() override {
    // A feed thread names itself before its first frame: waiting for that
    // frame keeps the thread counts of later tests in this process exact.
    if (fs::exists(trace_))
      (void)send_at(0);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Keeps only "send " lines that carry both fields; a line missing either is skipped, such as a
  // last line still being written.
  std::vector<SendLine> sends() const {
    std::vector<SendLine> lines;
    std::ifstream in(trace_);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("send ", 0) != 0)
        continue;
      SendLine send;
      const auto sum = line.find(" sum=");
      const auto first = line.find(" first=");
      if (sum == std::string::npos || first == std::string::npos)
        continue;
      // sum+5 skips " sum=", and the next 16 characters are read as hex: sum=00000000000000ff
      // gives 255.
      send.sum = std::stoull(line.substr(sum + 5, 16), nullptr, 16);
      if (std::sscanf(line.c_str() + first, " first=%u,%u,%u", &send.first[0], &send.first[1],
                      &send.first[2]) != 3) {
        continue;
      }
      lines.push_back(send);
    }
    return lines;
  }

  // Waits for the trace to hold more than `index` sends and returns send
  // `index`. The library takes a frame every 1/30 s, so this is quick.
  SendLine send_at(std::size_t index) const {
    // 3000 tries 10 ms apart give the camera about 30 s before the test fails.
    for (int attempt = 0; attempt < 3000; ++attempt) {
      auto lines = sends();
      if (lines.size() > index)
        return lines[index];
      std::this_thread::sleep_for(milliseconds(10));
    }
    ADD_FAILURE() << "the camera never received frame " << index;
    return {};
  }
  // The first send that was certainly prepared after this call.
  SendLine next_send() const { return send_at(sends().size() + 1); }

  std::expected<WindowsSink, std::string> open(const fs::path& library) {
    // The sink reads time only from the manual clock, so tests decide how old the live frame
    // looks.
    return WindowsSink::open_at(library, clock_.function());
  }

  fs::path dir_;
  fs::path trace_;
  ManualClock clock_;
};

// A canvas whose every byte depends on its position, with rows `stride`
// apart, and the BGR24 frame it must become.
struct Canvas {
  // The input as pushed, one 4-byte pixel per column, rows stride bytes apart.
  std::vector<std::uint8_t> bgra;
  // The expected camera frame: the same pixels with the fourth byte dropped, rows packed
  // BGR24_ROW_BYTES apart.
  std::vector<std::uint8_t> bgr;
};

Canvas make_canvas(std::size_t stride, std::size_t size, std::uint8_t seed) {
  Canvas c;
  c.bgra.resize(size);
  for (std::size_t i = 0; i < size; ++i)
    c.bgra[i] = static_cast<std::uint8_t>(i * 31 + i / 4999 + seed);
  // A first pixel of 1,2,3,4 makes the trace's first= read 1,2,3 once the fourth byte is dropped.
  c.bgra[0] = 1;
  c.bgra[1] = 2;
  c.bgra[2] = 3;
  c.bgra[3] = 4;
  c.bgr.resize(BGR24_FRAME_BYTES);
  for (std::size_t y = 0; y < CANVAS_HEIGHT; ++y) {
    for (std::size_t x = 0; x < CANVAS_WIDTH; ++x) {
      // Reads each pixel at y*stride and writes it at y*BGR24_ROW_BYTES, so overlapping or padded
      // strides yield the frame that the sink must produce.
      std::memcpy(&c.bgr[y * BGR24_ROW_BYTES + x * 3], &c.bgra[y * stride + x * 4], 3);
    }
  }
  return c;
}

TEST(Placeholder, EmbeddedPngIsAn8BitRgbPictureOfTheCanvasSize) {
  spng_ctx* ctx = spng_ctx_new(0);
  ASSERT_EQ(spng_set_png_buffer(ctx, PLACEHOLDER_PNG.data(), PLACEHOLDER_PNG.size()), 0);
  spng_ihdr header{};
  ASSERT_EQ(spng_get_ihdr(ctx, &header), 0);
  spng_ctx_free(ctx);
  EXPECT_EQ(header.width, 1280u);
  EXPECT_EQ(header.height, 720u);
  EXPECT_EQ(header.color_type, SPNG_COLOR_TYPE_TRUECOLOR);  // 2
  EXPECT_EQ(header.bit_depth, 8);
  EXPECT_EQ(header.interlace_method, SPNG_INTERLACE_NONE);

  // Signature, IHDR, one IDAT, IEND and nothing else.
  std::vector<std::string> chunks;
  // Chunks start after the 8-byte signature, and each has a 4-byte big-endian length, a 4-byte
  // type, its data and a 4-byte CRC. An IHDR of length 13 therefore moves at from 8 to 33.
  for (std::size_t at = 8; at + 12 <= PLACEHOLDER_PNG.size();) {
    const auto* p = PLACEHOLDER_PNG.data() + at;
    const std::size_t length =
        std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 | p[3];
    chunks.emplace_back(reinterpret_cast<const char*>(p + 4), 4);
    at += 12 + length;
  }
  EXPECT_EQ(chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
}

TEST(Placeholder, DecodesToTheDrawnPicture) {
  const auto bgr = decode_placeholder();
  ASSERT_EQ(bgr.size(), BGR24_FRAME_BYTES);
  struct Probe {
    int x, y;
    std::uint8_t b, g, r;
  };
  const Probe probes[] = {
      {0, 0, 11, 8, 7},              // background
      {1279, 719, 11, 8, 7},         //
      {640, 290, 92, 62, 244},       // the dot's centre
      {640 + 44, 290, 92, 62, 244},  // on the ring
      {640 + 30, 290, 11, 8, 7},     // between dot and ring
      {640 + 52, 290, 11, 8, 7},     // outside the ring
  };
  for (const Probe& p : probes) {
    // Pixels are 3 bytes in B,G,R order, so the expected colours are listed blue first.
    const std::uint8_t* px = &bgr[std::size_t(p.y) * BGR24_ROW_BYTES + std::size_t(p.x) * 3];
    EXPECT_EQ((std::vector<int>{px[0], px[1], px[2]}), (std::vector<int>{p.b, p.g, p.r}))
        << "at " << p.x << "," << p.y;
  }
  // The text rows: the title's glyphs on rows 400 to 441, the line's on 466 to 488.
  auto row_has_ink = [&](int y) {
    for (std::size_t x = 0; x < CANVAS_WIDTH; ++x) {
      const std::uint8_t* px = &bgr[std::size_t(y) * BGR24_ROW_BYTES + x * 3];
      if (px[0] != 11 || px[1] != 8 || px[2] != 7)
        return true;
    }
    return false;
  };
  // Every row from 390 to 500 is checked, so ink one row outside either text band fails as surely
  // as a missing glyph row.
  for (int y = 390; y <= 500; ++y) {
    const bool text_row = (y >= 400 && y <= 441) || (y >= 466 && y <= 488);
    EXPECT_EQ(row_has_ink(y), text_row) << "row " << y;
  }
}

TEST(LibraryLoadError, NamesThePathAndTheLoaderText) {
  EXPECT_EQ(library_load_error("/opt/x/nevatro_camera.so", "no such file"),
            "could not load /opt/x/nevatro_camera.so: no such file");
}

// The loader's texts differ by system; Windows' are the whole text.
#if defined(_WIN32)
constexpr bool LOADER_TEXTS_EXACT = true;
// Windows texts are compared whole; Linux loader messages carry more text, so only a part of them
// must appear.
constexpr const char* MISSING_LIBRARY_TEXT = "LoadLibraryExW failed";
constexpr const char* MISSING_ENTRY_POINT_TEXT = "GetProcAddress failed";
#else
constexpr bool LOADER_TEXTS_EXACT = false;
constexpr const char* MISSING_LIBRARY_TEXT = "No such file or directory";
constexpr const char* MISSING_ENTRY_POINT_TEXT = "undefined symbol: scDeleteCamera";
#endif

// Failed opens leave nothing behind: no thread, no camera, the library
// unloaded again.
struct OpenFailure {
  const char* name;
  const char* library;  // a build of the stand-in; empty: a directory without the library
  const char* text;     // the error text (on Linux, part of it)
  friend void PrintTo(const OpenFailure& c, std::ostream* os) { *os << c.name; }
};

class OpenFailures : public WindowsSinkTest, public testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenFailures, FailWithTheirTextAndLeaveNothing) {
  const OpenFailure& c = GetParam();
  const fs::path library =
      *c.library ? test_support::camera_library(c.library) : dir_ / CAMERA_LIBRARY_FILE_NAME;
  const int threads_before = feed_threads();

  auto sink = open(library);
  ASSERT_FALSE(sink.has_value());
  // Only the load failure gets the "could not load <path>: " prefix; failures after loading are
  // reported by their text alone.
  const std::string prefix = *c.library ? "" : "could not load " + library.string() + ": ";
  if (LOADER_TEXTS_EXACT) {
    EXPECT_EQ(sink.error(), prefix + c.text);
  } else {
    EXPECT_TRUE(sink.error().starts_with(prefix)) << sink.error();
    EXPECT_NE(sink.error().find(c.text), std::string::npos) << sink.error();
  }
  // Nothing may remain: the thread count is unchanged, the library is unloaded again, and no trace
  // means no camera was created.
  EXPECT_EQ(feed_threads(), threads_before);
  EXPECT_FALSE(library_loaded(library));
  EXPECT_FALSE(fs::exists(trace_)) << "no camera may have been created";
}

// Load failure, a build without scDeleteCamera, and a build whose scCreateCamera returns null,
// each with its expected text.
INSTANTIATE_TEST_SUITE_P(
    Libraries, OpenFailures,
    testing::Values(OpenFailure{"missing", "", MISSING_LIBRARY_TEXT},
                    OpenFailure{"without_delete", "nevatro_camera_no_delete",
                                MISSING_ENTRY_POINT_TEXT},
                    OpenFailure{"create_returns_null", "nevatro_camera_null_create",
                                "Nevatro Camera is already in use by another Nevatro window"}),
    case_name<OpenFailure>);

TEST_F(WindowsSinkTest, CameraHeldElsewhereIsInUseUntilReleased) {
  const fs::path library_path = test_support::camera_library("nevatro_camera");
  {
    // Another holder of this user's camera, through the library itself.
    auto library = os::DynamicLibrary::open(library_path);
    ASSERT_TRUE(library) << library.error();
    auto create = library->function<void*(std::int32_t, std::int32_t, float)>("scCreateCamera");
    auto destroy = library->function<void(void*)>("scDeleteCamera");
    ASSERT_TRUE(create && destroy);
    // Holds the camera at 1280x720 and 30 fps for this user through the library directly, outside
    // any sink.
    void* held = (*create)(1280, 720, 30.0f);
    ASSERT_NE(held, nullptr);
    const int threads_before = feed_threads();

    // The refused open must start no feed thread; once held is destroyed, an open of the same
    // library succeeds.
    auto refused = open(library_path);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Nevatro Camera is already in use by another Nevatro window");
    EXPECT_EQ(feed_threads(), threads_before);
    (*destroy)(held);
  }
  auto sink = open(library_path);
  EXPECT_TRUE(sink.has_value()) << sink.error();
}

// Beside the test program, as beside the application.
TEST_F(WindowsSinkTest, OpensBesideTheExecutableAndFeedsThePlaceholder) {
  logging::Capture capture;
  const int threads_before = feed_threads();
  // With no path, the library is looked for beside the running executable.
  auto sink = WindowsSink::open();
  ASSERT_TRUE(sink.has_value()) << sink.error();
  EXPECT_EQ(capture.messages("vcam_core::sink::windows"),
            std::vector<std::string>{"vcam: Nevatro Camera (DirectShow) open"});
  // The thread names itself once it runs.
  for (int attempt = 0; attempt < 1000 && feed_threads() == threads_before; ++attempt) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(feed_threads(), threads_before + 1);

  const std::uint64_t placeholder = checksum(decode_placeholder());
  for (std::size_t i = 0; i < 3; ++i) {
    const SendLine send = send_at(i);
    EXPECT_EQ(send.sum, placeholder);
    // 11,8,7 is the placeholder's background pixel in B,G,R order, so the first three sends are
    // the whole placeholder.
    EXPECT_EQ((std::vector<unsigned>{send.first[0], send.first[1], send.first[2]}),
              (std::vector<unsigned>{11, 8, 7}));
  }
}

struct PushCase {
  const char* name;
  std::size_t stride;
  friend void PrintTo(const PushCase& c, std::ostream* os) { *os << "stride " << c.stride; }
};

class Pushes : public WindowsSinkTest, public testing::WithParamInterface<PushCase> {};

TEST_P(Pushes, ReachTheCameraAsBgr24) {
  auto sink = open(test_support::camera_library("nevatro_camera"));
  ASSERT_TRUE(sink.has_value()) << sink.error();
  const std::size_t stride = GetParam().stride;
  // The last row starts 719 strides in and needs one canvas row, so the view is exactly long
  // enough: 6000 pads rows, 4000 makes them overlap.
  const Canvas canvas = make_canvas(stride, 719 * stride + CANVAS_ROW_BYTES, 5);
  ASSERT_TRUE(sink->push_frame(canvas.bgra, stride).has_value());
  const SendLine send = next_send();
  EXPECT_EQ(send.sum, checksum(canvas.bgr));
  EXPECT_EQ((std::vector<unsigned>{send.first[0], send.first[1], send.first[2]}),
            (std::vector<unsigned>{1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(Strides, Pushes,
                         testing::Values(PushCase{"canvas", 5120}, PushCase{"wide", 6000},
                                         PushCase{"overlapping", 4000}),
                         case_name<PushCase>);

TEST_F(WindowsSinkTest, RefusesAViewTooShortForItsStride) {
  auto sink = open(test_support::camera_library("nevatro_camera"));
  ASSERT_TRUE(sink.has_value()) << sink.error();
  // One byte less than 719 strides of 6000 plus a 5120-byte row, so the last row is cut short.
  std::vector<std::uint8_t> short_canvas(719 * 6000 + 5119);
  EXPECT_FALSE(sink->push_frame(short_canvas, 6000).has_value());
  // 719 times this stride overflows size_t, and the push must still be refused rather than wrap to
  // a small size.
  EXPECT_FALSE(sink->push_frame(short_canvas, std::size_t(-1) / 2).has_value());
  // Refused pushes leave no live frame, so the camera still gets the placeholder.
  EXPECT_EQ(next_send().sum, checksum(decode_placeholder()));
}

// The live frame is shown while it is younger than a second, then the
// placeholder; a clock that went backwards keeps it live.
TEST_F(WindowsSinkTest, LiveFrameExpiresAfterOneSecond) {
  auto sink = open(test_support::camera_library("nevatro_camera"));
  ASSERT_TRUE(sink.has_value()) << sink.error();
  const std::uint64_t placeholder = checksum(decode_placeholder());
  const Canvas canvas = make_canvas(5120, 3'686'400, 9);
  const std::uint64_t live = checksum(canvas.bgr);
  const Instant pushed = clock_.now();
  ASSERT_TRUE(sink->push_frame(canvas.bgra, 5120).has_value());

  struct Step {
    Instant at;
    std::uint64_t shown;
  };
  // Steps run in order against the same push time: 999 ms is live, 5 s before the push stays live,
  // and exactly 1000 ms already shows the placeholder.
  const Step steps[] = {
      {pushed, live},
      {pushed + milliseconds(999), live},
      {pushed - std::chrono::seconds(5), live},
      {pushed + milliseconds(1000), placeholder},
      {pushed + std::chrono::hours(2), placeholder},
  };
  for (const Step& step : steps) {
    clock_.set(step.at);
    EXPECT_EQ(next_send().sum, step.shown) << (step.at - pushed).count() << " ns after the push";
  }
}

TEST_F(WindowsSinkTest, ShowPlaceholderTakesEffectAtOnceUntilTheNextPush) {
  auto sink = open(test_support::camera_library("nevatro_camera"));
  ASSERT_TRUE(sink.has_value()) << sink.error();
  const Canvas canvas = make_canvas(5120, 3'686'400, 1);
  ASSERT_TRUE(sink->push_frame(canvas.bgra, 5120).has_value());
  EXPECT_EQ(next_send().sum, checksum(canvas.bgr));
  // After show_placeholder the very next prepared send is the placeholder, and the next push shows
  // the canvas again.
  sink->show_placeholder();
  EXPECT_EQ(next_send().sum, checksum(decode_placeholder()));
  ASSERT_TRUE(sink->push_frame(canvas.bgra, 5120).has_value());
  EXPECT_EQ(next_send().sum, checksum(canvas.bgr));
}

TEST_F(WindowsSinkTest, PushAllocatesOnlyTheFirstTime) {
  auto sink = open(test_support::camera_library("nevatro_camera"));
  ASSERT_TRUE(sink.has_value()) << sink.error();
  const Canvas canvas = make_canvas(5120, 3'686'400, 2);
  ASSERT_TRUE(sink->push_frame(canvas.bgra, 5120).has_value());
  test_support::AllocationCounter counter;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(sink->push_frame(canvas.bgra, 5120).has_value());
  // A stride of 5000 still fits: 719*5000 + 5120 = 3,600,120 bytes, under the 3,686,400 given. The
  // changed stride needs no new buffer either.
  ASSERT_TRUE(sink->push_frame(canvas.bgra, 5000).has_value());
  EXPECT_EQ(counter.count(), 0);
}

}  // namespace
}  // namespace vcam
