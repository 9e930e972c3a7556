/*
 * Turns a captured window into PNG files and logs the outcome. capture_screenshot runs the steps
 * it is handed in a fixed order: capture, conversion by bgrx_to_rgb, one write for each path from
 * snapshot_files, the log entry, then show_verbs. Whatever a step throws ends in its handlers, so
 * the caller sees only true or false.
 */
#include "windows/window_snapshot.h"

#include <exception>
#include <stdexcept>

namespace windows {

RgbImage bgrx_to_rgb(const platform::CapturedPixels& pixels) {
  if (pixels.width <= 0 || pixels.height <= 0) throw std::runtime_error("the window has no pixels");
  // Both sides are widened before the multiplication, so a large picture can't overflow an int.
  const size_t count = static_cast<size_t>(pixels.width) * static_cast<size_t>(pixels.height);
  // A 2 x 2 picture needs 16 bytes; surplus bytes pass and stay unread.
  if (pixels.bits.size() < count * 4) {
    // The reason first: the activity preview keeps only its start.
    throw std::runtime_error("display not 32 bits per pixel (" + std::to_string(pixels.bits.size()) +
                             " bytes for " + std::to_string(pixels.width) + " x " +
                             std::to_string(pixels.height) + " pixels)");
  }
  RgbImage image;
  image.width = pixels.width;
  image.height = pixels.height;
  image.rgb.resize(count * 3);
  const std::uint8_t* in = pixels.bits.data();
  std::uint8_t* out = image.rgb.data();
  for (size_t i = 0; i < count; ++i, in += 4, out += 3) {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
  }
  return image;
}

std::vector<std::filesystem::path> snapshot_files() {
  return {std::filesystem::path("landing") / "assets" / "gui_mockup.png",
          std::filesystem::path("assets") / "gui_mockup.png"};
}

bool capture_screenshot(const SnapshotSteps& steps) {
  try {
    if (!steps.capture) throw std::runtime_error("no window capture is available");
    std::optional<platform::CapturedPixels> pixels = steps.capture->capture("Quillmint");
    if (!pixels) {
      steps.log("System", "Window not found for screenshot");
      return false;
    }
    const RgbImage image = bgrx_to_rgb(*pixels);
    const bool frame = pixels->frame;
    // Frees the raw pixels before the writing; `frame` had to be read first.
    pixels.reset();
    for (const auto& file : snapshot_files()) steps.write_png(image, file);
    steps.log("System",
              frame ? "Screenshot saved to mockup files" : "Screenshot saved to mockup files, without frame");
    steps.show_verbs();
    return true;
  } catch (const std::exception& e) {
    // Logging can throw too, and the caller must still get its false.
    try {
      steps.log("System", std::string("Screenshot failed: ") + e.what());
    } catch (...) {
    }
    return false;
  } catch (...) {
    try {
      steps.log("System", "Screenshot failed: unknown failure");
    } catch (...) {
    }
    return false;
  }
}

}  // namespace windows
