/*
 * Without the icon group in this executable, loading its icon fails with an os error.
 */
#include <gtest/gtest.h>

#include "platform/os/os.hpp"

TEST(OsIcon, AnExecutableWithoutTheIconGroupHasNoIcon) {
  auto icon = os::load_executable_icon(32512);
  ASSERT_FALSE(icon);
  EXPECT_NE(icon.error().find("os error"), std::string::npos) << icon.error();
}
