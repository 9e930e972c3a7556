#include "ui/verbs_page.h"

#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <chrono>

#include "ui/theme.h"

namespace ui {

namespace {

// The hotkey's accent colour, faded: still readable, plainly not active.
constexpr const char* kUnboundHotkey = "rgba(230, 126, 34, 96)";
constexpr const char* kVerbRowFace = "#333333";

QString q(const std::string& s) { return QString::fromStdString(s); }

// Labels show their text as it is: a name like "<b>" is no markup.
QLabel* plain_label(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

QLabel* heading(const QString& text, int pixel_size, QWidget* parent) {
  QLabel* label = plain_label(text, parent);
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
  button->setStyleSheet(button->styleSheet() +
                        QStringLiteral(" QPushButton { min-width: 60px; max-width: 60px; padding: 0; }"));
  button->setFixedWidth(60);
  return button;
}

QFrame* verb_row(const VerbRow& row, std::size_t index, const VerbsPageActions& actions, QWidget* parent) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(QStringLiteral("verb_row"));
  frame->setAccessibleName(QStringLiteral("Verb ") + q(row.name));
  frame->setStyleSheet(
      QStringLiteral("QFrame#verb_row { background-color: %1; border-radius: 6px; }").arg(kVerbRowFace));
  auto* line = new QHBoxLayout(frame);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(0);

  QLabel* name = plain_label(q(row.name), frame);
  QFont bold = name->font();
  bold.setBold(true);
  name->setFont(bold);
  name->setContentsMargins(15, 10, 15, 10);

  QLabel* hotkey = plain_label(q(row.hotkey).toUpper(), frame);
  hotkey->setObjectName(QStringLiteral("hotkey"));
  hotkey->setContentsMargins(15, 10, 15, 10);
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

  // Left to right: name, free space, Del, Edit, hotkey.
  line->addWidget(name, 0, Qt::AlignVCenter);
  line->addStretch(1);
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
  frame->setStyleSheet(
      QStringLiteral("QFrame#activity_row { background-color: %1; border-radius: 6px; }").arg(kActivityRow));
  auto* line = new QHBoxLayout(frame);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(0);
  QLabel* label = plain_label(q(activity_line(entry)), frame);
  QFont font = label->font();
  font.setPixelSize(12);
  label->setFont(font);
  label->setContentsMargins(10, 5, 10, 5);
  // Long lines are cut at the row's edge instead of widening the page.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  line->addWidget(label, 1, Qt::AlignLeft);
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

  for (std::size_t i = 0; i < data.verbs.size(); ++i)
    pack(column, verb_row(data.verbs[i], i, actions, page), 5, 5);

  pack(column, heading(QStringLiteral("Recent Activity"), 18, page), 30, 10, Qt::AlignLeft);

  for (auto it = data.activity.rbegin(); it != data.activity.rend(); ++it)
    pack(column, activity_row(*it, page), 2, 2);

  page_area->layout()->addWidget(page);
  page->show();
  return page;
}

}  // namespace ui
