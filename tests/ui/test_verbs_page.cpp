// The verbs page drawn from plain data on a real X server: which widgets,
// in which order, with which texts, fonts, colours and paddings.
#include "ui/verbs_page.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDateTime>
#include <QFrame>
#include <QHelpEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextDocumentFragment>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "support/page_window.h"
#include "ui/eliding_label.h"
#include "ui/main_layout.h"
#include "ui/theme.h"

namespace {

using engine::ActivityEntry;
using ui::VerbRow;

// Places the entry on one fixed day in local time, then converts through milliseconds since the
// epoch. An entry made for 9, 5, 3 therefore reads [09:05:03] in any time zone, as long as the
// page also formats in local time. Only the first three fields are filled; a test that needs the
// whole text or the failure flag sets them afterwards.
ActivityEntry entry_at(int h, int m, int s, std::string verb, std::string preview) {
  const QDateTime local(QDate(2024, 3, 14), QTime(h, m, s));
  return {std::chrono::system_clock::time_point(std::chrono::milliseconds(local.toMSecsSinceEpoch())),
          std::move(verb), std::move(preview)};
}

// Renders the widget with its children on each call and reads one pixel in the widget's own
// coordinates. Widget and image coordinates agree only at a device pixel ratio of 1.
QColor pixel_at(QWidget* w, int x, int y) { return w->grab().toImage().pixelColor(x, y); }

class VerbsPage : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no geometry or pixel is read
  // from a window that never came on screen.
  void SetUp() override { ASSERT_TRUE(shown.exposed()); }

  QWidget* draw(const ui::VerbsPageData& data) {
    QWidget* page = ui::build_verbs_page(page_area, data, actions);
    // Layouts settle in the event loop. Without this turn, positions and sizes would not be final
    // when row_parts sorts by x or a test compares geometry.
    QApplication::processEvents();
    return page;
  }

  // The page's widgets top to bottom, each as one line of text.
  static std::vector<std::string> outline(QWidget* page) {
    std::vector<std::string> out;
    QLayout* column = page->layout();
    for (int i = 0; i < column->count(); ++i) {
      QWidget* w = column->itemAt(i)->widget();
      // Spacers and stretches are layout items without a widget, so they leave no line in the
      // outline.
      if (!w) continue;
      if (auto* label = qobject_cast<QLabel*>(w)) {
        out.push_back("heading " + label->text().toStdString());
      } else if (auto* button = qobject_cast<QPushButton*>(w)) {
        out.push_back("button " + button->text().toStdString());
      } else if (w->objectName() == "verb_row") {
        std::string line = "verb";
        // The parts come sorted by their x, so the line shows the order on screen. Labels go in
        // brackets and buttons stand bare, which gives for example "verb [Fix] Del Edit [ALT+F4]"
        // and keeps an empty label visible as "[]".
        for (QWidget* part : row_parts(w)) {
          if (auto* l = qobject_cast<QLabel*>(part)) line += " [" + l->text().toStdString() + "]";
          if (auto* b = qobject_cast<QPushButton*>(part)) line += " " + b->text().toStdString();
        }
        out.push_back(line);
      } else if (w->objectName() == "activity_row") {
        out.push_back("activity " + w->findChild<QLabel*>("activity_text")->text().toStdString());
      }
    }
    return out;
  }

  // A row's widgets left to right.
  static std::vector<QWidget*> row_parts(QWidget* row) {
    std::vector<QWidget*> parts;
    for (QWidget* w : row->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) parts.push_back(w);
    // findChildren returns creation order, which need not be the visual order. The sort needs a
    // page that has been laid out, since the x positions mean nothing before that.
    std::sort(parts.begin(), parts.end(), [](QWidget* a, QWidget* b) { return a->x() < b->x(); });
    return parts;
  }

  // Must stay declared above page_area, which is initialised from it; members are constructed in
  // declaration order.
  qm_test::PageWindow shown{QSize(730, 900)};
  QWidget* const page_area = shown.page_area;
  ui::VerbsPageActions actions;
};

