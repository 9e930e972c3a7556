#pragma once
// The system clipboard for verb workers. Reading happens on the worker itself,
// through the platform's reader, so an owner that is slow or never answers
// holds up only that run, never the window. Writing goes through the
// platform's writer where the display has one (the toolkit reaches the
// clipboard only while our window has the focus there), else through Qt,
// which must do it on the GUI thread.

#include <memory>

#include "engine/clipboard.h"
#include "platform/clipboard_reader.h"
#include "platform/clipboard_writer.h"

namespace app {

class QtClipboard : public engine::Clipboard {
 public:
  explicit QtClipboard(std::unique_ptr<platform::ClipboardReader> reader,
                       std::unique_ptr<platform::ClipboardWriter> writer = nullptr);
  ~QtClipboard() override;

  std::string get_text() override;
  void set_text(const std::string& text) override;

 private:
  std::unique_ptr<platform::ClipboardReader> reader_;
  std::unique_ptr<platform::ClipboardWriter> writer_;
};

}  // namespace app
