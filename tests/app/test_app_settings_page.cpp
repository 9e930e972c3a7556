// The settings page of the real application object on a real X server:
// drawn from the stored settings (real settings file, real keyring), applied
// only by clicks, each applied value saved, logged and taken to the login
// entry (real files under a private XDG_CONFIG_HOME).
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/keychain_secret_store.h"
#include "app/paths.h"
#include "app/quillmint_app.h"
#include "platform/paths.h"
#include "support/files.h"
#include "support/real_services.h"
#include "support/temp_dir.h"
#include "ui/keyboard.h"
#include "ui/theme.h"

namespace fs = std::filesystem;

namespace {

using qm_test::read_file;
using qm_test::write_file;

// The provider fields area as drawn, one line per widget, top to bottom:
// "label Text", "entry 400 text", "secret 400 ***", "button Text".
std::vector<std::string> drawn(const QFrame* area) {
  std::vector<std::string> out;
  QLayout* layout = area->layout();
  for (int i = 0; layout && i < layout->count(); ++i) {
    QWidget* w = layout->itemAt(i)->widget();
    // Spacing in the layout is an item without a widget, so it adds no line.
    if (!w) continue;
    if (auto* l = qobject_cast<QLabel*>(w)) {
      out.push_back("label " + l->text().toStdString());
    } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
      // For a password field displayText gives the mask, not the content: the key "abc" comes out
      // as "secret 400 ***", one mark per character.
      const bool secret = e->echoMode() == QLineEdit::Password;
      out.push_back((secret ? "secret " : "entry ") + std::to_string(e->width()) + " " +
                    e->displayText().toStdString());
    } else if (auto* b = qobject_cast<QPushButton*>(w)) {
      out.push_back("button " + b->text().toStdString());
    } else {
      out.push_back("other");
    }
  }
  return out;
}

// Returns the first descendant of type W whose accessible name matches exactly, or null when there
// is none. The type matters as much as the name: a caption and its input can share a name, and W
// tells which of them is meant.
template <typename W>
W* find_named(QWidget* root, const QString& name) {
  for (W* w : root->findChildren<W*>()) {
    if (w->accessibleName() == name) return w;
  }
  return nullptr;
}

// One row of the drawing test: what the settings file holds and what the page must show for it.
// `file` is not a whole document but a run of JSON members, which the test joins to the common
// ones inside braces.
struct Stored {
  const char* name;
  const char* file;  // settings.json
  bool ticked;
  const char* segment;  // shown selected, "" for none
  std::vector<std::string> fields;
};

// The model rows close the fields area for every provider, and are all it shows when the stored
// provider matches no segment.
const std::vector<std::string> kModelRows = {"label Model Name", "entry 300 m-1", "button Save Model Name"};

// Takes the rows by value, so the caller's list is copied or moved in and the shared kModelRows is
// only read.
std::vector<std::string> with_model(std::vector<std::string> rows) {
  rows.insert(rows.end(), kModelRows.begin(), kModelRows.end());
  return rows;
}

// Each test begins without a settings file, writes its own through start(), and works on a
// complete application object. The helpers look widgets up afresh at each call, because applying a
// setting may redraw part of the page and leave an older pointer dangling.
class SettingsPage : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove(app::file_constants().SETTINGS_FILE); }
  void TearDown() override {
    // The application goes first, so that nothing of it is still alive when its file is removed.
    window.reset();
    const auto& file = app::file_constants().SETTINGS_FILE;
    // A test may have left the file read-only, so its permissions are put back. The check for
    // existence comes first because fs::permissions throws on a missing file.
    if (fs::exists(file)) fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    fs::remove(file);
  }
  // The file must be in place before the application is constructed, since the page is to show
  // stored values. ASSERT_NE needs a function returning void, and on failure it leaves this
  // function alone, not the test that called it.
  void start(const std::string& settings_json) {
    write_file(app::file_constants().SETTINGS_FILE, settings_json);
    window = std::make_unique<app::QuillmintApp>(qm_test::real_services());
    window->show_settings();
    QCoreApplication::processEvents();
    ASSERT_NE(window->provider_settings_frame, nullptr);
  }
  QCheckBox* check_box() { return window->page_area->findChild<QCheckBox*>(); }
  QPushButton* segment(const char* text) { return find_named<QPushButton>(window->page_area, text); }
  // Goes through the engine's own provider table, so the page must have a button for each of its
  // rows. An empty string means that no segment is checked.
  std::string selected_segment() {
    for (const engine::ProviderRow& p : engine::kProviders) {
      if (segment(p.name)->isChecked()) return p.name;
    }
    return "";
  }
  size_t entries() const { return window->history->entries().size(); }
  std::unique_ptr<app::QuillmintApp> window;
};

