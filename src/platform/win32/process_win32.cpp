#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <atomic>
#include <mutex>

#include "platform/process.h"

namespace platform {

// A GUI process here has no standard handles to reuse by accident, and file
// size limits are not signalled: nothing to prepare.
void init_process() {}

namespace {

std::mutex g_callback_mutex;
std::function<void()> g_request_quit;
std::atomic<bool> g_requested{false};

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: break;
    default: return FALSE;
  }
  if (!g_requested.exchange(true)) {
    std::function<void()> callback;
    {
      std::lock_guard lock(g_callback_mutex);
      callback = g_request_quit;
    }
    if (callback) callback();
  }
  // For a closing console the process ends as soon as this handler returns;
  // waiting here gives the UI thread the system's grace period to quit.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void on_termination_request(std::function<void()> request_quit) {
  {
    std::lock_guard lock(g_callback_mutex);
    g_request_quit = std::move(request_quit);
  }
  static std::once_flag installed;
  std::call_once(installed, [] { SetConsoleCtrlHandler(on_console_event, TRUE); });
}

}  // namespace platform
