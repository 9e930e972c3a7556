#pragma once
// Process-wide set-up that must happen before any toolkit or thread starts.

#include <functional>

namespace platform {

// The very first call of main, before anything opens a file, a socket or a
// display: a standard descriptor (0-2) the parent left closed is opened on the
// null device, so no later connection takes its number; and a write over the
// file-size limit fails with an error instead of ending the process.
void init_process();

// Calls `request_quit` once, from a thread of the platform's, when the session
// asks the process to end (SIGTERM or SIGINT; console close on Windows). The
// callee must only post to the UI thread.
void on_termination_request(std::function<void()> request_quit);

}  // namespace platform
