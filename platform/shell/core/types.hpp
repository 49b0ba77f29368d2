// Value types shared by the shell's program API and its backends: errors,
// sizes, web view content, menus, accelerators and message dialogs.
// Plain values: they can be made and copied on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/shell/context.hpp"
#include "platform/url/url.hpp"

namespace shell {

// A shell error: its text is both the display and the debug text.
struct Error {
  std::string message;

  Error() = default;
  Error(std::string text) : message(std::move(text)) {}  // NOLINT: implicit on purpose
  Error(const char* text) : message(text) {}             // NOLINT
  const std::string& text() const { return message; }
  bool operator==(const Error&) const = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Logical pixels.
struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Position {
  double x = 0;
  double y = 0;
  bool operator==(const Position&) const = default;
};

// What a web view loads: a remote address, or a path served from the
// application's own assets on the app's scheme (pages there are "local").
class WebviewUrl {
 public:
  static WebviewUrl external(url::Url address) { return WebviewUrl(std::move(address)); }
  static WebviewUrl app(std::string path) { return WebviewUrl(std::move(path)); }

  bool is_external() const { return std::holds_alternative<url::Url>(value_); }
  // Null for app pages.
  const url::Url* external_url() const { return std::get_if<url::Url>(&value_); }
  // The asset path ("/index.html"); empty for remote pages.
  std::string app_path() const {
    auto* path = std::get_if<std::string>(&value_);
    return path ? *path : std::string();
  }

 private:
  explicit WebviewUrl(url::Url address) : value_(std::move(address)) {}
  explicit WebviewUrl(std::string path) : value_(std::move(path)) {}
  std::variant<url::Url, std::string> value_;
};

// A page's request for a new window, as far as the backend knows it.
struct NewWindowFeatures {
  std::optional<Size> size;
  std::optional<Position> position;
  std::string opener_url;  // the requesting page's current address
};

enum class NewWindowResponse { allow, deny };

// ---------------------------------------------------------------------------
// Menus

// "CmdOrCtrl+Q", "Shift+Alt+F4", ... Modifiers: CmdOrCtrl (CommandOrControl),
// Ctrl (Control), Alt (Option), Shift, Super (Cmd, Command, Meta); the key:
// one letter or digit, F1-F24, or a named key (Space, Tab, Enter, Escape,
// Backspace, Delete, Insert, Home, End, PageUp, PageDown, Up, Down, Left,
// Right, Plus, Minus). Case-insensitive; no blanks.
struct Accelerator {
  enum Modifier : std::uint8_t {
    none = 0,
    cmd_or_ctrl = 1 << 0,  // Control here (Command on macOS systems)
    ctrl = 1 << 1,
    alt = 1 << 2,
    shift = 1 << 3,
    super = 1 << 4,
  };
  std::uint8_t modifiers = none;
  std::string key;   // canonical: "Q", "F4", "Space"
  std::string text;  // as written

  static Result<Accelerator> parse(std::string_view text);
  bool operator==(const Accelerator&) const = default;
};

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<Accelerator> accelerator;
  bool operator==(const MenuItem&) const = default;
};

struct CheckMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  bool operator==(const CheckMenuItem&) const = default;
};

struct Separator {
  bool operator==(const Separator&) const = default;
};

struct Submenu;
using MenuElement = std::variant<MenuItem, CheckMenuItem, Submenu, Separator>;

struct Submenu {
  std::string id;
  std::string text;
  bool enabled = true;
  std::vector<MenuElement> items;

  // Appends an element (see Menu::append).
  Result<> append(MenuElement element);
  bool operator==(const Submenu&) const;
};

// A menu: elements in order. Ids need not be unique (a pick reports the id).
class Menu {
 public:
  // Appends an element; fails for an element (or, in a submenu, any element
  // below it) whose accelerator text does not parse.
  Result<> append(MenuElement element);
  const std::vector<MenuElement>& items() const { return items_; }
  bool operator==(const Menu&) const = default;

 private:
  std::vector<MenuElement> items_;
};

// Plain item with an accelerator in text form; the error comes from parsing it.
Result<MenuItem> menu_item(std::string id, std::string text, bool enabled,
                           std::optional<std::string_view> accelerator = std::nullopt);

// ---------------------------------------------------------------------------
// Message dialogs

enum class MessageKind { info, warning, error };

// One OK button with the system's own label, or two buttons with given labels
// (the first one confirms).
struct MessageButtons {
  std::optional<std::string> ok_label;      // none: the system's OK
  std::optional<std::string> cancel_label;  // none: a single button
  static MessageButtons ok() { return {}; }
  static MessageButtons ok_cancel(std::string ok, std::string cancel) {
    return {std::move(ok), std::move(cancel)};
  }
  bool operator==(const MessageButtons&) const = default;
};

struct MessageDialog {
  MessageKind kind = MessageKind::info;
  std::string title;
  std::string text;
  MessageButtons buttons;
  bool operator==(const MessageDialog&) const = default;
};

// ---------------------------------------------------------------------------
// IPC payloads

using Bytes = std::vector<std::uint8_t>;

// A call's arguments: a JSON value (an object of named arguments from the
// web API) or raw bytes.
using InvokeBody = std::variant<Json, Bytes>;

}  // namespace shell
