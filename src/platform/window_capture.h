#pragma once
// A picture of a top-level window, frame and title bar included, as the
// screen shows it now. The display's capture comes from its services
// (display_services.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

class CaptureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CapturedPixels {
  int width = 0;
  int height = 0;
  // The bitmap's bits as the OS gave them, rows top to bottom with no gap.
  // At 32 bits per pixel each pixel is blue, green, red and an ignored byte;
  // on a display of another depth there are fewer bytes than width × height × 4.
  std::vector<std::uint8_t> bits;
  // False when the picture is the window's own contents only, without the
  // frame and title bar the desktop draws around it.
  bool frame = true;
};

class WindowCapture {
 public:
  virtual ~WindowCapture() = default;
  // The shown top-level window whose title is exactly `title`; nothing when
  // there is none. Throws CaptureError when the window can't be copied.
  virtual std::optional<CapturedPixels> capture(const std::string& title) = 0;
};

}  // namespace platform
