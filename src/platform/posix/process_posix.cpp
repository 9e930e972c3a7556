// What a POSIX process needs at start and from its signals, whatever draws its windows.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/process.h"

namespace platform {

void init_process() {
  // A descriptor 0-2 left closed by whoever started us would be handed to the
  // next open(): the X connection would become "standard output" and console
  // lines would go into the X socket. open() takes the lowest free number, so
  // checking in order fills exactly the gaps.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened != -1 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  // Over a file-size limit the default action ends the process mid-save and
  // leaves the temporary file behind; ignored, the write fails with EFBIG and
  // the save reports it like any other write error.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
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
