#include "app/qt_clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <stdexcept>

#include "app/ui_thread.h"

namespace app {

namespace {

// Qt's clipboard lives on the UI thread; workers reach it through run_on_ui.
template <typename Fn>
void with_clipboard(Fn&& fn) {
  try {
    run_on_ui([&] {
      QClipboard* clipboard = QGuiApplication::clipboard();
      if (!clipboard) throw engine::ClipboardError("The clipboard is not available.");
      fn(clipboard);
    });
  } catch (const engine::ClipboardError&) {
    throw;
  } catch (const std::exception&) {
    throw engine::ClipboardError("The clipboard is not available.");
  }
}

}  // namespace

QtClipboard::QtClipboard() : QtClipboard(platform::make_clipboard_reader()) {}

QtClipboard::QtClipboard(std::unique_ptr<platform::ClipboardReader> reader) : reader_(std::move(reader)) {}

QtClipboard::~QtClipboard() = default;

std::string QtClipboard::get_text() {
  try {
    return reader_->read_text();
  } catch (const platform::ClipboardReadError& e) {
    throw engine::ClipboardError(e.what());
  }
}

void QtClipboard::set_text(const std::string& text) {
  bool placed = false;
  with_clipboard([&](QClipboard* clipboard) {
    const QString value = QString::fromStdString(text);
    clipboard->setText(value, QClipboard::Clipboard);
    placed = clipboard->text(QClipboard::Clipboard) == value;
  });
  if (!placed) throw engine::ClipboardError("The clipboard did not take the answer.");
}

}  // namespace app
