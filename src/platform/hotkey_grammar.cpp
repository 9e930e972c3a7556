/*
 * Turns a hotkey text into modifier bits and one canonical key name. parse_hotkey splits the text
 * at each "+", normalises every part and looks it up first among the modifiers, then through
 * canonical_key. Lookups use the normalised part, while error messages quote what the user wrote.
 * The first part that can't be accepted ends the parse with a HotkeyError, so a caller never gets
 * a partial result.
 */
#include "platform/hotkey_grammar.h"

#include <array>
#include <string>

#include "platform/hotkey_service.h"

namespace platform {
namespace {

// `written` is compared with normalised text, so an entry must be in lower case with single inner
// spaces or it can never match.
struct Alias {
  std::string_view written;
  std::string_view canonical;
};

// Every spelling a user may type for a key that has no one-character name of
// its own. Letters, digits and f1..f24 are recognised by shape instead.
constexpr std::array kKeyAliases{
    Alias{"space", "space"},
    Alias{"enter", "enter"},
    Alias{"return", "enter"},
    Alias{"tab", "tab"},
    Alias{"esc", "escape"},
    Alias{"escape", "escape"},
    Alias{"backspace", "backspace"},
    Alias{"delete", "delete"},
    Alias{"del", "delete"},
    Alias{"insert", "insert"},
    Alias{"ins", "insert"},
    Alias{"home", "home"},
    Alias{"end", "end"},
    Alias{"page up", "page_up"},
    Alias{"page_up", "page_up"},
    Alias{"pageup", "page_up"},
    Alias{"pgup", "page_up"},
    Alias{"page down", "page_down"},
    Alias{"page_down", "page_down"},
    Alias{"pagedown", "page_down"},
    Alias{"pgdn", "page_down"},
    Alias{"up", "up"},
    Alias{"down", "down"},
    Alias{"left", "left"},
    Alias{"right", "right"},
    Alias{"-", "minus"},
    Alias{"minus", "minus"},
    Alias{"=", "equal"},
    Alias{"equal", "equal"},
    Alias{"equals", "equal"},
    Alias{"[", "bracketleft"},
    Alias{"bracketleft", "bracketleft"},
    Alias{"]", "bracketright"},
    Alias{"bracketright", "bracketright"},
    Alias{";", "semicolon"},
    Alias{"semicolon", "semicolon"},
    Alias{"'", "apostrophe"},
    Alias{"apostrophe", "apostrophe"},
    Alias{"quote", "apostrophe"},
    Alias{",", "comma"},
    Alias{"comma", "comma"},
    Alias{".", "period"},
    Alias{"period", "period"},
    Alias{"dot", "period"},
    Alias{"/", "slash"},
    Alias{"slash", "slash"},
    Alias{"\\", "backslash"},
    Alias{"backslash", "backslash"},
    Alias{"`", "grave"},
    Alias{"grave", "grave"},
    Alias{"backtick", "grave"},
    Alias{"plus", "plus"},
};

struct ModifierName {
  std::string_view written;
  unsigned bit;
};

constexpr std::array kModifierNames{
    ModifierName{"ctrl", kModCtrl},     ModifierName{"control", kModCtrl}, ModifierName{"shift", kModShift},
    ModifierName{"alt", kModAlt},       ModifierName{"win", kModSuper},    ModifierName{"super", kModSuper},
    ModifierName{"windows", kModSuper},
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Lower-cases ASCII, drops blanks at both ends and folds inner runs of blanks
// to one space, so "Page   Up" and " page up " both read as "page up".
std::string normalise(std::string_view part) {
  // A blank is only remembered, and written once another character follows. Blanks at the start
  // are dropped because `out` is still empty, those at the end because nothing follows them.
  std::string out;
  bool pending_space = false;
  for (char c : part) {
    if (is_blank(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// Unlike normalise, keeps case and inner blanks, so a message shows the part as typed.
std::string trimmed(std::string_view part) {
  size_t b = 0, e = part.size();
  while (b < e && is_blank(part[b])) ++b;
  while (e > b && is_blank(part[e - 1])) --e;
  return std::string(part.substr(b, e - b));
}

// Expects a normalised name; an empty result means the key is unknown.
std::string canonical_key(const std::string& name) {
  if (name.size() == 1 && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= '0' && name[0] <= '9')))
    return name;
  // The first digit must be 1 to 9, so "f0" and "f05" are refused and each function key has one
  // spelling. "f24" gives n = 2, then 24, and passes; "f25" is refused. A lone "f" was already
  // taken as a letter above.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' && name[1] >= '1' && name[1] <= '9') {
    int n = 0;
    for (size_t i = 1; i < name.size(); ++i) {
      if (name[i] < '0' || name[i] > '9') return {};
      n = n * 10 + (name[i] - '0');
    }
    if (n >= 1 && n <= 24) return name;
    return {};
  }
  for (const Alias& a : kKeyAliases)
    if (a.written == name) return std::string(a.canonical);
  return {};
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

ParsedHotkey parse_hotkey(std::string_view text) {
  // Checked before splitting, so a blank text gets this message and not the one about an empty key
  // name.
  if (normalise(text).empty()) throw HotkeyError("The hotkey is empty.");

  ParsedHotkey result;
  std::string first_key;  // as the user wrote it, for the two-keys message
  size_t start = 0;
  while (true) {
    size_t plus = text.find('+', start);
    std::string_view part = text.substr(start, plus == std::string_view::npos ? text.npos : plus - start);
    std::string name = normalise(part);
    // "ctrl++" splits into "ctrl" and two empty parts, so a literal "+" can't name the key and
    // ends here.
    if (name.empty())
      throw HotkeyError("The hotkey " + quoted(text) +
                        " has an empty key name; write the + key as \"plus\", as in \"ctrl+plus\".");

    bool is_modifier = false;
    for (const ModifierName& m : kModifierNames) {
      if (m.written == name) {
        // A repeated modifier ("ctrl+control+a") means nothing more than one.
        result.modifiers |= m.bit;
        is_modifier = true;
        break;
      }
    }
    if (!is_modifier) {
      std::string key = canonical_key(name);
      if (key.empty())
        throw HotkeyError("Unknown key name " + quoted(trimmed(part)) + " in hotkey " + quoted(text) + ".");
      // Even the same key twice, as in "a+a", is refused, unlike a repeated modifier.
      if (!result.key.empty())
        throw HotkeyError("The hotkey " + quoted(text) + " names two keys, " + quoted(first_key) + " and " +
                          quoted(trimmed(part)) + "; a hotkey is one key with modifiers.");
      result.key = std::move(key);
      first_key = trimmed(part);
    }
    if (plus == std::string_view::npos) break;
    // After a trailing "+", start equals the text's size. substr allows that and yields an empty
    // part, so "ctrl+" is refused on the next round.
    start = plus + 1;
  }
  // Reached with modifiers alone, as in "ctrl+shift".
  if (result.key.empty()) throw HotkeyError("The hotkey " + quoted(text) + " has no key.");
  return result;
}

}  // namespace platform
