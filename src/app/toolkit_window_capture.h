#pragma once
// A picture of one of our own windows as the toolkit draws it: its contents,
// without the frame and title bar, for a display that hands no program a
// picture of its window as the screen shows it (Wayland).

#include "platform/window_capture.h"

namespace app {

class ToolkitWindowCapture : public platform::WindowCapture {
 public:
  // Our shown top-level window titled exactly `title`, as blue, green, red
  // and an unused byte per pixel; nothing when there is none. On the UI
  // thread.
  std::optional<platform::CapturedPixels> capture(const std::string& title) override;
};

}  // namespace app
