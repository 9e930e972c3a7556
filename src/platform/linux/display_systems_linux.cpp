// A Linux session runs Wayland or X11. Wayland comes first: in a Wayland
// session an X11 client (through XWayland) sees global keys and the
// clipboard only while one of its own windows has the focus.
#include "platform/display_services.h"
#include "platform/wayland/wayland_services.h"
#include "platform/x11/x11_services.h"

namespace platform {

std::vector<DisplaySystem> display_systems() {
  return {{"wayland", &wayland::open_display}, {"x11", &x11::open_display}};
}

}  // namespace platform
