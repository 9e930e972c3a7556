#pragma once
// The system clipboard as the verb run sees it; the app implements it.

#include <stdexcept>
#include <string>

namespace engine {

class ClipboardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // UTF-8 text; empty when the clipboard holds no text. Throws ClipboardError.
  virtual std::string get_text() = 0;
  // Throws ClipboardError when the text can't be placed.
  virtual void set_text(std::string text) = 0;
};

}  // namespace engine
