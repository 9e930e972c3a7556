// The window snapshot through GDI against a real window made here: its
// whole rectangle copied on a 32-bit screen, refused on a 16-bit one, and no
// GDI object left behind. Run on both screens (QM_EXPECTED_BITS_PER_PIXEL
// says which one the harness gave; unset on Windows itself).
#include <gtest/gtest.h>

#include "platform/win32/win32_services.h"
#include "platform/window_capture.h"
#include "win32_support.h"
#include "windows/window_snapshot.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr COLORREF kPaint = RGB(10, 200, 30);

// A shown top-level window with a given title, its client area one colour.
class TestWindow {
 public:
  TestWindow(const wchar_t* title, int width, int height) {
    static const ATOM kClass = [] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = DefWindowProcW;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.hbrBackground = CreateSolidBrush(kPaint);
      wc.lpszClassName = L"QmCaptureTestWindow";
      return RegisterClassW(&wc);
    }();
    hwnd_ = CreateWindowW(reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(kClass)), title,
                          WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 30, width, height, nullptr, nullptr,
                          GetModuleHandleW(nullptr), nullptr);
    UpdateWindow(hwnd_);
    pump();
  }
  ~TestWindow() {
    DestroyWindow(hwnd_);
    pump();
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  HWND get() const { return hwnd_; }

  static void pump() {
    MSG msg;
    for (int round = 0; round < 5; ++round) {
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      Sleep(10);
    }
  }

 private:
  HWND hwnd_ = nullptr;
};

int screen_bits_per_pixel() {
  HDC screen = GetDC(nullptr);
  const int bits = GetDeviceCaps(screen, BITSPIXEL);
  ReleaseDC(nullptr, screen);
  return bits;
}

class Win32WindowCapture : public testing::Test {
 protected:
  void SetUp() override {
    bits = screen_bits_per_pixel();
    if (const char* expected = std::getenv("QM_EXPECTED_BITS_PER_PIXEL")) {
      ASSERT_EQ(bits, std::atoi(expected)) << "the harness gave another screen than asked";
    }
  }
  int bits = 0;
  std::unique_ptr<platform::WindowCapture> capture = platform::win32::make_window_capture();
};

TEST_F(Win32WindowCapture, NoWindowWithTheTitleIsNothing) {
  TestWindow near_miss(L"Quillmint Settings", 200, 100);
  EXPECT_FALSE(capture->capture("Quillmint").has_value());
}

TEST_F(Win32WindowCapture, TheWholeWindowRectangleIsCopiedOnA32BitScreenAndRefusedOnOthers) {
  for (auto [width, height] : {std::pair{400, 300}, std::pair{123, 77}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    TestWindow window(L"Quillmint", width, height);
    RECT rect{};
    ASSERT_TRUE(GetWindowRect(window.get(), &rect));
    const int w = rect.right - rect.left, h = rect.bottom - rect.top;

    const std::optional<platform::CapturedPixels> pixels = capture->capture("Quillmint");
    ASSERT_TRUE(pixels.has_value());
    EXPECT_EQ(pixels->width, w);
    EXPECT_EQ(pixels->height, h);
    if (bits == 32) {
      ASSERT_EQ(pixels->bits.size(), size_t(w) * size_t(h) * 4);
      const windows::RgbImage image = windows::bgrx_to_rgb(*pixels);
      // The middle of the client area, in the window rectangle's coordinates.
      RECT client{};
      GetClientRect(window.get(), &client);
      POINT middle{client.right / 2, client.bottom / 2};
      ClientToScreen(window.get(), &middle);
      const size_t at = (size_t(middle.y - rect.top) * size_t(w) + size_t(middle.x - rect.left)) * 3;
      EXPECT_EQ(image.rgb[at + 0], GetRValue(kPaint));
      EXPECT_EQ(image.rgb[at + 1], GetGValue(kPaint));
      EXPECT_EQ(image.rgb[at + 2], GetBValue(kPaint));
    } else {
      EXPECT_LT(pixels->bits.size(), size_t(w) * size_t(h) * 4);
      EXPECT_THROW(windows::bgrx_to_rgb(*pixels), std::runtime_error);
    }
  }
}

// The snapshot's steps over the real capture: both files on a 32-bit
// screen; on another, the failure entry and no file.
TEST_F(Win32WindowCapture, TheSnapshotWritesBothFilesOrFailsWithTheReason) {
  TestWindow window(L"Quillmint", 300, 200);
  std::vector<std::string> entries, written;
  int shown = 0;
  windows::SnapshotSteps steps;
  steps.capture = capture.get();
  steps.write_png = [&](const windows::RgbImage& image, const std::filesystem::path& file) {
    written.push_back(file.generic_string() + " " + std::to_string(image.width) + "x" +
                      std::to_string(image.height));
  };
  steps.log = [&](const std::string& verb, const std::string& text) {
    entries.push_back(verb + ": " + text);
  };
  steps.show_verbs = [&] { ++shown; };

  RECT rect{};
  GetWindowRect(window.get(), &rect);
  const std::string size =
      std::to_string(rect.right - rect.left) + "x" + std::to_string(rect.bottom - rect.top);
  const bool ok = windows::capture_screenshot(steps);
  if (bits == 32) {
    EXPECT_TRUE(ok);
    EXPECT_EQ(written, (std::vector<std::string>{"landing/assets/gui_mockup.png " + size,
                                                 "assets/gui_mockup.png " + size}));
    EXPECT_EQ(entries, std::vector<std::string>{"System: Screenshot saved to mockup files"});
    EXPECT_EQ(shown, 1);
  } else {
    EXPECT_FALSE(ok);
    EXPECT_TRUE(written.empty());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].rfind("System: Screenshot failed: display not 32 bits per pixel", 0), 0u)
        << entries[0];
    EXPECT_EQ(shown, 0);
  }
}

// GDI handles come from a per-process table whose next handle is a slot the
// last release freed: a capture that kept its bitmap or memory DC would hold
// the slot a probe got before, so the probe's next handle differs.
// (GetGuiResources would say it directly, but Wine reports 0 always.)
WORD probe_gdi_slot() {
  HBITMAP probe = CreateBitmap(1, 1, 1, 32, nullptr);
  DeleteObject(probe);
  return LOWORD(reinterpret_cast<ULONG_PTR>(probe));
}

TEST_F(Win32WindowCapture, AThousandCapturesLeaveNoGdiObjectBehind) {
  TestWindow window(L"Quillmint", 200, 150);
  for (bool with_window : {true, false}) {
    SCOPED_TRACE(with_window ? "window shown" : "no window");
    if (!with_window) SetWindowTextW(window.get(), L"gone");
    capture->capture("Quillmint");  // a first use may cache what the system keeps anyway
    const DWORD objects_before = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
    const WORD slot_before = probe_gdi_slot();
    for (int i = 0; i < 1000; ++i) {
      const auto pixels = capture->capture("Quillmint");
      ASSERT_EQ(pixels.has_value(), with_window);
      if (pixels && bits != 32) {
        EXPECT_THROW(windows::bgrx_to_rgb(*pixels), std::runtime_error);
      }
    }
    EXPECT_EQ(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS), objects_before);
    EXPECT_EQ(probe_gdi_slot(), slot_before) << "a GDI object stayed allocated";
  }
}

}  // namespace
