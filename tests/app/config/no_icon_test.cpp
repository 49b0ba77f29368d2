#include <gtest/gtest.h>

#include "app/config/context.hpp"
#include "platform/log/log.hpp"

// An executable without icon group 32512 starts without a default window
// icon, with one warning.
TEST(ContextWithoutIcon, OneWarningAndNoDefaultWindowIcon) {
  logging::Capture capture;
  const shell::AppContext context =
      app_config::build_app_context(app_config::embedded_asset_table());
  EXPECT_FALSE(context.default_window_icon.has_value());
  const auto lines = capture.messages(shell::ICON_LOG_TARGET);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      "failed to load the default window icon from the application icon resource: "))
      << lines[0];
  EXPECT_EQ(context.package.version.to_string(), "1.0.2");
}
