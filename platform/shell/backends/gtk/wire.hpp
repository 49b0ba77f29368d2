// The wire between pages and the GTK backend, and the translation of the
// core's values into what GTK takes. Pure functions, no display needed.
//
// Page -> relay: {"id": n, "cmd": "...", "payload": <json>} or
// {"id": n, "cmd": "...", "bytes": "<base64>"}, the id first.
// Relay -> native: {id: n, url: <the sending document's URL>, request: <that text>}.
// Native -> page answer: {"id": n, "ok": true|false, "value": <json>}, under
// the relay's id also when the request text cannot be read.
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

struct PageRequest {
  std::string command;
  InvokeBody body;
};

// The request, or the rejection text saying what is wrong with it.
std::expected<PageRequest, std::string> parse_page_request(std::string_view text);

// True when a call from a document at `document_url` may stand for the page
// the web view committed last (`committed_url`): both parse and share scheme,
// host and port. A document changes its own URL only within its origin
// (history API, fragments); a document on another origin is one the view has
// left, or one whose navigation has not committed yet.
bool is_committed_document(std::string_view document_url, std::string_view committed_url);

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
