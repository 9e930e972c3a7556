#include "app/qt_clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QThread>

namespace app {

namespace {

// A blocking queued call from the GUI thread to itself deadlocks, so work that
// is already on the GUI thread runs directly.
template <typename Fn>
void on_gui_thread(Fn&& fn) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) throw engine::ClipboardError("The clipboard is not available.");
  if (QThread::currentThread() == clipboard->thread()) {
    fn(clipboard);
    return;
  }
  if (!QMetaObject::invokeMethod(clipboard, [&] { fn(clipboard); }, Qt::BlockingQueuedConnection)) {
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
  on_gui_thread([&](QClipboard* clipboard) {
    const QString value = QString::fromStdString(text);
    clipboard->setText(value, QClipboard::Clipboard);
    placed = clipboard->text(QClipboard::Clipboard) == value;
  });
  if (!placed) throw engine::ClipboardError("The clipboard did not take the answer.");
}

}  // namespace app
