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

std::string QtClipboard::get_text() {
  std::string text;
  with_clipboard([&](QClipboard* clipboard) { text = clipboard->text(QClipboard::Clipboard).toStdString(); });
  return text;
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