TEST_F(SettingsPage, StoredSettingsAreDrawnAndDrawingAppliesNothing) {
  // Every case stores values for all the providers, so a page that showed the wrong provider's
  // fields would be caught. The two keys differ in length, 3 and 5 characters, which tells their
  // masks apart.
  const std::string common = R"("model": "m-1", "openai_key": "abc", "universal_key": "k2345",
      "local_url": "http://127.0.0.1:9/v1", "base_url": "https://example.test/v1")";
  // Besides the three providers, the cases cover odd input: "OpenAI" selects nothing because the
  // match is case-sensitive, and a number as provider selects nothing either. For the box, true, 1
  // and 7 tick it, while false and 0 leave it clear.
  const std::vector<Stored> cases = {
      {"openai", R"("provider": "openai", "auto_start": false)", false, "openai",
       with_model({"label OpenAI API Key", "secret 400 ***", "button Apply Key"})},
      {"local", R"("provider": "local", "auto_start": true)", true, "local",
       with_model(
           {"label Local Base URL (e.g. Ollama)", "entry 400 http://127.0.0.1:9/v1", "button Apply URL"})},
      {"universal", R"("provider": "universal", "auto_start": 1)", true, "universal",
       with_model({"label Custom Base URL", "entry 400 https://example.test/v1", "label Custom API Key",
                   "secret 400 *****", "button Apply Universal Settings"})},
      {"unknown provider", R"("provider": "OpenAI", "auto_start": 0)", false, "", kModelRows},
      {"provider not text", R"("provider": 1, "auto_start": 7)", true, "", kModelRows},
  };
  for (const Stored& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string json = "{" + common + ", " + c.file + "}";
    start(json);
    const std::string before = read_file(app::file_constants().SETTINGS_FILE);

    auto* heading = find_named<QLabel>(window->page_area, "Quillmint Settings");
    ASSERT_NE(heading, nullptr);
    EXPECT_TRUE(heading->font().bold());
    EXPECT_EQ(heading->font().pixelSize(), 20);
    ASSERT_NE(check_box(), nullptr);
    EXPECT_EQ(check_box()->text(), "Start Quillmint on Login");
    EXPECT_EQ(check_box()->isChecked(), c.ticked);
    EXPECT_NE(find_named<QLabel>(window->page_area, "AI Provider"), nullptr);
    EXPECT_EQ(selected_segment(), c.segment);
    EXPECT_EQ(drawn(window->provider_settings_frame), c.fields);

    QCoreApplication::processEvents();
    EXPECT_EQ(entries(), 0u) << "drawing logs nothing";
    EXPECT_EQ(read_file(app::file_constants().SETTINGS_FILE), before) << "drawing saves nothing";
    // Ends this case's application before the next case overwrites the settings file.
    window.reset();
  }
}

