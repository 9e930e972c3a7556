#pragma once
// A clipboard owner on a Wayland desktop, a client of its own through
// data-control, for owners wl-copy can't play: one that never answers, one
// with an odd set of formats or bytes.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qm_test {

class WaylandClipboardOwner {
 public:
  enum class Mode {
    Answer,  // writes the format's bytes and closes the pipe
    Silent,  // keeps the pipe open and never writes
  };
  using Formats = std::vector<std::pair<std::string, std::string>>;  // MIME type, bytes

  // Owns the clipboard once constructed (the compositor has taken it).
  explicit WaylandClipboardOwner(Formats formats, Mode mode = Mode::Answer);
  // Gives the clipboard up: it is empty afterwards.
  ~WaylandClipboardOwner();
  WaylandClipboardOwner(const WaylandClipboardOwner&) = delete;
  WaylandClipboardOwner& operator=(const WaylandClipboardOwner&) = delete;

  // True once `n` requests for the content have come; waits generously.
  bool wait_requests(unsigned n);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace qm_test