TEST_F(VerbsPage, DrawsTheVerbsAndTheActivityInOrder) {
  std::vector<ActivityEntry> twenty;
  std::vector<std::string> twenty_drawn;
  // The log is filled oldest first, one second apart, so entry 19 is the newest. The expected
  // lines below are built by counting down from it.
  for (int i = 0; i < 20; ++i) twenty.push_back(entry_at(13, 0, i, "V", "entry " + std::to_string(i)));
  for (int i = 19; i >= 0; --i)
    twenty_drawn.push_back("activity [13:00:" + QString::asprintf("%02d", i).toStdString() + "] V: entry " +
                           std::to_string(i) + "...");
  const std::vector<std::string> top = {"heading Your Minted Verbs", "button + New Verb"};
  // Wraps a case's own rows in the parts that every page must have, so both headings and the
  // button are still expected when there are no verbs and no activity.
  auto page_of = [&](std::vector<std::string> middle, std::vector<std::string> activity) {
    std::vector<std::string> all = top;
    all.insert(all.end(), middle.begin(), middle.end());
    all.push_back("heading Recent Activity");
    all.insert(all.end(), activity.begin(), activity.end());
    return all;
  };
  const struct {
    const char* label;
    ui::VerbsPageData data;
    std::vector<std::string> expected;
  } cases[] = {
      {"no verbs, empty log", {}, page_of({}, {})},
      {"rows in list order, twins stay two rows, hotkeys in upper case",
       {{{"Summarize", "alt+1"}, {"Fix", "ctrl+shift+s"}, {"Fix", "Alt+F4"}, {"<b>Tag</b>", "ctrl+ü"}}, {}},
       page_of({"verb [Summarize] Del Edit [ALT+1]", "verb [Fix] Del Edit [CTRL+SHIFT+S]",
                "verb [Fix] Del Edit [ALT+F4]", "verb [<b>Tag</b>] Del Edit [CTRL+Ü]"},
               {})},
      {"newest entry first, '...' after every preview",
       {{},
        {entry_at(9, 5, 3, "Summarize", "Done"), entry_at(14, 0, 0, "System", "Configuration reloaded."),
         entry_at(23, 59, 59, "System", "Updated model")}},
       page_of({}, {"activity [23:59:59] System: Updated model...",
                    "activity [14:00:00] System: Configuration reloaded....",
                    "activity [09:05:03] Summarize: Done..."})},
      {"a full log", {{}, twenty}, page_of({}, twenty_drawn)},
      {"a record with nothing to show",
       {{{"", ""}}, {entry_at(0, 0, 0, "", "")}},
       page_of({"verb [] Del Edit []"}, {"activity [00:00:00] : ..."})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    QWidget* page = draw(c.data);
    EXPECT_EQ(outline(page), c.expected);
    // All cases share one page_area, so each page is removed before the next one is drawn there.
    delete page;
  }
}

TEST_F(VerbsPage, FontsColoursSizesAndPaddings) {
  QWidget* page =
      draw({{{"Summarize", "alt+1"}, {"Second", "ctrl+shift+s"}},
            {entry_at(9, 5, 3, "Summarize", "Done"), entry_at(9, 5, 4, "Two", "first line\nsecond line")}});
  auto* column = page->layout();
  std::vector<QWidget*> w;
  // Collects only real widgets, so the fixed indices below do not shift with the spacers between
  // them.
  for (int i = 0; i < column->count(); ++i)
    if (QWidget* x = column->itemAt(i)->widget()) w.push_back(x);
  // Title, button, two verb rows, second heading and two activity rows make seven. It is an ASSERT
  // because the lines below index without checking.
  ASSERT_EQ(w.size(), 7u);
  auto* title = qobject_cast<QLabel*>(w[0]);
  auto* add = qobject_cast<QPushButton*>(w[1]);
  // The newest entry is drawn first, so activity_top is the two-line entry of 09:05:04 and
  // activity_bottom the one of 09:05:03.
  QWidget *row1 = w[2], *row2 = w[3], *activity_top = w[5], *activity_bottom = w[6];
  auto* recent = qobject_cast<QLabel*>(w[4]);

  EXPECT_EQ(title->font().pixelSize(), 20);
  EXPECT_TRUE(title->font().bold());
  EXPECT_EQ(recent->font().pixelSize(), 18);
  EXPECT_TRUE(recent->font().bold());

  // Packed from the top: the headings and the button at the left edge, rows
  // across the whole width, paddings between them adding up.
  EXPECT_EQ(title->geometry().topLeft(), QPoint(0, 0));
  // QRect::bottom() is the last row of pixels inside the widget, so + 1 gives the first one below
  // it. A title 24 px high at y 0 has its bottom at 23, which puts the button at 23 + 1 + 20 = 44.
  EXPECT_EQ(add->geometry().topLeft(), QPoint(0, title->geometry().bottom() + 1 + 20));
  EXPECT_EQ(row1->y(), add->geometry().bottom() + 1 + 20 + 5);
  // Neighbouring paddings add up instead of collapsing: 5 px below the first row and 5 px above
  // the second make 10. The activity rows further down have 2 + 2 = 4 in the same way.
  EXPECT_EQ(row2->y(), row1->geometry().bottom() + 1 + 10);
  EXPECT_EQ(recent->geometry().topLeft(), QPoint(0, row2->geometry().bottom() + 1 + 5 + 30));
  EXPECT_EQ(activity_top->y(), recent->geometry().bottom() + 1 + 10 + 2);
  EXPECT_EQ(activity_bottom->y(), activity_top->geometry().bottom() + 1 + 4);
  for (QWidget* row : {row1, row2, activity_top, activity_bottom}) EXPECT_EQ(row->width(), page->width());

  // Colours as drawn, sampled away from rounded corners and text.
  EXPECT_EQ(pixel_at(add, 3, add->height() / 2), QColor("#e67e22"));
  EXPECT_EQ(pixel_at(activity_top, activity_top->width() - 4, activity_top->height() / 2), QColor("#2b2b2b"));

  // A row, left to right: name, free space, Del, Edit, hotkey.
  const auto parts = row_parts(row1);
  ASSERT_EQ(parts.size(), 4u);
  auto* name = qobject_cast<QLabel*>(parts[0]);
  auto* del = qobject_cast<QPushButton*>(parts[1]);
  auto* edit = qobject_cast<QPushButton*>(parts[2]);
  auto* hotkey = qobject_cast<QLabel*>(parts[3]);
  ASSERT_TRUE(name && del && edit && hotkey);
  EXPECT_TRUE(name->font().bold());
  EXPECT_FALSE(hotkey->font().bold());
  EXPECT_EQ(name->x(), 0);
  EXPECT_EQ(name->contentsMargins(), QMargins(15, 10, 15, 10));
  EXPECT_EQ(hotkey->contentsMargins(), QMargins(15, 10, 15, 10));
  // right() is x + width - 1, so this equality means that the hotkey ends flush with the row.
  EXPECT_EQ(hotkey->geometry().right(), row1->width() - 1);
  EXPECT_EQ(edit->geometry().right() + 1 + 5, hotkey->x());
  EXPECT_EQ(del->geometry().right() + 1 + 10, edit->x());
  EXPECT_EQ(del->width(), 60);
  EXPECT_EQ(edit->width(), 60);
  EXPECT_EQ(row1->height(), std::max(name->sizeHint().height(), hotkey->sizeHint().height()))
      << "the labels' 10 px give the row its height";
  EXPECT_EQ(hotkey->palette().color(QPalette::WindowText), QColor("#e67e22"));
  EXPECT_EQ(pixel_at(edit, 3, edit->height() / 2), QColor("#e67e22"));
  EXPECT_EQ(pixel_at(del, 3, del->height() / 2), QColor("#c0392b"));

  // Assistive technology hears which verb a button acts on.
  EXPECT_EQ(edit->text(), "Edit");
  // Every row shows the same "Edit" and "Del", so the verb's name is added to the accessible name
  // only. ButtonsCallBackWithTheirRow finds its buttons by these names.
  EXPECT_EQ(edit->accessibleName(), "Edit Summarize");
  EXPECT_EQ(del->text(), "Del");
  EXPECT_EQ(del->accessibleName(), "Del Summarize");
  EXPECT_TRUE(hotkey->toolTip().isEmpty()) << "a bound hotkey looks as it always does";

  // Activity labels: 12 px, normal weight, 10/5 px padding; a line break shows.
  auto* one_line = activity_bottom->findChild<QLabel*>("activity_text");
  auto* two_lines = activity_top->findChild<QLabel*>("activity_text");
  EXPECT_EQ(two_lines->text(),
            QString::fromStdString(ui::activity_line(entry_at(9, 5, 4, "Two", "first line\nsecond line"))));
  EXPECT_EQ(one_line->font().pixelSize(), 12);
  EXPECT_FALSE(one_line->font().bold());
  EXPECT_EQ(one_line->contentsMargins(), QMargins(10, 5, 10, 5));
  EXPECT_FALSE(two_lines->wordWrap());
  // Word wrap is off, so extra height can come only from the line break in the text. Half a line
  // is enough to prove a second line without depending on exact line spacing.
  EXPECT_GT(two_lines->height(), one_line->height() + one_line->fontMetrics().height() / 2);
  EXPECT_EQ(one_line->x(), 0);
}

TEST_F(VerbsPage, AHotkeyThatIsNotBoundIsDimmedAndSaysWhy) {
  const std::string taken = "The hotkey \"ctrl+alt+j\" is already taken by another program.";
  QWidget* page = draw({{{"Bound", "alt+1"},
                         {"Taken", "ctrl+alt+j", false, taken},
                         {"Later", "alt+3", false, "not bound: binding stopped at an earlier verb"}},
                        {}});
  std::vector<QLabel*> hotkeys;
  for (QLabel* l : page->findChildren<QLabel*>("hotkey")) hotkeys.push_back(l);
  ASSERT_EQ(hotkeys.size(), 3u);
  // A label's own y is relative to its row and says nothing about the row's place, so the labels
  // are ordered by their parents' y.
  std::sort(hotkeys.begin(), hotkeys.end(),
            [](QLabel* a, QLabel* b) { return a->parentWidget()->y() < b->parentWidget()->y(); });
  const QColor bright = hotkeys[0]->palette().color(QPalette::WindowText);
  EXPECT_EQ(bright, QColor("#e67e22"));
  for (QLabel* dim : {hotkeys[1], hotkeys[2]}) {
    const QColor c = dim->palette().color(QPalette::WindowText);
    EXPECT_LT(c.alpha(), 128) << dim->text().toStdString();
    // rgb() leaves out the alpha, so this compares the colour alone while the check above covers
    // the faintness.
    EXPECT_EQ(c.rgb(), bright.rgb()) << "the same hue, only fainter";
  }
  EXPECT_EQ(hotkeys[1]->toolTip().toStdString(), taken);
  EXPECT_EQ(hotkeys[1]->accessibleDescription().toStdString(), taken);
  EXPECT_EQ(hotkeys[2]->toolTip(), "not bound: binding stopped at an earlier verb");
  EXPECT_EQ(hotkeys[2]->accessibleDescription(), "not bound: binding stopped at an earlier verb");
}

// At the narrowest page, with a name far too long for it and 200 verbs, every
// row keeps its buttons and hotkey in sight, in columns; the long name is
// cut on screen and whole for the tooltip and a screen reader.
TEST_F(VerbsPage, ALongNameIsCutAndNothingLeavesTheNarrowestPage) {
  const QString long_name =
      QStringLiteral("Rewrite this paragraph as a formal business email to a customer who complained");
  ui::VerbsPageData data;
  data.verbs = {{long_name.toStdString(), "alt+1"}, {"Short", "ctrl+shift+alt+f12"}, {"", ""}};
  // Starts at 3 because three special rows are already there, which makes 200 in all.
  for (int i = 3; i < 200; ++i)
    data.verbs.push_back({"Verb " + std::to_string(i), "ctrl+alt+" + std::to_string(i % 10)});
  // Resized before drawing, so the page is laid out at the least width from the start.
  shown.window->resize(ui::kPageLeastWidth, 900);
  QWidget* page = draw(data);
  ASSERT_EQ(page->width(), ui::kPageLeastWidth);
  EXPECT_LE(page->minimumSizeHint().width(), ui::kPageLeastWidth);

  const auto rows = page->findChildren<QFrame*>("verb_row");
  ASSERT_EQ(rows.size(), 200);
  const auto first = row_parts(rows[0]);
  for (QFrame* row : rows) {
    const auto parts = row_parts(row);
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(row->width(), page->width());
    // Part geometry is relative to the row, so equal rectangles mean aligned columns, even for the
    // row whose hotkey is empty. The name at index 0 is checked separately below.
    for (int i = 1; i < 4; ++i)
      EXPECT_EQ(parts[i]->geometry(), first[i]->geometry()) << "Del, Edit, hotkey in line";
    EXPECT_LT(parts[0]->geometry().right(), parts[1]->x());
    EXPECT_LE(parts[3]->geometry().right(), row->width() - 1);
  }
  auto* name = static_cast<ui::ElidingLabel*>(first[0]);
  EXPECT_TRUE(name->elided());
  EXPECT_EQ(name->text(), long_name);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(name)->text(QAccessible::Name), long_name);
  const QPoint inside = name->rect().center();
  // Sends the tooltip event directly instead of waiting for the hover delay. It carries the
  // position both in the label and on the screen.
  QHelpEvent hover(QEvent::ToolTip, inside, name->mapToGlobal(inside));
  QApplication::sendEvent(name, &hover);
  EXPECT_EQ(QToolTip::text(), long_name);
  // The tooltip belongs to the whole application, not to this page, so it is put away before going
  // on.
  QToolTip::hideText();
  auto* hotkey = static_cast<ui::ElidingLabel*>(row_parts(rows[1])[3]);
  EXPECT_EQ(hotkey->text(), "CTRL+SHIFT+ALT+F12");
  EXPECT_FALSE(hotkey->elided()) << "the column is as wide as the widest hotkey";
  EXPECT_FALSE(static_cast<ui::ElidingLabel*>(row_parts(rows[1])[0])->elided());
}

