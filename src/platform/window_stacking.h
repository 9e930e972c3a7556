#pragma once
// Keeping a top-level window above the others, through the window manager.

#include <cstdint>

namespace platform {

class WindowStacking {
 public:
  virtual ~WindowStacking() = default;
  // Asks that `window` (its native id: an X window id, an HWND) stay above
  // other windows, or no longer do so. Returns at once; the request may go
  // out on a thread of the platform's. A window manager only honours this
  // for a window it has taken on, so for a window that is not on screen yet
  // the request waits until it is, and requests made meanwhile keep their
  // spacing in time, counted from that moment: "above now, not 100 ms later"
  // gives 100 ms above on screen. Failures are ignored; stacking is a
  // courtesy, and where the display lets no program ask for it, nothing
  // happens.
  virtual void set_keep_above(std::uintptr_t window, bool above) = 0;
};

}  // namespace platform
