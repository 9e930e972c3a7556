#pragma once
// Places text on the system clipboard from any thread, without the toolkit:
// the platform's own machinery serves it to the programs that paste it, so a
// worker never waits on the UI thread and the UI thread never serves another
// program's paste.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform {

// The clipboard could not be taken: the display or the clipboard is
// unavailable. what() says which.
class ClipboardWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ClipboardWriter {
 public:
  virtual ~ClipboardWriter() = default;

  // Replaces the clipboard's content with `text`, which must be UTF-8. Once
  // this returns, the request is on its way to the display: whatever asks for
  // the clipboard after the display has taken it reads `text`, until
  // something else is placed on the clipboard (a program told of the change
  // always asks after). Writes are taken one after the other, each replacing
  // the one before, so of overlapping writes the last one taken stays. Throws
  // ClipboardWriteError. Safe from several threads.
  virtual void write_text(std::string text) = 0;

  // For the end of the program. Where the clipboard's content lives only as
  // long as the program that placed it, hands what this writer still holds to
  // the session's clipboard manager, when one runs, and waits until the
  // manager has taken it, at most `timeout`. Returns at once when there is
  // nothing to hand over or nobody to take it. Never throws.
  virtual void hand_over(std::chrono::milliseconds timeout) = 0;
};

inline constexpr std::chrono::milliseconds kClipboardHandOverTimeout{3000};

}  // namespace platform
