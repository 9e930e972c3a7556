#include "platform/clipboard_writer.h"

#include "platform/win32/wide_text.h"
#include "platform/win32/win32_services.h"

#include <cstring>
#include <mutex>
#include <thread>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Another program may hold the clipboard open for a moment.
constexpr auto kOpenTimeout = std::chrono::milliseconds(2000);

// Windows programs expect a line to end in CR LF on the clipboard: a lone LF
// becomes CR LF, as the toolkit has always written it.
std::wstring with_crlf(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size() + text.size() / 32 + 1);
  wchar_t before = 0;
  for (const wchar_t c : text) {
    if (c == L'\n' && before != L'\r') out += L'\r';
    out += c;
    before = c;
  }
  return out;
}

// A message-only window of the calling thread, the clipboard's owner for
// the moment of a write: opened without an owner, the clipboard may refuse
// the data. What is placed stays after the window is gone.
class OwnerWindow {
 public:
  OwnerWindow()
      : window_(CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr)) {}
  ~OwnerWindow() {
    if (window_) DestroyWindow(window_);
  }
  OwnerWindow(const OwnerWindow&) = delete;
  OwnerWindow& operator=(const OwnerWindow&) = delete;
  HWND get() const { return window_; }

 private:
  HWND window_;
};

class ClipboardScope {
 public:
  explicit ClipboardScope(HWND owner) {
    const Clock::time_point deadline = Clock::now() + kOpenTimeout;
    opened_ = OpenClipboard(owner) != 0;
    while (!opened_ && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      opened_ = OpenClipboard(owner) != 0;
    }
  }
  ~ClipboardScope() {
    if (opened_) CloseClipboard();
  }
  ClipboardScope(const ClipboardScope&) = delete;
  ClipboardScope& operator=(const ClipboardScope&) = delete;
  bool opened() const { return opened_; }

 private:
  bool opened_ = false;
};

class Win32ClipboardWriter final : public ClipboardWriter {
 public:
  void write_text(std::string text) override {
    // The text ends at its first NUL on this clipboard.
    const std::wstring wide = with_crlf(win32::widen(text));
    if (wide.empty() && !text.empty())
      throw ClipboardWriteError("The answer could not be converted for the clipboard.");
    const std::size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!memory) throw ClipboardWriteError("Not enough memory to place the answer on the clipboard.");
    if (void* data = GlobalLock(memory)) {
      std::memcpy(data, wide.c_str(), bytes);
      GlobalUnlock(memory);
    } else {
      GlobalFree(memory);
      throw ClipboardWriteError("Not enough memory to place the answer on the clipboard.");
    }

    // One write at a time from this program, so the last one taken stays.
    std::lock_guard lock(mutex_);
    OwnerWindow owner;
    ClipboardScope clipboard(owner.get());
    if (!clipboard.opened()) {
      GlobalFree(memory);
      throw ClipboardWriteError("Another program kept the clipboard open; the answer was not placed.");
    }
    if (!EmptyClipboard() || !SetClipboardData(CF_UNICODETEXT, memory)) {
      const DWORD error = GetLastError();
      GlobalFree(memory);
      throw ClipboardWriteError("The clipboard refused the answer: " + win32::system_message(error) + ".");
    }
    // The system owns the memory now.
  }

  // The system keeps what was placed after the program ends.
  void hand_over(std::chrono::milliseconds) override {}

 private:
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<ClipboardWriter> win32::make_clipboard_writer() {
  return std::make_unique<Win32ClipboardWriter>();
}

}  // namespace platform
