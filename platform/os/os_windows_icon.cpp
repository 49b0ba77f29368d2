/*
 * Turns the executable's icon resource into RGBA pixels: load_executable_icon loads the icon at
 * the system's large-icon size, and icon_pixels reads its colour and mask bitmaps through a memory
 * device context. Small holders release the bitmaps, the context and the icon on every return
 * path. GDI delivers pixels as blue, green, red, alpha; when the colour image has no alpha at all,
 * alpha is rebuilt from the mask, and the red and blue bytes are swapped last.
 */
#include <windows.h>

#include <algorithm>
#include <cstdlib>

#include "platform/os/os.hpp"
#include "platform/os/os_windows_detail.hpp"

namespace os {

namespace detail {

namespace {

// Owns a GDI bitmap, such as those GetIconInfo returns, and deletes it on scope exit; a null
// handle is allowed.
struct BitmapHandle {
  HBITMAP handle;
  ~BitmapHandle() {
    if (handle)
      DeleteObject(handle);
  }
};

struct MemoryDc {
  // A memory device context compatible with the screen, created on construction; null if creation
  // failed, which callers check.
  HDC handle = CreateCompatibleDC(nullptr);
  ~MemoryDc() {
    if (handle)
      DeleteDC(handle);
  }
};

struct IconHandle {
  HICON handle;
  ~IconHandle() {
    if (handle)
      DestroyIcon(handle);
  }
};

std::string last_error_text() {
  return system_error_text(GetLastError());
}

// The bitmap as 32-bit pixels (blue, green, red, alpha), rows top to bottom.
std::expected<std::vector<std::uint8_t>, std::string> read_pixels(HDC dc, HBITMAP bitmap, int width,
                                                                  int height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  // A negative height asks for rows top to bottom; a positive one would return them bottom-up.
  info.bmiHeader.biHeight = -height;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) *
                                   static_cast<std::size_t>(height) * 4);
  // GetDIBits returns the number of scan lines copied, so anything short of every row counts as
  // failure.
  if (GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), pixels.data(), &info, DIB_RGB_COLORS) !=
      height) {
    return std::unexpected(std::string("GetDIBits failed"));
  }
  return pixels;
}

}  // namespace

std::pair<int, int> large_icon_size(int reported_width, int reported_height) {
  return {reported_width > 0 ? reported_width : 32, reported_height > 0 ? reported_height : 32};
}

std::expected<IconPixels, std::string> icon_pixels(HICON icon) {
  ICONINFO info{};
  if (!GetIconInfo(icon, &info))
    return std::unexpected(last_error_text());
  // GetIconInfo creates copies of both bitmaps that the caller must delete, hence the holders,
  // which also cover the early returns.
  const BitmapHandle colour{info.hbmColor};
  const BitmapHandle mask{info.hbmMask};
  if (!colour.handle)
    return std::unexpected(std::string("the icon has no colour image"));

  BITMAP shape{};
  if (GetObjectW(colour.handle, sizeof shape, &shape) == 0)
    return std::unexpected(last_error_text());
  const int width = shape.bmWidth;
  // A negative bitmap height marks top-down storage; only the magnitude matters here.
  const int height = std::abs(shape.bmHeight);
  if (width <= 0 || height <= 0)
    return std::unexpected(std::string("the icon is empty"));

  const MemoryDc dc;
  if (!dc.handle)
    return std::unexpected(last_error_text());
  auto pixels = read_pixels(dc.handle, colour.handle, width, height);
  if (!pixels)
    return std::unexpected(pixels.error());

  bool has_alpha = false;
  // An image whose alpha bytes are all zero has no alpha channel, as with icons drawn only through
  // colour and mask.
  for (std::size_t i = 3; i < pixels->size(); i += 4)
    has_alpha = has_alpha || (*pixels)[i] != 0;
  if (!has_alpha) {
    // Old-style icon: opaque where the mask is 0.
    if (!mask.handle)
      return std::unexpected(std::string("the icon has no mask"));
    auto mask_pixels = read_pixels(dc.handle, mask.handle, width, height);
    if (!mask_pixels)
      return std::unexpected(mask_pixels.error());
    for (std::size_t i = 0; i < pixels->size(); i += 4) {
      // Mask pixels are read as 32-bit colour, so any nonzero channel means a set mask bit: mask
      // pixel 255,255,255 gives alpha 0, and 0,0,0 gives alpha 255.
      const bool transparent =
          ((*mask_pixels)[i] | (*mask_pixels)[i + 1] | (*mask_pixels)[i + 2]) != 0;
      (*pixels)[i + 3] = transparent ? 0 : 255;
    }
  }
  // Swaps bytes 0 and 2 of each pixel, turning blue-green-red-alpha into red-green-blue-alpha.
  for (std::size_t i = 0; i < pixels->size(); i += 4)
    std::swap((*pixels)[i], (*pixels)[i + 2]);
  return IconPixels{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                    std::move(*pixels)};
}

}  // namespace detail

std::expected<IconPixels, std::string> load_executable_icon(int resource_id) {
  const auto [width, height] =
      detail::large_icon_size(GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON));
  const auto* name =
      reinterpret_cast<const wchar_t*>(static_cast<ULONG_PTR>(static_cast<WORD>(resource_id)));
  const detail::IconHandle icon{static_cast<HICON>(
      LoadImageW(GetModuleHandleW(nullptr), name, IMAGE_ICON, width, height, LR_DEFAULTCOLOR))};
  if (!icon.handle)
    return std::unexpected(detail::last_error_text());
  return detail::icon_pixels(icon.handle);
}

}  // namespace os
