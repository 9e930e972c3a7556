/*
 * Takes the Wayland clipboard as a separate client through wlr-data-control and answers paste
 * requests from a thread of its own. The constructor does its own dispatching: it binds the
 * globals, offers the formats, sets the selection, and then starts the thread, which runs the
 * display until the stop pipe is written. Paste requests reach State::send, whose counter
 * wait_requests reads under the mutex. The destructor joins the thread before it touches the
 * display again.
 */
#include "support/wayland_clipboard_owner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/wayland_loop.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace qm_test {

struct WaylandClipboardOwner::State {
  Formats formats;
  Mode mode;
  wl_display* display = nullptr;
  wl_seat* seat = nullptr;
  zwlr_data_control_manager_v1* manager = nullptr;
  zwlr_data_control_device_v1* device = nullptr;
  zwlr_data_control_source_v1* source = nullptr;
  std::vector<int> held;  // pipes a silent owner keeps
  std::thread thread;
  int stop_pipe[2] = {-1, -1};

  std::mutex mutex;
  std::condition_variable changed;
  unsigned requests = 0;

  // Takes over `fd` and closes it here, or in Silent mode leaves it to the destructor. A type that
  // isn't in `formats` gets no bytes, just the end of the pipe.
  void send(const char* mime, int fd) {
    {
      std::lock_guard lock(mutex);
      // Counted ahead of the write, so a waiting test wakes even while a large transfer is still
      // blocked on its reader.
      ++requests;
    }
    changed.notify_all();
    if (mode == Mode::Silent) {
      // An open write end gives the reader neither bytes nor end of file, so it keeps waiting.
      held.push_back(fd);
      return;
    }
    for (const auto& [type, bytes] : formats) {
      if (type != mime) continue;
      // Blocking: a large text goes over as fast as the reader drains it.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        // With O_NONBLOCK left on, a full pipe would end up here as EAGAIN and cut the content
        // short.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    }
    // Data-control sends no length: the closed pipe tells the reader the content is complete.
    close(fd);
  }

  void serve() {
    // A reader that gives up closes its end: the write fails instead of
    // ending the test.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    serve_until_stopped(display, stop_pipe[0]);
  }
};

WaylandClipboardOwner::WaylandClipboardOwner(Formats formats, Mode mode) : s_(std::make_unique<State>()) {
  State* s = s_.get();
  s->formats = std::move(formats);
  s->mode = mode;
  s->display = wl_display_connect(nullptr);
  if (!s->display) throw std::runtime_error("the test could not reach the Wayland display");
  wl_registry* registry = wl_display_get_registry(s->display);
  static const wl_registry_listener registry_listener = {
      [](void* data, wl_registry* r, uint32_t name, const char* interface, uint32_t) {
        auto* s = static_cast<State*>(data);
        if (std::strcmp(interface, wl_seat_interface.name) == 0 && !s->seat)
          s->seat = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
        else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0)
          s->manager = static_cast<zwlr_data_control_manager_v1*>(
              wl_registry_bind(r, name, &zwlr_data_control_manager_v1_interface, 1));
      },
      [](void*, wl_registry*, uint32_t) {},
  };
  wl_registry_add_listener(registry, &registry_listener, s);
  wl_display_roundtrip(s->display);
  wl_registry_destroy(registry);
  if (!s->seat || !s->manager) throw std::runtime_error("the compositor offers no data-control");

  s->device = zwlr_data_control_manager_v1_get_data_device(s->manager, s->seat);
  // Offers to us (our own content included) are of no interest: dropped.
  static const zwlr_data_control_device_v1_listener device_listener = {
      [](void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {},
      [](void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        if (offer) zwlr_data_control_offer_v1_destroy(offer);
      },
      [](void*, zwlr_data_control_device_v1*) {},
      [](void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        if (offer) zwlr_data_control_offer_v1_destroy(offer);
      },
  };
  zwlr_data_control_device_v1_add_listener(s->device, &device_listener, s);
  s->source = zwlr_data_control_manager_v1_create_data_source(s->manager);
  static const zwlr_data_control_source_v1_listener source_listener = {
      [](void* data, zwlr_data_control_source_v1*, const char* mime, int32_t fd) {
        static_cast<State*>(data)->send(mime, fd);
      },
      [](void*, zwlr_data_control_source_v1*) {},
  };
  zwlr_data_control_source_v1_add_listener(s->source, &source_listener, s);
  // The types have to be offered before set_selection; the protocol treats a later offer as an
  // error.
  for (const auto& [type, bytes] : s->formats) zwlr_data_control_source_v1_offer(s->source, type.c_str());
  zwlr_data_control_device_v1_set_selection(s->device, s->source);
  // Past the round trip the compositor has made us the owner.
  wl_display_roundtrip(s->display);

  if (pipe2(s->stop_pipe, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the clipboard owner");
  // Started last: the round trips above dispatch on the constructor's thread, and from here on the
  // new thread does so until it is joined.
  s->thread = std::thread([s] { s->serve(); });
}

WaylandClipboardOwner::~WaylandClipboardOwner() {
  State* s = s_.get();
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(s->stop_pipe[1], &byte, 1);
  // Past the join the serving thread no longer uses the display or `held`, so the clean-up below
  // needs no lock.
  s->thread.join();
  close(s->stop_pipe[0]);
  close(s->stop_pipe[1]);
  for (int fd : s->held) close(fd);
  zwlr_data_control_source_v1_destroy(s->source);
  zwlr_data_control_device_v1_destroy(s->device);
  zwlr_data_control_manager_v1_destroy(s->manager);
  wl_seat_destroy(s->seat);
  // The source's end empties the clipboard; the round trip sees it done.
  wl_display_roundtrip(s->display);
  wl_display_disconnect(s->display);
}

// Counts from construction and is not reset: after one request, wait_requests(1) returns at once
// and wait_requests(2) waits for the next. Gives false after ten seconds.
bool WaylandClipboardOwner::wait_requests(unsigned n) {
  std::unique_lock lock(s_->mutex);
  return s_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return s_->requests >= n; });
}

}  // namespace qm_test
