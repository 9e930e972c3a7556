#pragma once
// A label that never asks for more room than it is given: a text too long
// for it is drawn cut with "…", line by line, and then (unless the label has
// a tooltip of its own) its tooltip is the whole text. Its text, and so what
// a screen reader reads, stays whole.

#include <QLabel>

namespace ui {

class ElidingLabel : public QLabel {
 public:
  // `least`: the width of text it still shows when squeezed, in pixels.
  ElidingLabel(const QString& text, int least, QWidget* parent);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // Whether the text is drawn cut at the label's present width.
  bool elided() const;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QString shown(int width) const;
  QSize with_a_line(QSize hint) const;
  int least_;
};

}  // namespace ui
