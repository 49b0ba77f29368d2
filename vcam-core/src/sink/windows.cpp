/*
 * Loads the camera library, creates one camera in it and hands it frames from a feed thread of its
 * own. push_frame converts each pushed BGRA canvas to BGR24 into a SharedFrame under its mutex and
 * stamps it with the clock. The feed thread copies that frame, or the decoded placeholder once the
 * stamp is cleared or a second old, into its private buffer and sends it. The thread holds the
 * only shared CameraDll, so the camera is deleted and the library unloaded when that loop returns
 * or its body is dropped.
 */
#include "vcam-core/src/sink/windows.hpp"

#include <fmt/format.h>
#include <libyuv/convert_from_argb.h>
#include <spng.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "platform/log/log.hpp"
#include "vcam-core/src/assets/placeholder_png.hpp"

namespace vcam {

namespace {

constexpr std::string_view LOG_TARGET = "vcam_core::sink::windows";
constexpr std::string_view CAMERA_IN_USE =
    "Nevatro Camera is already in use by another Nevatro window";
constexpr std::string_view FEED_THREAD_NAME = "nevatro-camera";

using CreateCameraFn = void*(std::int32_t width, std::int32_t height, float fps);

struct SpngContext {
  // A decoder context with no flags; copying is deleted so the destructor frees it exactly once.
  spng_ctx* ctx = spng_ctx_new(0);
  SpngContext() = default;
  SpngContext(const SpngContext&) = delete;
  SpngContext& operator=(const SpngContext&) = delete;
  ~SpngContext() { spng_ctx_free(ctx); }
};

}  // namespace

CameraDll::CameraDll(os::DynamicLibrary library, SendFrameFn* send, DeleteCameraFn* remove,
                     void* handle)
    : library_(std::move(library)), send_frame_(send), delete_camera_(remove), handle_(handle) {}

// The library itself is unloaded after this, as `library_` goes.
CameraDll::~CameraDll() {
  // This runs before the members are destroyed, so the camera is deleted while its library is
  // still loaded.
  delete_camera_(handle_);
}

std::string library_load_error(const std::filesystem::path& path, std::string_view loader_error) {
  return fmt::format("could not load {}: {}", path.string(), loader_error);
}

std::expected<WindowsSink, std::string> WindowsSink::open() {
  auto executable = os::executable_path();
  if (!executable)
    return std::unexpected(executable.error());
  auto library_path = *executable;
  // The library must sit in the executable's own directory: only the file name is swapped.
  library_path.replace_filename(CAMERA_LIBRARY_FILE_NAME);
  return open_at(library_path, {});
}

std::expected<WindowsSink, std::string> WindowsSink::open_at(
    const std::filesystem::path& library_path, MonotonicClock clock) {
  if (!clock)
    clock = [] { return std::chrono::steady_clock::now(); };
  auto library = os::DynamicLibrary::open(library_path);
  if (!library)
    return std::unexpected(library_load_error(library_path, library.error()));

  // Every entry point is resolved before the camera is created; a missing one
  // unloads the library again as `library` goes.
  auto create_camera = library->function<CreateCameraFn>("scCreateCamera");
  if (!create_camera)
    return std::unexpected(create_camera.error());
  auto send_frame = library->function<CameraDll::SendFrameFn>("scSendFrame");
  if (!send_frame)
    return std::unexpected(send_frame.error());
  auto delete_camera = library->function<CameraDll::DeleteCameraFn>("scDeleteCamera");
  if (!delete_camera)
    return std::unexpected(delete_camera.error());

  // A null handle is reported with the in-use text; nothing has been created, so returning just
  // unloads the library.
  void* handle = (*create_camera)(static_cast<std::int32_t>(CANVAS_WIDTH),
                                  static_cast<std::int32_t>(CANVAS_HEIGHT), CAMERA_FPS);
  if (handle == nullptr)
    return std::unexpected(std::string(CAMERA_IN_USE));

  // One SharedFrame is held by both the sink and the feed thread, which is how pushes reach the
  // thread.
  auto shared = std::make_shared<SharedFrame>();
  auto camera =
      std::make_shared<CameraDll>(std::move(*library), *send_frame, *delete_camera, handle);
  // The body holds the thread's only handle of the camera: if the thread
  // cannot start, dropping the body deletes the camera and unloads the library.
  auto thread = os::Thread::spawn(
      std::string(FEED_THREAD_NAME), 0,
      [feed_shared = shared, camera = std::move(camera), feed_clock = clock]() mutable {
        camera_feed_loop(std::move(feed_shared), std::move(camera), std::move(feed_clock));
      });
  if (!thread)
    return std::unexpected(thread.error());

  logging::info(LOG_TARGET, "vcam: Nevatro Camera (DirectShow) open");
  return WindowsSink(std::move(shared), std::move(*thread), std::move(clock));
}

WindowsSink::WindowsSink(std::shared_ptr<SharedFrame> shared, os::Thread thread,
                         MonotonicClock clock)
    : shared_(std::move(shared)), thread_(std::move(thread)), clock_(std::move(clock)) {}

std::expected<void, std::string> WindowsSink::push_frame(std::span<const std::uint8_t> bgra,
                                                         std::size_t stride) {
  constexpr std::size_t last_row = CANVAS_HEIGHT - 1;
  // The first test keeps `last_row * stride + CANVAS_ROW_BYTES` from overflowing; the second needs
  // every row in the view. At stride 5120 the view needs 719 * 5120 + 5120 = 3,686,400 bytes.
  if (stride > (std::numeric_limits<std::size_t>::max() - CANVAS_ROW_BYTES) / last_row ||
      bgra.size() < last_row * stride + CANVAS_ROW_BYTES) {
    return std::unexpected(
        fmt::format("frame of {} bytes is too short for rows {} bytes apart", bgra.size(), stride));
  }

  std::lock_guard lock(shared_->mutex);
  auto& frame = shared_->frame;
  // The frame is empty until the first push and is sized to 2,764,800 bytes (3840 * 720) once.
  if (frame.size() != BGR24_FRAME_BYTES)
    frame.resize(BGR24_FRAME_BYTES);
  const auto width = static_cast<int>(CANVAS_WIDTH);
  if (stride == CANVAS_ROW_BYTES) {
    libyuv::ARGBToRGB24(bgra.data(), static_cast<int>(CANVAS_ROW_BYTES), frame.data(),
                        static_cast<int>(BGR24_ROW_BYTES), width, static_cast<int>(CANVAS_HEIGHT));
  } else {
    // Any stride, overlapping rows included: one row at a time.
    for (std::size_t y = 0; y < CANVAS_HEIGHT; ++y) {
      // With a height of 1 the row strides are never used, so 0 is passed.
      libyuv::ARGBToRGB24(bgra.data() + y * stride, 0, frame.data() + y * BGR24_ROW_BYTES, 0, width,
                          1);
    }
  }
  // The stamp is what the feed thread compares against LIVE_FRAME_TIMEOUT.
  shared_->last_frame = clock_();
  return {};
}

void WindowsSink::show_placeholder() {
  std::lock_guard lock(shared_->mutex);
  // Clearing the stamp makes the next feed pass send the placeholder at once.
  shared_->last_frame.reset();
}

void camera_feed_loop(std::shared_ptr<SharedFrame> shared, std::shared_ptr<CameraDll> camera,
                      MonotonicClock clock) {
  std::vector<std::uint8_t> placeholder;
  try {
    placeholder = decode_placeholder();
  } catch (const std::exception& failure) {
    // A build defect: the camera is deleted as `camera` goes.
    logging::error(LOG_TARGET, "{}", failure.what());
    return;
  }
  // Copying into `out` under the lock and sending outside it keeps push_frame from waiting on the
  // library.
  std::vector<std::uint8_t> out = placeholder;  // the only buffer the library ever sees
  for (;;) {
    {
      std::lock_guard lock(shared->mutex);
      bool live = false;
      if (shared->last_frame) {
        const auto now = clock();
        // An instant in the future counts as no time elapsed.
        live = now < *shared->last_frame || now - *shared->last_frame < LIVE_FRAME_TIMEOUT;
      }
      std::memcpy(out.data(), live ? shared->frame.data() : placeholder.data(), BGR24_FRAME_BYTES);
    }
    camera->send_frame(out.data());
  }
}

std::vector<std::uint8_t> decode_placeholder() {
  SpngContext png;
  if (png.ctx == nullptr ||
      spng_set_png_buffer(png.ctx, PLACEHOLDER_PNG.data(), PLACEHOLDER_PNG.size()) != 0) {
    throw std::runtime_error("placeholder png");
  }
  spng_ihdr header{};
  if (spng_get_ihdr(png.ctx, &header) != 0)
    throw std::runtime_error("placeholder png");
  std::size_t decoded_size = 0;
  if (spng_decoded_image_size(png.ctx, SPNG_FMT_PNG, &decoded_size) != 0) {
    throw std::runtime_error("png size");
  }
  std::vector<std::uint8_t> decoded(decoded_size);
  if (spng_decode_image(png.ctx, decoded.data(), decoded.size(), SPNG_FMT_PNG, 0) != 0) {
    throw std::runtime_error("placeholder decode");
  }
  if (header.width != CANVAS_WIDTH || header.height != CANVAS_HEIGHT) {
    throw std::runtime_error("placeholder size");
  }
  // Bytes per pixel come from the decoded size: an RGBA picture decodes to 5120 bytes a row, 4 a
  // pixel; RGB gives 3.
  const std::size_t row_bytes = decoded_size / CANVAS_HEIGHT;
  const std::size_t bytes_per_pixel = row_bytes / CANVAS_WIDTH;
  if (bytes_per_pixel < 3)
    throw std::runtime_error("placeholder format");

  std::vector<std::uint8_t> bgr;
  bgr.reserve(BGR24_FRAME_BYTES);
  const std::size_t used = row_bytes * CANVAS_HEIGHT;
  for (std::size_t i = 0; i + bytes_per_pixel <= used; i += bytes_per_pixel) {
    // Each pixel is written blue, green, red and any fourth byte is dropped.
    bgr.push_back(decoded[i + 2]);
    bgr.push_back(decoded[i + 1]);
    bgr.push_back(decoded[i]);
  }
  // Pads or trims to exactly one BGR24 frame, the size the feed loop copies from.
  bgr.resize(BGR24_FRAME_BYTES);
  return bgr;
}

bool camera_registered() {
  // The camera's in-process server key under the classes root, built from CAMERA_CLSID.
  const std::string key = fmt::format("CLSID\\{}\\InprocServer32", CAMERA_CLSID);
  return os::classes_root_key_readable(key);
}

}  // namespace vcam
