// The wire between pages and the GTK backend, and the translation of the
// core's values into what GTK takes. Pure functions, no display needed.
//
// Page -> native (through the relay): {"id": n, "cmd": "...", "payload": <json>}
// or {"id": n, "cmd": "...", "bytes": "<base64>"}.
// Native -> page answer: {"id": n, "ok": true|false, "value": <json>}.
// Events: window.__NEVATRO_IPC__.run(handler, {"event", "id", "payload"}) in
// the page's main world.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/backends/gtk/tray_icon.hpp"
#include "platform/shell/core/backend.hpp"

namespace shell::gtk {

// Requests nested deeper than this are refused before they are parsed.
inline constexpr std::size_t MAX_REQUEST_DEPTH = 256;

struct PageRequest {
  std::uint64_t id = 0;
  std::string command;
  InvokeBody body;
};

struct RequestError {
  std::uint64_t id = 0;  // 0 when the request's id could not be read
  std::string message;
};

std::expected<PageRequest, RequestError> parse_page_request(std::string_view text);

// The relay's answer text for call `id`.
std::string answer_text(std::uint64_t id, const IpcAnswer& answer);

// A script for the page's main world that hands the event to each handler.
std::string event_script(const EventDelivery& delivery);

// The address a web view loads for `url` ("nevatro://localhost/index.html"
// for app pages).
std::string webview_address(const WebviewUrl& url);

std::optional<GdkAccelerator> gdk_accelerator(const Accelerator& accelerator);
std::vector<MenuNode> menu_nodes(const Menu& menu);

}  // namespace shell::gtk
