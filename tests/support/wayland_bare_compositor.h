#pragma once
// A Wayland display with a seat and nothing else, as a compositor without
// data-control (GNOME's, weston) looks to a program that wants the
// clipboard: served on a thread of its own under a socket name of its own in
// XDG_RUNTIME_DIR.

#include <memory>
#include <string>

namespace qm_test {

class BareCompositor {
 public:
  // Throws std::runtime_error when the socket can't be made.
  BareCompositor();
  ~BareCompositor();
  BareCompositor(const BareCompositor&) = delete;
  BareCompositor& operator=(const BareCompositor&) = delete;

  // The name to put in WAYLAND_DISPLAY.
  const std::string& socket() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace qm_test
