// The services of a Wayland session. Hotkeys go through the desktop's
// shortcuts portal, or kglobalaccel on Plasma without one; the clipboard
// through data-control, the one way a program reaches it without the
// keyboard focus. A desktop that offers neither keeps the window, the tray
// and the settings working, and says at start what will not.
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/display_services.h"
#include "platform/wayland/bus_hotkey_service.h"
#include "platform/wayland/data_control.h"
#include "platform/wayland/wayland_services.h"

namespace platform::wayland {

namespace {

// The clipboard where the compositor gives no access: every read says why.
class UnavailableClipboardReader : public ClipboardReader {
 public:
  explicit UnavailableClipboardReader(std::string why) : why_(std::move(why)) {}
  std::string read_text() override { throw ClipboardReadError(why_); }

 private:
  const std::string why_;
};

class UnavailableClipboardWriter : public ClipboardWriter {
 public:
  explicit UnavailableClipboardWriter(std::string why) : why_(std::move(why)) {}
  void write_text(std::string) override { throw ClipboardWriteError(why_); }
  void hand_over(std::chrono::milliseconds) override {}

 private:
  const std::string why_;
};

// No Wayland protocol lets a program keep its window above others; a window
// the compositor maps comes up in front, with the focus, on its own.
class CompositorStacking : public WindowStacking {
 public:
  void set_keep_above(std::uintptr_t, bool) override {}
};

// Why hotkeys can't be had here, as a sentence; empty when they can.
std::string hotkeys_problem() {
  try {
    Bus bus = open_session_bus();
    try {
      require_shortcuts_portal(bus.get());
      return {};
    } catch (const std::runtime_error& portal) {
      if (PlasmaShortcuts::present(bus.get())) return {};
      return std::string(portal.what()) + ", nor kglobalaccel, so no hotkey can be bound.";
    }
  } catch (const BusError& e) {
    return std::string(e.what()) + " No hotkey can be bound without it.";
  }
}

class WaylandDisplayServices : public DisplayServices {
 public:
  // `clipboard_problem`: why the clipboard can't be reached without the
  // focus; empty when it can.
  explicit WaylandDisplayServices(std::string clipboard_problem)
      : hotkeys_problem_(hotkeys_problem()), clipboard_problem_(std::move(clipboard_problem)) {}

  // Where the toolkit's Wayland plugin is not installed, the window goes
  // through XWayland; none of the services here depends on it.
  std::string toolkit_platform() const override { return "wayland;xcb"; }

  std::vector<Limitation> limitations() const override {
    std::vector<Limitation> out;
    if (!hotkeys_problem_.empty()) out.push_back({"Hotkeys unavailable: verbs can't run", hotkeys_problem_});
    if (!clipboard_problem_.empty())
      out.push_back({"Clipboard unavailable: verbs can't run", clipboard_problem_});
    return out;
  }

  std::unique_ptr<HotkeyService> make_hotkey_service() override { return wayland::make_hotkey_service(); }

  std::unique_ptr<ClipboardReader> make_clipboard_reader(std::chrono::milliseconds timeout) override {
    if (!clipboard_problem_.empty()) return std::make_unique<UnavailableClipboardReader>(clipboard_problem_);
    try {
      return make_data_control_clipboard_reader(timeout);
    } catch (const std::runtime_error& e) {
      return std::make_unique<UnavailableClipboardReader>(e.what());
    }
  }

  std::unique_ptr<ClipboardWriter> make_clipboard_writer() override {
    if (!clipboard_problem_.empty()) return std::make_unique<UnavailableClipboardWriter>(clipboard_problem_);
    try {
      return make_data_control_clipboard_writer();
    } catch (const std::runtime_error& e) {
      return std::make_unique<UnavailableClipboardWriter>(e.what());
    }
  }

  // A client sees only its own surfaces, never the frame the compositor
  // draws around them.
  std::unique_ptr<WindowCapture> make_window_capture() override { return nullptr; }

  std::unique_ptr<WindowStacking> make_window_stacking() override {
    return std::make_unique<CompositorStacking>();
  }

 private:
  const std::string hotkeys_problem_;
  const std::string clipboard_problem_;
};

}  // namespace

std::unique_ptr<HotkeyService> make_hotkey_service() {
  std::string portal;
  try {
    return make_portal_hotkey_service();
  } catch (const std::runtime_error& e) {
    portal = e.what();
  }
  try {
    return make_kglobalaccel_hotkey_service();
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(portal + "; " + e.what());
  }
}

std::unique_ptr<DisplayServices> open_display() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) throw DisplayUnavailable("No Wayland display: WAYLAND_DISPLAY is not set.", false);
  // A connection handed over as a descriptor can serve one client only, and
  // every service here needs one of its own (the first connect would take it).
  if (std::getenv("WAYLAND_SOCKET"))
    throw DisplayUnavailable(
        "Quillmint can't use the Wayland display it was handed as WAYLAND_SOCKET: it needs connections of "
        "its own, by the display's name.",
        true);
  // One connection for both questions: a compositor may take its time over
  // every new one (kwin reads the client's executable each time).
  wl_display* probe = wl_display_connect(name);
  if (!probe)
    throw DisplayUnavailable("No display: Quillmint could not reach the Wayland display \"" +
                                 std::string(name) + "\" (is the compositor running?).",
                             true);
  std::string clipboard = data_control_problem(probe, "read the copied text or put answers on the clipboard");
  wl_display_disconnect(probe);
  return std::make_unique<WaylandDisplayServices>(std::move(clipboard));
}

}  // namespace platform::wayland
