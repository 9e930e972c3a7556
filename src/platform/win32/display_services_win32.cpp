// Windows has one desktop, always there for a program with a window.
#include "platform/display_services.h"
#include "platform/win32/win32_services.h"

namespace platform {

namespace {

// Presents the Windows desktop as a single display system: display_systems() pairs one name with
// open_desktop, and calling that builds this object, which holds no state and passes requests for
// services on to the win32 factories.
class Win32DisplayServices : public DisplayServices {
 public:
  std::string toolkit_platform() const override { return {}; }
  std::unique_ptr<HotkeyService> make_hotkey_service() override { return win32::make_hotkey_service(); }
  std::unique_ptr<ClipboardReader> make_clipboard_reader(std::chrono::milliseconds timeout) override {
    return win32::make_clipboard_reader(timeout);
  }
  std::unique_ptr<ClipboardWriter> make_clipboard_writer() override { return win32::make_clipboard_writer(); }
  std::unique_ptr<WindowCapture> make_window_capture() override { return win32::make_window_capture(); }
  std::unique_ptr<WindowStacking> make_window_stacking() override { return win32::make_window_stacking(); }
};

std::unique_ptr<DisplayServices> open_desktop() { return std::make_unique<Win32DisplayServices>(); }

}  // namespace

// The entry holds the function, not its result, so nothing is built until a caller invokes it.
std::vector<DisplaySystem> display_systems() { return {{"windows", &open_desktop}}; }

}  // namespace platform
