// The verb list's operations on the real application object: real files in
// the desktop's throwaway APPDATA, real hotkey grabs on its X server.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "app/paths.h"
#include "app/quillmint_app.h"
#include "engine/value.h"
#include "engine/verbs_file.h"
#include "support/files.h"
#include "support/real_services.h"
#include "support/test_system.h"
#include "ui/verb_editor.h"

namespace fs = std::filesystem;
using engine::make_verb;

namespace {

using qm_test::read_file;

// Drives the application object through its verb and settings operations and compares three views
// of the outcome: the list in memory, the file parsed again from disk, and the activity log. The
// AppVerbs fixture starts from no verbs file and removes whatever a test leaves. Tests seed verbs
// either by filling active_verbs and saving, or by writing YAML by hand and calling reload_all().
// The last two tests build their own window, because the settings file or the session's
// limitations must be in place before it is constructed.
std::vector<std::string> names(const engine::VerbList& verbs) {
  std::vector<std::string> out;
  for (const auto& v : verbs) out.push_back(engine::field_text(v, "name").value_or("<none>"));
  return out;
}

// Parses the file afresh, so a test sees what was really saved and not what the window holds in
// memory.
std::vector<std::string> names_in_file() {
  return names(engine::parse_verbs_document(read_file(app::file_constants().CONFIG_FILE)));
}

// Counts reloads by the log entry they leave. save_verbs_to_yaml() on its own adds none, so
// seeding a list doesn't disturb the count.
size_t reload_entries(const app::QuillmintApp& window) {
  size_t n = 0;
  for (const auto& e : window.history->entries())
    n += e.verb == "System" && e.preview == "Configuration reloaded.";
  return n;
}

engine::Verb verb(const std::string& name, const std::string& hotkey) {
  return make_verb(name, hotkey, "system of " + name, "user of " + name + ": {{CLIP}}");
}

class AppVerbs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qm_test::in_private_session())
      GTEST_SKIP() << "changes the user's own data folder and keys: runs in a private session only";
    const auto& files = app::file_constants();
    ASSERT_FALSE(fs::exists(files.DEFAULT_VERBS_FILE)) << "this test runs without default verbs";
    // Removed before the window is built, so that it starts with an empty list.
    fs::remove(files.CONFIG_FILE);
    window = std::make_unique<app::QuillmintApp>(qm_test::real_services());
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp has skipped, so the check is repeated here;
    // without it, a skipped run would still delete the user's own verbs file.
    if (!qm_test::in_private_session()) return;
    window.reset();
    const auto& file = app::file_constants().CONFIG_FILE;
    // One test makes the file read-only. Full owner rights are given back before it is removed.
    if (fs::exists(file)) fs::permissions(file, fs::perms::owner_all);
    fs::remove(file);
  }
  std::unique_ptr<app::QuillmintApp> window;
};

TEST_F(AppVerbs, WithoutAnyVerbsFileTheListIsEmptyUntilTheFirstSave) {
  EXPECT_TRUE(window->active_verbs.empty());
  EXPECT_FALSE(fs::exists(app::file_constants().CONFIG_FILE));
  EXPECT_TRUE(window->history->entries().empty()) << "start-up logs nothing";

  // nullopt as the old name means a new verb, so nothing is replaced.
  window->handle_save_verb(verb("Shout", "ctrl+alt+shift+f1"), std::nullopt);
  EXPECT_EQ(names_in_file(), std::vector<std::string>{"Shout"});
  EXPECT_EQ(names(window->active_verbs), std::vector<std::string>{"Shout"});
  EXPECT_EQ(reload_entries(*window), 1u);
}

TEST_F(AppVerbs, EditReplacesEveryVerbOfTheOldNameAndMovesItToTheEnd) {
  // Holds the name A twice and one empty name, so replacing by name can be told from replacing a
  // single record.
  window->active_verbs = {verb("A", "ctrl+alt+shift+f1"), verb("", "ctrl+alt+shift+f2"),
                          verb("B", "ctrl+alt+shift+f3"), verb("A", "ctrl+alt+shift+f4")};
  window->save_verbs_to_yaml();

  // Both A records go and A2 is appended: A, "", B, A becomes "", B, A2.
  window->handle_save_verb(verb("A2", "ctrl+alt+shift+f5"), std::string("A"));
  EXPECT_EQ(names_in_file(), (std::vector<std::string>{"", "B", "A2"}));

  // An empty old name is a name like any other: the verb is replaced, not doubled.
  window->handle_save_verb(verb("Named", "ctrl+alt+shift+f6"), std::string());
  EXPECT_EQ(names_in_file(), (std::vector<std::string>{"B", "A2", "Named"}));

  // A new verb (no old name at all) is only appended, even with an empty name.
  window->handle_save_verb(verb("", "ctrl+alt+shift+f7"), std::nullopt);
  EXPECT_EQ(names_in_file(), (std::vector<std::string>{"B", "A2", "Named", ""}));
  EXPECT_EQ(names(window->active_verbs), names_in_file());
  // One reload for each of the three handle_save_verb() calls.
  EXPECT_EQ(reload_entries(*window), 3u);
}

