#include "platform/shell/backends/gtk/main_loop.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace shell::gtk {
namespace {

// Work for the main loop waits in one queue; posters only take its lock and
// signal an eventfd that the loop watches. Posting threads never touch GLib's
// own structures, and the queue keeps every poster's order.
struct WorkQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  int wakeup = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  bool watching = false;  // main thread only
};

WorkQueue& queue() {
  static WorkQueue* instance = new WorkQueue();  // lives as long as the process
  return *instance;
}

std::atomic<std::thread::id> main_thread_id{};

gboolean drain(gint fd, GIOCondition, gpointer) {
  std::uint64_t count = 0;
  while (read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
  }
  std::deque<std::function<void()>> ready;
  {
    std::lock_guard lock(queue().mutex);
    ready.swap(queue().tasks);
  }
  for (auto& task : ready)
    task();
  return G_SOURCE_CONTINUE;
}

}  // namespace

void set_main_thread() {
  main_thread_id.store(std::this_thread::get_id());
  WorkQueue& work = queue();
  if (work.watching || work.wakeup < 0)
    return;
  work.watching = true;
  g_unix_fd_add(work.wakeup, G_IO_IN, drain, nullptr);
}

bool on_main_thread() {
  return main_thread_id.load() == std::this_thread::get_id();
}

void run_on_main(std::function<void()> work) {
  if (on_main_thread()) {
    work();
    return;
  }
  post_to_main(std::move(work));
}

void post_to_main(std::function<void()> work) {
  WorkQueue& pending = queue();
  {
    std::lock_guard lock(pending.mutex);
    pending.tasks.push_back(std::move(work));
  }
  const std::uint64_t one = 1;
  (void)!write(pending.wakeup, &one, sizeof one);
}

}  // namespace shell::gtk
