#pragma once
// Process-wide set-up that must happen before any toolkit or thread starts.

#include <functional>
#include <optional>
#include <string>

namespace platform {

// Must be the first call of main: on X11 it makes Xlib safe for the hotkey
// thread's own connection (XInitThreads).
void init_threads();

// Why a window can't be shown here (no display), as a sentence that says what
// to try instead; nothing when a display is reachable.
std::optional<std::string> display_problem();

// Calls `request_quit` once, from a thread of the platform's, when the session
// asks the process to end (SIGTERM or SIGINT; console close on Windows). The
// callee must only post to the UI thread.
void on_termination_request(std::function<void()> request_quit);

}  // namespace platform
