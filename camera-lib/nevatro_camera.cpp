// Stand-in for the virtual-camera library on this platform: the same three
// entry points, one camera per user at a time (across processes), frames
// taken at the rate the camera was created with.
//
// NEVATRO_CAMERA_TRACE=<file>     appends one line per call.
// NEVATRO_CAMERA_SNAPSHOT=<file>  writes the current frame about once a second
//                                 (.png where built with a PNG encoder,
//                                 anything else as binary PPM).
//
// Built with NEVATRO_CAMERA_WITHOUT_DELETE it lacks scDeleteCamera; with
// NEVATRO_CAMERA_CREATE_FAILS scCreateCamera always returns null.

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif
#if defined(NEVATRO_CAMERA_PNG)
#include <spng.h>
#endif

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "camera-lib/frame_checksum.h"

#if defined(_WIN32)
#define NEVATRO_CAMERA_EXPORT extern "C" __declspec(dllexport)
#else
#define NEVATRO_CAMERA_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

constexpr std::int64_t NANOS_PER_SECOND = 1'000'000'000;

#if defined(_WIN32)

std::int64_t monotonic_nanos() {
  static const std::int64_t frequency = [] {
    LARGE_INTEGER value{};
    QueryPerformanceFrequency(&value);
    return static_cast<std::int64_t>(value.QuadPart);
  }();
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  const auto ticks = static_cast<std::int64_t>(now.QuadPart);
  return ticks / frequency * NANOS_PER_SECOND + ticks % frequency * NANOS_PER_SECOND / frequency;
}

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// A waitable timer: Sleep() would round every frame up to the scheduler's tick.
HANDLE create_pacing_timer() {
  HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                        TIMER_ALL_ACCESS);
  if (timer == nullptr)
    timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
  return timer;
}

