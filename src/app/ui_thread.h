#pragma once
// The one way other threads reach the UI thread: workers placing an answer on
// the clipboard, the signal thread asking to quit, the tray's commands.

#include <functional>

namespace app {

// Queues `fn` on the UI thread's event loop and returns at once. Does nothing
// once the application object is gone. Safe from any thread.
void post_to_ui(std::function<void()> fn);

// Runs `fn` on the UI thread and waits for it; what it throws is rethrown
// here. On the UI thread itself it runs directly: a blocking queued call from
// the UI thread to itself would deadlock. Throws std::runtime_error when there
// is no application to run it.
void run_on_ui(const std::function<void()>& fn);

}  // namespace app
