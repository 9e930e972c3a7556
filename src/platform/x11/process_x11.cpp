#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <X11/Xlib.h>

namespace platform {

void init_threads() { XInitThreads(); }

std::optional<std::string> display_problem() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name)
    return std::string(
        "No display: Quillmint needs an X11 display (DISPLAY is not set). "
        "To try it headless: Xvfb :99 & DISPLAY=:99 quillmint");
  Display* probe = XOpenDisplay(nullptr);
  if (!probe)
    return "No display: Quillmint could not open the X11 display \"" + std::string(name) +
           "\" (is the X server running, and may this user connect to it?). "
           "To try it headless: Xvfb :99 & DISPLAY=:99 quillmint";
  XCloseDisplay(probe);
  return std::nullopt;
}

namespace {

// Written by the signal handler, read by the watcher thread; set up once
// and kept open for the life of the process.
int g_signal_pipe[2] = {-1, -1};

void on_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

std::mutex g_callback_mutex;
std::function<void()> g_request_quit;

}  // namespace

void on_termination_request(std::function<void()> request_quit) {
  {
    std::lock_guard lock(g_callback_mutex);
    g_request_quit = std::move(request_quit);
  }
  static std::once_flag started;
  std::call_once(started, [] {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0)
      throw std::runtime_error("Could not make the pipe that carries termination signals.");
    // Only the handler's end must never block; the watcher sleeps in read().
    ::fcntl(g_signal_pipe[1], F_SETFL, ::fcntl(g_signal_pipe[1], F_GETFL) | O_NONBLOCK);

    std::thread([] {
      char byte;
      while (::read(g_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
      }
      // A second request ends the process the ordinary way, so a stuck
      // shutdown can still be interrupted.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      sigaction(SIGTERM, &dfl, nullptr);
      sigaction(SIGINT, &dfl, nullptr);
      std::function<void()> callback;
      {
        std::lock_guard lock(g_callback_mutex);
        callback = g_request_quit;
      }
      if (callback) callback();
    }).detach();

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
  });
}

}  // namespace platform
