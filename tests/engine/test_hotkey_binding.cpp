// Binding verbs to hotkeys through the real X11 service on Xvfb.
#include "engine/hotkey_binding.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/x11/x11_services.h"
#include "support/x_keyboard.h"

namespace engine {
// For failure messages.
void PrintTo(const VerbPrompts& v, std::ostream* os) {
  *os << "{" << testing::PrintToString(v.name) << ", " << testing::PrintToString(v.system) << ", "
      << testing::PrintToString(v.user_template) << ", model " << testing::PrintToString(v.model)
      << ", temperature " << testing::PrintToString(v.temperature) << ", refusal "
      << testing::PrintToString(v.refusal) << "}";
}
}  // namespace engine

namespace {

using engine::make_verb;
using engine::Value;
using engine::VerbList;
using engine::VerbPrompts;
using qm_test::handled_by;
using qm_test::XClient;

// What start_worker was called with, and on which thread.
struct Started {
  // Guards `runs`, which the callbacks append to on a thread other than the one the test reads it
  // from.
  std::mutex mutex;
  std::vector<engine::VerbPrompts> runs;
  std::vector<std::thread::id> threads;
  // Hit once per started run, after the run is stored. When `wait_for(n)` succeeds, `all()`
  // therefore holds at least n entries, and indexing it is in bounds.
  qm_test::PressCounter counter;

  // The returned callable captures `this`, so it records into this very object, which must stay in
  // place for as long as the callable may be called.
  engine::StartWorker worker() {
    return [this](const engine::VerbPrompts& verb) {
      {
        // The inner block releases the lock before `counter.hit()`, so a test woken by the hit can
        // call `all()` without waiting on this thread. Hitting first would let the test look
        // before the run is there.
        std::lock_guard lock(mutex);
        runs.push_back(verb);
      }
      counter.hit();
    };
  }
  // Returns a copy made under the lock, so a test can walk the runs while another press adds one.
  std::vector<engine::VerbPrompts> all() {
    std::lock_guard lock(mutex);
    return runs;
  }
};

// Each test gets a fresh fixture, hence its own service, empty run list and empty console.
// `keyboard` is an X client of its own that plays the user's key presses.
class HotkeyBinding : public ::testing::Test {
 protected:
  void SetUp() override { service = platform::x11::make_hotkey_service(); }

  // Lets whatever `rebind_all` throws pass through to the test. The console text adds up over
  // several calls unless the test clears it.
  void bind(const VerbList& verbs) { engine::rebind_all(verbs, *service, started.worker(), &console); }

  // True when `text` is free in the service, i.e. no binding holds it; the
  // probe registration is removed again by the next rebind.
  bool is_free(const std::string& text) {
    try {
      // Registering is the probe: success means nobody held the text, but the empty callback now
      // holds it. Any HotkeyError counts as not free, so ask only about texts the service would
      // otherwise accept.
      service->register_hotkey(text, [] {});
      return true;
    } catch (const platform::HotkeyError&) {
      return false;
    }
  }

