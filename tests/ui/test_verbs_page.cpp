// The verbs page drawn from plain data on a real X server: which widgets,
// in which order, with which texts, fonts, colours and paddings.
#include "ui/verbs_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "ui/theme.h"

namespace {

using engine::ActivityEntry;
using ui::VerbRow;

ActivityEntry entry_at(int h, int m, int s, std::string verb, std::string preview) {
  const QDateTime local(QDate(2024, 3, 14), QTime(h, m, s));
  return {std::chrono::system_clock::time_point(std::chrono::milliseconds(local.toMSecsSinceEpoch())),
          std::move(verb), std::move(preview)};
}

QColor pixel_at(QWidget* w, int x, int y) { return w->grab().toImage().pixelColor(x, y); }

// A window like the main one: a page area with a top-aligned column.
class VerbsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<QWidget>();
    window->resize(730, 900);
    auto* outer = new QVBoxLayout(window.get());
    outer->setContentsMargins(0, 0, 0, 0);
    page_area = new QWidget(window.get());
    auto* column = new QVBoxLayout(page_area);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->setAlignment(Qt::AlignTop);
    outer->addWidget(page_area);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }

  QWidget* draw(const ui::VerbsPageData& data) {
    QWidget* page = ui::build_verbs_page(page_area, data, actions);
    QApplication::processEvents();
    return page;
  }

  // The page's widgets top to bottom, each as one line of text.
  static std::vector<std::string> outline(QWidget* page) {
    std::vector<std::string> out;
    QLayout* column = page->layout();
    for (int i = 0; i < column->count(); ++i) {
      QWidget* w = column->itemAt(i)->widget();
      if (!w) continue;
      if (auto* label = qobject_cast<QLabel*>(w)) {
        out.push_back("heading " + label->text().toStdString());
      } else if (auto* button = qobject_cast<QPushButton*>(w)) {
        out.push_back("button " + button->text().toStdString());
      } else if (w->objectName() == "verb_row") {
        std::string line = "verb";
        for (QWidget* part : row_parts(w)) {
          if (auto* l = qobject_cast<QLabel*>(part)) line += " [" + l->text().toStdString() + "]";
          if (auto* b = qobject_cast<QPushButton*>(part)) line += " " + b->text().toStdString();
        }
        out.push_back(line);
      } else if (w->objectName() == "activity_row") {
        out.push_back("activity " + w->findChild<QLabel*>()->text().toStdString());
      }
    }
    return out;
  }

  // A row's widgets left to right.
  static std::vector<QWidget*> row_parts(QWidget* row) {
    std::vector<QWidget*> parts;
    for (QWidget* w : row->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) parts.push_back(w);
    std::sort(parts.begin(), parts.end(), [](QWidget* a, QWidget* b) { return a->x() < b->x(); });
    return parts;
  }

  std::unique_ptr<QWidget> window;
  QWidget* page_area = nullptr;
  ui::VerbsPageActions actions;
};

TEST_F(VerbsPage, DrawsTheVerbsAndTheActivityInOrder) {
  std::vector<ActivityEntry> twenty;
  std::vector<std::string> twenty_drawn;
  for (int i = 0; i < 20; ++i) twenty.push_back(entry_at(13, 0, i, "V", "entry " + std::to_string(i)));
  for (int i = 19; i >= 0; --i)
    twenty_drawn.push_back("activity [13:00:" + QString::asprintf("%02d", i).toStdString() + "] V: entry " +
                           std::to_string(i) + "...");
  const std::vector<std::string> top = {"heading Your Minted Verbs", "button + New Verb"};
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
    delete page;
  }
}

