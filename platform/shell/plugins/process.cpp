/*
 * Answers two page commands, exit and restart, by resolving the call first and only then asking
 * the application handle to end or restart.
 */
#include "platform/shell/plugins/process.hpp"

#include <fmt/format.h>

namespace shell::process {

namespace {

class ProcessPlugin final : public Plugin {
 public:
  std::string name() const override { return "process"; }

  bool invoke(std::string_view command, Invoke& call) override {
    if (command == "exit") {
      // Absent args, args that are not an object, or no "code" key all give exit code 0. A "code"
      // that is not an integer rejects the call and nothing exits.
      int code = 0;
      if (const Json* args = call.json(); args && args->is_object()) {
        if (auto it = args->find("code"); it != args->end()) {
          if (!it->is_number_integer()) {
            call.responder.reject(Json(fmt::format(
                "invalid args for command {}: `code` must be an integer", call.command)));
            return true;
          }
          code = it->get<int>();
        }
      }
      call.responder.resolve(Json(nullptr));
      call.app.exit(code);
      return true;
    }
    if (command == "restart") {
      call.responder.resolve(Json(nullptr));
      call.app.restart();
      return true;
    }
    return false;
  }
};

}  // namespace

std::unique_ptr<Plugin> init() {
  return std::make_unique<ProcessPlugin>();
}

}  // namespace shell::process