void sleep_until(HANDLE timer, std::int64_t deadline) {
  const std::int64_t left = deadline - monotonic_nanos();
  if (left <= 0)
    return;
  LARGE_INTEGER due{};
  due.QuadPart = -(left + 99) / 100;  // relative, in 100 ns units
  if (timer != nullptr && SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
    WaitForSingleObject(timer, INFINITE);
  } else {
    Sleep(static_cast<DWORD>((left + 999'999) / 1'000'000));
  }
}

#else

std::int64_t monotonic_nanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * NANOS_PER_SECOND + now.tv_nsec;
}

void sleep_until(std::int64_t deadline) {
  timespec at{};
  at.tv_sec = static_cast<time_t>(deadline / NANOS_PER_SECOND);
  at.tv_nsec = static_cast<long>(deadline % NANOS_PER_SECOND);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

#endif

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

struct Camera {
  int width = 0;
  int height = 0;
  float fps = 0;
#if defined(_WIN32)
  HANDLE lock_file = INVALID_HANDLE_VALUE;
  HANDLE timer = nullptr;
#else
  int lock_fd = -1;
#endif
  std::int64_t period = 0;         // nanoseconds per frame
  std::int64_t next_deadline = 0;  // when the next scSendFrame may return
  std::uint64_t frames = 0;
  std::FILE* trace = nullptr;
  std::string snapshot_path;
  std::uint64_t snapshot_every = 1;

  std::size_t frame_bytes() const {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
  }
};

// One line: what was called, when (monotonic seconds), then the details.
void trace_line(const Camera* camera, const char* what, const char* details) {
  if (camera->trace == nullptr)
    return;
  const std::int64_t now = monotonic_nanos();
  std::fprintf(camera->trace, "%s t=%" PRId64 ".%09" PRId64 " %s\n", what, now / NANOS_PER_SECOND,
               now % NANOS_PER_SECOND, details);
}

// One camera per user: an exclusive lock on a per-user file, held while the
// camera exists (and released by the system when the process ends).
#if defined(_WIN32)
// Returns the file, or INVALID_HANDLE_VALUE when another camera holds it.
HANDLE take_camera_lock() {
  wchar_t dir[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, dir);  // the user's own
  if (length == 0 || length > MAX_PATH)
    return INVALID_HANDLE_VALUE;
  const std::wstring path = std::wstring(dir, length) + L"nevatro-camera.lock";
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "nevatro_camera: cannot open the camera lock file (error %lu)\n",
                 GetLastError());
    return INVALID_HANDLE_VALUE;
  }
  OVERLAPPED whole{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}
#else
// Returns the descriptor, or -1 when another camera holds it.
int take_camera_lock() {
  std::string dir = env_text("XDG_RUNTIME_DIR");
  if (dir.empty())
    dir = "/tmp";
  char name[64];
  std::snprintf(name, sizeof name, "/nevatro-camera-%u.lock", static_cast<unsigned>(getuid()));
  const std::string path = dir + name;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "nevatro_camera: cannot open %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}
#endif

#if defined(NEVATRO_CAMERA_PNG)
bool ends_with(const std::string& text, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

bool write_png(std::FILE* file, const std::vector<std::uint8_t>& rgb, int width, int height) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  if (ctx == nullptr)
    return false;
  spng_ihdr header{};
  header.width = static_cast<std::uint32_t>(width);
  header.height = static_cast<std::uint32_t>(height);
  header.bit_depth = 8;
  header.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  bool ok = spng_set_png_file(ctx, file) == 0 && spng_set_ihdr(ctx, &header) == 0 &&
            spng_encode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0;
  spng_ctx_free(ctx);
  return ok;
}
#endif

// Written beside the target and renamed over it, so a reader never sees half a picture.
void write_snapshot(const Camera* camera, const std::uint8_t* bgr) {
  std::vector<std::uint8_t> rgb(camera->frame_bytes());
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = bgr[i + 2];
    rgb[i + 1] = bgr[i + 1];
    rgb[i + 2] = bgr[i];
  }
  const std::string partial = camera->snapshot_path + ".partial";
  std::FILE* file = std::fopen(partial.c_str(), "wb");
  if (file == nullptr)
    return;
  bool ok = false;
#if defined(NEVATRO_CAMERA_PNG)
  const bool png = ends_with(camera->snapshot_path, ".png");
#else
  constexpr bool png = false;
#endif
  if (png) {
#if defined(NEVATRO_CAMERA_PNG)
    ok = write_png(file, rgb, camera->width, camera->height);
#endif
  } else {
    ok = std::fprintf(file, "P6\n%d %d\n255\n", camera->width, camera->height) > 0 &&
         std::fwrite(rgb.data(), 1, rgb.size(), file) == rgb.size();
  }
  ok = std::fclose(file) == 0 && ok;
  if (ok) {
    std::rename(partial.c_str(), camera->snapshot_path.c_str());
  } else {
    std::remove(partial.c_str());
  }
}

}  // namespace

NEVATRO_CAMERA_EXPORT void* scCreateCamera(std::int32_t width, std::int32_t height, float fps) {
#if defined(NEVATRO_CAMERA_CREATE_FAILS)
  constexpr bool create_fails = true;
#else
  constexpr bool create_fails = false;
#endif
  if (create_fails)
    return nullptr;
  if (width <= 0 || height <= 0 || !(fps > 0.0f) || fps > 1000.0f)
    return nullptr;
#if defined(_WIN32)
  HANDLE lock_file = take_camera_lock();
  if (lock_file == INVALID_HANDLE_VALUE)
    return nullptr;
#else
  const int lock_fd = take_camera_lock();
  if (lock_fd < 0)
    return nullptr;
#endif

  auto* camera = new Camera;
  camera->width = width;
  camera->height = height;
  camera->fps = fps;
#if defined(_WIN32)
  camera->lock_file = lock_file;
  camera->timer = create_pacing_timer();
#else
  camera->lock_fd = lock_fd;
#endif
  camera->period = static_cast<std::int64_t>(static_cast<double>(NANOS_PER_SECOND) / fps);
  camera->next_deadline = monotonic_nanos();
  camera->snapshot_path = env_text("NEVATRO_CAMERA_SNAPSHOT");
  camera->snapshot_every = static_cast<std::uint64_t>(fps + 0.5f);
  if (camera->snapshot_every == 0)
    camera->snapshot_every = 1;
  const std::string trace_path = env_text("NEVATRO_CAMERA_TRACE");
  if (!trace_path.empty()) {
#if defined(_WIN32)
    // The C runtime here knows no line buffering: unbuffered instead.
    camera->trace = std::fopen(trace_path.c_str(), "a");
    if (camera->trace != nullptr)
      setvbuf(camera->trace, nullptr, _IONBF, 0);
#else
    camera->trace = std::fopen(trace_path.c_str(), "ae");
    if (camera->trace != nullptr)
      setvbuf(camera->trace, nullptr, _IOLBF, 0);
#endif
  }
  char line[96];
  std::snprintf(line, sizeof line, "width=%d height=%d fps=%g", width, height,
                static_cast<double>(fps));
  trace_line(camera, "create", line);
  return camera;
}

NEVATRO_CAMERA_EXPORT void scSendFrame(void* handle, const std::uint8_t* frame) {
  auto* camera = static_cast<Camera*>(handle);
  if (camera == nullptr || frame == nullptr)
    return;
  if (camera->trace != nullptr) {
    char line[128];
    std::snprintf(line, sizeof line, "frame=%" PRIu64 " sum=%016" PRIx64 " first=%u,%u,%u",
                  camera->frames, nevatro_frame_checksum(frame, camera->frame_bytes()),
                  unsigned{frame[0]}, unsigned{frame[1]}, unsigned{frame[2]});
    trace_line(camera, "send", line);
  }
  if (!camera->snapshot_path.empty() && camera->frames % camera->snapshot_every == 0) {
    write_snapshot(camera, frame);
  }
  ++camera->frames;

  // Like a real camera: one frame per period, never faster; a late frame
  // does not earn a burst of quick ones.
  const std::int64_t now = monotonic_nanos();
  camera->next_deadline += camera->period;
  if (camera->next_deadline < now)
    camera->next_deadline = now;
#if defined(_WIN32)
  sleep_until(camera->timer, camera->next_deadline);
#else
  sleep_until(camera->next_deadline);
#endif
}

#if !defined(NEVATRO_CAMERA_WITHOUT_DELETE)
NEVATRO_CAMERA_EXPORT void scDeleteCamera(void* handle) {
  auto* camera = static_cast<Camera*>(handle);
  if (camera == nullptr)
    return;
  char line[64];
  std::snprintf(line, sizeof line, "frames=%" PRIu64, camera->frames);
  trace_line(camera, "delete", line);
  if (camera->trace != nullptr)
    std::fclose(camera->trace);
#if defined(_WIN32)
  if (camera->timer != nullptr)
    CloseHandle(camera->timer);
  CloseHandle(camera->lock_file);
#else
  close(camera->lock_fd);
#endif
  delete camera;
}
#endif
