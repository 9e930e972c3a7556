#include "ui/verbs_page.h"

#include <QDateTime>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>

#include "ui/accessible_roles.h"
#include "ui/eliding_label.h"
#include "ui/main_layout.h"
#include "ui/theme.h"

namespace ui {

namespace {

// The hotkey's accent colour, faded: still readable, plainly not active.
constexpr const char* kUnboundHotkey = "rgba(230, 126, 34, 96)";
constexpr const char* kVerbRowFace = "#333333";
// However narrow the page, this much of a name stays readable.
constexpr int kNameLeast = 60;
// The hotkey column is as wide as the page's widest hotkey, up to this.
constexpr int kHotkeyMost = 180;
// Texts padded 15 px left and right.
constexpr int kLabelPadding = 15;
// Del and Edit with the space around them.
constexpr int kButtons = 5 + 60 + 10 + 60 + 5;
static_assert(2 * kLabelPadding + kNameLeast + kButtons + kHotkeyMost + 2 * kLabelPadding <= kPageLeastWidth,
              "a verb row fits the narrowest page");

QString q(const std::string& s) { return QString::fromStdString(s); }

// Labels show their text as it is: a name like "<b>" is no markup.
QLabel* plain_label(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

QLabel* heading(const QString& text, int pixel_size, QWidget* parent) {
  auto* label = new QLabel(parent);
  mark_heading(label);  // before its text tells of it
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  QFont font = label->font();
  font.setPixelSize(pixel_size);
  font.setBold(true);
  label->setFont(font);
  return label;
}

// Packs `widget` from the top down with the given space above and below it.
void pack(QVBoxLayout* column, QWidget* widget, int above, int below, Qt::Alignment anchor = {}) {
  column->addSpacing(above);
  column->addWidget(widget, 0, anchor);
  column->addSpacing(below);
}

QPushButton* row_button(const QString& text, const QString& verb_name, const char* face, const char* hover,
                        QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  // A screen reader hears which verb the button acts on; the eye sees the row.
  button->setAccessibleName(text + QLatin1Char(' ') + verb_name);
  set_button_colours(button, face, hover);
  // 60 px with the theme's 2 px focus edge on either side.
  button->setStyleSheet(button->styleSheet() +
                        QStringLiteral(" QPushButton { min-width: 56px; max-width: 56px; padding: 0; }"));
  button->setFixedWidth(60);
  return button;
}

// The tooltip of an activity row: its whole text, wrapped to the screen.
QString wrapped(const QString& text) { return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal); }

int hotkey_column(const std::vector<VerbRow>& verbs, const QFont& font) {
  const QFontMetrics metrics(font);
  int widest = 0;
  for (const VerbRow& row : verbs)
    widest = std::max(widest, metrics.boundingRect(q(row.hotkey).toUpper()).width() + 2);
  return std::min(widest, kHotkeyMost) + 2 * kLabelPadding;
}

QFrame* verb_row(const VerbRow& row, std::size_t index, int hotkey_width, const VerbsPageActions& actions,
                 QWidget* parent) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(QStringLiteral("verb_row"));
  frame->setAccessibleName(QStringLiteral("Verb ") + q(row.name));
  frame->setStyleSheet(
      QStringLiteral("QFrame#verb_row { background-color: %1; border-radius: 6px; }").arg(kVerbRowFace));
  auto* line = new QHBoxLayout(frame);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(0);

  // A long name is cut with "…" rather than pushing the buttons off the
  // row; its tooltip then and the accessible name (the label's text) keep it
  // whole.
  auto* name = new ElidingLabel(q(row.name), kNameLeast, frame);
  name->setObjectName(QStringLiteral("name"));
  QFont bold = name->font();
  bold.setBold(true);
  name->setFont(bold);
  name->setContentsMargins(kLabelPadding, 10, kLabelPadding, 10);

  // One width for every row's hotkey, so that Del and Edit line up.
  auto* hotkey = new ElidingLabel(q(row.hotkey).toUpper(), kHotkeyMost, frame);
  hotkey->setObjectName(QStringLiteral("hotkey"));
  hotkey->setContentsMargins(kLabelPadding, 10, kLabelPadding, 10);
  hotkey->setFixedWidth(hotkey_width);
  hotkey->setStyleSheet(
      QStringLiteral("QLabel { color: %1; }").arg(row.bound ? kAccentOrange : kUnboundHotkey));
  if (!row.bound) {
    hotkey->setToolTip(q(row.reason));
    hotkey->setAccessibleDescription(q(row.reason));
  }