// A failure stands out by more than its colour: a mark that a screen reader
// reads ("Error"), and an edge in the danger red. Every row keeps its whole
// text beside the 50-character preview, as its tooltip and description.
TEST_F(VerbsPage, AFailureRowIsMarkedAndEveryRowKeepsItsWholeText) {
  // The text is 39 + 120 + 6 = 165 characters, so the 50-character preview stops after eleven x's.
  // The "<end>" lies beyond it and looks like markup, which tests the escaping in the tooltip.
  const std::string reason = "ERROR: 401 Incorrect API key provided: " + std::string(120, 'x') + " <end>";
  ActivityEntry failed = entry_at(9, 0, 1, "Summarize", reason.substr(0, 50));
  failed.text = reason;
  failed.failure = true;
  ActivityEntry fine = entry_at(9, 0, 2, "Summarize", "A short answer");
  fine.text = "A short answer";
  QWidget* page = draw({{}, {failed, fine}});
  const auto rows = page->findChildren<QFrame*>("activity_row");
  ASSERT_EQ(rows.size(), 2);
  // Tells the two rows apart by their place on screen, with the newer one on top, and not by the
  // order findChildren returns.
  QFrame* newest = rows[0]->y() < rows[1]->y() ? rows[0] : rows[1];
  QFrame* oldest = newest == rows[0] ? rows[1] : rows[0];

  auto* mark = oldest->findChild<QLabel*>("error_mark");
  ASSERT_NE(mark, nullptr);
  auto* text = oldest->findChild<QLabel*>("activity_text");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(mark)->text(QAccessible::Name), "Error");
  EXPECT_LT(mark->geometry().right(), text->x()) << "read before the text";
  EXPECT_EQ(pixel_at(mark, 3, mark->height() / 2), QColor(ui::kDangerRed));
  EXPECT_EQ(pixel_at(oldest, 1, oldest->height() / 2), QColor(ui::kDangerRed));
  EXPECT_EQ(text->text().toStdString(), ui::activity_line(failed)) << "the row reads as ever";
  EXPECT_EQ(text->accessibleDescription().toStdString(), reason);
  // The tooltip is read back as rich text. An unescaped "<end>" would be taken for a tag and be
  // missing from the plain text.
  EXPECT_EQ(QTextDocumentFragment::fromHtml(oldest->toolTip()).toPlainText().toStdString(), reason);

  EXPECT_EQ(newest->findChild<QLabel*>("error_mark"), nullptr);
  // The same pixel that is red on the failed row has the plain row colour here, so the edge marks
  // failures only.
  EXPECT_EQ(pixel_at(newest, 1, newest->height() / 2), QColor(ui::kActivityRow));
  EXPECT_EQ(newest->findChild<QLabel*>("activity_text")->accessibleDescription(), "A short answer");
}