TEST_F(SettingsPage, ClicksApplyTheirValuesAsTyped) {
  // "nobody" is no known provider, so the page starts with no segment selected and the first
  // choice below is a real change.
  start(R"({"provider": "nobody", "model": "m-1", "openai_key": "old"})");
  const auto& file = app::file_constants().SETTINGS_FILE;

  // The box: 1 when ticked, 0 when cleared, each a save and an entry.
  QTest::mouseClick(check_box(), Qt::LeftButton, {}, QPoint(8, check_box()->height() / 2));
  EXPECT_EQ(window->settings["auto_start"], 1);
  EXPECT_NE(read_file(file).find("\"auto_start\": 1"), std::string::npos);
  check_box()->click();
  EXPECT_EQ(window->settings["auto_start"], 0);
  // One entry for ticking and one for clearing.
  EXPECT_EQ(entries(), 2u);

  // From no segment: choosing one applies it and redraws only the fields.
  QCheckBox* box_before = check_box();
  QTest::mouseClick(segment("openai"), Qt::LeftButton);
  EXPECT_EQ(window->settings["provider"], "openai");
  EXPECT_NE(read_file(file).find("\"provider\": \"openai\""), std::string::npos);
  EXPECT_EQ(selected_segment(), "openai");
  // The same pointer as before the click shows that the box was not rebuilt.
  EXPECT_EQ(check_box(), box_before) << "the rest of the page stays as drawn";
  ASSERT_EQ(drawn(window->provider_settings_frame).front(), "label OpenAI API Key");

  // An empty key is a key; a model keeps its trailing space.
  find_named<QLineEdit>(window->page_area, "OpenAI API Key")->clear();
  find_named<QPushButton>(window->page_area, "Apply Key")->click();
  EXPECT_EQ(window->settings["openai_key"], "");
  find_named<QLineEdit>(window->page_area, "Model Name")->setText("m-2 ");
  find_named<QPushButton>(window->page_area, "Save Model Name")->click();
  EXPECT_EQ(window->settings["model"], "m-2 ");
  EXPECT_NE(read_file(file).find("\"model\": \"m-2 \""), std::string::npos);

  QTest::mouseClick(segment("universal"), Qt::LeftButton);
  find_named<QLineEdit>(window->page_area, "Custom Base URL")->setText("http://127.0.0.1:1/v1");
  // The two escaped bytes are one accented letter in UTF-8, followed by a space, so the key must
  // reach the keyring with its encoding and its inner space intact.
  find_named<QLineEdit>(window->page_area, "Custom API Key")->setText("sk-\xc3\xa9 1");
  // Counted after the segment click, which logs an entry of its own, so that only the apply is
  // measured.
  const size_t before_univ = entries();
  find_named<QPushButton>(window->page_area, "Apply Universal Settings")->click();
  EXPECT_EQ(entries(), before_univ) << "the universal apply logs nothing";
  EXPECT_NE(read_file(file).find("\"base_url\": \"http://127.0.0.1:1/v1\""), std::string::npos);
  EXPECT_EQ(read_file(file).find("sk-"), std::string::npos) << "keys never go to the file";
  // A store of the test's own reads the keyring itself, not the values the application holds in
  // memory.
  app::KeychainSecretStore store;
  EXPECT_EQ(store.read("Quillmint/universal_key"), "sk-\xc3\xa9 1");
  EXPECT_EQ(store.read("Quillmint/openai_key"), "");

  std::vector<std::string> logged;
  for (const auto& e : window->history->entries()) logged.push_back(e.verb + ": " + e.preview);
  // The whole log in order: two for the box, then provider, key and model, then the switch to
  // universal. The universal apply would have been a seventh.
  EXPECT_EQ(logged, (std::vector<std::string>{"System: Updated auto_start", "System: Updated auto_start",
                                              "System: Updated provider", "System: Updated openai_key",
                                              "System: Updated model", "System: Updated provider"}));
}