TEST_F(AppVerbs, DeleteRemovesAllOfANameAndAnUnknownNameStillReloads) {
  window->active_verbs = {verb("Twin", "ctrl+alt+shift+f1"), verb("Other", "ctrl+alt+shift+f2"),
                          verb("Twin", "ctrl+alt+shift+f3")};
  window->save_verbs_to_yaml();
  window->delete_verb("Twin");
  EXPECT_EQ(names_in_file(), std::vector<std::string>{"Other"});
  window->delete_verb("Nobody");
  EXPECT_EQ(names_in_file(), std::vector<std::string>{"Other"});
  // The delete that matched nothing counts as well, which gives two.
  EXPECT_EQ(reload_entries(*window), 2u);
}

TEST_F(AppVerbs, HandEditedRecordsKeepTheirKeysThroughOtherChanges) {
  const std::string hand =
      "# my verbs\n"
      "verbs:\n"
      "- user: \"Tidy: {{CLIP}}\"\n"
      "  name: Tidy\n"
      "  colour: green\n"
      "  system: ''\n"
      "  hotkey: ctrl+alt+shift+f1\n"
      "- name: Gone\n"
      "  hotkey: ctrl+alt+shift+f2\n"
      "  system: s\n"
      "  user: u\n";
  // The stream is a temporary, so it is closed at the end of this statement and the text is on
  // disk before the reload.
  std::ofstream(app::file_constants().CONFIG_FILE, std::ios::binary) << hand;
  window->reload_all();
  window->delete_verb("Gone");
  const engine::VerbList saved = engine::parse_verbs_document(read_file(app::file_constants().CONFIG_FILE));
  ASSERT_EQ(saved.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& m : saved[0].members) keys.push_back(m.key);
  // The key the program doesn't know, colour, has to survive, and so has the hand-written key
  // order, though another verb's deletion rewrote the file.
  EXPECT_EQ(keys, (std::vector<std::string>{"user", "name", "colour", "system", "hotkey"}));
}

TEST_F(AppVerbs, AFailedSaveKeepsTheChangeInMemoryAndSkipsTheReload) {
  window->active_verbs = {verb("Kept", "ctrl+alt+shift+f1")};
  window->save_verbs_to_yaml();
  // This is the one reload that the count at the end expects.
  window->reload_all();
  const std::string before = read_file(app::file_constants().CONFIG_FILE);
  // Makes the file unwritable but still readable, so the save fails while the test can go on
  // comparing its content.
  fs::permissions(app::file_constants().CONFIG_FILE, fs::perms::owner_read);

  EXPECT_ANY_THROW(window->handle_save_verb(verb("New", "ctrl+alt+shift+f2"), std::nullopt));
  // The new verb is added before the write is tried, so it stays in memory although the file is
  // unchanged.
  EXPECT_EQ(names(window->active_verbs), (std::vector<std::string>{"Kept", "New"}));
  EXPECT_EQ(read_file(app::file_constants().CONFIG_FILE), before);
  EXPECT_EQ(reload_entries(*window), 1u) << "no reload after the failed save";
}

