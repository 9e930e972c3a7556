#pragma once
// The system clipboard for verb workers, through the platform's reader and
// writer. A worker reads on its own thread, so an owner that is slow or never
// answers holds up only that run; the answer is served by the platform's own
// machinery, so the window never waits for a worker and never serves another
// program's paste.

#include <memory>

#include "engine/clipboard.h"
#include "platform/clipboard_reader.h"
#include "platform/clipboard_writer.h"

namespace app {

class SystemClipboard : public engine::Clipboard {
 public:
  SystemClipboard(std::unique_ptr<platform::ClipboardReader> reader,
                  std::unique_ptr<platform::ClipboardWriter> writer);
  ~SystemClipboard() override;

  std::string get_text() override;
  void set_text(std::string text) override;

  // As the program ends: keeps the answer on the clipboard after it, where
  // the system needs help for that (see ClipboardWriter::hand_over).
  void hand_over();

 private:
  std::unique_ptr<platform::ClipboardReader> reader_;
  std::unique_ptr<platform::ClipboardWriter> writer_;
};

}  // namespace app