// Makes the settings file unwritable and checks which steps of applying a value still happen: the
// value in memory changes, while the success entry and the redraw of the fields, which come after
// the save, do not. It needs a user bound by file permissions; root would write regardless.
TEST_F(SettingsPage, AFailedSaveStopsTheStepsAfterIt) {
  start(R"({"provider": "openai", "model": "m-1"})");
  const auto& file = app::file_constants().SETTINGS_FILE;
  const std::string before = read_file(file);
  fs::permissions(file, fs::perms::owner_read);

  // The capture must begin before the first click that fails; fetching the text below also ends
  // it.
  testing::internal::CaptureStderr();
  QTest::mouseClick(segment("local"), Qt::LeftButton);
  find_named<QLineEdit>(window->page_area, "Model Name")->setText("m-2");
  find_named<QPushButton>(window->page_area, "Save Model Name")->click();
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(window->settings["provider"], "local") << "the record keeps the new value";
  EXPECT_EQ(window->settings["model"], "m-2");
  EXPECT_EQ(read_file(file), before);
  // No "Updated" entry; each failed save is a failure entry of its own,
  // whose text begins with the reason.
  auto failures = [&] {
    // Checks each entry as well as counting it, so a stray "Updated" entry fails here too. Finding
    // the text with rfind at position 0 means that the entry begins with it.
    size_t n = 0;
    for (const auto& e : window->history->entries()) {
      EXPECT_TRUE(e.failure) << e.text;
      EXPECT_EQ(e.verb, "System");
      EXPECT_EQ(e.text.rfind("ERROR: Cannot write " + file.string() + ": Permission denied", 0), 0u)
          << e.text;
      ++n;
    }
    return n;
  };
  // One for the provider and one for the model.
  EXPECT_EQ(failures(), 2u);
  EXPECT_EQ(drawn(window->provider_settings_frame).front(), "label OpenAI API Key")
      << "the fields stay the former provider's";
  EXPECT_NE(err.find("settings.json"), std::string::npos) << err;
  EXPECT_NE(err.find("provider"), std::string::npos) << err;

  // Called directly, the failed save throws to the caller; the clicks above let nothing out to the
  // test. The new address is in the record all the same, and the log has its third failure.
  EXPECT_THROW(window->save_univ("http://x", "k"), std::exception);
  EXPECT_EQ(window->settings["base_url"], "http://x");
  EXPECT_EQ(failures(), 3u);
}

// Every save applies start at login: a ticked box writes the desktop's entry,
// a cleared one removes it, and any other value saved meanwhile writes it
// again; a config folder that isn't there is reported, not made.
// What a screen reader and an eye see of the controls, beyond colour: the
// segments are radio buttons that apply when pressed, a ticked box shows a
// tick, and the focused universal button still shows all of its text.
TEST_F(SettingsPage, ItsControlsTellTheirStateBeyondColour) {
  start(R"({"provider": "openai", "model": "m-1"})");
  QAccessibleInterface* openai = QAccessible::queryAccessibleInterface(segment("openai"));
  QAccessibleInterface* local = QAccessible::queryAccessibleInterface(segment("local"));
  EXPECT_EQ(openai->role(), QAccessible::RadioButton);
  EXPECT_TRUE(openai->state().checked);
  EXPECT_FALSE(local->state().checked);
  // Goes through the accessibility interface as assistive software does, without a mouse event. A
  // segment that was merely checked this way, without applying its provider, would fail on the
  // next line.
  local->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(window->settings["provider"], "local") << "pressed as a click would, so it applies";
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(segment("local"))->state().checked);
  QAccessibleInterface* heading = nullptr;
  for (QLabel* label : window->page_area->findChildren<QLabel*>())
    if (label->text() == "Quillmint Settings") heading = QAccessible::queryAccessibleInterface(label);
  ASSERT_NE(heading, nullptr);
  EXPECT_EQ(heading->role(), QAccessible::Heading);

  // White tick pixels inside the indicator only while ticked.
  auto tick_pixels = [&] {
    // Asks the style where the indicator lies, then renders only that rectangle, so the white of
    // the box's caption can't be counted.
    QCheckBox* box = check_box();
    QStyleOptionButton option;
    option.initFrom(box);
    const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    const QImage image = box->grab(indicator).toImage();
    int white = 0;
    // Each comparison adds 0 or 1. qGray runs from 0 to 255, so above 230 leaves only white and
    // nearly white pixels, including the paler edges of a smoothed stroke.
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) white += qGray(image.pixel(x, y)) > 230;
    return white;
  };
  EXPECT_EQ(tick_pixels(), 0);
  check_box()->click();
  ASSERT_TRUE(check_box()->isChecked());
  EXPECT_GT(tick_pixels(), 10);

  QTest::mouseClick(segment("universal"), Qt::LeftButton);
  auto* apply = find_named<QPushButton>(window->page_area, "Apply Universal Settings");
  ASSERT_NE(apply, nullptr);
  QApplication::processEvents();
  // Taken before the button has focus, to show below that the focus edge doesn't change its size.
  const QSize at_rest = apply->size();
  window->activateWindow();
  // A widget has focus only while its window is active, and the X server grants that some time
  // after the request, hence the wait.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  apply->setFocus();
  QApplication::processEvents();
  ASSERT_TRUE(apply->hasFocus());
  QStyleOptionButton option;
  option.initFrom(apply);
  // The room left for the text once the style has taken off borders and padding; it must be at
  // least as wide as the text, or the caption would be cut.
  const QRect contents = apply->style()->subElementRect(QStyle::SE_PushButtonContents, &option, apply);
  EXPECT_EQ(apply->size(), at_rest);
  EXPECT_GE(contents.width(), apply->fontMetrics().horizontalAdvance(apply->text()));

  // Enter presses the focused button.
  find_named<QLineEdit>(window->page_area, "Custom Base URL")->setText("http://127.0.0.1:2/v1");
  QTest::keyClick(apply, Qt::Key_Return);
  EXPECT_EQ(window->settings["base_url"], "http://127.0.0.1:2/v1");
}

