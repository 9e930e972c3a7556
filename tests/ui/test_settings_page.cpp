// The settings page on a real X server: drawn from the stored settings by the
// real application object (real settings file, real keyring), applied only by
// clicks, and a key typed into it kept inside its entry.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <string>
#include <vector>

#include "app/paths.h"
#include "app/quillmint_app.h"
#include "app/system_secret_store.h"
#include "platform/login_wording.h"
#include "support/files.h"
#include "support/real_services.h"
#include "support/test_system.h"
#include "ui/settings_page.h"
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
    if (!w) continue;
    if (auto* l = qobject_cast<QLabel*>(w)) {
      out.push_back("label " + l->text().toStdString());
    } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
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

template <typename W>
W* find_named(QWidget* root, const QString& name) {
  for (W* w : root->findChildren<W*>()) {
    if (w->accessibleName() == name) return w;
  }
  return nullptr;
}

struct Stored {
  const char* name;
  const char* file;  // settings.json
  bool ticked;
  const char* segment;  // shown selected, "" for none
  std::vector<std::string> fields;
};

const std::vector<std::string> kModelRows = {"label Model Name", "entry 300 m-1", "button Save Model Name"};

std::vector<std::string> with_model(std::vector<std::string> rows) {
  rows.insert(rows.end(), kModelRows.begin(), kModelRows.end());
  return rows;
}

class SettingsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qm_test::in_private_session())
      GTEST_SKIP()
          << "changes the user's own settings, keys and start at login: runs in a private session only";
    fs::remove(app::file_constants().SETTINGS_FILE);
  }
  void TearDown() override {
    if (!qm_test::in_private_session()) return;
    window.reset();
    const auto& file = app::file_constants().SETTINGS_FILE;
    if (fs::exists(file)) fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    fs::remove(file);
  }
  void start(const std::string& settings_json) {
    write_file(app::file_constants().SETTINGS_FILE, settings_json);
    window = std::make_unique<app::QuillmintApp>(qm_test::real_services());
    window->show_settings();
    QCoreApplication::processEvents();
    ASSERT_NE(window->provider_settings_frame, nullptr);
  }
  QCheckBox* check_box() { return window->page_area->findChild<QCheckBox*>(); }
  QPushButton* segment(const char* text) { return find_named<QPushButton>(window->page_area, text); }
  std::string selected_segment() {
    for (const char* p : ui::kProviders) {
      if (segment(p)->isChecked()) return p;
    }
    return "";
  }
  size_t entries() const { return window->history->entries().size(); }
  std::unique_ptr<app::QuillmintApp> window;
};

TEST_F(SettingsPage, StoredSettingsAreDrawnAndDrawingAppliesNothing) {
  const std::string common = R"("model": "m-1", "openai_key": "abc", "universal_key": "k2345",
      "local_url": "http://127.0.0.1:9/v1", "base_url": "https://example.test/v1")";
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
    EXPECT_EQ(check_box()->text().toStdString(), platform::login_checkbox_text());
    EXPECT_EQ(check_box()->isChecked(), c.ticked);
    EXPECT_NE(find_named<QLabel>(window->page_area, "AI Provider"), nullptr);
    EXPECT_EQ(selected_segment(), c.segment);
    EXPECT_EQ(drawn(window->provider_settings_frame), c.fields);

    QCoreApplication::processEvents();
    EXPECT_EQ(entries(), 0u) << "drawing logs nothing";
    EXPECT_EQ(read_file(app::file_constants().SETTINGS_FILE), before) << "drawing saves nothing";
    window.reset();
  }
}