  QPushButton* edit =
      row_button(QStringLiteral("Edit"), q(row.name), kAccentOrange, kAccentOrangeHover, frame);
  QPushButton* del = row_button(QStringLiteral("Del"), q(row.name), kDangerRed, "", frame);
  QObject::connect(edit, &QPushButton::clicked, frame, [on_edit = actions.on_edit, index] {
    if (on_edit) on_edit(index);
  });
  QObject::connect(del, &QPushButton::clicked, frame, [on_delete = actions.on_delete, index] {
    if (on_delete) on_delete(index);
  });

  // Left to right: name (and the free space after it), Del, Edit, hotkey.
  line->addWidget(name, 1, Qt::AlignVCenter);
  line->addSpacing(5);
  line->addWidget(del, 0, Qt::AlignVCenter);
  line->addSpacing(10);
  line->addWidget(edit, 0, Qt::AlignVCenter);
  line->addSpacing(5);
  line->addWidget(hotkey, 0, Qt::AlignVCenter);
  // Tab goes left to right along the row, as it reads.
  QWidget::setTabOrder(del, edit);
  return frame;
}

QFrame* activity_row(const engine::ActivityEntry& entry, QWidget* parent) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(QStringLiteral("activity_row"));
  // A failure is marked twice: an edge in the danger red, and a mark that a
  // screen reader reads out ("Error") before the row's text.
  frame->setStyleSheet(
      QStringLiteral("QFrame#activity_row { background-color: %1; border-radius: 6px;%2 }")
          .arg(kActivityRow,
               entry.failure ? QStringLiteral(" border-left: 4px solid %1;").arg(kDangerRed) : QString()));
  auto* line = new QHBoxLayout(frame);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(0);
  if (entry.failure) {
    QLabel* mark = plain_label(QStringLiteral("!"), frame);
    mark->setObjectName(QStringLiteral("error_mark"));
    mark->setAccessibleName(QStringLiteral("Error"));
    mark->setAlignment(Qt::AlignCenter);
    mark->setFixedSize(16, 16);
    mark->setStyleSheet(QStringLiteral("QLabel#error_mark { background-color: %1; color: #ffffff;"
                                       " border-radius: 8px; font-weight: bold; }")
                            .arg(kDangerRed));
    line->addSpacing(6);
    line->addWidget(mark, 0, Qt::AlignVCenter);
  }
  // Long lines are cut with "…" at the row's edge instead of widening the page.
  auto* label = new ElidingLabel(q(activity_line(entry)), 40, frame);
  label->setObjectName(QStringLiteral("activity_text"));
  QFont font = label->font();
  font.setPixelSize(12);
  label->setFont(font);
  label->setContentsMargins(10, 5, 10, 5);
  line->addWidget(label, 1);
  // The whole text, beyond the 50 characters of the preview.
  const QString whole = q(entry.text.empty() ? entry.preview : entry.text);
  label->setAccessibleDescription(whole);
  frame->setAccessibleDescription(whole);
  frame->setToolTip(wrapped(whole));
  return frame;
}

}  // namespace

std::string activity_line(const engine::ActivityEntry& entry) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(entry.time.time_since_epoch()).count();
  const QString clock = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(QStringLiteral("HH:mm:ss"));
  std::string line = "[";
  line += clock.toStdString();
  line += "] " + entry.verb + ": " + entry.preview + "...";
  return line;
}

QWidget* build_verbs_page(QWidget* page_area, const VerbsPageData& data, const VerbsPageActions& actions) {
  // One top widget holds the page, so clearing the page area also drops the
  // spacing that packs it.
  auto* page = new QWidget(page_area);
  page->setObjectName(QStringLiteral("verbs_page"));
  page->setAccessibleName(QStringLiteral("Verbs page"));
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  pack(column, heading(QStringLiteral("Your Minted Verbs"), 20, page), 0, 20, Qt::AlignLeft);

  auto* add = new QPushButton(QStringLiteral("+ New Verb"), page);
  add->setAccessibleName(add->text());
  set_button_colours(add, kAccentOrange, kAccentOrangeHover);
  QObject::connect(add, &QPushButton::clicked, page, [on_new = actions.on_new] {
    if (on_new) on_new();
  });
  pack(column, add, 0, 20, Qt::AlignLeft);

  const int hotkeys = hotkey_column(data.verbs, page->font());
  for (std::size_t i = 0; i < data.verbs.size(); ++i)
    pack(column, verb_row(data.verbs[i], i, hotkeys, actions, page), 5, 5);

  pack(column, heading(QStringLiteral("Recent Activity"), 18, page), 30, 10, Qt::AlignLeft);

  for (auto it = data.activity.rbegin(); it != data.activity.rend(); ++it)
    pack(column, activity_row(*it, page), 2, 2);

  page_area->layout()->addWidget(page);
  page->show();
  return page;
}

}  // namespace ui
