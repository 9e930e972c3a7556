// The verb list's operations on the real application object: real files in
// the desktop's throwaway APPDATA, real hotkey grabs on its X server.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/paths.h"
#include "app/quillmint_app.h"
#include "engine/value.h"
#include "engine/verbs_file.h"
#include "support/files.h"
#include "support/real_services.h"
#include "support/test_system.h"

namespace fs = std::filesystem;
using engine::make_verb;

namespace {

using qm_test::read_file;

std::vector<std::string> names(const engine::VerbList& verbs) {
  std::vector<std::string> out;
  for (const auto& v : verbs) out.push_back(engine::field_text(v, "name").value_or("<none>"));
  return out;
}

std::vector<std::string> names_in_file() {
  return names(engine::parse_verbs_document(read_file(app::file_constants().CONFIG_FILE)));
}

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
    fs::remove(files.CONFIG_FILE);
    window = std::make_unique<app::QuillmintApp>(qm_test::real_services());
  }
  void TearDown() override {
    if (!qm_test::in_private_session()) return;
    window.reset();
    const auto& file = app::file_constants().CONFIG_FILE;
    if (fs::exists(file)) fs::permissions(file, fs::perms::owner_all);
    fs::remove(file);
  }
  std::unique_ptr<app::QuillmintApp> window;
};

TEST_F(AppVerbs, WithoutAnyVerbsFileTheListIsEmptyUntilTheFirstSave) {
  EXPECT_TRUE(window->active_verbs.empty());
  EXPECT_FALSE(fs::exists(app::file_constants().CONFIG_FILE));
  EXPECT_TRUE(window->history->entries().empty()) << "start-up logs nothing";

  window->handle_save_verb(verb("Shout", "ctrl+alt+shift+f1"), std::nullopt);
  EXPECT_EQ(names_in_file(), std::vector<std::string>{"Shout"});
  EXPECT_EQ(names(window->active_verbs), std::vector<std::string>{"Shout"});
  EXPECT_EQ(reload_entries(*window), 1u);
}

TEST_F(AppVerbs, EditReplacesEveryVerbOfTheOldNameAndMovesItToTheEnd) {
  window->active_verbs = {verb("A", "ctrl+alt+shift+f1"), verb("", "ctrl+alt+shift+f2"),
                          verb("B", "ctrl+alt+shift+f3"), verb("A", "ctrl+alt+shift+f4")};
  window->save_verbs_to_yaml();

  window->handle_save_verb(verb("A2", "ctrl+alt+shift+f5"), std::string("A"));
  EXPECT_EQ(names_in_file(), (std::vector<std::string>{"", "B", "A2"}));

  // An empty old name is a name like any other: the verb is replaced, not doubled.
  window->handle_save_verb(verb("Named", "ctrl+alt+shift+f6"), std::string());
  EXPECT_EQ(names_in_file(), (std::vector<std::string>{"B", "A2", "Named"}));

  // A new verb (no old name at all) is only appended, even with an empty name.
  window->handle_save_verb(verb("", "ctrl+alt+shift+f7"), std::nullopt);
  EXPECT_EQ(names_in_file(), (std::vector<std::string>{"B", "A2", "Named", ""}));
  EXPECT_EQ(names(window->active_verbs), names_in_file());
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
  std::ofstream(app::file_constants().CONFIG_FILE, std::ios::binary) << hand;
  window->reload_all();
  window->delete_verb("Gone");
  const engine::VerbList saved = engine::parse_verbs_document(read_file(app::file_constants().CONFIG_FILE));
  ASSERT_EQ(saved.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& m : saved[0].members) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"user", "name", "colour", "system", "hotkey"}));
}

TEST_F(AppVerbs, AFailedSaveKeepsTheChangeInMemoryAndSkipsTheReload) {
  window->active_verbs = {verb("Kept", "ctrl+alt+shift+f1")};
  window->save_verbs_to_yaml();
  window->reload_all();
  const std::string before = read_file(app::file_constants().CONFIG_FILE);
  fs::permissions(app::file_constants().CONFIG_FILE, fs::perms::owner_read);

  EXPECT_ANY_THROW(window->handle_save_verb(verb("New", "ctrl+alt+shift+f2"), std::nullopt));
  EXPECT_EQ(names(window->active_verbs), (std::vector<std::string>{"Kept", "New"}));
  EXPECT_EQ(read_file(app::file_constants().CONFIG_FILE), before);
  EXPECT_EQ(reload_entries(*window), 1u) << "no reload after the failed save";
}

TEST_F(AppVerbs, BrokenOrMissingFilesLeaveTheListAsItWas) {
  window->active_verbs = {verb("Kept", "ctrl+alt+shift+f1")};
  window->save_verbs_to_yaml();
  window->reload_all();

  for (const char* broken : {"", "# only a comment\n", "verbs: [unclosed\n", "- a\n- b\n", "verbs: 5\n"}) {
    std::ofstream(app::file_constants().CONFIG_FILE, std::ios::binary) << broken;
    window->reload_all();
    EXPECT_EQ(names(window->active_verbs), std::vector<std::string>{"Kept"}) << broken;
  }
  fs::remove(app::file_constants().CONFIG_FILE);
  window->reload_all();
  EXPECT_EQ(names(window->active_verbs), std::vector<std::string>{"Kept"});
  EXPECT_FALSE(fs::exists(app::file_constants().CONFIG_FILE));

  std::ofstream(app::file_constants().CONFIG_FILE, std::ios::binary) << "other: 1\n";
  window->reload_all();
  EXPECT_TRUE(window->active_verbs.empty()) << "a file without \"verbs\" means no verbs";
  EXPECT_EQ(reload_entries(*window), 8u) << "every reload logs, whatever the file held";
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

  auto rows = [&] {
    std::vector<std::string> out;
    for (QFrame* row : window->page_area->findChildren<QFrame*>("verb_row")) {
      std::string line;
      for (QLabel* label : row->findChildren<QLabel*>()) line += "[" + label->text().toStdString() + "]";
      if (auto* hotkey = row->findChild<QLabel*>("hotkey"); !hotkey->toolTip().isEmpty())
        line += " " + hotkey->toolTip().toStdString();
      out.push_back(line);
    }
    return out;
  };
  EXPECT_EQ(rows(),
            (std::vector<std::string>{"[Good][CTRL+ALT+SHIFT+F1]",
                                      "[][CTRL+ALT+SHIFT+F2] Verb 2 of the verb list has no \"name\".",
                                      "[Listed][] not bound: binding stopped at an earlier verb",
                                      "[2024][] not bound: binding stopped at an earlier verb",
                                      "[][] not bound: binding stopped at an earlier verb"}));

  // "Del" on a record without a name removes that record and nothing else.
  window->delete_drawn_verb(window->active_verbs[1]);
  window->delete_drawn_verb(window->active_verbs[3]);
  window->delete_drawn_verb(window->active_verbs[2]);  // "2024", by its name
  EXPECT_EQ(names_in_file(), (std::vector<std::string>{"Good", "Listed"}));
  EXPECT_EQ(rows().size(), 2u);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