TEST_F(VerbsPage, ItsTitlesAreHeadings) {
  QWidget* page = draw({});
  std::vector<QString> headings;
  for (QLabel* label : page->findChildren<QLabel*>())
    if (QAccessible::queryAccessibleInterface(label)->role() == QAccessible::Heading)
      headings.push_back(QAccessible::queryAccessibleInterface(label)->text(QAccessible::Name));
  EXPECT_EQ(headings, (std::vector<QString>{"Your Minted Verbs", "Recent Activity"}));
}

TEST_F(VerbsPage, ButtonsCallBackWithTheirRow) {
  std::vector<std::string> calls;
  actions.on_new = [&] { calls.push_back("new"); };
  actions.on_edit = [&](size_t row) { calls.push_back("edit " + std::to_string(row)); };
  actions.on_delete = [&](size_t row) { calls.push_back("del " + std::to_string(row)); };
  // Two verbs share the name "A", so only the row index can tell their callbacks apart.
  QWidget* page = draw({{{"A", "alt+1"}, {"B", "alt+2"}, {"A", "alt+3"}}, {}});
  auto button = [&](const QString& accessible, int nth) {
    int seen = 0;
    for (QPushButton* b : page->findChildren<QPushButton*>())
      if (b->accessibleName() == accessible && seen++ == nth) return b;
    // The cast gives both returns the same type, which the lambda's deduced return type requires.
    return static_cast<QPushButton*>(nullptr);
  };
  for (auto [name, nth] :
       std::vector<std::pair<QString, int>>{{"Del A", 1}, {"Edit B", 0}, {"+ New Verb", 0}, {"Edit A", 0}}) {
    QPushButton* b = button(name, nth);
    ASSERT_NE(b, nullptr) << name.toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
  }
  // findChildren keeps creation order, so the second "Del A" is row 2.
  EXPECT_EQ(calls, (std::vector<std::string>{"del 2", "edit 1", "new", "edit 0"}));
}

}  // namespace

int main(int argc, char** argv) {
  // Must exist before any widget does, and it outlives all the tests. It takes Qt's own options
  // out of argc and argv, so GoogleTest parses what is left.
  QApplication application(argc, argv);
  // Applied before the tests run, so every page is drawn with the theme in place.
  ui::apply_theme(application);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
