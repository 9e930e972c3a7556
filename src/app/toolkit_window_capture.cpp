/*
 * Finds a visible top-level window by its exact title, has the toolkit render it, and repacks the
 * picture into rows of four-byte pixels, top row first, with no padding between them. The first
 * match wins. No match gives an empty result, while a picture that can't be made throws.
 */
#include "app/toolkit_window_capture.h"

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <cstdint>

namespace app {

std::optional<platform::CapturedPixels> ToolkitWindowCapture::capture(const std::string& title) {
  const QString wanted = QString::fromStdString(title);
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (!window->isVisible() || window->windowTitle() != wanted) continue;
    // Drawn at one pixel per pixel of the window's size, whatever the
    // screen's scale, so the picture is as large as the window.
    QPixmap pixmap = window->grab();
    pixmap.setDevicePixelRatio(1);
    // At scale 2 a 400 by 300 window may be grabbed as 800 by 600 pixels; this brings it back to
    // 400 by 300. RGB32 makes each pixel one QRgb, which the row cast below relies on.
    const QImage image = pixmap.toImage().scaled(window->size()).convertToFormat(QImage::Format_RGB32);
    if (image.isNull()) throw platform::CaptureError("the window could not be drawn into a picture");
    platform::CapturedPixels pixels;
    pixels.width = image.width();
    pixels.height = image.height();
    pixels.frame = false;
    pixels.bits.reserve(static_cast<size_t>(image.width()) * static_cast<size_t>(image.height()) * 4);
    for (int y = 0; y < image.height(); ++y) {
      const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      for (int x = 0; x < image.width(); ++x) {
        const std::uint8_t bgrx[4] = {static_cast<std::uint8_t>(qBlue(line[x])),
                                      static_cast<std::uint8_t>(qGreen(line[x])),
                                      static_cast<std::uint8_t>(qRed(line[x])), 0};
        pixels.bits.insert(pixels.bits.end(), bgrx, bgrx + 4);
      }
    }
    return pixels;
  }
  return std::nullopt;
}

}  // namespace app
