#include "platform/wayland/data_control.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace platform::wayland {

DataControlConnection connect_data_control(const std::string& purpose) {
  DataControlConnection c;
  c.display = wl_display_connect(nullptr);
  if (!c.display) {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    throw std::runtime_error(std::string("Cannot reach the Wayland display \"") +
                             (name ? name : "wayland-0") + "\" to " + purpose + ".");
  }
  struct Found {
    wl_seat* seat = nullptr;
    uint32_t wlr = 0, ext = 0;
  } found;
  c.registry = wl_display_get_registry(c.display);
  static const wl_registry_listener listener = {
      [](void* data, wl_registry* r, uint32_t name, const char* interface, uint32_t) {
        auto* f = static_cast<Found*>(data);
        if (std::strcmp(interface, wl_seat_interface.name) == 0 && !f->seat)
          f->seat = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
        else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0)
          f->wlr = name;
        else if (std::strcmp(interface, ext_data_control_manager_v1_interface.name) == 0)
          f->ext = name;
      },
      [](void*, wl_registry*, uint32_t) {},
  };
  wl_registry_add_listener(c.registry, &listener, &found);
  std::string problem;
  if (wl_display_roundtrip(c.display) < 0)
    problem = "The Wayland display broke off the connection.";
  else if (!found.seat)
    problem = "The Wayland display has no seat whose clipboard could be used.";
  else if (!found.ext && !found.wlr)
    problem =
        "The compositor offers no clipboard access to programs without the keyboard focus (data-control), "
        "so Quillmint can't " +
        purpose + " when a hotkey is pressed.";
  if (!problem.empty()) {
    if (found.seat) wl_seat_destroy(found.seat);
    wl_registry_destroy(c.registry);
    wl_display_disconnect(c.display);
    throw std::runtime_error(problem);
  }
  c.seat = found.seat;
  c.ext = found.ext != 0;
  c.manager = c.ext ? found.ext : found.wlr;
  return c;
}

}  // namespace platform::wayland
