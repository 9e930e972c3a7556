#include "platform/window_stacking.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <memory>

#include "platform/win32/win32_services.h"

namespace platform {

namespace {

// Windows applies the topmost band at once, shown or not, so nothing waits.
class TopmostBand : public WindowStacking {
 public:
  void set_keep_above(std::uintptr_t window, bool above) override {
    SetWindowPos(reinterpret_cast<HWND>(window), above ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  }
};

}  // namespace

std::unique_ptr<WindowStacking> win32::make_window_stacking() { return std::make_unique<TopmostBand>(); }

}  // namespace platform
