#include "platform/clipboard_reader.h"

#include "platform/win32/wide_text.h"
#include "platform/win32/win32_services.h"

#include <climits>
#include <thread>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// The clipboard is open for as long as this lives; it is a lock every
// program shares, so it is held only while copying the text out.
class OpenClipboardScope {
 public:
  explicit OpenClipboardScope(bool opened) : opened_(opened) {}
  OpenClipboardScope(const OpenClipboardScope&) = delete;
  OpenClipboardScope& operator=(const OpenClipboardScope&) = delete;
  ~OpenClipboardScope() {
    if (opened_) CloseClipboard();
  }
  bool opened() const { return opened_; }

 private:
  bool opened_;
};

class GlobalLockScope {
 public:
  explicit GlobalLockScope(HGLOBAL handle) : handle_(handle), data_(GlobalLock(handle)) {}
  GlobalLockScope(const GlobalLockScope&) = delete;
  GlobalLockScope& operator=(const GlobalLockScope&) = delete;
  ~GlobalLockScope() {
    if (data_) GlobalUnlock(handle_);
  }
  const void* data() const { return data_; }

 private:
  HGLOBAL handle_;
  void* data_;
};

class Win32ClipboardReader : public ClipboardReader {
 public:
  explicit Win32ClipboardReader(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  std::string read_text() override {
    const Clock::time_point deadline = Clock::now() + timeout_;
    // Another program (or one of our own reads) may hold the clipboard
    // open for a moment: try again briefly before giving up.
    bool opened = OpenClipboard(nullptr) != 0;
    while (!opened && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      opened = OpenClipboard(nullptr) != 0;
    }
    OpenClipboardScope scope(opened);
    if (!scope.opened()) throw ClipboardReadError("Another program kept the clipboard open; try again.");

    // Files, images and other content without a text form read as no text.
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return {};
    HANDLE handle = GetClipboardData(CF_UNICODETEXT);
    if (!handle) throw ClipboardReadError("The program that holds the clipboard did not hand over its text.");
    GlobalLockScope lock(static_cast<HGLOBAL>(handle));
    if (!lock.data()) throw ClipboardReadError("The clipboard's text could not be read.");

    // The text ends at its first NUL, and never past the memory block.
    const auto* wide = static_cast<const wchar_t*>(lock.data());
    const size_t capacity = GlobalSize(static_cast<HGLOBAL>(handle)) / sizeof(wchar_t);
    size_t length = 0;
    while (length < capacity && wide[length] != L'\0') ++length;
    if (length == 0) return {};
    if (length > static_cast<size_t>(INT_MAX) / 4)
      throw ClipboardReadError("The clipboard's text is too large.");

    std::string text = win32::narrow(wide, length);
    if (text.empty()) throw ClipboardReadError("The clipboard's text could not be converted.");
    return text;
  }

 private:
  const std::chrono::milliseconds timeout_;
};

}  // namespace

std::unique_ptr<ClipboardReader> win32::make_clipboard_reader(std::chrono::milliseconds timeout) {
  return std::make_unique<Win32ClipboardReader>(timeout);
}

}  // namespace platform
