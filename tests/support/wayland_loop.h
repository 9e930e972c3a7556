#pragma once
// The loop of a Wayland test client's own thread.

#include <poll.h>
#include <wayland-client.h>

namespace qm_test {

// Dispatches the display's events until `stop` becomes readable or the
// connection breaks.
inline void serve_until_stopped(wl_display* display, int stop) {
  for (;;) {
    while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
    wl_display_flush(display);
    pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {stop, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) {
      wl_display_cancel_read(display);
      return;
    }
    if (wl_display_read_events(display) != 0 || wl_display_dispatch_pending(display) < 0) return;
  }
}

}  // namespace qm_test