TEST_F(SettingsPage, ClicksApplyTheirValuesAsTyped) {
  start(R"({"provider": "nobody", "model": "m-1", "openai_key": "old"})");
  const auto& file = app::file_constants().SETTINGS_FILE;

  // The box: 1 when ticked, 0 when cleared, each a save and an entry.
  QTest::mouseClick(check_box(), Qt::LeftButton, {}, QPoint(8, check_box()->height() / 2));
  EXPECT_EQ(window->settings["auto_start"], 1);
  EXPECT_NE(read_file(file).find("\"auto_start\": 1"), std::string::npos);
  check_box()->click();
  EXPECT_EQ(window->settings["auto_start"], 0);
  EXPECT_EQ(entries(), 2u);

  // From no segment: choosing one applies it and redraws only the fields.
  QCheckBox* box_before = check_box();
  QTest::mouseClick(segment("openai"), Qt::LeftButton);
  EXPECT_EQ(window->settings["provider"], "openai");
  EXPECT_NE(read_file(file).find("\"provider\": \"openai\""), std::string::npos);
  EXPECT_EQ(selected_segment(), "openai");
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
  find_named<QLineEdit>(window->page_area, "Custom API Key")->setText("sk-\xc3\xa9 1");
  const size_t before_univ = entries();
  find_named<QPushButton>(window->page_area, "Apply Universal Settings")->click();
  EXPECT_EQ(entries(), before_univ) << "the universal apply logs nothing";
  EXPECT_NE(read_file(file).find("\"base_url\": \"http://127.0.0.1:1/v1\""), std::string::npos);
  EXPECT_EQ(read_file(file).find("sk-"), std::string::npos) << "keys never go to the file";
  const std::unique_ptr<app::SecretStore> store = app::make_system_secret_store();
  EXPECT_EQ(store->read(app::kUniversalKeyEntry), "sk-\xc3\xa9 1");
  EXPECT_EQ(store->read(app::kOpenAiKeyEntry), "");

  std::vector<std::string> logged;
  for (const auto& e : window->history->entries()) logged.push_back(e.verb + ": " + e.preview);
  EXPECT_EQ(logged, (std::vector<std::string>{"System: Updated auto_start", "System: Updated auto_start",
                                              "System: Updated provider", "System: Updated openai_key",
                                              "System: Updated model", "System: Updated provider"}));
}

TEST_F(SettingsPage, AFailedSaveStopsTheStepsAfterIt) {
  start(R"({"provider": "openai", "model": "m-1"})");
  const auto& file = app::file_constants().SETTINGS_FILE;
  const std::string before = read_file(file);
  fs::permissions(file, fs::perms::owner_read);

  testing::internal::CaptureStderr();
  QTest::mouseClick(segment("local"), Qt::LeftButton);
  find_named<QLineEdit>(window->page_area, "Model Name")->setText("m-2");
  find_named<QPushButton>(window->page_area, "Save Model Name")->click();
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(window->settings["provider"], "local") << "the record keeps the new value";
  EXPECT_EQ(window->settings["model"], "m-2");
  EXPECT_EQ(read_file(file), before);
  EXPECT_EQ(entries(), 0u);
  EXPECT_EQ(drawn(window->provider_settings_frame).front(), "label OpenAI API Key")
      << "the fields stay the former provider's";
  EXPECT_NE(err.find("settings.json"), std::string::npos) << err;
  EXPECT_NE(err.find("provider"), std::string::npos) << err;

  EXPECT_THROW(window->save_univ("http://x", "k"), std::exception);
  EXPECT_EQ(window->settings["base_url"], "http://x");
  EXPECT_EQ(entries(), 0u);
}

TEST_F(SettingsPage, AKeyNeverLeavesItsEntry) {
  const std::string key = "sk-live-4242";
  start(R"({"provider": "openai", "openai_key": ")" + key + R"("})");
  auto* entry = find_named<QLineEdit>(window->page_area, "OpenAI API Key");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->text().toStdString(), key);
  EXPECT_EQ(entry->displayText(), QString(int(key.size()), QLatin1Char('*'))) << "one * per character";
  // Drawn dark, as every entry, whatever the system's own style is.
  const QImage drawn = entry->grab().toImage();
  EXPECT_EQ(drawn.pixelColor(drawn.width() - 8, drawn.height() / 2), QColor(0x1d, 0x1d, 0x1d));

  // Neither the shortcuts nor the editing slots put it on the clipboard.
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setText(QStringLiteral("before"));
  window->activateWindow();
  entry->setFocus();
  entry->selectAll();
  QTest::keyClick(entry, Qt::Key_C, Qt::ControlModifier);
  QTest::keyClick(entry, Qt::Key_Insert, Qt::ControlModifier);
  entry->copy();
  entry->selectAll();
  QTest::keyClick(entry, Qt::Key_X, Qt::ControlModifier);
  EXPECT_EQ(clipboard->text(), QStringLiteral("before"));

  // Assistive technology gets no part of it.
  QAccessibleInterface* acc = QAccessible::queryAccessibleInterface(entry);
  ASSERT_NE(acc, nullptr);
  for (auto kind : {QAccessible::Name, QAccessible::Value, QAccessible::Description, QAccessible::Help}) {
    EXPECT_FALSE(acc->text(kind).contains(QStringLiteral("4242"))) << kind;
  }
  if (QAccessibleTextInterface* text = acc->textInterface()) {
    EXPECT_FALSE(text->text(0, text->characterCount()).contains(QStringLiteral("4242")));
    int start = 0, end = 0;
    EXPECT_FALSE(
        text->textAtOffset(0, QAccessible::LineBoundary, &start, &end).contains(QStringLiteral("4242")));
  }
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  ui::apply_theme(application);  // as the program draws it, style sheet included
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
