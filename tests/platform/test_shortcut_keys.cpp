// Reading back the trigger a portal describes, which is all a desktop other
// than Plasma tells about what it bound.
#include "platform/wayland/shortcut_keys.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/hotkey_grammar.h"

namespace {

using platform::wayland::parse_trigger_description;
using platform::wayland::shortcut_id;

TEST(TriggerDescription, ReadsTheWaysDesktopsWriteAKey) {
  struct Case {
    const char* description;
    std::optional<std::string> hotkey;  // as shortcut_id writes it; nothing when unreadable
  };
  const Case cases[] = {
      {"Ctrl+Alt+5", "ctrl+alt+5"},
      {"Meta+PgDown", "super+page_down"},
      {"Shift+Logo+F12", "shift+super+f12"},
      {"Ctrl++", "ctrl+plus"},
      {"Ctrl+,", "ctrl+comma"},
      {"", std::nullopt},
      {"Press Ctrl and 5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const std::optional<platform::ParsedHotkey> parsed = parse_trigger_description(c.description);
    ASSERT_EQ(parsed.has_value(), c.hotkey.has_value());
    if (parsed) {
      EXPECT_EQ(shortcut_id(*parsed), *c.hotkey);
    }
  }
}

}  // namespace
