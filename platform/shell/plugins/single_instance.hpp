// Single instance: the first process of a user listens on an abstract Unix
// socket named from the application identifier and the user id; a later
// launch hands its arguments and working directory over and ends with exit
// code 0 while the application is being built.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/core/app.hpp"

namespace shell::single_instance {

// Runs in the running instance, on the main thread, once per later launch.
using Callback =
    std::function<void(const AppHandle& app, std::vector<std::string> args, std::string cwd)>;

struct Options {
  // Replaces the name derived from the identifier (tests).
  std::optional<std::string> socket_name;
  // How a later launch ends after the hand-over; default: the process exits
  // with the code (logs flushed).
  std::function<void(int exit_code)> exit_process;
};

std::unique_ptr<Plugin> init(Callback on_second_instance, Options options = {});

// "<identifier>-si-<uid>", with "-<tag>" when the backend has a tag
// (Backend::instance_tag); used as an abstract socket name.
std::string socket_name(std::string_view identifier, unsigned uid, std::string_view tag = {});

enum class HandOver {
  delivered,    // a running instance of this user took the launch
  no_instance,  // nobody listens on the name
  refused,      // someone else listens (another user) or the exchange failed
};

// The client side: sends `args` and `cwd` to the instance listening on `name`
// and waits for its acknowledgement.
HandOver hand_over(const std::string& name, const std::vector<std::string>& args,
                   const std::string& cwd);

}  // namespace shell::single_instance
