#include "ui/theme.h"

#include <QApplication>
#include <QPalette>
#include <QPushButton>
#include <QStyleFactory>

// The resources of a static library are only there once named.
static void load_ui_images() { Q_INIT_RESOURCE(ui_images); }

namespace ui {

namespace {
const QColor kAccentBlue(0x2f, 0x7c, 0xd6);
}

void apply_theme(QApplication& app) {
  app.setStyle(QStyleFactory::create(QString::fromLatin1(kStyleName)));

  QPalette p;
  const QColor window(0x24, 0x24, 0x24), base(0x1d, 0x1d, 0x1d), text(0xe6, 0xe6, 0xe6),
      button(0x33, 0x33, 0x33), disabled(0x80, 0x80, 0x80);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::ToolTipBase, base);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, disabled);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, button);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::white);
  p.setColor(QPalette::Light, button.lighter(130));
  p.setColor(QPalette::Midlight, button.lighter(115));
  p.setColor(QPalette::Mid, button.darker(130));
  p.setColor(QPalette::Dark, button.darker(160));
  p.setColor(QPalette::Shadow, Qt::black);
  p.setColor(QPalette::Highlight, kAccentBlue);
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, kAccentBlue.lighter(130));
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, disabled);
  }
  app.setPalette(p);
  load_ui_images();
  // Buttons without colours of their own take the blue accent, as the theme's.
  // The focus edge is there at rest too, in the button's own colour, so a
  // focused button keeps the room its text needs; the least width leaves the
  // edge out, so that a button is no wider than before it had one (the
  // sidebar's fill its 160 px column).
  app.setStyleSheet(QStringLiteral(
      "QPushButton { background-color: #2f7cd6; color: #ffffff; border: 2px solid transparent;"
      " border-radius: 6px; min-width: 136px; min-height: 28px; padding: 0 10px; }"
      "QPushButton:hover { background-color: #2566b3; }"
      "QPushButton:focus { outline: none; border-color: #9cc4f2; }"
      // Entries and text boxes: an edge at rest that stands out from the page
      // (over 4:1), and a wider one in the focus colour while typing there.
      "QLineEdit, QPlainTextEdit { background-color: #1d1d1d; border: 1px solid #8a8a8a; border-radius: 4px;"
      " padding: 2px 4px; }"
      "QLineEdit:focus, QPlainTextEdit:focus { border: 2px solid #9cc4f2; padding: 1px 3px; }"
      // The style's own indicator is dark on the dark page; give it an edge,
      // and when ticked a tick on the accent, not the colour alone.
      "QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid #9a9a9a; border-radius: 3px;"
      " background-color: #1d1d1d; }"
      "QCheckBox::indicator:checked { background-color: #2f7cd6; border-color: #9cc4f2;"
      " image: url(:/quillmint/tick.png); }"
      "QCheckBox:focus { outline: none; }"
      "QCheckBox::indicator:focus { border-color: #9cc4f2; }"));
}

void set_button_colours(QPushButton* button, const QString& face, const QString& hover) {
  QString sheet = QStringLiteral("QPushButton { background-color: %1; }").arg(face);
  if (!hover.isEmpty()) sheet += QStringLiteral(" QPushButton:hover { background-color: %1; }").arg(hover);
  button->setStyleSheet(sheet);
}

}  // namespace ui
