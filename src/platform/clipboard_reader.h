#pragma once
// Reads the system clipboard's text from any thread, without the toolkit: a
// worker must never wait on the UI thread, and the UI thread must never wait
// on another program that owns the clipboard.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform {

// The clipboard could not be read: its owner did not answer in time, sent
// something that is not text in the form it promised, or the display or the
// clipboard is unavailable. what() says which.
class ClipboardReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ClipboardReader {
 public:
  virtual ~ClipboardReader() = default;

  // The clipboard's text as UTF-8 (invalid sequences become U+FFFD). The
  // empty text when nobody owns the clipboard or its content is not text
  // (only files, only an image). Blocks the calling thread for at most the
  // reader's time-out; throws ClipboardReadError. Safe from several threads.
  virtual std::string read_text() = 0;
};

// The display's reader comes from its services (display_services.h).
inline constexpr std::chrono::milliseconds kClipboardReadTimeout{2000};

}  // namespace platform
