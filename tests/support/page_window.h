#pragma once
// A window like the main one, for tests of a page drawn from plain data: a
// page area whose column packs from the top, shown and exposed.

#include <QSize>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

namespace qm_test {

// How long a window may take to be shown: long enough for one under a
// sanitizer on a busy machine, not the toolkit's 5 s.
inline constexpr int kExposeWaitMs = 30000;

struct PageWindow {
  explicit PageWindow(QSize size) : window(std::make_unique<QWidget>()) {
    window->resize(size);
    auto* outer = new QVBoxLayout(window.get());
    outer->setContentsMargins(0, 0, 0, 0);
    page_area = new QWidget(window.get());
    auto* column = new QVBoxLayout(page_area);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->setAlignment(Qt::AlignTop);
    outer->addWidget(page_area);
    window->show();
  }
  bool exposed() const { return QTest::qWaitForWindowExposed(window.get(), kExposeWaitMs); }

  std::unique_ptr<QWidget> window;
  QWidget* page_area = nullptr;
};

}  // namespace qm_test