TEST_F(SettingsPage, EverySaveWritesOrRemovesTheLoginEntry) {
  qm_test::TempDir config{"qm-config"};
  const char* const saved = std::getenv("XDG_CONFIG_HOME");
  // Copied at once, because the setenv below may invalidate the pointer. After that `saved` only
  // tells whether the variable was set at all.
  const std::string before_test = saved ? saved : "";
  ::setenv("XDG_CONFIG_HOME", config.path.c_str(), 1);
  const fs::path entry = config.path / "autostart" / "Quillmint.desktop";
  // Started after the variable is changed, so the login entry goes to the private folder and not
  // to the user's own.
  start(R"({"provider": "openai", "model": "m-1"})");

  testing::internal::CaptureStdout();
  // Clicks 8 px from the left edge at half height, where the indicator is drawn.
  QTest::mouseClick(check_box(), Qt::LeftButton, {}, QPoint(8, check_box()->height() / 2));
  const std::string written = read_file(entry);
  EXPECT_NE(written.find("Exec=\"" + platform::executable_path().string() + "\"\n"), std::string::npos)
      << written;
  // Removed by hand, so that finding it again proves the next save wrote it.
  fs::remove(entry);
  find_named<QPushButton>(window->page_area, "Save Model Name")->click();
  EXPECT_EQ(read_file(entry), written) << "a model saved with the box ticked writes it again";

  check_box()->click();
  EXPECT_FALSE(fs::exists(entry));
  // The opposite case: with the box cleared, saving another value must not bring the entry back.
  find_named<QPushButton>(window->page_area, "Save Model Name")->click();
  EXPECT_FALSE(fs::exists(entry));
  fs::remove_all(config.path / "autostart");

  // No config folder: said on standard output, nothing made, the save stands.
  ::setenv("XDG_CONFIG_HOME", (config.path / "missing").c_str(), 1);
  check_box()->click();
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(config.path / "missing"));
  EXPECT_NE(said.find("Auto-start error: "), std::string::npos) << said;
  // The failure to reach the login entry doesn't undo the save, so the last log entry is still the
  // ordinary one.
  EXPECT_EQ(window->history->entries().back().preview, "Updated auto_start");
  // Puts the variable back as it was found: its former text, or unset, which is not the same as
  // empty.
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", before_test.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace

// The tests need their own main because a QApplication must exist before any widget does. It stays
// on this stack frame until the last test has run.
int main(int argc, char** argv) {
  QApplication application(argc, argv);
  ui::apply_theme(application);  // as the program draws it, style sheet included
  // Installed once for the whole run, before any window is made, so the key presses in the tests
  // meet it.
  ui::install_keyboard_conventions(application);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
