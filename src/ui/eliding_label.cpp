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

QSize ElidingLabel::minimumSizeHint() const {
  const QMargins m = contentsMargins();
  const int width = std::min(least_, fontMetrics().horizontalAdvance(text())) + m.left() + m.right();
  return {width, QLabel::minimumSizeHint().height()};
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
