#pragma once
// Hotkey texts: key names joined by "+", case-insensitive, e.g. "ctrl+shift+f5".
// Parsing is shared by every OS; each service maps the result to its own codes.

#include <string>
#include <string_view>

namespace platform {

enum Modifier : unsigned {
  kModCtrl = 1u << 0,
  kModShift = 1u << 1,
  kModAlt = 1u << 2,
  kModSuper = 1u << 3,
};

struct ParsedHotkey {
  unsigned modifiers = 0;  // Modifier bits
  std::string key;         // canonical key name: "a", "7", "f12", "space", "page_up", "comma", ...
};

// Throws HotkeyError (hotkey_service.h) for an empty text, an unknown name,
// a text with no key, or more than one non-modifier key.
ParsedHotkey parse_hotkey(std::string_view text);

}  // namespace platform
