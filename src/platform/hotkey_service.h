#pragma once
// The global hotkey service: one per process, with a thread of its own that
// delivers presses. Plain C++ so the engine can bind verbs without a display.

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// A hotkey text the service does not accept (unknown key name, no key, a
// combination another program holds). what() is a sentence a user can act on.
class HotkeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HotkeyRegistration {
  std::string text;
  std::function<void()> on_press;
};

struct BatchOutcome {
  std::size_t registered = 0;  // the first `registered` entries are now grabbed
  std::string refusal;         // why the next one was refused; empty when all were taken
};

// A registration that changed by itself after it was made: `text` as it was
// registered, and why the service now refuses it (worded as register's
// refusals are), or an empty `refusal` when it is grabbed again.
using RegistrationChanged = std::function<void(const std::string& text, const std::string& refusal)>;

class HotkeyService {
 public:
  virtual ~HotkeyService() = default;

  // Grabs `text` (see hotkey_grammar.h) system-wide. `on_press` runs on the
  // service's own thread, once per press; autorepeat while held does not fire
  // again. Throws HotkeyError when the text is refused; nothing stays grabbed.
  virtual void register_hotkey(const std::string& text, std::function<void()> on_press) = 0;

  // Registers `hotkeys` in order as register_hotkey would, stopping at the
  // first one refused; the refused one and those after it stay unregistered.
  // A service may do the whole list in one go, which is what makes binding a
  // long verb list cheap; this default registers them one by one.
  virtual BatchOutcome register_hotkeys(std::vector<HotkeyRegistration> hotkeys);

  // Releases every grab this service made. Safe while presses are delivered.
  virtual void remove_all() = 0;

  // Where the keyboard's layout can change under the registrations (X11),
  // the service moves every registration to its key's new place, and a key
  // the new layout lacks makes its registration refused until the key comes
  // back. `listener` hears of each such change, on the service's thread. A
  // service whose registrations never change by themselves ignores it.
  virtual void on_registration_changed(RegistrationChanged listener) { (void)listener; }
};

}  // namespace platform
