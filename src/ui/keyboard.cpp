#include "ui/keyboard.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>

namespace ui {

namespace {

// The toolkit lets Enter press a button only inside its own dialog class and
// only for the default one; here every focused button takes it.
class EnterPressesButtons : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier || key->isAutoRepeat()) return false;
    auto* button = qobject_cast<QPushButton*>(watched);
    if (!button || !button->hasFocus() || !button->isEnabled() || !button->isVisible()) return false;
    button->click();
    return true;
  }
};

}  // namespace

void install_keyboard_conventions(QApplication& app) {
  static const QString name = QStringLiteral("quillmint_enter_presses_buttons");
  if (app.findChild<QObject*>(name, Qt::FindDirectChildrenOnly)) return;
  auto* filter = new EnterPressesButtons(&app);
  filter->setObjectName(name);
  app.installEventFilter(filter);
}

}  // namespace ui
