/*
 * Gives chosen widgets another accessible role than their class would have. Marking a widget
 * stores the role in a dynamic property and makes sure the factory is installed; when Qt next
 * needs the widget's interface, the factory reads the property and builds the matching one. The
 * property is the only link between the two halves, so it has to be set before the interface is
 * made, or the old interface dropped.
 */
#include "ui/accessible_roles.h"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QLabel>
#include <QString>
#include <QVariant>

namespace ui {

namespace {

// The dynamic property that carries the role, read when the widget's
// accessible interface is first made.
constexpr const char* kRole = "quillmint_accessible_role";

class Heading : public QAccessibleWidget {
 public:
  explicit Heading(QLabel* label) : QAccessibleWidget(label, QAccessible::Heading) {}
  QString text(QAccessible::Text t) const override {
    auto* label = static_cast<QLabel*>(widget());
    // An accessible name set on the label wins over its visible text.
    if (t == QAccessible::Name && label->accessibleName().isEmpty()) return label->text();
    return QAccessibleWidget::text(t);
  }
};

class RadioButton : public QAccessibleWidget {
 public:
  explicit RadioButton(QAbstractButton* button) : QAccessibleWidget(button, QAccessible::RadioButton) {}

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && button()->accessibleName().isEmpty()) return button()->text();
    return QAccessibleWidget::text(t);
  }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.checkable = true;
    // Read from the button at each query, so there is no copy to keep in step.
    s.checked = button()->isChecked();
    return s;
  }

  QStringList actionNames() const override {
    return QStringList{pressAction()} + QAccessibleWidget::actionNames();
  }

  void doAction(const QString& action) override {
    // A click, not a toggle: the choice is applied as the mouse applies it.
    if (action == pressAction()) {
      // A press on a disabled button is dropped here and not handed to the base class.
      if (button()->isEnabled()) button()->click();
      return;
    }
    QAccessibleWidget::doAction(action);
  }

 private:
  // The cast holds because marked_interface builds this class only after a qobject_cast to
  // QAbstractButton.
  QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

// Null means "not mine" and lets Qt go on to its other factories. That is the answer for unmarked
// widgets, for roles not listed here, and for a role whose widget is of the wrong class.
QAccessibleInterface* marked_interface(const QString&, QObject* object) {
  if (!object || !object->isWidgetType()) return nullptr;
  const QVariant role = object->property(kRole);
  if (!role.isValid()) return nullptr;
  auto* widget = static_cast<QWidget*>(object);
  switch (static_cast<QAccessible::Role>(role.toInt())) {
    case QAccessible::Heading:
      if (auto* label = qobject_cast<QLabel*>(widget)) return new Heading(label);
      return nullptr;
    case QAccessible::RadioButton:
      if (auto* button = qobject_cast<QAbstractButton*>(widget)) return new RadioButton(button);
      return nullptr;
    case QAccessible::Dialog: return new QAccessibleWidget(widget, QAccessible::Dialog);
    default: return nullptr;
  }
}

void install() {
  // The static's initializer runs once per process, so the factory isn't registered again with
  // each mark.
  static const bool installed = [] {
    QAccessible::installFactory(marked_interface);
    return true;
  }();
  (void)installed;
}

void mark(QWidget* widget, QAccessible::Role role) {
  install();
  if (!widget) return;
  widget->setProperty(kRole, static_cast<int>(role));
  // A widget tells of its text while it is made, and that makes its
  // interface before the mark: make it anew.
  QAccessibleInterface* made = QAccessible::queryAccessibleInterface(widget);
  // Qt caches one interface per object. Deleting the one with the old role makes the next query go
  // through the factory, which now finds the property.
  if (made && made->role() != role) QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

}  // namespace

void mark_heading(QLabel* label) { mark(label, QAccessible::Heading); }
void mark_radio_button(QAbstractButton* button) { mark(button, QAccessible::RadioButton); }
void mark_dialog(QWidget* window) { mark(window, QAccessible::Dialog); }

}  // namespace ui