  std::unique_ptr<platform::HotkeyService> service;
  Started started;
  std::ostringstream console;
  XClient keyboard;
};

// Works on its own copy, so the verb passed in keeps the field. A key that is not there changes
// nothing.
Value without(Value verb, const std::string& key) {
  std::erase_if(verb.members, [&](const engine::Member& m) { return m.key == key; });
  return verb;
}

TEST(BoundLine, RightAlignsTheHotkeyInNineCodePoints) {
  // The padding fills up to nine and never cuts: "alt+1" has five characters and gets four spaces
  // besides the fixed one, "ctrl+shift+f" has twelve and gets none. Escaping comes before
  // counting: "a\n1" is shown as four characters and so gets five spaces, not six. A backslash in
  // the input is not doubled.
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"alt+1", "Name"}, "\xE2\x80\xA2 Bound     alt+1 \xE2\x86\x92 Name\n"},
      {{"shift+f10", "Nine"}, "\xE2\x80\xA2 Bound shift+f10 \xE2\x86\x92 Nine\n"},
      {{"ctrl+shift+f", "Twelve"}, "\xE2\x80\xA2 Bound ctrl+shift+f \xE2\x86\x92 Twelve\n"},
      {{"", "Empty"}, "\xE2\x80\xA2 Bound           \xE2\x86\x92 Empty\n"},
      // Padding counts characters, not bytes: "é" is two bytes, one character.
      {{"ctrl+\xC3\xA9", "X"}, "\xE2\x80\xA2 Bound    ctrl+\xC3\xA9 \xE2\x86\x92 X\n"},
      {{"alt+2",
        "\xC3\x9C"
        "bersetzen \xE2\x9C\x93"},
       "\xE2\x80\xA2 Bound     alt+2 \xE2\x86\x92 \xC3\x9C"
       "bersetzen \xE2\x9C\x93\n"},
      // Control characters and line separators are shown, never written.
      {{"alt+3", "Two\nlines\r\n\tend"},
       "\xE2\x80\xA2 Bound     alt+3 \xE2\x86\x92 Two\\nlines\\r\\n\\tend\n"},
      {{"alt+4", "\x1B[31mred\x7F\x01"},
       "\xE2\x80\xA2 Bound     alt+4 \xE2\x86\x92 \\x1B[31mred\\x7F\\x01\n"},
      {{"alt+5", "nel\xC2\x85ls\xE2\x80\xA8ps\xE2\x80\xA9 \xC2\xA0\xE2\x80\xA2"},
       "\xE2\x80\xA2 Bound     alt+5 \xE2\x86\x92 nel\\u0085ls\\u2028ps\\u2029 \xC2\xA0\xE2\x80\xA2\n"},
      {{"a\n1", "back\\slash"}, "\xE2\x80\xA2 Bound      a\\n1 \xE2\x86\x92 back\\slash\n"},
  };
  for (const auto& [in, line] : cases) {
    SCOPED_TRACE(in.first);
    EXPECT_EQ(engine::bound_line(in.first, in.second), line);
  }
}

TEST_F(HotkeyBinding, WritesOneLinePerBoundVerbInListOrder) {
  // The literal for the last name is split after \x9C because a hex escape takes in every hex
  // digit that follows, and "b" and "e" are hex digits.
  bind({make_verb("Name", "alt+1", "s", "u"), make_verb("Nine", "shift+f10", "s", "u"),
        make_verb("Twelve", "ctrl+shift+f", "s", "u"),
        make_verb("\xC3\x9C"
                  "bersetzen",
                  "ctrl+alt+k", "s", "u")});
  EXPECT_EQ(console.str(),
            "\xE2\x80\xA2 Bound     alt+1 \xE2\x86\x92 Name\n"
            "\xE2\x80\xA2 Bound shift+f10 \xE2\x86\x92 Nine\n"
            "\xE2\x80\xA2 Bound ctrl+shift+f \xE2\x86\x92 Twelve\n"
            "\xE2\x80\xA2 Bound ctrl+alt+k \xE2\x86\x92 \xC3\x9C"
            "bersetzen\n");
}

// A name that holds a line break still gives one console line, and the run
// it starts carries the name as typed.
TEST_F(HotkeyBinding, ALineBreakInANameKeepsOneConsoleLine) {
  bind({make_verb("Two\nlines", "ctrl+alt+k", "s", "u"), make_verb("Next", "alt+2", "s", "u")});
  EXPECT_EQ(console.str(),
            "\xE2\x80\xA2 Bound ctrl+alt+k \xE2\x86\x92 Two\\nlines\n"
            "\xE2\x80\xA2 Bound     alt+2 \xE2\x86\x92 Next\n");
  keyboard.tap({XK_Control_L, XK_Alt_L, XK_k});
  // The callback runs on another thread, so the run must be waited for before `all()[0]` is read.
  ASSERT_TRUE(started.counter.wait_for(1));
  EXPECT_EQ(started.all()[0].name, "Two\nlines");
}

