// Marshalling onto the GTK main loop (the default GLib main context).
#pragma once

#include <functional>

namespace shell::gtk {

// True on the thread that runs the GTK main loop.
bool on_main_thread();

// Runs `work` on the main loop: at once when called there, else queued.
void run_on_main(std::function<void()> work);

// Always queues `work`, also from the main thread (to leave a signal handler
// before acting).
void post_to_main(std::function<void()> work);

// Marks the calling thread as the main loop's thread and lets the default
// main context run queued work (called by the backend before the loop runs;
// work posted earlier waits until then).
void set_main_thread();

}  // namespace shell::gtk
