// The application context of this program: its configuration, identity,
// embedded page, scripts, default window icon and access policy.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/shell/context.hpp"

namespace app_config {

inline constexpr std::string_view PRODUCT_NAME = "Nevatro";
inline constexpr std::string_view VERSION_TEXT = "1.0.2";
inline constexpr std::string_view IDENTIFIER = "io.nevatro.desktop";
inline constexpr std::string_view PACKAGE_NAME = "nevatro-desktop";

// The executable's icon group, the default window icon's source.
inline constexpr int ICON_RESOURCE_ID = 32512;

// Stack of the start-up thread that builds the context.
inline constexpr std::size_t CONTEXT_THREAD_STACK_SIZE = 8 * 1024 * 1024;

// A step of the context builder failed; the text is the whole failure message.
class ContextPanic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The embedded pages: one entry, "/index.html", a brotli stream.
shell::AssetTable embedded_asset_table();

// Builds the whole context; throws ContextPanic when a fixed value fails to
// parse or compile (which the fixed values never do).
shell::AppContext build_app_context(shell::AssetTable assets);

// The start-up thread's body: build_app_context.
shell::AppContext context_thread_main(shell::AssetTable assets);

// Runs context_thread_main on a thread with CONTEXT_THREAD_STACK_SIZE and
// waits for it. Ends the process when the thread cannot start ("unable to
// create thread with 8MiB stack: ...") or when the builder fails (exit code 101).
shell::AppContext create_app_context(shell::AssetTable assets);

}  // namespace app_config
