// The camera output: drives the external camera library, fed from a thread
// of its own with the newest pushed frame or the built-in placeholder.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/os.hpp"
#include "vcam-core/src/frame_sink.hpp"

namespace vcam {

inline constexpr float CAMERA_FPS = 30.0f;
inline constexpr std::chrono::seconds LIVE_FRAME_TIMEOUT{1};
inline constexpr std::string_view CAMERA_DLL_NAME = "nevatro_camera.dll";
// The camera library's file name on this platform, looked up beside the executable.
#if defined(_WIN32)
inline constexpr std::string_view CAMERA_LIBRARY_FILE_NAME = CAMERA_DLL_NAME;
#else
inline constexpr std::string_view CAMERA_LIBRARY_FILE_NAME = "nevatro_camera.so";
#endif
inline constexpr std::string_view CAMERA_CLSID = "{C5BEF87E-0C1C-4695-9150-F943ED90EA4A}";

inline constexpr std::size_t CANVAS_ROW_BYTES = std::size_t{CANVAS_WIDTH} * 4;  // 5120
inline constexpr std::size_t BGR24_ROW_BYTES = std::size_t{CANVAS_WIDTH} * 3;   // 3840
inline constexpr std::size_t BGR24_FRAME_BYTES = BGR24_ROW_BYTES * CANVAS_HEIGHT;

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The newest pushed frame, shared by the sink and the feed thread.
struct SharedFrame {
  std::mutex mutex;
  std::vector<std::uint8_t> frame;  // empty until the first push, then BGR24_FRAME_BYTES
  std::optional<std::chrono::steady_clock::time_point> last_frame;
};

// The loaded camera library with its camera. Going away deletes the camera,
// then unloads the library.
class CameraDll {
 public:
  using SendFrameFn = void(void* camera, const std::uint8_t* frame);
  using DeleteCameraFn = void(void* camera);

  CameraDll(os::DynamicLibrary library, SendFrameFn* send, DeleteCameraFn* remove, void* handle);
  CameraDll(const CameraDll&) = delete;
  CameraDll& operator=(const CameraDll&) = delete;
  ~CameraDll();

  void send_frame(const std::uint8_t* frame) const { send_frame_(handle_, frame); }

 private:
  os::DynamicLibrary library_;
  SendFrameFn* send_frame_;
  DeleteCameraFn* delete_camera_;
  void* handle_;
};

class WindowsSink final : public FrameSink {
 public:
  // Loads the camera library beside the running executable and starts the
  // feed thread. The error is the display text.
  static std::expected<WindowsSink, std::string> open();
  // The same with the library at `library_path` and a given monotonic clock
  // (the steady clock when empty).
  static std::expected<WindowsSink, std::string> open_at(const std::filesystem::path& library_path,
                                                         MonotonicClock clock);

  WindowsSink(WindowsSink&&) noexcept = default;
  WindowsSink& operator=(WindowsSink&&) noexcept = default;
  // Leaves the feed thread running with its own handle of the frame.
  ~WindowsSink() override = default;

  // Copies 720 rows of 5120 bytes, `stride` apart, as BGR24. The only error
  // is a view too short for that.
  std::expected<void, std::string> push_frame(std::span<const std::uint8_t> bgra,
                                              std::size_t stride) override;
  void show_placeholder() override;

 private:
  WindowsSink(std::shared_ptr<SharedFrame> shared, os::Thread thread, MonotonicClock clock);

  std::shared_ptr<SharedFrame> shared_;
  os::Thread thread_;
  MonotonicClock clock_;
};

// The feed thread's body: hands the live frame, or the placeholder once none
// has come for LIVE_FRAME_TIMEOUT, to the camera library, pass after pass.
// Returns only when the placeholder cannot be decoded.
void camera_feed_loop(std::shared_ptr<SharedFrame> shared, std::shared_ptr<CameraDll> camera,
                      MonotonicClock clock);

// The built-in picture as BGR24_FRAME_BYTES of BGR24. Throws std::runtime_error
// ("placeholder png", "png size", "placeholder decode") on a broken build.
std::vector<std::uint8_t> decode_placeholder();

// True when the camera's class key opens for reading. Logs nothing.
bool camera_registered();

// "could not load {path}: {loader error}".
std::string library_load_error(const std::filesystem::path& path, std::string_view loader_error);

}  // namespace vcam
