#pragma once
// Keeping a top-level window above the others, and bringing a hidden one back
// in its normal state, through the window manager.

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

  // Makes the hidden `window` come up in its normal state, not minimised, when
  // it is shown next. The toolkit tells the window manager how a window is to
  // come up and changes that only when it changes the window's state itself:
  // a window the manager restored, then hidden, would come up minimised.
  // Returns once the window system has it. Failures are ignored. Where
  // showing a window restores it from its last state (Windows, Wayland),
  // there is nothing to do.
  virtual void show_next_as_normal(std::uintptr_t /*window*/) {}
};

}  // namespace platform
