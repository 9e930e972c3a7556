// The main window as a user meets it, on the real application object with
// the real files, in its own desktop: at its smallest nothing is cut at the
// side, whatever the verbs and whichever page, and Tab stops only where the
// user can see it.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "app/paths.h"
#include "app/quillmint_app.h"
#include "support/real_services.h"
#include "ui/keyboard.h"
#include "ui/theme.h"

namespace fs = std::filesystem;

namespace {

// Builds the main window on a verbs file of 200 entries and measures where its widgets end up. The
// fixture writes that file first, then creates and exposes the window, because the geometry and
// focus checks need a window that is on screen. After switching page a test calls settle(), so
// that it measures the finished layout and not widgets waiting for deletion. One test compares
// right edges with the scroll area's viewport; the other walks the Tab chain until it meets a
// widget again.
const char* const kLongName =
    "Rewrite this paragraph as a formal business email to a customer who complained";

class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& files = app::file_constants();
    std::ofstream verbs(files.CONFIG_FILE, std::ios::binary | std::ios::trunc);
    verbs << "verbs:\n- name: " << kLongName << "\n  hotkey: ctrl+shift+alt+f12\n  system: s\n  user: u\n";
    // Adds 199 verbs to the long-named one. Hotkeys repeat, as i % 12 + 1 only gives f1 to f12: i
    // = 11 gives f12, i = 12 gives f1.
    for (int i = 1; i < 200; ++i)
      verbs << "- name: Verb " << i << "\n  hotkey: ctrl+alt+shift+f" << (i % 12 + 1)
            << "\n  system: s\n  user: u\n";
    // Flushes the text to disk before the window is built on it.
    verbs.close();
    window = std::make_unique<app::QuillmintApp>(qm_test::real_services());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  void TearDown() override {
    window.reset();
    fs::remove(app::file_constants().CONFIG_FILE);
    fs::remove(app::file_constants().SETTINGS_FILE);
  }

  // processEvents() alone doesn't deliver deferred deletions here, so they are sent by hand; the
  // second pass handles the layout work that follows from them.
  static void settle() {
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
  }

  // Widgets of the page that stick out past the visible width of the page
  // area, as "name: right edge".
  std::vector<std::string> cut_at_the_side() const {
    std::vector<std::string> out;
    const QWidget* viewport = window->main_container->viewport();
    for (QWidget* w : window->page_area->findChildren<QWidget*>()) {
      if (!w->isVisibleTo(window.get())) continue;
      // This is the last pixel column the widget covers, in viewport coordinates. In a viewport
      // 400 wide, a right edge of 399 still fits and 400 is cut.
      const int right = w->mapTo(viewport, QPoint(w->width() - 1, 0)).x();
      if (right >= viewport->width()) {
        out.push_back((w->accessibleName().isEmpty() ? w->objectName() : w->accessibleName()).toStdString() +
                      ": " + std::to_string(right));
      }
    }
    return out;
  }

  std::unique_ptr<app::QuillmintApp> window;
};

TEST_F(MainWindow, AtItsSmallestNothingIsCutAtTheSide) {
  // Far below the minimum, so Qt holds the window at its minimum size, which is what the checks
  // below need.
  window->resize(100, 100);
  settle();
  const QSize least = window->minimumSize();
  EXPECT_EQ(window->size(), least) << "no smaller than its minimum";
  EXPECT_LT(least.width(), 950);
  EXPECT_LT(least.height(), 650);

  window->show_verbs();
  settle();
  ASSERT_TRUE(window->main_container->verticalScrollBar()->isVisible()) << "200 verbs: the page scrolls";
  EXPECT_EQ(cut_at_the_side(), std::vector<std::string>{}) << "verbs page";
  for (const char* provider : {"openai", "local", "universal"}) {
    // Set before show_settings(), so the page is shown for this provider.
    window->settings["provider"] = provider;
    window->show_settings();
    settle();
    EXPECT_EQ(cut_at_the_side(), std::vector<std::string>{}) << provider;
  }
  // The sidebar keeps its whole column.
  for (QWidget* w : window->sidebar_frame->findChildren<QWidget*>()) {
    const QRect in_window(w->mapTo(window.get(), QPoint(0, 0)), w->size());
    EXPECT_TRUE(window->rect().contains(in_window)) << w->accessibleName().toStdString();
  }
}

TEST_F(MainWindow, TabStopsOnlyAtControlsTheUserSees) {
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  // The unary plus turns the lambdas into plain function pointers; without it they would have two
  // different types and the list couldn't be deduced.
  for (auto show :
       {+[](app::QuillmintApp& w) { w.show_verbs(); }, +[](app::QuillmintApp& w) { w.show_settings(); }}) {
    show(*window);
    settle();
    window->sidebar_btn_verbs->setFocus();
    std::set<QWidget*> seen;
    for (int i = 0; i < 1000; ++i) {
      QWidget* at = QApplication::focusWidget();
      ASSERT_NE(at, nullptr);
      // A widget met before means the Tab chain has closed, which ends the walk; the limit of 1000
      // only stops a chain that never does.
      if (!seen.insert(at).second) break;
      EXPECT_NE(at, window->main_container) << "a stop on the scroll area itself";
      EXPECT_TRUE(qobject_cast<QAbstractButton*>(at) || qobject_cast<QLineEdit*>(at) ||
                  qobject_cast<QPlainTextEdit*>(at))
          << "a stop on " << at->metaObject()->className();
      EXPECT_TRUE(at->isVisible());
      // The page scrolls to where the focus is.
      if (window->page_area->isAncestorOf(at)) {
        const QWidget* viewport = window->main_container->viewport();
        // The whole widget has to lie inside the viewport, so a control scrolled only partly into
        // view fails.
        const QRect shown(at->mapTo(viewport, QPoint(0, 0)), at->size());
        EXPECT_TRUE(viewport->rect().contains(shown)) << at->accessibleName().toStdString();
      }
      QTest::keyClick(at, Qt::Key_Tab);
    }
    // Keeps the walk from passing when focus goes round just a few widgets.
    EXPECT_GT(seen.size(), 4u);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  ui::apply_theme(application);
  ui::install_keyboard_conventions(application);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
