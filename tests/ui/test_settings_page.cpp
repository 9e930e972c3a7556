// The settings page drawn from plain data on a real X server: which widgets,
// in which order, with which gaps between them, what they are filled with,
// and what each control hands back when the user uses it.
#include "ui/settings_page.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "support/page_window.h"
#include "ui/theme.h"

namespace {

using engine::Setting;

// The widgets packed into `box`, top to bottom, one line each with the space
// above it: "label Text @0", "entry 400 text @5", "secret 400 *** @5",
// "button Text @10", "check Text ticked @10".
std::vector<std::string> outline(const QWidget* box) {
  // Stays empty when `box` has no layout, as the loop condition tests for that first.
  std::vector<std::string> out;
  const QLayout* layout = box->layout();
  // Starts one row above the box, so a first widget at y 0 gives 0 - (-1) - 1 = 0. If that widget
  // ends at row 23 and the next starts at y 29, the gap is 29 - 23 - 1 = 5, written "@5".
  int last_bottom = -1;
  for (int i = 0; layout && i < layout->count(); ++i) {
    QWidget* w = layout->itemAt(i)->widget();
    // Spacers and nested layouts have no widget. They get no line of their own, but the room they
    // take shows in the gap of the next widget.
    if (!w) continue;
    std::string line;
    if (auto* l = qobject_cast<QLabel*>(w)) {
      line = "label " + l->text().toStdString();
    } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
      // In password mode displayText() gives the mask characters, so the outline shows a key's
      // length and not its content.
      const bool secret = e->echoMode() == QLineEdit::Password;
      line =
          (secret ? "secret " : "entry ") + std::to_string(e->width()) + " " + e->displayText().toStdString();
    } else if (auto* c = qobject_cast<QCheckBox*>(w)) {
      line = "check " + c->text().toStdString() + (c->isChecked() ? " ticked" : " clear");
    } else if (auto* b = qobject_cast<QPushButton*>(w)) {
      line = "button " + b->text().toStdString();
    } else {
      // Containers have no text to show, so they are told apart by their accessible name.
      line = "box " + w->accessibleName().toStdString();
    }
    // Everything hangs at the left edge, except the fields area, which fills the width.
    if (w->x() != 0) line += " at x " + std::to_string(w->x());
    out.push_back(line + " @" + std::to_string(w->y() - last_bottom - 1));
    last_bottom = w->geometry().bottom();
  }
  return out;
}

// Every value differs from the others, so a field filled from the wrong setting shows up. The two
// keys differ in length too, because they are only seen masked: "abc" as three asterisks, "k2345"
// as five.
engine::ProviderSettings settings_for(const std::string& provider) {
  engine::ProviderSettings s;
  s[Setting::provider] = provider;
  s[Setting::openai_key] = "abc";
  s[Setting::universal_key] = "k2345";
  s[Setting::local_url] = "http://127.0.0.1:9/v1";
  s[Setting::base_url] = "https://example.test/v1";
  s[Setting::model] = "m-1";
  return s;
}

// draw() builds a page whose callbacks append to `calls`, one line per call in the order they
// happen. Nothing clears `calls` between pages, so a test that draws several sees all their calls
// in one list.
class SettingsPage : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(shown.exposed()); }

  // Draws the page for `settings` with callbacks that note what they get.
  ui::SettingsPage draw(const engine::ProviderSettings& settings, bool ticked = false) {
    ui::SettingsPageData data{QStringLiteral("Start Quillmint on Login"), ticked,
                              settings[Setting::provider]};
    // The callbacks capture the fixture, so a page must not be used after the test that drew it.
    ui::SettingsPageCallbacks page_callbacks;
    page_callbacks.on_auto_start = [this](int on) { calls.push_back("auto_start " + std::to_string(on)); };
    page_callbacks.on_provider = [this](const std::string& p) { calls.push_back("provider " + p); };
    ui::SettingsPage page = ui::build_settings_page(page_area, data, std::move(page_callbacks));
    ui::ProviderFieldsCallbacks callbacks;
    callbacks.on_apply = [this](Setting key, const std::string& value) {
      calls.push_back(std::string(engine::key_name(key)) + " = " + value);
    };
    callbacks.on_apply_universal = [this](const std::string& url, const std::string& key) {
      calls.push_back("universal " + url + " | " + key);
    };
    // The provider's fields are a second step: build_settings_page() gives the frame, and this
    // fills it. Both must run before a test looks for an entry.
    ui::render_provider_fields(page.provider_settings_frame, settings, std::move(callbacks));
    // Lets the layouts settle, since the tests read positions and widths right after draw().
    QApplication::processEvents();
    return page;
  }

  template <typename W>
  W* named(const QString& name) {
    // Returns the first visible match of the wanted type, or null. The type matters as well as the
    // name, because a caption and its entry may share one.
    for (W* w : page_area->findChildren<W*>())
      if (w->accessibleName() == name && w->isVisible()) return w;
    return nullptr;
  }

  // Must stay declared before `page_area`, which is initialised from it: members are initialised
  // in the order of their declaration.
  qm_test::PageWindow shown{QSize(730, 700)};
  QWidget* const page_area = shown.page_area;
  std::vector<std::string> calls;
};

