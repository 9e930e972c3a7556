// The services of an X11 session: every one of them talks to the X server on
// a connection of its own.
#include <cstdlib>
#include <memory>
#include <string>

#include <X11/Xlib.h>

#include "platform/display_services.h"
#include "platform/x11/x11_services.h"

namespace platform {

namespace {

// Keeps no state: each factory call goes straight to its x11 counterpart, and nothing of the
// connection tried in open_display() is held here.
class X11DisplayServices : public DisplayServices {
 public:
  std::string toolkit_platform() const override { return "xcb"; }
  std::unique_ptr<HotkeyService> make_hotkey_service() override { return x11::make_hotkey_service(); }
  std::unique_ptr<ClipboardReader> make_clipboard_reader(std::chrono::milliseconds timeout) override {
    return x11::make_clipboard_reader(timeout);
  }
  std::unique_ptr<ClipboardWriter> make_clipboard_writer() override { return x11::make_clipboard_writer(); }
  std::unique_ptr<WindowCapture> make_window_capture() override { return x11::make_window_capture(); }
  std::unique_ptr<WindowStacking> make_window_stacking() override { return x11::make_window_stacking(); }
  // The pointer is cast to xcb_connection_t*, so a Display* must not be passed. The result is null
  // if the pointer is null, the connection has an error or the toolkit's clipboard window isn't
  // found.
  std::unique_ptr<ToolkitListening> make_toolkit_listening(void* toolkit_connection) override {
    return x11::make_toolkit_listening(toolkit_connection);
  }
};

}  // namespace

std::unique_ptr<DisplayServices> x11::open_display() {
  // Before any other Xlib call in the process, the probe's own included.
  XInitThreads();
  const char* name = std::getenv("DISPLAY");
  // DISPLAY="" counts as unset. The exception's flag is false here and true below, where a display
  // was named but did not open.
  if (!name || !*name)
    throw DisplayUnavailable(
        "No display: Quillmint needs an X11 display (DISPLAY is not set). "
        "To try it headless: Xvfb :99 & DISPLAY=:99 quillmint",
        false);
  Display* probe = XOpenDisplay(nullptr);
  if (!probe)
    throw DisplayUnavailable("No display: Quillmint could not open the X11 display \"" + std::string(name) +
                                 "\" (is the X server running, and may this user connect to it?). "
                                 "To try it headless: Xvfb :99 & DISPLAY=:99 quillmint",
                             true);
  // Only a test: the hotkey service opens its own connection later, and can still throw if the
  // server has gone by then.
  XCloseDisplay(probe);
  return std::make_unique<X11DisplayServices>();
}

}  // namespace platform
