/*
 * Feeds hotkey texts to platform::parse_hotkey and checks both outcomes from tables. Accepted
 * texts must give a set of modifier bits and one key name in its single standard spelling,
 * whatever alias, case or order was typed. Refused texts must throw HotkeyError with the exact
 * sentence expected. No hotkey is bound, so the tests need no display or keyboard.
 */
#include "platform/hotkey_grammar.h"

#include <gtest/gtest.h>

#include "platform/hotkey_service.h"

namespace {

using platform::kModAlt;
using platform::kModCtrl;
using platform::kModShift;
using platform::kModSuper;

struct Accepted {
  const char* text;
  // The kMod bits joined with OR; 0 stands for a bare key.
  unsigned modifiers;
  const char* key;
};

TEST(HotkeyGrammar, AcceptsEverySpellingOfModifiersAndKeys) {
  // Spaces around a part are dropped, while a run of them inside "page   up" still gives page_up.
  // The + character only separates parts, which is why that key is written "plus", whereas "-" can
  // stand for itself.
  const Accepted cases[] = {
      {"alt+1", kModAlt, "1"},
      {"ctrl+shift+f5", kModCtrl | kModShift, "f5"},
      {"CTRL+Alt+K", kModCtrl | kModAlt, "k"},
      {"control+a", kModCtrl, "a"},
      {"win+e", kModSuper, "e"},
      {"super+e", kModSuper, "e"},
      {"Windows+e", kModSuper, "e"},
      {"ctrl+alt+shift+super+z", kModCtrl | kModAlt | kModShift | kModSuper, "z"},
      {" ctrl + alt + k ", kModCtrl | kModAlt, "k"},
      {"ctrl+control+a", kModCtrl, "a"},  // a repeated modifier is one modifier
      {"k+ctrl", kModCtrl, "k"},          // order does not matter
      {"f1", 0, "f1"},                    // a bare key is a hotkey too
      {"f24", 0, "f24"},
      {"ctrl+F12", kModCtrl, "f12"},
      {"ctrl+space", kModCtrl, "space"},
      {"ctrl+Return", kModCtrl, "enter"},
      {"ctrl+enter", kModCtrl, "enter"},
      {"alt+tab", kModAlt, "tab"},
      {"ctrl+esc", kModCtrl, "escape"},
      {"ctrl+backspace", kModCtrl, "backspace"},
      {"ctrl+del", kModCtrl, "delete"},
      {"ctrl+ins", kModCtrl, "insert"},
      {"alt+home", kModAlt, "home"},
      {"alt+end", kModAlt, "end"},
      {"ctrl+Page Up", kModCtrl, "page_up"},
      {"ctrl+page   up", kModCtrl, "page_up"},
      {"ctrl+page_up", kModCtrl, "page_up"},
      {"ctrl+pageup", kModCtrl, "page_up"},
      {"ctrl+PgUp", kModCtrl, "page_up"},
      {"ctrl+page down", kModCtrl, "page_down"},
      {"ctrl+pagedown", kModCtrl, "page_down"},
      {"ctrl+pgdn", kModCtrl, "page_down"},
      {"alt+up", kModAlt, "up"},
      {"alt+left", kModAlt, "left"},
      {"ctrl+-", kModCtrl, "minus"},
      {"ctrl+minus", kModCtrl, "minus"},
      {"ctrl+=", kModCtrl, "equal"},
      {"ctrl+equals", kModCtrl, "equal"},
      {"ctrl+[", kModCtrl, "bracketleft"},
      {"ctrl+]", kModCtrl, "bracketright"},
      {"ctrl+;", kModCtrl, "semicolon"},
      {"ctrl+'", kModCtrl, "apostrophe"},
      {"ctrl+quote", kModCtrl, "apostrophe"},
      {"ctrl+,", kModCtrl, "comma"},
      {"ctrl+.", kModCtrl, "period"},
      {"ctrl+dot", kModCtrl, "period"},
      {"ctrl+/", kModCtrl, "slash"},
      {"ctrl+\\", kModCtrl, "backslash"},
      {"ctrl+`", kModCtrl, "grave"},
      {"ctrl+backtick", kModCtrl, "grave"},
      {"ctrl+plus", kModCtrl, "plus"},
      {"ctrl+shift+Plus", kModCtrl | kModShift, "plus"},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.text);
    // A text refused by mistake throws out of the loop, so the rows after it are not tried.
    platform::ParsedHotkey p = platform::parse_hotkey(c.text);
    // Compares the whole set, so an extra bit fails as well as a missing one. For "ctrl+control+a"
    // the bit must be set once, not added twice.
    EXPECT_EQ(p.modifiers, c.modifiers);
    EXPECT_EQ(p.key, c.key);
  }
}

struct Refused {
  const char* text;
  // The full sentence, quoting the hotkey as typed: "ctrl+ Foo " keeps its spaces and capital
  // there, while the key name alone is quoted trimmed, as "Foo".
  const char* message;
};

TEST(HotkeyGrammar, RefusesWithASentenceThatNamesTheProblem) {
  // The rows f0, f01 and f25 mark the edges of the function keys: f1 to f24, with no leading zero.
  // "a+A" counts as two keys although both are the same letter, unlike a repeated modifier.
  // "ctrl++a" splits into "ctrl", an empty part and "a", and the blank part of "ctrl+ +a" is just
  // as empty once trimmed. A text that is blank as a whole gets the shorter message instead.
  const Refused cases[] = {
      {"", "The hotkey is empty."},
      {"   ", "The hotkey is empty."},
      {"ctrl+foo", "Unknown key name \"foo\" in hotkey \"ctrl+foo\"."},
      {"ctrl+ Foo ", "Unknown key name \"Foo\" in hotkey \"ctrl+ Foo \"."},
      {"ctrl+f25", "Unknown key name \"f25\" in hotkey \"ctrl+f25\"."},
      {"ctrl+f0", "Unknown key name \"f0\" in hotkey \"ctrl+f0\"."},
      {"ctrl+f01", "Unknown key name \"f01\" in hotkey \"ctrl+f01\"."},
      {"ctrl+ab", "Unknown key name \"ab\" in hotkey \"ctrl+ab\"."},
      {"ctrl+é", "Unknown key name \"é\" in hotkey \"ctrl+é\"."},
      {"ctrl+pageup2", "Unknown key name \"pageup2\" in hotkey \"ctrl+pageup2\"."},
      {"ctrl+shift", "The hotkey \"ctrl+shift\" has no key."},
      {"alt", "The hotkey \"alt\" has no key."},
      {"ctrl+a+b",
       "The hotkey \"ctrl+a+b\" names two keys, \"a\" and \"b\"; a hotkey is one key with modifiers."},
      {"a+A", "The hotkey \"a+A\" names two keys, \"a\" and \"A\"; a hotkey is one key with modifiers."},
      {"ctrl++a",
       "The hotkey \"ctrl++a\" has an empty key name; write the + key as \"plus\", as in \"ctrl+plus\"."},
      {"ctrl+",
       "The hotkey \"ctrl+\" has an empty key name; write the + key as \"plus\", as in \"ctrl+plus\"."},
      {"+a", "The hotkey \"+a\" has an empty key name; write the + key as \"plus\", as in \"ctrl+plus\"."},
      {"ctrl+ +a",
       "The hotkey \"ctrl+ +a\" has an empty key name; write the + key as \"plus\", as in \"ctrl+plus\"."},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      platform::parse_hotkey(c.text);
      // Reached only when nothing was thrown. It records the failure without leaving the loop, so
      // the remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const platform::HotkeyError& e) {
      // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
