// The window snapshot through GDI: the window's own DC (non-client area
// included) copied into a compatible bitmap, whose bits are read as they are.
// Every object is released on every path, in the order: the replaced object
// selected back, the bitmap deleted, the memory DC deleted, the window DC
// released (never deleted).
#include "platform/window_capture.h"

#include "platform/win32/wide_text.h"
#include "platform/win32/win32_services.h"

#include <string>

namespace platform {

namespace {

using win32::widen;

[[noreturn]] void fail(const char* call) {
  throw CaptureError(std::string(call) + " failed (error " + std::to_string(GetLastError()) + ")");
}

class WindowDc {
 public:
  explicit WindowDc(HWND window) : window_(window), dc_(GetWindowDC(window)) {
    if (!dc_) fail("GetWindowDC");
  }
  ~WindowDc() { ReleaseDC(window_, dc_); }
  WindowDc(const WindowDc&) = delete;
  WindowDc& operator=(const WindowDc&) = delete;
  HDC get() const { return dc_; }

 private:
  HWND window_;
  HDC dc_;
};

class MemoryDc {
 public:
  explicit MemoryDc(HDC compatible) : dc_(CreateCompatibleDC(compatible)) {
    if (!dc_) fail("CreateCompatibleDC");
  }
  ~MemoryDc() { DeleteDC(dc_); }
  MemoryDc(const MemoryDc&) = delete;
  MemoryDc& operator=(const MemoryDc&) = delete;
  HDC get() const { return dc_; }

 private:
  HDC dc_;
};

class Bitmap {
 public:
  Bitmap(HDC compatible, int width, int height) : bitmap_(CreateCompatibleBitmap(compatible, width, height)) {
    if (!bitmap_) fail("CreateCompatibleBitmap");
  }
  ~Bitmap() { DeleteObject(bitmap_); }
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;
  HBITMAP get() const { return bitmap_; }

 private:
  HBITMAP bitmap_;
};

// Selects the bitmap into the memory DC and puts the replaced object back.
class Selection {
 public:
  Selection(HDC dc, HGDIOBJ object) : dc_(dc), previous_(SelectObject(dc, object)) {
    if (!previous_ || previous_ == HGDI_ERROR) fail("SelectObject");
  }
  ~Selection() { SelectObject(dc_, previous_); }
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;

 private:
  HDC dc_;
  HGDIOBJ previous_;
};

class GdiWindowCapture : public WindowCapture {
 public:
  std::optional<CapturedPixels> capture(const std::string& title) override {
    HWND window = FindWindowW(nullptr, widen(title).c_str());
    if (!window) return std::nullopt;
    RECT rect{};
    if (!GetWindowRect(window, &rect)) fail("GetWindowRect");
    const int width = rect.right - rect.left, height = rect.bottom - rect.top;

    // Declared in acquisition order, so they are released in the reverse one.
    WindowDc window_dc(window);
    MemoryDc memory_dc(window_dc.get());
    Bitmap bitmap(window_dc.get(), width, height);
    Selection selection(memory_dc.get(), bitmap.get());
    if (!BitBlt(memory_dc.get(), 0, 0, width, height, window_dc.get(), 0, 0, SRCCOPY)) fail("BitBlt");

    BITMAP description{};
    if (!GetObjectW(bitmap.get(), sizeof description, &description)) fail("GetObject");
    CapturedPixels pixels;
    pixels.width = description.bmWidth;
    pixels.height = description.bmHeight;
    const LONG size = description.bmWidthBytes * description.bmHeight;
    pixels.bits.resize(size > 0 ? static_cast<size_t>(size) : 0);
    const LONG read = GetBitmapBits(bitmap.get(), size, pixels.bits.data());
    if (read <= 0) fail("GetBitmapBits");
    pixels.bits.resize(static_cast<size_t>(read));
    return pixels;
  }
};

}  // namespace

std::unique_ptr<WindowCapture> win32::make_window_capture() { return std::make_unique<GdiWindowCapture>(); }

}  // namespace platform
