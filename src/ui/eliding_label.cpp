#include "ui/eliding_label.h"

#include <QHelpEvent>
#include <QPainter>
#include <QStringList>
#include <QStyle>
#include <QToolTip>
#include <algorithm>

namespace ui {

ElidingLabel::ElidingLabel(const QString& text, int least, QWidget* parent) : QLabel(parent), least_(least) {
  setTextFormat(Qt::PlainText);
  setText(text);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

// An empty label is as high as one line of text: the toolkit gives it the
// font's line spacing instead, which is higher where the font has leading
// (Windows' dialog font), and an empty row would stand out of line.
QSize ElidingLabel::with_a_line(QSize hint) const {
  if (!text().isEmpty()) return hint;
  const QMargins m = contentsMargins();
  const int line = fontMetrics().boundingRect(QRect(0, 0, 2000, 2000), 0, QStringLiteral("X")).height();
  hint.setHeight(std::max(minimumHeight(), line + m.top() + m.bottom() + 2 * margin()));
  return hint;
}

QSize ElidingLabel::sizeHint() const { return with_a_line(QLabel::sizeHint()); }

QSize ElidingLabel::minimumSizeHint() const {
  const QMargins m = contentsMargins();
  const int width = std::min(least_, fontMetrics().horizontalAdvance(text())) + m.left() + m.right();
  return {width, with_a_line(QLabel::minimumSizeHint()).height()};
}

QString ElidingLabel::shown(int width) const {
  QStringList lines = text().split(QLatin1Char('\n'));
  for (QString& line : lines) line = fontMetrics().elidedText(line, Qt::ElideRight, width);
  return lines.join(QLatin1Char('\n'));
}

bool ElidingLabel::elided() const { return shown(contentsRect().width()) != text(); }

bool ElidingLabel::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip && toolTip().isEmpty() && elided()) {
    QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text(), this);
    return true;
  }
  return QLabel::event(event);
}

void ElidingLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect area = contentsRect();
  style()->drawItemText(&painter, area, QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                        isEnabled(), shown(area.width()), foregroundRole());
}

}  // namespace ui
