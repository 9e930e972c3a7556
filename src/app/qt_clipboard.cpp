#include "app/qt_clipboard.h"

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QString>
#include <stdexcept>

#include "app/ui_thread.h"
#include "engine/text.h"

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

QtClipboard::QtClipboard(std::unique_ptr<platform::ClipboardReader> reader,
                         std::unique_ptr<platform::ClipboardWriter> writer)
    : reader_(std::move(reader)), writer_(std::move(writer)) {}

QtClipboard::~QtClipboard() = default;

std::string QtClipboard::get_text() {
  try {
    return reader_->read_text();
  } catch (const platform::ClipboardReadError& e) {
    throw engine::ClipboardError(e.what());
  }
}

void QtClipboard::set_text(const std::string& text) {
  if (writer_) {
    try {
      writer_->write_text(engine::is_valid_utf8(text) ? text : QString::fromStdString(text).toStdString());
    } catch (const platform::ClipboardWriteError& e) {
      throw engine::ClipboardError(e.what());
    }
    return;
  }
  // The text is handed over as UTF-8 bytes, the form the X selection serves
  // it in, so a large answer is not turned into UTF-16 here and back into
  // UTF-8 for every program that asks for it. Bytes that are not UTF-8 take
  // the toolkit's conversion, which replaces them.
  QByteArray bytes = engine::is_valid_utf8(text)
                         ? QByteArray(text.data(), static_cast<qsizetype>(text.size()))
                         : QString::fromStdString(text).toUtf8();
  bool placed = false;
  with_clipboard([&](QClipboard* clipboard) {
    auto* data = new QMimeData;
    data->setData(QStringLiteral("text/plain"), bytes);
    clipboard->setMimeData(data, QClipboard::Clipboard);
    // The toolkit hands back its own data only while this program holds the
    // selection (it asks the X server), so this is the check that the system
    // took it, without reading the text back.
    placed = clipboard->mimeData(QClipboard::Clipboard) == data;
  });
  if (!placed) throw engine::ClipboardError("The clipboard did not take the answer.");
}

}  // namespace app