TEST_F(HotkeyBinding, AVerbWithoutAFieldStopsBindingThere) {
  VerbList verbs = {make_verb("One", "alt+1", "s", "u"), make_verb("Two", "alt+2", "s", "u"),
                    without(make_verb("Three", "alt+3", "s", "u"), "user"),
                    make_verb("Four", "alt+4", "s", "u"), make_verb("Five", "alt+5", "s", "u")};
  try {
    bind(verbs);
    FAIL() << "bound";
  } catch (const engine::BindingError& e) {
    EXPECT_STREQ(e.what(), "The verb \"Three\" has no \"user\".");
  }
  // Each line is written as its verb is bound, so the two verbs before the faulty one have theirs
  // although the call threw.
  EXPECT_EQ(console.str(), engine::bound_line("alt+1", "One") + engine::bound_line("alt+2", "Two"));
  EXPECT_FALSE(is_free("alt+1"));
  EXPECT_FALSE(is_free("alt+2"));
  // "alt+3" is free too: the fields of a verb are checked before its hotkey is registered, so a
  // faulty verb leaves no registration behind.
  for (const char* later : {"alt+3", "alt+4", "alt+5"}) EXPECT_TRUE(is_free(later)) << later;
}

TEST_F(HotkeyBinding, NamesTheFaultOfAMalformedVerb) {
  Value list_as_user = make_verb("Odd", "alt+1", "s", "u");
  // Index 3 is "user": `make_verb` lays the members out in the order of its arguments, name,
  // hotkey, system, user.
  list_as_user.members[3].value = Value{Value::Kind::Sequence, "", {Value::text("x")}, {}};
  Value null_user = make_verb("Null", "alt+1", "s", "u");
  null_user.members[3].value = Value{Value::Kind::Null, "~", {}, {}};
  // A fault is reported under the verb's name where it has one, otherwise under its position,
  // counted from 1.
  const std::pair<Value, const char*> cases[] = {
      {Value::text("just text"), "Verb 1 of the verb list is not a mapping of fields."},
      {without(make_verb("X", "alt+1", "s", "u"), "hotkey"), "The verb \"X\" has no \"hotkey\"."},
      {without(make_verb("X", "alt+1", "s", "u"), "name"), "Verb 1 of the verb list has no \"name\"."},
      {without(make_verb("X", "alt+1", "s", "u"), "system"), "The verb \"X\" has no \"system\"."},
      {list_as_user, "The verb \"Odd\" has a list or a mapping as \"user\", not a text."},
  };
  for (const auto& [verb, message] : cases) {
    SCOPED_TRACE(message);
    try {
      bind({verb});
      ADD_FAILURE() << "bound";
    } catch (const engine::BindingError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  // Checked once for all five cases, as each list holds a single faulty verb and nothing may be
  // written for any of them.
  EXPECT_EQ(console.str(), "");

  // A null field is the empty text, not a missing one.
  bind({null_user});
  keyboard.tap({XK_Alt_L, XK_1});
  ASSERT_TRUE(started.counter.wait_for(1));
  // The fields left out here take their defaults, so this also checks that a verb without "model"
  // and "temperature" leaves them at those.
  EXPECT_EQ(started.all()[0], (VerbPrompts{"Null", "s", ""}));
}

TEST_F(HotkeyBinding, AHotkeyTheServiceRefusesStopsBindingThere) {
  XClient other_program;
  // X lets only one client grab a given key and modifier combination, so the service's own grab of
  // ctrl+alt+j must fail while `other_program` lives.
  ASSERT_TRUE(other_program.grab(XK_j, ControlMask | Mod1Mask));
  const VerbList verbs = {make_verb("A", "alt+1", "s", "u"), make_verb("B", "ctrl+alt+j", "s", "u"),
                          make_verb("C", "alt+3", "s", "u")};
  try {
    bind(verbs);
    FAIL() << "bound";
  } catch (const platform::HotkeyError& e) {
    EXPECT_STREQ(e.what(), "The hotkey \"ctrl+alt+j\" is already taken by another program.");
  }
  EXPECT_EQ(console.str(), engine::bound_line("alt+1", "A"));
  EXPECT_TRUE(is_free("alt+3"));

  // An empty hotkey text reaches the service, which refuses it the same way.
  console.str("");
  try {
    // Binding starts by removing the old registrations, so "alt+1" can be bound again and the
    // "alt+3" probe from above does not get in the way.
    bind({make_verb("A", "alt+1", "s", "u"), make_verb("Blank", "", "s", "u"),
          make_verb("C", "alt+3", "s", "u")});
    FAIL() << "bound";
  } catch (const platform::HotkeyError& e) {
    EXPECT_STREQ(e.what(), "The hotkey is empty.");
  }
  EXPECT_EQ(console.str(), engine::bound_line("alt+1", "A"));
}

TEST_F(HotkeyBinding, AnEmptyListRemovesEveryRegistration) {
  bind({make_verb("One", "alt+1", "s", "u"), make_verb("Two", "ctrl+alt+k", "s", "u")});
  console.str("");
  bind({});
  EXPECT_EQ(console.str(), "");
  keyboard.tap({XK_Alt_L, XK_1});
  keyboard.tap({XK_Control_L, XK_Alt_L, XK_k});
  // A count of zero says something only once the service has dealt with the taps, so this comes
  // before the check.
  handled_by(*service);
  EXPECT_EQ(started.counter.count(), 0u);
  EXPECT_TRUE(is_free("alt+1"));
  EXPECT_TRUE(is_free("ctrl+alt+k"));
}

TEST_F(HotkeyBinding, APressStartsAWorkerWithTheVerbsOwnCopies) {
  {
    VerbList verbs = {make_verb("Fix", "alt+1", "Be terse.", "Fix: {{CLIP}}"),
                      make_verb("Other", "alt+2", "x", "y")};
    verbs[0].members.push_back({"model", Value::text("own-model")});
    verbs[0].members.push_back({"temperature", Value{Value::Kind::Float, "0.25", {}, {}}});
    bind(verbs);
    // Changed after binding and before any press: a callback that referred back to the list would
    // hand on these texts. Index 4 is the "model" member appended above, after the four from
    // `make_verb`.
    verbs[0].members[3].value.scalar = "changed after binding";
    verbs[0].members[4].value.scalar = "changed-model";
  }  // the list itself is gone, too
  keyboard.tap({XK_Alt_L, XK_1});
  ASSERT_TRUE(started.counter.wait_for(1));
  keyboard.tap({XK_Alt_L, XK_1});  // twice quickly: two workers
  // The count is a running total, so 2 means one more run since the wait above.
  ASSERT_TRUE(started.counter.wait_for(2));
  const auto runs = started.all();
  for (const auto& run : runs)
    EXPECT_EQ(run, (VerbPrompts{"Fix", "Be terse.", "Fix: {{CLIP}}", "own-model", 0.25, ""}));
  // The worker must not run on the test's own thread.
  EXPECT_NE(started.counter.threads()[0], std::this_thread::get_id());
}

TEST_F(HotkeyBinding, ARebindReplacesTheCallbacks) {
  bind({make_verb("Fix", "alt+1", "old system", "old user")});
  bind({make_verb("Fix", "alt+1", "new system", "new user")});
  keyboard.tap({XK_Alt_L, XK_1});
  ASSERT_TRUE(started.counter.wait_for(1));
  // Gives a leftover callback from the first binding the chance to show up; without it, the size
  // check could pass merely by being early.
  handled_by(*service);
  ASSERT_EQ(started.all().size(), 1u);
  EXPECT_EQ(started.all()[0], (VerbPrompts{"Fix", "new system", "new user"}));
  // The same line twice, because the console was not cleared between the two calls.
  EXPECT_EQ(console.str(), engine::bound_line("alt+1", "Fix") + engine::bound_line("alt+1", "Fix"));
}

TEST_F(HotkeyBinding, TellsForEachVerbWhetherItIsBoundAndWhyNot) {
  XClient other_program;
  ASSERT_TRUE(other_program.grab(XK_j, ControlMask | Mod1Mask));
  using Outcome = std::vector<std::pair<bool, std::string>>;
  const std::string stopped = engine::kStoppedEarlier;
  // The verbs after the first failure are not looked at. In "refused in the middle", D lacks its
  // "user" but is reported as stopped, not with a fault of its own.
  const struct {
    const char* label;
    VerbList verbs;
    Outcome expected;
  } cases[] = {
      {"empty list", {}, {}},
      {"all bound",
       {make_verb("A", "alt+1", "s", "u"), make_verb("B", "alt+2", "s", "u")},
       {{true, ""}, {true, ""}}},
      {"refused in the middle",
       {make_verb("A", "alt+1", "s", "u"), make_verb("B", "ctrl+alt+j", "s", "u"),
        make_verb("C", "alt+3", "s", "u"), without(make_verb("D", "alt+4", "s", "u"), "user")},
       {{true, ""},
        {false, "The hotkey \"ctrl+alt+j\" is already taken by another program."},
        {false, stopped},
        {false, stopped}}},
      {"a field missing",
       {make_verb("A", "alt+1", "s", "u"), without(make_verb("B", "alt+2", "s", "u"), "name"),
        make_verb("C", "alt+3", "s", "u")},
       {{true, ""}, {false, "Verb 2 of the verb list has no \"name\"."}, {false, stopped}}},
      {"refused first",
       {make_verb("Blank", "", "s", "u"), make_verb("B", "alt+2", "s", "u")},
       {{false, "The hotkey is empty."}, {false, stopped}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Seven stale entries, more than any case has verbs, show that the result is replaced, not
    // appended to or partly overwritten. The empty list must leave none.
    std::vector<engine::VerbBinding> bindings(7, {true, "left over"});
    try {
      // The cases share one service, and several bind "alt+1"; that works because each call clears
      // the bindings of the one before. The exception is dropped since `bindings` must be filled
      // in even when the call throws.
      engine::rebind_all(c.verbs, *service, started.worker(), nullptr, &bindings);
    } catch (const std::exception&) {
    }
    Outcome got;
    for (const auto& b : bindings) got.emplace_back(b.bound, b.reason);
    EXPECT_EQ(got, c.expected);
  }
}

// A real service can't be made to fail its remove_all; this one always does.
class FailingRemoval : public platform::HotkeyService {
 public:
  // Accepts every text and drops the callback, so `texts` is the full record of what was
  // registered, in order.
  void register_hotkey(const std::string& text, std::function<void()>) override { texts.push_back(text); }
  void remove_all() override { throw std::runtime_error("connection lost"); }
  std::vector<std::string> texts;
};

TEST(HotkeyBindingRemoval, AFailedRemovalIsIgnoredAndBindingGoesOn) {
  FailingRemoval service;
  std::ostringstream console;
  engine::rebind_all(
      {make_verb("One", "alt+1", "s", "u"), make_verb("Two", "alt+2", "s", "u")}, service,
      [](const engine::VerbPrompts&) {}, &console);
  EXPECT_EQ(service.texts, (std::vector<std::string>{"alt+1", "alt+2"}));
  EXPECT_EQ(console.str(), engine::bound_line("alt+1", "One") + engine::bound_line("alt+2", "Two"));

  // No console: nothing is written, binding is the same.
  engine::rebind_all(
      {make_verb("One", "alt+1", "s", "u")}, service, [](const engine::VerbPrompts&) {}, nullptr);
  // Two from the first call and one from the second: `remove_all` throws without clearing `texts`,
  // so the record runs on across both.
  EXPECT_EQ(service.texts.size(), 3u);
}

}  // namespace