TEST_F(AppVerbs, BrokenOrMissingFilesLeaveTheListAsItWas) {
  window->active_verbs = {verb("Kept", "ctrl+alt+shift+f1")};
  window->save_verbs_to_yaml();
  window->reload_all();

  // In turn: an empty file, one with no content but a comment, a syntax error, a list at the top
  // level, and "verbs" that isn't a list. None of them may empty the list in memory.
  for (const char* broken : {"", "# only a comment\n", "verbs: [unclosed\n", "- a\n- b\n", "verbs: 5\n"}) {
    std::ofstream(app::file_constants().CONFIG_FILE, std::ios::binary) << broken;
    window->reload_all();
    EXPECT_EQ(names(window->active_verbs), std::vector<std::string>{"Kept"}) << broken;
  }
  fs::remove(app::file_constants().CONFIG_FILE);
  window->reload_all();
  EXPECT_EQ(names(window->active_verbs), std::vector<std::string>{"Kept"});
  EXPECT_FALSE(fs::exists(app::file_constants().CONFIG_FILE));

  // Unlike the cases above, this is a well-formed mapping that merely lacks "verbs", so it does
  // replace the list, with an empty one.
  std::ofstream(app::file_constants().CONFIG_FILE, std::ios::binary) << "other: 1\n";
  window->reload_all();
  EXPECT_TRUE(window->active_verbs.empty()) << "a file without \"verbs\" means no verbs";
  // One reload after seeding, five broken files, one missing file and one without "verbs": 1 + 5 +
  // 1 + 1 = 8.
  EXPECT_EQ(reload_entries(*window), 8u) << "every reload logs, whatever the file held";
}

