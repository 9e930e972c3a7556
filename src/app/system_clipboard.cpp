/*
 * Passes clipboard text between the engine and the platform's reader and writer, turning the
 * platform's read and write errors into engine::ClipboardError. Text on its way out is made valid
 * UTF-8 first; text read is returned as the reader gave it.
 */
#include "app/system_clipboard.h"

#include <string_view>

#include "engine/text.h"

namespace app {

namespace {

// Bytes that are not UTF-8 become U+FFFD, one for each, so the clipboard
// always offers text that other programs can decode.
std::string with_replacement_characters(std::string_view text) {
  std::string out;
  // A replaced byte grows to three, so the extra eighth is an estimate; with many such bytes the
  // string grows past it.
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t at = 0; at < text.size();) {
    const engine::Utf8Unit unit = engine::next_utf8_unit(text, at);
    if (unit.code_point == engine::kNotUtf8) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(at, unit.length));
    }
    at += unit.length;
  }
  return out;
}

}  // namespace

SystemClipboard::SystemClipboard(std::unique_ptr<platform::ClipboardReader> reader,
                                 std::unique_ptr<platform::ClipboardWriter> writer)
    : reader_(std::move(reader)), writer_(std::move(writer)) {}

SystemClipboard::~SystemClipboard() = default;

std::string SystemClipboard::get_text() {
  try {
    return reader_->read_text();
  } catch (const platform::ClipboardReadError& e) {
    throw engine::ClipboardError(e.what());
  }
}

void SystemClipboard::set_text(std::string text) {
  // Valid text skips the copy and is moved on as it came.
  if (!engine::is_valid_utf8(text)) text = with_replacement_characters(text);
  try {
    writer_->write_text(std::move(text));
  } catch (const platform::ClipboardWriteError& e) {
    throw engine::ClipboardError(e.what());
  }
}

void SystemClipboard::hand_over() { writer_->hand_over(platform::kClipboardHandOverTimeout); }

}  // namespace app
