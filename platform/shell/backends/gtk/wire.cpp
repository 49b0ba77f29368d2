/*
 * Turns the text a page sends into a command and a body, and checks whether a calling document
 * still shares the committed page's origin. It also writes the JSON answer text and the script
 * that runs event handlers in the page, and builds the address a web view loads. Finally, it
 * converts the core's accelerators and menus into GDK keyvals, modifier masks and menu nodes. None
 * of the functions keep state.
 */
#include "platform/shell/backends/gtk/wire.hpp"

#include <gdk/gdk.h>
#include <glib.h>

#include <cctype>
#include <utility>

#include "platform/shell/backends/gtk/web_context.hpp"
#include "platform/url/url.hpp"

namespace shell::gtk {
namespace {

// Only the standard base64 alphabet and '=' pass, and the length must be a multiple of four. For
// example, "QUJD" passes, "QUJ" fails on length and "QU-D" fails on '-'. An empty string passes,
// so "bytes": "" yields an empty body.
bool is_base64(std::string_view text) {
  for (char c : text) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='))
      return false;
  }
  return text.size() % 4 == 0;
}

std::string dump(const Json& value) {
  // An indent of -1 gives compact output, and ensure_ascii false keeps non-ASCII text as UTF-8.
  // The replace handler substitutes invalid UTF-8 with U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Each element becomes one node, in the same order, and submenus recurse into their items.
// Anything that is not an item, check item or submenu becomes a separator with no id or text. Only
// plain items get an accelerator, and a key GDK cannot resolve leaves it empty.
std::vector<MenuNode> convert(const std::vector<MenuElement>& elements) {
  std::vector<MenuNode> nodes;
  nodes.reserve(elements.size());
  for (const auto& element : elements) {
    MenuNode node;
    if (const auto* item = std::get_if<MenuItem>(&element)) {
      node.kind = MenuNode::Kind::item;
      node.id = item->id;
      node.text = item->text;
      node.enabled = item->enabled;
      if (item->accelerator)
        node.accelerator = gdk_accelerator(*item->accelerator);
    } else if (const auto* check = std::get_if<CheckMenuItem>(&element)) {
      node.kind = MenuNode::Kind::check;
      node.id = check->id;
      node.text = check->text;
      node.enabled = check->enabled;
      node.checked = check->checked;
    } else if (const auto* submenu = std::get_if<Submenu>(&element)) {
      node.kind = MenuNode::Kind::submenu;
      node.id = submenu->id;
      node.text = submenu->text;
      node.enabled = submenu->enabled;
      node.children = convert(submenu->items);
    } else {
      node.kind = MenuNode::Kind::separator;
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

}  // namespace

// When "bytes" is present it decides the body and any "payload" is ignored. Without either key,
// the body is an empty object.
std::expected<PageRequest, std::string> parse_page_request(std::string_view text) {
  Json message;
  try {
    message = Json::parse(text);
  } catch (const Json::parse_error& error) {
    // The library's parse_error text is searched so a lone surrogate gets its own rejection
    // instead of the generic one.
    if (std::string_view(error.what()).find("surrogate") != std::string_view::npos)
      return std::unexpected("the request holds a lone UTF-16 surrogate in a string");
    return std::unexpected("the request is not valid JSON");
  } catch (const Json::out_of_range&) {
    return std::unexpected("the request holds a number outside the range of a double");
  }
  if (!message.is_object())
    return std::unexpected("the request is not a JSON object");
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string())
    return std::unexpected("the request names no command");
  PageRequest request;
  request.command = cmd->get<std::string>();
  auto bytes = message.find("bytes");
  if (bytes != message.end()) {
    // The type is checked first because get_ref on a non-string value throws.
    if (!bytes->is_string() || !is_base64(bytes->get_ref<const std::string&>()))
      return std::unexpected("the request's bytes are not base64");
    gsize length = 0;
    // g_base64_decode returns a GLib-allocated buffer, which is copied into Bytes and then
    // released with g_free.
    guchar* decoded = g_base64_decode(bytes->get_ref<const std::string&>().c_str(), &length);
    Bytes body(decoded, decoded + length);
    g_free(decoded);
    request.body = std::move(body);
    return request;
  }
  auto payload = message.find("payload");
  // The payload is moved out because the parsed message is discarded afterwards.
  request.body = payload == message.end() ? Json::object() : std::move(*payload);
  return request;
}

bool is_committed_document(std::string_view document_url, std::string_view committed_url) {
  auto document = url::parse(document_url);
  auto committed = url::parse(committed_url);
  return document && committed && document->scheme() == committed->scheme() &&
         document->host_str() == committed->host_str() &&
         document->port_or_known_default() == committed->port_or_known_default();
}

std::string answer_text(std::uint64_t id, const IpcAnswer& answer) {
  Json envelope = Json::object();
  envelope["id"] = id;
  envelope["ok"] = answer.ok;
  envelope["value"] = answer.value;
  return dump(envelope);
}

// The script does nothing when the relay global is absent. Otherwise it embeds the event and the
// handler ids as JSON literals and runs each handler with the same event object.
std::string event_script(const EventDelivery& delivery) {
  Json event = Json::object();
  event["event"] = delivery.event;
  event["id"] = delivery.event_id;
  event["payload"] = delivery.payload;
  Json handlers = Json::array();
  for (auto handler : delivery.handlers)
    handlers.push_back(handler);
  return "(function(){var r=window.__NEVATRO_IPC__;if(!r)return;var e=" + dump(event) + ";" +
         dump(handlers) + ".forEach(function(h){r.run(h,e);});})();";
}

// External addresses pass through unchanged. An app path gets a leading slash when it lacks one,
// so "index.html" becomes "/index.html" and "" becomes "/".
std::string webview_address(const WebviewUrl& url) {
  if (const auto* external = url.external_url())
    return external->href();
  std::string path = url.app_path();
  if (path.empty() || path.front() != '/')
    path.insert(path.begin(), '/');
  return std::string(APP_SCHEME) + "://localhost" + path;
}

// A one-character key is lowered and mapped through Unicode, so "A" and "a" give the same keyval.
// Longer names are translated by the table when listed; otherwise they go to GDK as written, so
// "F5" works. Ctrl and cmd-or-ctrl both map to the Control mask.
std::optional<GdkAccelerator> gdk_accelerator(const Accelerator& accelerator) {
  static constexpr std::pair<std::string_view, std::string_view> named[] = {
      {"Space", "space"},
      {"Tab", "Tab"},
      {"Enter", "Return"},
      {"Escape", "Escape"},
      {"Backspace", "BackSpace"},
      {"Delete", "Delete"},
      {"Insert", "Insert"},
      {"Home", "Home"},
      {"End", "End"},
      {"PageUp", "Page_Up"},
      {"PageDown", "Page_Down"},
      {"Up", "Up"},
      {"Down", "Down"},
      {"Left", "Left"},
      {"Right", "Right"},
      {"Plus", "plus"},
      {"Minus", "minus"},
  };
  GdkAccelerator result;
  const std::string& key = accelerator.key;
  if (key.size() == 1) {
    result.key = gdk_unicode_to_keyval(
        static_cast<guint32>(std::tolower(static_cast<unsigned char>(key[0]))));
  } else {
    std::string gdk_name = key;
    // The names in the table are distinct, so at most one entry replaces the key.
    for (const auto& [name, gdk] : named) {
      if (key == name)
        gdk_name = gdk;
    }
    result.key = gdk_keyval_from_name(gdk_name.c_str());
  }
  // Either value means GDK knows no such key, so no accelerator is made.
  if (result.key == 0 || result.key == GDK_KEY_VoidSymbol)
    return std::nullopt;
  if (accelerator.modifiers & (Accelerator::cmd_or_ctrl | Accelerator::ctrl))
    result.modifiers |= GDK_CONTROL_MASK;
  if (accelerator.modifiers & Accelerator::alt)
    result.modifiers |= GDK_MOD1_MASK;
  if (accelerator.modifiers & Accelerator::shift)
    result.modifiers |= GDK_SHIFT_MASK;
  if (accelerator.modifiers & Accelerator::super)
    result.modifiers |= GDK_SUPER_MASK;
  return result;
}

std::vector<MenuNode> menu_nodes(const Menu& menu) {
  return convert(menu.items());
}

}  // namespace shell::gtk
