#pragma once
// "Save Mockup": a picture of the main window written to two PNG files under
// the working directory, with the outcome as an activity entry.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/window_capture.h"

namespace windows {

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // 3 bytes a pixel, rows top to bottom, no gap
};

// Blue, green, red and an ignored byte per pixel → red, green, blue. Throws
// std::runtime_error when the bits hold fewer than width × height × 4 bytes
// (a display not at 32 bits per pixel).
RgbImage bgrx_to_rgb(const platform::CapturedPixels& pixels);

// The files, in the order they are written, relative to the working directory.
std::vector<std::filesystem::path> snapshot_files();

struct SnapshotSteps {
  platform::WindowCapture* capture = nullptr;
  // Writes the image as an 8-bit RGB PNG; throws with the reason on failure.
  std::function<void(const RgbImage&, const std::filesystem::path&)> write_png;
  std::function<void(const std::string& verb, const std::string& text)> log;
  std::function<void()> show_verbs;
};

// Captures the window titled "Quillmint" and writes both files; then the
// entry "Screenshot saved to mockup files" (", without frame" added where
// the picture could hold only the window's contents) and the verbs page. Any failure is
// the entry "Screenshot failed: <reason>" and false, without a redraw; no
// window is "Window not found for screenshot" and false.
bool capture_screenshot(const SnapshotSteps& steps);

}  // namespace windows
