#include "ui/accessible_scroll_area.h"

#include <QAbstractScrollArea>
#include <QAccessibleWidget>
#include <QScrollBar>
#include <QString>

namespace ui {

namespace {

class CheckedScrollArea : public QAccessibleWidget {
 public:
  explicit CheckedScrollArea(QAbstractScrollArea* area) : QAccessibleWidget(area, QAccessible::Client) {}

  int childCount() const override { return static_cast<int>(children().size()); }

  QAccessibleInterface* child(int index) const override {
    const QWidgetList list = children();
    if (index < 0 || index >= list.size()) return nullptr;
    return QAccessible::queryAccessibleInterface(list.at(index));
  }

  int indexOfChild(const QAccessibleInterface* child) const override {
    if (!child || !child->object()) return -1;
    return static_cast<int>(children().indexOf(qobject_cast<QWidget*>(child->object())));
  }

  QAccessibleInterface* childAt(int x, int y) const override {
    if (!area()->isVisible()) return nullptr;
    const QWidgetList list = children();
    for (int i = 0; i < list.size(); ++i) {
      const QRect rect(list.at(i)->mapToGlobal(QPoint(0, 0)), list.at(i)->size());
      if (rect.contains(x, y)) return child(i);
    }
    return nullptr;
  }

 private:
  QAbstractScrollArea* area() const { return static_cast<QAbstractScrollArea*>(object()); }

  // Read anew at every question: showing a scroll bar changes the list.
  QWidgetList children() const {
    QWidgetList list;
    QAbstractScrollArea* a = area();
    if (!a) return list;
    if (QWidget* viewport = a->viewport()) list.append(viewport);
    for (QScrollBar* bar : {a->horizontalScrollBar(), a->verticalScrollBar()}) {
      if (bar && bar->isVisible() && bar->parentWidget()) list.append(bar->parentWidget());
    }
    if (QWidget* corner = a->cornerWidget(); corner && corner->isVisible()) list.append(corner);
    return list;
  }
};

// Asked for each class of an object, most derived first: a class with an
// interface of its own (a text editor, a list) has had its answer by the time
// the plain scroll area classes come up.
QAccessibleInterface* scroll_area_interface(const QString& class_name, QObject* object) {
  if (class_name != QLatin1String("QScrollArea") && class_name != QLatin1String("QAbstractScrollArea"))
    return nullptr;
  auto* area = qobject_cast<QAbstractScrollArea*>(object);
  return area ? new CheckedScrollArea(area) : nullptr;
}

}  // namespace

void install_accessible_scroll_areas() { QAccessible::installFactory(scroll_area_interface); }

}  // namespace ui
