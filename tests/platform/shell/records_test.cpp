// Typed shared records and the poisoning mutex.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "platform/shell/core/sync.hpp"
#include "tests/platform/shell/fixture.hpp"

namespace {

// Counter and shared_ptr<Counter> are different types, so both can be managed at once, and each
// lookup goes by its exact type.
struct Counter {
  int value = 0;
};
struct NeverRegistered {};

using shell_test::Harness;

TEST(SharedRecords, LookedUpByTypeFromAnyThread) {
  Harness h;
  auto b = h.builder();
  b.manage(Counter{7}).manage(std::make_shared<Counter>(Counter{9}));
  h.build(b);

  EXPECT_EQ(h.handle().state<Counter>().value, 7);
  int from_thread = 0;
  std::thread([&] { from_thread = h.handle().state<std::shared_ptr<Counter>>()->value; }).join();
  EXPECT_EQ(from_thread, 9);
  // try_state gives nullptr for an unmanaged type, where state() would end the process.
  EXPECT_EQ(h.handle().try_state<NeverRegistered>(), nullptr);
  // The record is one object, not a copy per lookup.
  h.handle().state<Counter>().value = 8;
  EXPECT_EQ(h.handle().state<Counter>().value, 8);
}

using SharedRecordsDeathTest = ::testing::Test;

// The second manage of one type ends the process at once, before any build.
TEST_F(SharedRecordsDeathTest, SecondRecordOfOneTypeEndsTheProcess) {
  EXPECT_DEATH(
      {
        Harness h;
        auto b = h.builder();
        b.manage(Counter{1}).manage(Counter{2});
      },
      "state for type '.*Counter' is already being managed");
}

TEST_F(SharedRecordsDeathTest, LookupBeforeManageEndsTheProcess) {
  Harness h;
  auto b = h.builder();
  h.build(b);
  EXPECT_DEATH((void)h.handle().state<NeverRegistered>(),
               "state\\(\\) called before manage\\(\\) for .*NeverRegistered");
}

TEST(PoisoningMutex, GetAndSetCopyUnderTheLock) {
  shell::Mutex<std::optional<std::string>> slot;
  EXPECT_EQ(slot.get(), std::nullopt);
  slot.set("a");
  EXPECT_EQ(slot.get(), "a");
  EXPECT_FALSE(slot.is_poisoned());
}

// An exception thrown while the guard lives marks the mutex poisoned for good, and any later get
// ends the process.
TEST(PoisoningMutexDeathTest, ExceptionWhileHeldPoisonsForGood) {
  shell::Mutex<int> value(1);
  try {
    auto guard = value.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.is_poisoned());
  EXPECT_DEATH((void)value.get(), "lock poisoned");
}

}  // namespace
