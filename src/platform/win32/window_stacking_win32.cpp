#include "platform/window_stacking.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace platform {

// Windows applies the topmost band at once, shown or not, so nothing waits.
void set_keep_above(std::uintptr_t window, bool above) {
  SetWindowPos(reinterpret_cast<HWND>(window), above ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

// Showing a window restores it from its last state on Windows: nothing to do.
void show_next_as_normal(std::uintptr_t) {}

}  // namespace platform
