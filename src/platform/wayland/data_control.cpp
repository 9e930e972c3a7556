/*
 * Checks with one registry round trip whether a compositor offers data-control and a seat, and
 * runs the event-loop turn that a connection's thread repeats. Both checks go through scan:
 * connect_data_control passes the registry and seat it found on to its caller, while
 * data_control_problem destroys them and keeps just the reason. dispatch_turn follows libwayland's
 * order of prepare, flush, poll, then read or cancel, and ends a prepared read on each path out.
 */
#include "platform/wayland/data_control.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace platform::wayland {

namespace {

// What a compositor offers for data-control, found with one round trip.
struct Globals {
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;  // the first one, bound
  // Registry names of the two managers; 0 means not announced.
  uint32_t wlr = 0, ext = 0;
};

// The globals on `display`, and why data-control can't be had there (empty
// when it can). The caller destroys the seat and the registry.
std::string scan(wl_display* display, Globals& found, const std::string& purpose) {
  found.registry = wl_display_get_registry(display);
  // Static because libwayland keeps the pointer, not a copy.
  static const wl_registry_listener listener = {
      [](void* data, wl_registry* r, uint32_t name, const char* interface, uint32_t) {
        auto* f = static_cast<Globals*>(data);
        if (std::strcmp(interface, wl_seat_interface.name) == 0 && !f->seat)
          f->seat = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
        else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0)
          f->wlr = name;
        else if (std::strcmp(interface, ext_data_control_manager_v1_interface.name) == 0)
          f->ext = name;
      },
      [](void*, wl_registry*, uint32_t) {},
  };
  wl_registry_add_listener(found.registry, &listener, &found);
  // The listener runs inside this round trip; before it, both names are still 0.
  if (wl_display_roundtrip(display) < 0) return "The Wayland display broke off the connection.";
  if (!found.ext && !found.wlr)
    return "The compositor offers no clipboard access to programs without the keyboard focus (data-control), "
           "so Quillmint can't " +
           purpose + " when a hotkey is pressed.";
  if (!found.seat) return "The Wayland display has no seat whose clipboard could be used.";
  return {};
}

void release(Globals& found) {
  if (found.seat) wl_seat_destroy(found.seat);
  if (found.registry) wl_registry_destroy(found.registry);
}

}  // namespace

DataControlConnection connect_data_control(const std::string& purpose) {
  DataControlConnection c;
  c.display = wl_display_connect(nullptr);
  if (!c.display) {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    throw std::runtime_error(std::string("Cannot reach the Wayland display \"") +
                             (name ? name : "wayland-0") + "\" to " + purpose + ".");
  }
  Globals found;
  if (std::string problem = scan(c.display, found, purpose); !problem.empty()) {
    // Proxies go before the connection they belong to.
    release(found);
    wl_display_disconnect(c.display);
    throw std::runtime_error(problem);
  }
  c.registry = found.registry;
  c.seat = found.seat;
  c.ext = found.ext != 0;
  // With ext 7 and wlr 5 this is 7; with ext 0 it is 5.
  c.manager = c.ext ? found.ext : found.wlr;
  return c;
}

std::string data_control_problem(wl_display* display, const std::string& purpose) {
  Globals found;
  std::string problem = scan(display, found, purpose);
  release(found);
  return problem;
}

bool dispatch_turn(wl_display* display, int wake, std::vector<pollfd>& fds) {
  if (fds.size() < 2) fds.resize(2);
  // Preparing fails while events are still queued, so they are dispatched first; poll would not
  // wake for them.
  while (wl_display_prepare_read(display) != 0)
    if (wl_display_dispatch_pending(display) < 0) return false;
  // EAGAIN means the socket is full: the unsent requests stay buffered for a later flush.
  if (wl_display_flush(display) < 0 && errno != EAGAIN) {
    wl_display_cancel_read(display);
    return false;
  }
  fds[0] = {wl_display_get_fd(display), POLLIN, 0};
  fds[1] = {wake, POLLIN, 0};
  if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
    wl_display_cancel_read(display);
    return false;
  }
  if (fds[0].revents & POLLIN) {
    if (wl_display_read_events(display) < 0) return false;
  } else {
    wl_display_cancel_read(display);
  }
  if (fds[0].revents & (POLLERR | POLLHUP)) return false;
  // Reading only queued the events; the listeners run here, on the calling thread.
  if (wl_display_dispatch_pending(display) < 0) return false;
  if (fds[1].revents & POLLIN) {
    // Drained before the caller looks at its queue, so a request queued
    // after this point always leaves a byte for the next turn.
    char buf[64];
    // Needs a non-blocking `wake`: the loop ends when the empty pipe gives EAGAIN. 70 waiting
    // bytes take reads of 64 and 6.
    while (::read(wake, buf, sizeof buf) > 0) {
    }
  }
  return true;
}

}  // namespace platform::wayland
