/*
 * Lets the page open addresses with the system's default handler. setup registers an Opener record
 * that holds the application only weakly. invoke validates the open_url arguments and passes the
 * address through that record to the backend. The page script turns clicks on new-window links
 * into the same command.
 */
#include "platform/shell/plugins/opener.hpp"

#include <fmt/format.h>

#include "platform/shell/core/backend.hpp"

namespace shell::opener {

namespace {

// Clicks on links that would open a new window (target=_blank, Ctrl- or
// Shift-click) open the address through the opener's command instead.
constexpr std::string_view kLinkScript =
    "(function(){if(window.__nevatroOpenerLinks)return;window.__nevatroOpenerLinks=true;"
    "document.addEventListener('click',function(e){if(e.defaultPrevented||e.button!==0)return;"
    "var a=e.target&&e.target.closest?e.target.closest('a[href]'):null;if(!a)return;"
    "var "
    "blank=(a.target||'').toLowerCase()==='_blank';if(!blank&&!e.ctrlKey&&!e.shiftKey&&!e.metaKey)"
    "return;"
    "var api=window.__NEVATRO__,invoke=api&&api.core&&api.core.invoke;"
    "if(typeof invoke!=='function')return;"
    "e.preventDefault();invoke('plugin:opener|open_url',{url:a.href}).catch(function(){});},"
    "true);})();\n";

class OpenerPlugin final : public Plugin {
 public:
  std::string name() const override { return "opener"; }

  Result<> setup(const AppHandle& app, const Json&) override {
    app.manage(Opener(app.downgrade()));
    return {};
  }

  bool invoke(std::string_view command, Invoke& call) override {
    // Only open_url is claimed; returning false leaves any other command to be handled elsewhere.
    if (command != "open_url")
      return false;
    const Json* args = call.json();
    const Json* address = nullptr;
    if (args && args->is_object()) {
      if (auto it = args->find("url"); it != args->end() && it->is_string())
        address = &*it;
    }
    // The arguments must be an object with a string "url"; anything else is rejected with a
    // message naming the command.
    if (!address) {
      call.responder.reject(
          Json(fmt::format("invalid args for command {}: `url` must be a string", call.command)));
      return true;
    }
    // The record comes from setup, and its error message becomes the rejection text.
    auto opened = call.app.state<Opener>().open_url(address->get<std::string>());
    if (opened) {
      call.responder.resolve(Json(nullptr));
    } else {
      call.responder.reject(Json(opened.error().message));
    }
    return true;
  }

  // The script listens in the capture phase and skips clicks that are already prevented or not
  // made with the primary button. It cancels the click only when the page's invoke function
  // exists, and it swallows a failed command.
  std::string page_script() const override { return std::string(kLinkScript); }
};

}  // namespace

Result<> Opener::open_url(std::string_view address) const {
  auto app = app_.lock();
  if (!app)
    return std::unexpected(Error("the application has ended"));
  return app->backend().open_url(std::string(address));
}

std::unique_ptr<Plugin> init() {
  return std::make_unique<OpenerPlugin>();
}

}  // namespace shell::opener
