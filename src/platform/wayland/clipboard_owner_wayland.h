#pragma once
// Puts text on the clipboard of a Wayland session without the keyboard
// focus, through data-control, on a connection and a thread of its own: the
// text set last goes to every program that pastes, until another program
// takes the clipboard. (Not chosen by the program yet: it is to serve the
// answers once the platform has a clipboard-owner service.)

#include <memory>
#include <string>

namespace platform::wayland {

class DataControlClipboardOwner {
 public:
  virtual ~DataControlClipboardOwner() = default;
  // Makes `utf8` the clipboard's text and returns once the compositor has
  // it, so a paste that follows gets it. Throws std::runtime_error. Safe
  // from any thread.
  virtual void set_text(std::string utf8) = 0;
};

// Throws std::runtime_error, with a sentence, where the session lacks
// data-control.
std::unique_ptr<DataControlClipboardOwner> make_data_control_clipboard_owner();

}  // namespace platform::wayland
