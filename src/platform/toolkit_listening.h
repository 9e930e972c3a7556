#pragma once
// What the toolkit's own connection to the display hears of the rest of the
// session while none of our windows has the keyboard.
//
// A toolkit follows the keyboard's state and the clipboard's owner for the
// whole session, so that keys typed into its windows and pastes into its
// fields come out right. Both change at every key pressed and every copy made
// in any program, and each change wakes the toolkit's threads: for a program
// that sits in the background waiting for a hotkey, that is most of what it
// spends. So while no window of ours has the keyboard, the toolkit hears of
// neither; when one gets it back, the toolkit hears of both again and is
// brought up to date with what changed meanwhile.

namespace platform {

class ToolkitListening {
 public:
  virtual ~ToolkitListening() = default;
  // Called, on the UI thread, whenever one of our windows gets the keyboard
  // (`active`) or the last one loses it. The toolkit listens to everything
  // until the first call.
  virtual void set_active(bool active) = 0;
};

}  // namespace platform