TEST_F(VerbsPage, FontsColoursSizesAndPaddings) {
  QWidget* page =
      draw({{{"Summarize", "alt+1"}, {"Second", "ctrl+shift+s"}},
            {entry_at(9, 5, 3, "Summarize", "Done"), entry_at(9, 5, 4, "Two", "first line\nsecond line")}});
  auto* column = page->layout();
  std::vector<QWidget*> w;
  for (int i = 0; i < column->count(); ++i)
    if (QWidget* x = column->itemAt(i)->widget()) w.push_back(x);
  ASSERT_EQ(w.size(), 7u);
  auto* title = qobject_cast<QLabel*>(w[0]);
  auto* add = qobject_cast<QPushButton*>(w[1]);
  QWidget *row1 = w[2], *row2 = w[3], *activity_top = w[5], *activity_bottom = w[6];
  auto* recent = qobject_cast<QLabel*>(w[4]);

  EXPECT_EQ(title->font().pixelSize(), 20);
  EXPECT_TRUE(title->font().bold());
  EXPECT_EQ(recent->font().pixelSize(), 18);
  EXPECT_TRUE(recent->font().bold());

  // Packed from the top: the headings and the button at the left edge, rows
  // across the whole width, paddings between them adding up.
  EXPECT_EQ(title->geometry().topLeft(), QPoint(0, 0));
  EXPECT_EQ(add->geometry().topLeft(), QPoint(0, title->geometry().bottom() + 1 + 20));
  EXPECT_EQ(row1->y(), add->geometry().bottom() + 1 + 20 + 5);
  EXPECT_EQ(row2->y(), row1->geometry().bottom() + 1 + 10);
  EXPECT_EQ(recent->geometry().topLeft(), QPoint(0, row2->geometry().bottom() + 1 + 5 + 30));
  EXPECT_EQ(activity_top->y(), recent->geometry().bottom() + 1 + 10 + 2);
  EXPECT_EQ(activity_bottom->y(), activity_top->geometry().bottom() + 1 + 4);
  for (QWidget* row : {row1, row2, activity_top, activity_bottom}) EXPECT_EQ(row->width(), page->width());

  // Colours as drawn, sampled away from rounded corners and text.
  EXPECT_EQ(pixel_at(add, 3, add->height() / 2), QColor(ui::kAccentOrange));
  EXPECT_EQ(pixel_at(activity_top, activity_top->width() - 4, activity_top->height() / 2),
            QColor(ui::kActivityRow));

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
  EXPECT_EQ(hotkey->geometry().right(), row1->width() - 1);
  EXPECT_EQ(edit->geometry().right() + 1 + 5, hotkey->x());
  EXPECT_EQ(del->geometry().right() + 1 + 10, edit->x());
  EXPECT_EQ(del->width(), 60);
  EXPECT_EQ(edit->width(), 60);
  EXPECT_EQ(row1->height(), std::max(name->sizeHint().height(), hotkey->sizeHint().height()))
      << "the labels' 10 px give the row its height";
  EXPECT_EQ(hotkey->palette().color(QPalette::WindowText), QColor(ui::kAccentOrange));
  EXPECT_EQ(pixel_at(edit, 3, edit->height() / 2), QColor(ui::kAccentOrange));
  EXPECT_EQ(pixel_at(del, 3, del->height() / 2), QColor(ui::kDangerRed));

  // Assistive technology hears which verb a button acts on.
  EXPECT_EQ(edit->text(), "Edit");
  EXPECT_EQ(edit->accessibleName(), "Edit Summarize");
  EXPECT_EQ(del->text(), "Del");
  EXPECT_EQ(del->accessibleName(), "Del Summarize");
  EXPECT_TRUE(hotkey->toolTip().isEmpty()) << "a bound hotkey looks as it always does";

  // Activity labels: 12 px, normal weight, 10/5 px padding; a line break shows.
  auto* one_line = activity_bottom->findChild<QLabel*>();
  auto* two_lines = activity_top->findChild<QLabel*>();
  EXPECT_EQ(two_lines->text(),
            QString::fromStdString(ui::activity_line(entry_at(9, 5, 4, "Two", "first line\nsecond line"))));
  EXPECT_EQ(one_line->font().pixelSize(), 12);
  EXPECT_FALSE(one_line->font().bold());
  EXPECT_EQ(one_line->contentsMargins(), QMargins(10, 5, 10, 5));
  EXPECT_FALSE(two_lines->wordWrap());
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
  std::sort(hotkeys.begin(), hotkeys.end(),
            [](QLabel* a, QLabel* b) { return a->parentWidget()->y() < b->parentWidget()->y(); });
  const QColor bright = hotkeys[0]->palette().color(QPalette::WindowText);
  EXPECT_EQ(bright, QColor(ui::kAccentOrange));
  for (QLabel* dim : {hotkeys[1], hotkeys[2]}) {
    const QColor c = dim->palette().color(QPalette::WindowText);
    EXPECT_LT(c.alpha(), 128) << dim->text().toStdString();
    EXPECT_EQ(c.rgb(), bright.rgb()) << "the same hue, only fainter";
  }
  EXPECT_EQ(hotkeys[1]->toolTip().toStdString(), taken);
  EXPECT_EQ(hotkeys[1]->accessibleDescription().toStdString(), taken);
  EXPECT_EQ(hotkeys[2]->toolTip(), "not bound: binding stopped at an earlier verb");
  EXPECT_EQ(hotkeys[2]->accessibleDescription(), "not bound: binding stopped at an earlier verb");
}

TEST_F(VerbsPage, ButtonsCallBackWithTheirRow) {
  std::vector<std::string> calls;
  actions.on_new = [&] { calls.push_back("new"); };
  actions.on_edit = [&](size_t row) { calls.push_back("edit " + std::to_string(row)); };
  actions.on_delete = [&](size_t row) { calls.push_back("del " + std::to_string(row)); };
  QWidget* page = draw({{{"A", "alt+1"}, {"B", "alt+2"}, {"A", "alt+3"}}, {}});
  auto button = [&](const QString& accessible, int nth) {
    int seen = 0;
    for (QPushButton* b : page->findChildren<QPushButton*>())
      if (b->accessibleName() == accessible && seen++ == nth) return b;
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
  QApplication application(argc, argv);
  ui::apply_theme(application);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