TEST_F(SettingsPage, ThePageAndEachProvidersFieldsAreDrawnFromTheirData) {
  // Below a provider's fields, the model's 20 px add to their last 5 or 10.
  const auto with_model = [](std::vector<std::string> rows, int above) {
    // `above` is the gap over the model's caption: 20 + 5 = 25 after a single key or URL, 20 + 10
    // = 30 after the universal fields, and a plain 20 when no provider fields come first. The rows
    // arrive by value, so appending leaves the caller's list alone.
    rows.insert(rows.end(), {"label Model Name @" + std::to_string(above), "entry 300 m-1 @5",
                             "button Save Model Name @10"});
    return rows;
  };
  // The last two cases have a provider that matches no segment: "OpenAI" differs in case only, and
  // the other is empty. Both must leave all segments unselected and show just the model's fields.
  const struct {
    const char* provider;
    bool ticked;
    const char* segment;  // shown selected, "" for none
    std::vector<std::string> fields;
  } cases[] = {
      {"openai", false, "openai",
       with_model({"label OpenAI API Key @0", "secret 400 *** @5", "button Apply Key @10"}, 25)},
      {"local", true, "local",
       with_model({"label Local Base URL (e.g. Ollama) @0", "entry 400 http://127.0.0.1:9/v1 @5",
                   "button Apply URL @10"},
                  25)},
      {"universal", false, "universal",
       with_model({"label Custom Base URL @0", "entry 400 https://example.test/v1 @5",
                   "label Custom API Key @15", "secret 400 ***** @5", "button Apply Universal Settings @15"},
                  30)},
      {"OpenAI", true, "", with_model({}, 20)},
      {"", false, "", with_model({}, 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    const ui::SettingsPage page = draw(settings_for(c.provider), c.ticked);
    EXPECT_EQ(outline(page.page),
              (std::vector<std::string>{
                  "label Quillmint Settings @0",
                  std::string("check Start Quillmint on Login ") + (c.ticked ? "ticked" : "clear") + " @30",
                  "label AI Provider @30", "box AI Provider @5", "box Provider settings @15"}));
    auto* heading = qobject_cast<QLabel*>(page.page->layout()->itemAt(0)->widget());
    ASSERT_NE(heading, nullptr);
    EXPECT_TRUE(heading->font().bold());
    EXPECT_EQ(heading->font().pixelSize(), 20);
    EXPECT_EQ(page.provider_settings_frame->width(), page.page->width()) << "the fields area fills the width";

    // Collecting all checked segments, not just the first, also catches two being selected at
    // once.
    std::vector<std::string> segments, selected;
    for (QPushButton* segment : page.segments) {
      segments.push_back(segment->text().toStdString());
      if (segment->isChecked()) selected.push_back(segment->text().toStdString());
    }
    EXPECT_EQ(segments, (std::vector<std::string>{"openai", "local", "universal"}));
    // `*c.segment` is the first character, which is zero for "", so that case expects an empty
    // list and not a list holding one empty string.
    EXPECT_EQ(selected, *c.segment ? std::vector<std::string>{c.segment} : std::vector<std::string>{});

    // The fields as drawn, whatever was there before.
    EXPECT_EQ(outline(page.provider_settings_frame), c.fields);
    // The second drawing goes into the same frame with no callbacks set. If the old rows survived,
    // the outline would be longer than `c.fields`.
    ui::render_provider_fields(page.provider_settings_frame, settings_for(c.provider), {});
    QApplication::processEvents();
    EXPECT_EQ(outline(page.provider_settings_frame), c.fields) << "drawn anew, not added to";
    EXPECT_TRUE(calls.empty()) << "drawing applies nothing";
    // Deleted at once and not later, so the next case can't measure or find widgets of this page.
    delete page.page;
  }
}

TEST_F(SettingsPage, EachControlHandsBackItsSettingAndTheTextAsTyped) {
  ui::SettingsPage page = draw(settings_for("openai"));
  // The segments are in the order openai, local, universal, so index 1 is "local". The test's
  // callback only notes the choice and doesn't redraw the fields, which is why the OpenAI entry is
  // still there to be used below.
  QTest::mouseClick(page.segments[1], Qt::LeftButton);
  // A check box reacts only over its box and text, so the click goes 8 px from the left and not to
  // the middle of the widget. The first click ticks it and gives 1, the second clears it and gives
  // 0.
  QTest::mouseClick(page.auto_start, Qt::LeftButton, {}, QPoint(8, page.auto_start->height() / 2));
  QTest::mouseClick(page.auto_start, Qt::LeftButton, {}, QPoint(8, page.auto_start->height() / 2));
  // An emptied entry is still applied: the callback gets an empty text, noted as "openai_key = ".
  named<QLineEdit>("OpenAI API Key")->clear();
  QTest::mouseClick(named<QPushButton>("Apply Key"), Qt::LeftButton);
  named<QLineEdit>("Model Name")->setText("m-2 ");
  QTest::mouseClick(named<QPushButton>("Save Model Name"), Qt::LeftButton);
  delete page.page;

  page = draw(settings_for("local"));
  named<QLineEdit>("Local Base URL (e.g. Ollama)")->setText(" http://x:1/v1");
  QTest::mouseClick(named<QPushButton>("Apply URL"), Qt::LeftButton);
  delete page.page;

  page = draw(settings_for("universal"));
  // The escapes are the two UTF-8 bytes of an accented e, which must come back unchanged. The
  // space after them also ends the hex escape, which would otherwise take in the digit 1. The URL
  // entry isn't touched, so it hands back the text it was drawn with.
  named<QLineEdit>("Custom API Key")->setText("sk-\xc3\xa9 1");
  QTest::mouseClick(named<QPushButton>("Apply Universal Settings"), Qt::LeftButton);
  delete page.page;

  // The exact list also proves that each click made one call, and that setting a text without a
  // click made none.
  EXPECT_EQ(calls, (std::vector<std::string>{"provider local", "auto_start 1", "auto_start 0",
                                             "openai_key = ", "model = m-2 ", "local_url =  http://x:1/v1",
                                             "universal https://example.test/v1 | sk-\xc3\xa9 1"}));
}

TEST_F(SettingsPage, AKeyNeverLeavesItsEntry) {
  const std::string key = "sk-live-4242";
  engine::ProviderSettings settings = settings_for("openai");
  settings[Setting::openai_key] = key;
  draw(settings);
  auto* entry = named<QLineEdit>("OpenAI API Key");
  ASSERT_NE(entry, nullptr);
  // The entry itself holds the real key, so the checks below are about what gets out of it.
  EXPECT_EQ(entry->text().toStdString(), key);
  // Twelve characters give twelve asterisks, whatever mask character the system's style would use.
  EXPECT_EQ(entry->displayText(), QString(int(key.size()), QLatin1Char('*'))) << "one * per character";
  // Drawn dark, as every entry, whatever the system's own style is.
  const QImage drawn = entry->grab().toImage();
  // Twelve asterisks end far short of the right edge of a 400 px entry, so 8 px from that edge is
  // plain background.
  EXPECT_EQ(drawn.pixelColor(drawn.width() - 8, drawn.height() / 2), QColor(0x1d, 0x1d, 0x1d));

  // Neither the shortcuts nor the editing slots put it on the clipboard.
  QClipboard* clipboard = QGuiApplication::clipboard();
  // A known text to compare with: any copy or cut that worked would replace it.
  clipboard->setText(QStringLiteral("before"));
  shown.window->activateWindow();
  entry->setFocus();
  entry->selectAll();
  QTest::keyClick(entry, Qt::Key_C, Qt::ControlModifier);
  QTest::keyClick(entry, Qt::Key_Insert, Qt::ControlModifier);
  entry->copy();
  // Selected again so that the cut has something to take. Without a selection it would do nothing
  // anyway and prove nothing.
  entry->selectAll();
  QTest::keyClick(entry, Qt::Key_X, Qt::ControlModifier);
  EXPECT_EQ(clipboard->text(), QStringLiteral("before"));

  // Assistive technology gets no part of it.
  QAccessibleInterface* acc = QAccessible::queryAccessibleInterface(entry);
  ASSERT_NE(acc, nullptr);
  // The search is for the key's last four characters, so a value that is masked except for its
  // tail fails as well.
  for (auto kind : {QAccessible::Name, QAccessible::Value, QAccessible::Description, QAccessible::Help}) {
    EXPECT_FALSE(acc->text(kind).contains(QStringLiteral("4242"))) << kind;
  }
  // The text interface is optional, so its checks run only where the entry offers one. Reading a
  // range and reading a line are separate ways to the text, and each is tried.
  if (QAccessibleTextInterface* text = acc->textInterface()) {
    EXPECT_FALSE(text->text(0, text->characterCount()).contains(QStringLiteral("4242")));
    int start = 0, end = 0;
    EXPECT_FALSE(
        text->textAtOffset(0, QAccessible::LineBoundary, &start, &end).contains(QStringLiteral("4242")));
  }
}

}  // namespace

// The theme is applied before any test draws, as the background colour checked above depends on
// it.
int main(int argc, char** argv) {
  QApplication application(argc, argv);
  ui::apply_theme(application);  // as the program draws it, style sheet included
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
