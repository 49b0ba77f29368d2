/*
 * Tests the runtime primitives. Tasks run a body with a stop token; join returns or rethrows its
 * result, and cancel or dropping the handle stops the body. Watch channels keep only the newest
 * value with a version per receiver. Channel is an ordered queue that closes when every sender is
 * gone. FairMutex serves queued turns in the order they were taken. WorkerPool runs posted work on
 * a bounded number of threads that end when idle and logs any exception under the poster's owner.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/fair_mutex.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"
#include "platform/runtime/workers.hpp"

using namespace std::chrono_literals;

namespace {

TEST(Task, JoinReturnsTheBodysResultAndRethrows) {
  auto answer = rt::spawn([](std::stop_token) { return 42; });
  EXPECT_EQ(answer.join(), 42);

  // The exception does not escape the task's thread; join rethrows it.
  auto failing = rt::spawn([](std::stop_token) -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(failing.join(), std::runtime_error);

  // block_on takes either the task from spawn_blocking or a plain callable and returns its result.
  EXPECT_EQ(rt::block_on(rt::spawn_blocking([] { return std::string("done"); })), "done");
  EXPECT_EQ(rt::block_on([] { return 7; }), 7);
}

// Cancel must wake a task out of every kind of wait and return only after the
// body has ended.
TEST(Task, CancelWakesEveryKindOfWait) {
  auto [wtx, wrx] = rt::Watch<int>::channel(0);
  auto [ctx, crx] = rt::Channel<int>::create();
  std::atomic<int> ended{0};

  auto sleeper = rt::spawn([&](std::stop_token stop) {
    // sleep_for returns false when the stop token cuts the sleep short.
    EXPECT_FALSE(rt::sleep_for(1h, stop));
    ++ended;
  });
  auto watcher = rt::spawn([&, rx = std::move(wrx)](std::stop_token stop) mutable {
    EXPECT_EQ(rx.changed(stop), rt::WatchResult::stopped);
    ++ended;
  });
  auto receiver = rt::spawn([&, rx = std::move(crx)](std::stop_token stop) mutable {
    EXPECT_FALSE(rx.recv(stop).has_value());
    ++ended;
  });

  std::this_thread::sleep_for(20ms);  // let them reach their waits (not required for correctness)
  // cancel returns only after the body has ended, so all three increments are done by the time the
  // count is read.
  sleeper.cancel();
  watcher.cancel();
  receiver.cancel();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_TRUE(sleeper.is_finished());
}

TEST(Task, DroppedHandleCancelsDetachedOneRunsOn) {
  std::atomic<bool> stopped{false};
  {
    // The handle is destroyed without detach, which stops the sleep and waits for the body, so
    // `stopped` is already true after the block.
    auto task = rt::spawn([&](std::stop_token stop) {
      rt::sleep_for(1h, stop);
      stopped = true;
    });
  }
  EXPECT_TRUE(stopped.load());

  std::atomic<bool> ran{false};
  auto [tx, rx] = rt::Channel<int>::create();
  {
    auto task = rt::spawn([&, tx = std::move(tx)](std::stop_token) mutable {
      ran = true;
      tx.send(1);
    });
    // A detached task outlives its handle; recv blocks until the body has sent.
    task.detach();
  }
  EXPECT_EQ(rx.recv(std::stop_token{}), 1);
  EXPECT_TRUE(ran.load());
}

TEST(Task, SleepRunsItsFullTimeWithoutStop) {
  const auto start = std::chrono::steady_clock::now();
  // With a stop token that never fires, the full 5 ms passes and the result is true.
  EXPECT_TRUE(rt::sleep_for(5ms, std::stop_token{}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
}

TEST(Watch, ReceiverStartsAtTheCurrentVersion) {
  auto [tx, first] = rt::Watch<int>::channel(0);
  tx.send(1);
  // A new receiver starts at the current version, while `first` still sits at version 0 and sees
  // the send.
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());  // made after the publish: does not see it
  EXPECT_TRUE(first.has_changed());
  EXPECT_EQ(late.borrow(), 1);

  // A send always bumps the version, even with an equal value.
  tx.send(1);  // same value still wakes
  EXPECT_EQ(late.changed(std::stop_token{}), rt::WatchResult::changed);
  EXPECT_FALSE(late.has_changed());
}

TEST(Watch, BurstsMergeIntoOneWakeWithTheNewestValue) {
  auto [tx, rx] = rt::Watch<std::string>::channel("idle");
  tx.send("connecting");
  tx.send("waiting");
  tx.send("streaming");
  // Three sends before any wait give one wake, with the value of the last send.
  EXPECT_EQ(rx.changed(std::stop_token{}), rt::WatchResult::changed);
  EXPECT_EQ(rx.borrow(), "streaming");
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, ReportsClosedOnceEverySenderIsGone) {
  auto [tx, rx] = rt::Watch<int>::channel(0);
  auto copy = tx;
  tx.send(5);
  { auto gone = std::move(tx); }
  // The pending change is reported before any close.
  EXPECT_EQ(rx.changed(std::stop_token{}), rt::WatchResult::changed);  // unseen change first
  auto waiter =
      rt::spawn([rx = std::move(rx)](std::stop_token stop) mutable { return rx.changed(stop); });
  { auto gone = std::move(copy); }
  // The waiter sees closed only after `copy`, the last sender, is dropped.
  EXPECT_EQ(waiter.join(), rt::WatchResult::closed);
}

// Many publishers, one slow receiver: the last publish is always seen, no
// wake-up is lost.
TEST(Watch, NoLostWakeUpsUnderContention) {
  // There are 4 × 2000 = 8000 sends in all. Each sender's last value is 2000, so whichever sender
  // finishes last, the final value is 2000.
  constexpr int kSenders = 4, kPerSender = 2000;
  auto [tx, rx] = rt::Watch<int>::channel(0);
  std::vector<rt::Task> senders;
  std::atomic<int> done{0};
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(rt::spawn([&, tx = tx](std::stop_token) mutable {
      for (int i = 1; i <= kPerSender; ++i)
        tx.send(i);
      ++done;
    }));
  }
  { auto drop = std::move(tx); }
  int wakes = 0;
  // Bursts may merge, so wakes can be anywhere from 1 to 8000. The loop ends on closed once every
  // task's copy is gone.
  while (rx.changed(std::stop_token{}) == rt::WatchResult::changed)
    ++wakes;
  for (auto& s : senders)
    s.join();
  EXPECT_EQ(done.load(), kSenders);
  EXPECT_GE(wakes, 1);
  EXPECT_LE(wakes, kSenders * kPerSender);
  EXPECT_EQ(rx.borrow(), kPerSender);
}

TEST(Channel, DeliversInOrderAndClosesWhenSendersAreGone) {
  auto [tx, rx] = rt::Channel<int>::create();
  auto producer = rt::spawn([tx = std::move(tx)](std::stop_token) mutable {
    for (int i = 0; i < 1000; ++i)
      tx.send(i);
  });
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(rx.recv(std::stop_token{}), i);
  producer.join();
  // Once the producer task has ended, its moved-in sender is gone, so recv returns empty and the
  // channel reads as closed.
  EXPECT_FALSE(rx.recv(std::stop_token{}).has_value());
  EXPECT_TRUE(rx.is_closed());
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = rt::Channel<int>::create();
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  // send reports false once the receiver has been dropped.
  EXPECT_FALSE(tx.send(2));
}

TEST(Channel, ManySendersNothingLost) {
  auto [tx, rx] = rt::Channel<int>::create();
  std::vector<rt::Task> senders;
  for (int s = 0; s < 4; ++s) {
    senders.push_back(rt::spawn([tx = tx](std::stop_token) mutable {
      for (int i = 0; i < 500; ++i)
        tx.send(1);
    }));
  }
  { auto drop = std::move(tx); }
  int sum = 0;
  while (auto v = rx.recv(std::stop_token{}))
    sum += *v;
  // 4 senders × 500 ones = 2000 proves no value was lost.
  EXPECT_EQ(sum, 2000);
}

// Turns taken in one order are served in that order, whatever order their
// threads come to wait in; a turn dropped unserved passes on.
TEST(FairMutex, ServesTurnsInTheOrderTheyWereTaken) {
  rt::FairMutex mutex;
  auto first = mutex.lock();
  std::vector<rt::FairMutex::Turn> turns;
  for (int i = 0; i < 5; ++i)
    turns.push_back(mutex.queue());
  // The third turn is moved out and erased, so `turns` keeps the first, second, fourth and fifth
  // turns under indexes 0 to 3.
  rt::FairMutex::Turn skipped = std::move(turns[2]);
  turns.erase(turns.begin() + 2);
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<rt::Task> waiters;
  for (int i = 3; i >= 0; --i) {  // the last turn's thread waits first
    waiters.push_back(rt::spawn([&, i, turn = std::move(turns[i])](std::stop_token) mutable {
      turn.wait();
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    }));
  }
  // Dropping an unserved turn must pass its place on; otherwise index 2 would never be served.
  skipped = {};  // leaves the queue before its turn came
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lock(order_mutex);
    EXPECT_TRUE(order.empty());  // the first turn still holds the permit
  }
  // Releasing the first lock starts the chain: each waiter is served only after the one queued
  // before it.
  first = {};
  for (auto& waiter : waiters)
    waiter.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  auto again = mutex.lock();  // free again
  EXPECT_TRUE(again.valid());
}

// A burst queues on the pool's few threads and the threads end once idle;
// one worker runs the tasks in posting order.
TEST(WorkerPool, BurstQueuesOnBoundedThreads) {
  constexpr int kTasks = 2000;
  for (std::size_t workers : {std::size_t{1}, std::size_t{3}}) {
    // The second argument is an idle time; the test below waits for the workers to end after 50 ms
    // without work.
    rt::WorkerPool pool(workers, 50ms);
    std::mutex mutex;
    std::vector<int> started;
    std::size_t most_threads = 0;
    std::atomic<int> done{0};
    for (int i = 0; i < kTasks; ++i) {
      pool.post({}, [&, i] {
        {
          std::lock_guard lock(mutex);
          started.push_back(i);
          // This records the most worker threads seen from inside a task, to check the pool never
          // exceeds `workers`.
          most_threads = std::max(most_threads, pool.worker_count());
        }
        ++done;
      });
    }
    while (done.load() < kTasks)
      std::this_thread::sleep_for(1ms);
    EXPECT_LE(most_threads, workers);
    std::vector<int> expected(kTasks);
    for (int i = 0; i < kTasks; ++i)
      expected[i] = i;
    // With several workers, start order can interleave, so only the set of starts is compared; a
    // single worker must keep exact posting order.
    if (workers > 1)
      std::sort(started.begin(), started.end());
    EXPECT_EQ(started, expected);
    // The loop waits up to 200 × 5 ms = 1 s for idle threads to end.
    for (int i = 0; i < 200 && pool.worker_count() > 0; ++i)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(pool.worker_count(), 0u);
  }
}

// A failing task is logged under its owner's target; the worker goes on.
TEST(WorkerPool, FailingTaskIsLoggedUnderItsOwner) {
  logging::Capture capture("info");
  {
    rt::WorkerPool pool(1);
    // The owner's first field is the log target and the second a prefix for the message.
    pool.post({"vcam_core", "vcam: "}, [] { throw std::runtime_error("boom"); });
    // A thrown value that is not a std::exception is logged without a ": what" suffix.
    pool.post({"nevatro_desktop"}, [] { throw 5; });
    std::atomic<bool> ran{false};
    // With one worker, tasks run in posting order, so once `ran` is set both failing tasks have
    // already been logged.
    pool.post({}, [&] { ran = true; });
    while (!ran.load())
      std::this_thread::sleep_for(1ms);
  }
  // A detached task's exception cannot reach a join, so it is logged under the task owner's
  // target.
  auto task = rt::spawn(rt::TaskOwner{"nevatro_desktop::updater"},
                        [](std::stop_token) { throw std::runtime_error("lost"); });
  task.detach();
  // The task is detached, so the loop polls up to 1 s for its record to appear.
  for (int i = 0; i < 200 && capture.records().size() < 3; ++i)
    std::this_thread::sleep_for(5ms);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].target, "vcam_core");
  EXPECT_EQ(records[0].level, logging::Level::warn);
  EXPECT_EQ(records[0].message, "vcam: task ended by an exception: boom");
  EXPECT_EQ(records[1].target, "nevatro_desktop");
  EXPECT_EQ(records[1].message, "task ended by an exception");
  EXPECT_EQ(records[2].target, "nevatro_desktop::updater");
  EXPECT_EQ(records[2].message, "task ended by an exception: lost");
}

}  // namespace
