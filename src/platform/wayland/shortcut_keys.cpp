/*
 * Translates a parsed hotkey into the texts and the integer code that desktop shortcut services
 * use, and back again. The outward functions write the modifiers first, then settle the key by
 * trying single characters, function keys and the kKeys table in turn. kde_key_text undoes
 * kde_key_code by splitting off the modifier bits, and parse_trigger_description rewrites a
 * readable text into the grammar's words before parse_hotkey judges it. Nothing here keeps state
 * between calls.
 */
#include "platform/wayland/shortcut_keys.h"

#include <cctype>
#include <cstdio>
#include <string>

#include "platform/hotkey_service.h"

namespace platform::wayland {
namespace {

// Qt's modifier bits and the codes of keys without a character of their own
// (the Qt::Key values, which kglobalaccel keeps on disk and on the bus).
constexpr int kQtShift = 0x02000000, kQtCtrl = 0x04000000, kQtAlt = 0x08000000, kQtMeta = 0x10000000;
// The function keys are numbered consecutively from here, so they are computed and need no rows in
// kKeys.
constexpr int kQtF1 = 0x01000030;

struct KeyName {
  std::string_view canonical;  // as hotkey_grammar names it
  std::string_view keysym;     // the XDG trigger's name for it
  int qt;
};

// One row serves both directions: canonical is matched going out, qt coming back. The codes must
// therefore stay unique, or kde_key_text would report the last row that matches.
constexpr KeyName kKeys[] = {
    {"space", "space", 0x20},
    {"enter", "Return", 0x01000004},
    {"tab", "Tab", 0x01000001},
    {"escape", "Escape", 0x01000000},
    {"backspace", "BackSpace", 0x01000003},
    {"delete", "Delete", 0x01000007},
    {"insert", "Insert", 0x01000006},
    {"home", "Home", 0x01000010},
    {"end", "End", 0x01000011},
    {"page_up", "Page_Up", 0x01000016},
    {"page_down", "Page_Down", 0x01000017},
    {"left", "Left", 0x01000012},
    {"up", "Up", 0x01000013},
    {"right", "Right", 0x01000014},
    {"down", "Down", 0x01000015},
    {"minus", "minus", 0x2d},
    {"equal", "equal", 0x3d},
    {"bracketleft", "bracketleft", 0x5b},
    {"bracketright", "bracketright", 0x5d},
    {"semicolon", "semicolon", 0x3b},
    {"apostrophe", "apostrophe", 0x27},
    {"comma", "comma", 0x2c},
    {"period", "period", 0x2e},
    {"slash", "slash", 0x2f},
    {"backslash", "backslash", 0x5c},
    {"grave", "grave", 0x60},
    {"plus", "plus", 0x2b},
};

// The digit separates "f5" from the plain letter "f", which the callers have already handled as a
// single character.
bool is_function_key(const std::string& key) {
  return key.size() >= 2 && key[0] == 'f' && std::isdigit(key[1]);
}

}  // namespace

std::string shortcut_id(const ParsedHotkey& key) {
  std::string id;
  if (key.modifiers & kModCtrl) id += "ctrl+";
  if (key.modifiers & kModAlt) id += "alt+";
  if (key.modifiers & kModShift) id += "shift+";
  if (key.modifiers & kModSuper) id += "super+";
  return id + key.key;
}

std::string portal_trigger(const ParsedHotkey& key) {
  std::string trigger;
  if (key.modifiers & kModCtrl) trigger += "CTRL+";
  if (key.modifiers & kModAlt) trigger += "ALT+";
  if (key.modifiers & kModShift) trigger += "SHIFT+";
  if (key.modifiers & kModSuper) trigger += "LOGO+";
  if (key.key.size() == 1) return trigger + key.key;  // a-z, 0-9 are their own keysyms
  if (is_function_key(key.key)) return trigger + "F" + key.key.substr(1);
  for (const KeyName& k : kKeys)
    if (k.canonical == key.key) return trigger + std::string(k.keysym);
  // A key without a row goes out under its own name, with no error raised.
  return trigger + key.key;
}

int kde_key_code(const ParsedHotkey& key) {
  int code = 0;
  if (key.modifiers & kModCtrl) code |= kQtCtrl;
  if (key.modifiers & kModAlt) code |= kQtAlt;
  if (key.modifiers & kModShift) code |= kQtShift;
  if (key.modifiers & kModSuper) code |= kQtMeta;
  if (key.key.size() == 1) {
    const char c = key.key[0];
    // Shift is carried by its bit alone, so "a" gives 0x41 with or without it: shift+a is
    // 0x02000041.
    return code | (c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);  // Qt's letters are upper case
  }
  // The number counts from 1, so "f12" is 0x01000030 + 12 - 1 = 0x0100003b.
  if (is_function_key(key.key)) return code | (kQtF1 + std::stoi(key.key.substr(1)) - 1);
  for (const KeyName& k : kKeys)
    if (k.canonical == key.key) return code | k.qt;
  // A key unknown to the table leaves just the modifier bits, with no key in the code.
  return code;
}

std::string kde_key_text(int code) {
  ParsedHotkey key;
  if (code & kQtCtrl) key.modifiers |= kModCtrl;
  if (code & kQtAlt) key.modifiers |= kModAlt;
  if (code & kQtShift) key.modifiers |= kModShift;
  if (code & kQtMeta) key.modifiers |= kModSuper;
  // Clearing the four modifier bits leaves the key itself: 0x0c000035 becomes 0x35, the digit 5.
  const int bare = code & ~(kQtCtrl | kQtAlt | kQtShift | kQtMeta);
  if ((bare >= '0' && bare <= '9') || (bare >= 'A' && bare <= 'Z'))
    key.key = std::string(1, static_cast<char>(bare >= 'A' ? bare - 'A' + 'a' : bare));
  else if (bare >= kQtF1 && bare < kQtF1 + 24)
    key.key = 'f' + std::to_string(bare - kQtF1 + 1);
  for (const KeyName& k : kKeys)
    if (k.qt == bare) key.key = k.canonical;
  // No branch above matched. The number keeps the text from being empty: 0x04000021 reads
  // "ctrl+key 0x21".
  if (key.key.empty()) {
    char number[16];
    std::snprintf(number, sizeof number, "0x%x", static_cast<unsigned>(bare));
    key.key = std::string("key ") + number;
  }
  return shortcut_id(key);
}

// Splits the text at each plus, lower-cases and respells the parts, and joins them again:
// "Meta+PgDown" becomes "super+page_down".
std::optional<ParsedHotkey> parse_trigger_description(std::string_view text) {
  // Descriptions name Super as Meta or Logo and spell a few keys their own way.
  static constexpr std::pair<std::string_view, std::string_view> kSpellings[] = {
      {"meta", "super"}, {"logo", "super"}, {"pgdown", "page_down"}, {"pgup", "page_up"}, {"+", "plus"}};
  std::string words;
  size_t start = 0;
  // Equality is allowed so that an empty text, or the empty part after a final separator, still
  // takes one turn; the break below ends the loop on the last part.
  while (start <= text.size()) {
    size_t plus = text.find('+', start);
    // A trailing "++" is the plus key: "Ctrl++".
    if (plus == start && plus + 1 == text.size()) plus = std::string_view::npos;
    std::string part(
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    for (char& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only a whole part is replaced, so a longer word that merely contains "meta" is left alone.
    for (const auto& [written, ours] : kSpellings)
      if (part == written) part = ours;
    if (!words.empty()) words += '+';
    words += part;
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Only the grammar's own refusal becomes an empty result; other exceptions pass through to the
  // caller.
  try {
    return parse_hotkey(words);
  } catch (const HotkeyError&) {
    return std::nullopt;
  }
}

}  // namespace platform::wayland
