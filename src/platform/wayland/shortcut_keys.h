#pragma once
// A hotkey in the terms of the desktop's shortcut services on Wayland: the
// portal's trigger text (the XDG shortcuts syntax) and Plasma's key code
// (a Qt key with its modifier bits, as kglobalaccel stores it).

#include <optional>
#include <string>
#include <string_view>

#include "platform/hotkey_grammar.h"

namespace platform::wayland {

// The canonical text of `key`, modifiers in a fixed order ("ctrl+alt+5"):
// one text per combination, so it serves as the shortcut's id.
std::string shortcut_id(const ParsedHotkey& key);

// "CTRL+ALT+5", "LOGO+Page_Up": modifiers by their XDG names, the key by its
// keysym name.
std::string portal_trigger(const ParsedHotkey& key);

// Qt's key code with modifier bits, e.g. Ctrl+Alt+5 = 0x0C000035. Every key
// the grammar names has one.
int kde_key_code(const ParsedHotkey& key);

// The hotkey text of a Plasma key code, e.g. "ctrl+alt+5"; a key that no
// hotkey text names is given by its number.
std::string kde_key_text(int code);

// The hotkey a portal describes with a trigger text meant for people
// ("Ctrl+Alt+5", "Meta+PgDown"); nothing when the text is not one we read.
std::optional<ParsedHotkey> parse_trigger_description(std::string_view text);

}  // namespace platform::wayland
