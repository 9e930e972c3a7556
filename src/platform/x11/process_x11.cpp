/*
 * Readies Xlib for threads and tests whether the X server can be reached, returning the problem as
 * text, or nullopt if there is none. init_threads() must come first, since the test itself calls
 * Xlib.
 */
#include "platform/process.h"

#include <cstdlib>

#include <X11/Xlib.h>

namespace platform {

void init_threads() { XInitThreads(); }

std::optional<std::string> display_problem() {
  const char* name = std::getenv("DISPLAY");
  // An empty DISPLAY is reported as not set, without trying a connection.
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

}  // namespace platform
