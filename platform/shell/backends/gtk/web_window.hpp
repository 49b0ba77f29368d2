// A top-level GTK window holding one WebKit web view with its own
// user-content manager: the page API scripts in the main world, the relay and
// the native message handler in the shell's own script world (top frame only).
// Main thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;

namespace shell::gtk {

// Name of the message handler and of the script world that alone sees it.
inline constexpr const char* IPC_HANDLER_NAME = "nevatro_ipc";
inline constexpr const char* IPC_WORLD_NAME = "nevatro-relay";

struct WebWindowSettings {
  std::string label;
  std::string url;
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<std::pair<int, int>> min_size;
  std::optional<std::string> user_agent;
  bool visible = true;
  bool resizable = true;
  // False for windows that pages open themselves: no web API, no relay, no
  // message handler.
  bool bridge = true;
  // Main-world scripts, run in this order at document start of the top frame.
  std::vector<std::string> page_scripts;
  // RGBA picture for the window icon (4 bytes a pixel), if any.
  std::vector<unsigned char> icon_rgba;
  int icon_width = 0;
  int icon_height = 0;
};

// One request as the relay hands it over.
struct RelayMessage {
  std::uint64_t id = 0;      // the page's call id
  std::string document_url;  // the URL of the document that sent it
  std::string request;       // the page's request text (wire.hpp)
};

struct WebWindowHooks {
  // A request from the page, and its one-shot answer (JSON text for the
  // relay), callable from any thread.
  std::function<void(RelayMessage message, std::function<void(std::string)> answer)> on_message;
  // The page asked for a new window (window.open, a target=_blank link), with
  // the address asked for. The page never gets a window of its own; the hook
  // decides what else happens. Called from inside WebKit's signal.
  std::function<void(const std::string& url)> on_new_window;
  // The user asked to close the window. True: keep it (the close is prevented).
  std::function<bool()> on_close_requested;
  // A new document was committed (the old page and its handlers are gone).
  std::function<void(std::string uri)> on_load_committed;
  std::function<void(bool focused)> on_focus_changed;
  // The page finished loading, or failed to (with the error text).
  std::function<void(std::string uri)> on_load_finished;
  std::function<void(std::string uri, std::string error)> on_load_failed;
  // The top-level window was destroyed.
  std::function<void()> on_destroyed;
};

class WebWindow {
 public:
  // The window shows before its web view is built: `context` is asked for
  // only then (building WebKit's context and view takes a while).
  static std::expected<std::unique_ptr<WebWindow>, std::string> create(
      const std::function<WebKitWebContext*()>& context, WebWindowSettings settings,
      WebWindowHooks hooks);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const std::string& label() const;
  // The top page's current address ("" before the first load). While a
  // navigation is pending this already names its target.
  std::string uri() const;
  // The address of the document committed last ("" before the first commit).
  const std::string& committed_uri() const;

  void show();
  void hide();
  void unminimize();
  void set_focus();
  bool is_visible() const;
  void set_title(const std::string& title);
  void load(const std::string& url);
  // Runs `script` in the page's main world; the result is dropped.
  void evaluate(const std::string& script);
  // Destroys the window (no close request).
  void destroy();

  struct Impl;

 private:
  explicit WebWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell::gtk
