/*
 * Checks that closures passed to run_on_main from several threads all run on the thread marked by
 * set_main_thread, in each poster's own order. It also checks that run_on_main runs inline when
 * already on that thread, while post_to_main always queues. Both tests drive the default GLib main
 * context by hand through iterate_until until the expected work has landed.
 */
#include "platform/shell/backends/gtk/main_loop.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <utility>
#include <vector>

namespace shell::gtk {
namespace {

// Iterates the default GLib context until done returns true. With may_block set to TRUE, each
// iteration waits for a source, so awaited work that never arrives makes the test hang rather than
// fail.
void iterate_until(const std::function<bool()>& done) {
  while (!done())
    g_main_context_iteration(nullptr, TRUE);
}

TEST(MainLoop, WorkFromManyThreadsRunsOnTheLoopInEachPostersOrder) {
  set_main_thread();
  constexpr int kThreads = 4;
  constexpr int kPosts = 200;
  std::vector<std::pair<int, int>> ran;  // touched on the loop's thread only
  bool off_thread = false;
  {
    // Leaving this scope joins every jthread, so all 800 posts (4 threads × 200) have been made
    // before the loop is iterated at all.
    std::vector<std::jthread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([t, &ran, &off_thread] {
        for (int i = 0; i < kPosts; ++i) {
          run_on_main([t, i, &ran, &off_thread] {
            if (!on_main_thread())
              off_thread = true;
            ran.emplace_back(t, i);
          });
        }
      });
    }
  }
  iterate_until([&] { return ran.size() == kThreads * kPosts; });
  EXPECT_FALSE(off_thread);
  // next[t] is the index that poster t must show next. Interleaving between posters is allowed,
  // but a drop or reorder within one poster breaks the sequence 0, 1, 2, … and fails.
  std::array<int, kThreads> next{};
  for (auto [t, i] : ran) {
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]) << "poster " << t;
    next[static_cast<std::size_t>(t)] = i + 1;
  }
}

TEST(MainLoop, OnTheLoopRunIsInlineAndPostIsQueued) {
  set_main_thread();
  std::vector<int> order;
  post_to_main([&] { order.push_back(2); });
  run_on_main([&] { order.push_back(1); });
  // Only the inline run has happened so far; the earlier post still waits in the queue until the
  // loop is iterated.
  EXPECT_EQ(order, std::vector<int>{1});
  iterate_until([&] { return order.size() == 2; });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace shell::gtk
