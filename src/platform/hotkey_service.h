#pragma once
// The global hotkey service: one per process, with a thread of its own that
// delivers presses. Plain C++ so the engine can bind verbs without a display.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform {

// A hotkey text the service does not accept (unknown key name, no key, a
// combination another program holds). what() is a sentence a user can act on.
class HotkeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HotkeyService {
 public:
  virtual ~HotkeyService() = default;

  // Grabs `text` (see hotkey_grammar.h) system-wide. `on_press` runs on the
  // service's own thread, once per press; autorepeat while held does not fire
  // again. Throws HotkeyError when the text is refused; nothing stays grabbed.
  virtual void register_hotkey(const std::string& text, std::function<void()> on_press) = 0;

  // Releases every grab this service made. Safe while presses are delivered.
  virtual void remove_all() = 0;
};

// The service for this OS. Throws std::runtime_error when it can't start
// (no display connection, no thread).
std::unique_ptr<HotkeyService> make_hotkey_service();

}  // namespace platform
