#pragma once
// The system clipboard for verb workers: every access runs on the GUI thread,
// where Qt requires clipboard work to happen.

#include "engine/clipboard.h"

namespace app {

class QtClipboard : public engine::Clipboard {
 public:
  std::string get_text() override;
  void set_text(const std::string& text) override;
};

}  // namespace app
