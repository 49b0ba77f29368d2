// A headless application for the shell's tests: a context whose policy admits
// the given commands from windows "main" and "side" on local pages and on
// https://app.example, and helpers to build and start it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/backends/headless/headless.hpp"
#include "platform/shell/core/app.hpp"

namespace shell_test {

inline constexpr const char* kPage = "https://app.example/streaming";

inline shell::AppContext make_context(const std::vector<std::string>& commands) {
  shell::AppContext context;
  context.config.product_name = "Example";
  context.config.version = "1.2.3";
  context.config.identifier = "io.example.shell-test";
  context.package.name = "Example";
  context.package.version = semver::parse("1.2.3").value();
  shell::AccessPolicy policy;
  policy.app_manifest_present = true;
  for (const auto& command : commands) {
    std::vector<shell::CommandGrant> grants;
    for (int i = 0; i < 2; ++i) {
      shell::CommandGrant grant{i == 0
                                    ? shell::CallerContext::local()
                                    : shell::CallerContext::remote("https://app.example/*").value(),
                                {shell::GlobPattern::compile("main").value(),
                                 shell::GlobPattern::compile("side").value()},
                                {},
                                std::nullopt};
      grants.push_back(std::move(grant));
    }
    policy.allowed.emplace(command, std::move(grants));
  }
  context.authority = shell::CommandAuthority({}, std::move(policy));
  return context;
}

// The commands the tests call.
inline std::vector<std::string> default_commands() {
  return {"greet",
          "bytes",
          "later",
          "drop",
          "plugin:event|listen",
          "plugin:event|unlisten",
          "plugin:opener|open_url",
          "plugin:process|exit",
          "vcam_Status",
          "missing"};
}

// A built application on a headless backend driven by the test's thread.
struct Harness {
  std::shared_ptr<shell::headless::Backend> backend = shell::headless::Backend::create();
  std::optional<shell::App> app;

  shell::Builder builder() { return shell::Builder::new_with_backend(backend); }

  void build(shell::Builder& b, std::vector<std::string> commands = default_commands()) {
    auto built = b.build(make_context(commands));
    ASSERT_TRUE(built.has_value()) << built.error().message;
    app.emplace(std::move(*built));
  }

  const shell::AppHandle& handle() const { return app->handle(); }

  // Starts the application and runs its loop until nothing is left to do.
  void start(shell::RunEventHandler on_run = nullptr) {
    app->start(std::move(on_run));
    backend->run_until_idle();
  }

  shell::Window open_main(std::string url = kPage) {
    auto window =
        shell::WindowBuilder(handle(), "main", shell::WebviewUrl::external(url::parse(url).value()))
            .build();
    EXPECT_TRUE(window.has_value());
    return *window;
  }

  shell::headless::PageCall call(std::string command,
                                 shell::InvokeBody body = shell::Json::object()) {
    auto pending = backend->invoke("main", command, std::move(body));
    EXPECT_TRUE(backend->wait_for([&] { return pending.done(); }));
    return pending;
  }
};

}  // namespace shell_test