// The editor shows the four prompts only: an edited verb keeps its own model
// and temperature (whatever else the old record held goes, as the edit
// replaces it), and a new verb has the four keys alone.
TEST_F(AppVerbs, AnEditedVerbKeepsItsOwnModelAndTemperature) {
  std::ofstream(app::file_constants().CONFIG_FILE, std::ios::binary)
      << "verbs:\n"
         "- {temperature: 0.2, name: Own, colour: green, hotkey: ctrl+alt+shift+f1, system: s, user: u,"
         " model: own-model}\n";
  window->reload_all();
  // Does what a user would: opens the editor, types a name and clicks save. The editor is found
  // among the window's direct children. The lambda returns nothing because ASSERT_NE leaves it
  // with a plain return.
  const auto edit = [&](std::optional<engine::Verb> verb, const QString& name) {
    window->open_editor(std::move(verb));
    ui::VerbEditor* editor = nullptr;
    for (QWidget* child : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      if (auto* found = dynamic_cast<ui::VerbEditor*>(child)) editor = found;
    ASSERT_NE(editor, nullptr);
    editor->name_entry->setText(name);
    editor->save_btn->click();
    // Deletes a closed editor now, as no event loop is running; otherwise the search in the next
    // call could come upon the old one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  };
  // The verb is passed by value, so the editor gets a copy that doesn't depend on the list it is
  // about to change.
  edit(window->active_verbs[0], "Renamed");
  edit(std::nullopt, "New");

  const engine::VerbList saved = engine::parse_verbs_document(read_file(app::file_constants().CONFIG_FILE));
  std::vector<std::string> records;
  for (const auto& verb : saved) {
    std::string keys;
    for (const auto& m : verb.members) keys += m.key + "=" + m.value.scalar + " ";
    records.push_back(keys);
  }
  // The record edited first is written with the four prompts in front and its own temperature and
  // model after them, while colour is gone. The new verb shows what the editor starts with: no
  // hotkey, no system prompt and a ready-made user prompt.
  EXPECT_EQ(records,
            (std::vector<std::string>{
                "name=Renamed hotkey=ctrl+alt+shift+f1 system=s user=u temperature=0.2 model=own-model ",
                "name=New hotkey= system= user=Process this:\n\n{{CLIP}} "}));
}

// Records the editor never makes are drawn with what they have, and their
// rows' buttons act on them; the hotkey label tells why binding stopped.
TEST_F(AppVerbs, OddRecordsAreDrawnAndTheirRowsActOnThem) {
  const std::string hand =
      "verbs:\n"
      "- name: Good\n  hotkey: ctrl+alt+shift+f1\n  system: s\n  user: u\n"
      "- hotkey: ctrl+alt+shift+f2\n  system: s\n  user: u\n"
      "- name: Listed\n  hotkey: [a, b]\n  system: s\n  user: u\n"
      "- name: 2024\n  system: s\n  user: u\n"
      "- just text\n";
  std::ofstream(app::file_constants().CONFIG_FILE, std::ios::binary) << hand;
  window->reload_all();
  ASSERT_EQ(window->active_verbs.size(), 5u);

  // Turns each row into one line: its label texts in brackets, then the hotkey label's tooltip if
  // it has one. Labels are taken in findChildren order, so the name is expected before the hotkey.
  auto rows = [&] {
    std::vector<std::string> out;
    for (QFrame* row : window->page_area->findChildren<QFrame*>("verb_row")) {
      std::string line;
      for (QLabel* label : row->findChildren<QLabel*>()) {
        line += '[';
        line += label->text().toStdString();
        line += ']';
      }
      if (auto* hotkey = row->findChild<QLabel*>("hotkey"); !hotkey->toolTip().isEmpty()) {
        line += ' ';
        line += hotkey->toolTip().toStdString();
      }
      out.push_back(line);
    }
    return out;
  };
  // Binding goes down the list and stops at the second verb, which has no name. That row gives the
  // error itself, and the three after it only say that binding had stopped. A hotkey that is a
  // list or is absent is drawn as empty text.
  EXPECT_EQ(rows(),
            (std::vector<std::string>{"[Good][CTRL+ALT+SHIFT+F1]",
                                      "[][CTRL+ALT+SHIFT+F2] Verb 2 of the verb list has no \"name\".",
                                      "[Listed][] not bound: binding stopped at an earlier verb",
                                      "[2024][] not bound: binding stopped at an earlier verb",
                                      "[][] not bound: binding stopped at an earlier verb"}));

  // "Del" on a record without a name removes that record and nothing else.
  window->delete_drawn_verb(window->active_verbs[1]);
  // Indexes count from the list as it is after the delete before: with record 1 gone, Good,
  // Listed, 2024 and the plain text remain, so 3 is the plain text. After that, 2 is "2024".
  window->delete_drawn_verb(window->active_verbs[3]);
  window->delete_drawn_verb(window->active_verbs[2]);  // "2024", by its name
  EXPECT_EQ(names_in_file(), (std::vector<std::string>{"Good", "Listed"}));
  EXPECT_EQ(rows().size(), 2u);
}

// A layout switch that takes a bound verb's key away shows on the verbs page
// as any refused hotkey does, and the key's return binds it again; verbs
// whose keys stay are untouched.
TEST_F(AppVerbs, AKeyThatLeavesTheLayoutMakesItsVerbRefusedUntilItComesBack) {
  if (!qm_test::kLayoutsMoveHotkeys) GTEST_SKIP() << "on this system no layout takes a hotkey's key away";
  // Two verbs, so that the one whose key disappears can be compared with one whose key is on both
  // layouts.
  window->handle_save_verb(verb("Grave", "ctrl+alt+grave"), std::nullopt);
  window->handle_save_verb(verb("Kept", "ctrl+alt+k"), std::nullopt);
  ASSERT_TRUE(window->binding_of(0).bound && window->binding_of(1).bound);
  const auto switch_to = [](const std::string& layout) {
    ASSERT_EQ(std::system(("setxkbmap " + layout).c_str()), 0);
  };
  // The layout change reaches the window as an event, so events are processed until the condition
  // holds or ten seconds have passed. The condition is tested once more at the end, which makes a
  // timeout come back as false.
  const auto wait_until = [](const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return done();
  };

  switch_to("de");
  EXPECT_TRUE(wait_until([&] { return !window->binding_of(0).bound; }));
  EXPECT_EQ(window->binding_of(0).reason,
            "The key \"grave\" of the hotkey \"ctrl+alt+grave\" is not on this keyboard.");
  // Only the verb whose key has gone is refused; the other must not lose its binding.
  EXPECT_TRUE(window->binding_of(1).bound);
  // Brings the key back, and also leaves the display on this layout for what runs next.
  switch_to("us");
  EXPECT_TRUE(wait_until([&] { return window->binding_of(0).bound; }));
  EXPECT_EQ(window->binding_of(0).reason, "");
}

// A hand-edited settings file with a stray comma gives the defaults, and the
// first change made on the settings page keeps the user's file beside the new
// one (saying so once) instead of writing the defaults over it.
TEST(AppSettings, AnUnusableSettingsFileIsKeptBeforeTheFirstSave) {
  const auto& files = app::file_constants();
  const fs::path kept = files.SETTINGS_FILE.string() + ".unreadable";
  // The comma after the last member makes this invalid JSON, although the values themselves are
  // fine.
  const std::string hand_edited =
      "{\n  \"provider\": \"universal\",\n  \"base_url\": \"http://my-host/v1\",\n  \"mine\": 1,\n}\n";
  // The second pass is the counter-check: a file that could be read must not be set aside, and
  // nothing may be said about keeping one.
  for (const bool broken : {true, false}) {
    SCOPED_TRACE(broken ? "a broken file" : "a file that was read");
    fs::remove(kept);
    qm_test::write_file(files.SETTINGS_FILE, broken ? hand_edited : "{\"model\": \"read\"}");
    std::ostringstream errors;
    // Redirected before the window is built, so that messages from loading the settings are caught
    // too.
    std::streambuf* const stream = std::cerr.rdbuf(errors.rdbuf());
    {
      app::QuillmintApp window(qm_test::real_services());
      // The default model shows that nothing was taken from the broken file; "read" shows that the
      // good file was used.
      EXPECT_EQ(app::setting_text(window.settings, "model"), broken ? "gpt-4.1-mini" : "read");
      window.update_setting("model", "first");
      // A second change, because only the first may set the old file aside. Doing it again would
      // keep a file that the program wrote itself.
      window.update_setting("model", "second");
    }
    std::cerr.rdbuf(stream);

    EXPECT_NE(read_file(files.SETTINGS_FILE).find("\"model\": \"second\""), std::string::npos);
    if (!broken) {
      EXPECT_FALSE(fs::exists(kept));
      EXPECT_EQ(errors.str().find("kept"), std::string::npos) << errors.str();
      continue;
    }
    // The kept file must match byte for byte, stray comma included.
    EXPECT_EQ(read_file(kept), hand_edited);
    EXPECT_FALSE(fs::exists(kept.string() + ".1")) << "kept once, not at every save";
    const std::string said = errors.str();
    const std::string line = "The settings file " + files.SETTINGS_FILE.string() +
                             " could not be used, so it is kept as " + kept.string() +
                             " and a new one is written.\n";
    EXPECT_NE(said.find(line), std::string::npos) << said;
    // The first and the last place where the line is found are the same only if it occurs once.
    EXPECT_EQ(said.find(line), said.rfind(line)) << "said once";
  }
  fs::remove(kept);
  fs::remove(files.SETTINGS_FILE);
}

// What the session lacks is said at start, before the verbs are bound: on
// the console whole, in the activity log in short. The rest starts as ever.
TEST(AppStart, WhatTheSessionLacksIsSaidOnTheConsoleAndInTheActivityLog) {
  fs::remove(app::file_constants().CONFIG_FILE);
  app::Services services = qm_test::real_services();
  // Each limitation is a short text and a longer explanation. They are replaced before the
  // services are handed over, since the window reports them while it starts.
  services.limitations = {{"Clipboard unavailable: verbs can't run", "The compositor offers no clipboard."},
                          {"Hotkeys unavailable: verbs can't run", "Nothing binds hotkeys here."}};
  std::ostringstream console;
  std::streambuf* const saved = std::cout.rdbuf(console.rdbuf());
  std::unique_ptr<app::QuillmintApp> window;
  // std::cout has to get its own buffer back even when this throws, because console is destroyed
  // as the exception leaves the test.
  try {
    window = std::make_unique<app::QuillmintApp>(std::move(services));
    window->handle_save_verb(verb("Shout", "ctrl+alt+shift+f1"), std::nullopt);
  } catch (...) {
    std::cout.rdbuf(saved);
    throw;
  }
  std::cout.rdbuf(saved);
  // The console gets both parts of a limitation on one line, joined by a full stop. The "Bound"
  // line comes last because there was no verb to bind until the save.
  EXPECT_EQ(console.str(),
            "Clipboard unavailable: verbs can't run. The compositor offers no clipboard.\n"
            "Hotkeys unavailable: verbs can't run. Nothing binds hotkeys here.\n"
            "\u2022 Bound ctrl+alt+shift+f1 \u2192 Shout\n");
  std::vector<std::string> entries;
  for (const auto& e : window->history->entries()) entries.push_back(e.verb + ": " + e.preview);
  // The log holds the short texts alone. Its last entry comes from the reload after the save, as
  // starting up logs no reload.
  EXPECT_EQ(entries, (std::vector<std::string>{"System: Clipboard unavailable: verbs can't run",
                                               "System: Hotkeys unavailable: verbs can't run",
                                               "System: Configuration reloaded."}));
  // The window goes first, so that it no longer exists when its verbs file is removed.
  window.reset();
  fs::remove(app::file_constants().CONFIG_FILE);
}

}  // namespace

// No platform is forced here, so the windows and hotkeys use the display that the session
// provides.
int main(int argc, char** argv) {
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
