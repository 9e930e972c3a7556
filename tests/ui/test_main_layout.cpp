// The main window's grid on a real X server: the sidebar (title, four
// buttons in their colours, the logo when there is one) and the scrolling
// page area beside it.
#include "ui/main_layout.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <memory>

#include "support/page_window.h"
#include "ui/theme.h"

namespace {

// Each test gets its own fixture, and the fixture owns the window. build() replaces that window,
// which destroys the previous one with all its widgets, so the pointers in an earlier
// ui::MainLayout must not be used after a second build().
class MainLayout : public ::testing::Test {
 protected:
  // The geometry is only worth measuring once the window is on screen, hence the wait. The check
  // is an EXPECT because an ASSERT can't return from a function that gives back a value.
  ui::MainLayout build(const QPixmap& logo) {
    window = std::make_unique<QMainWindow>();
    window->resize(950, 650);
    ui::MainLayout made = ui::build_main_layout(*window, logo);
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get(), qm_test::kExposeWaitMs));
    return made;
  }
  // Samples 3 px in from the left edge at half height, where the centred caption doesn't reach.
  static QColor face(QPushButton* button) {
    return button->grab().toImage().pixelColor(3, button->height() / 2);
  }
  std::unique_ptr<QMainWindow> window;
};

// At 16 x 16 it differs from the 80 x 80 expected in the sidebar, so the size check also proves
// the scaling.
QPixmap solid_logo() {
  QPixmap logo(16, 16);
  logo.fill(Qt::green);
  return logo;
}

TEST_F(MainLayout, TheSidebarHoldsTheTitleTheButtonsAndTheLogo) {
  for (const bool with_logo : {true, false}) {
    SCOPED_TRACE(with_logo ? "with a logo" : "without a logo");
    const ui::MainLayout made = build(with_logo ? solid_logo() : QPixmap());
    QFrame* sidebar = made.sidebar_frame;
    EXPECT_EQ(sidebar->geometry(), QRect(0, 0, 200, 650));

    QLabel* title = nullptr;
    QLabel* logo = nullptr;
    // Only the logo label carries a pixmap, which tells the two apart. Without a logo, `logo` must
    // stay null.
    for (QLabel* label : sidebar->findChildren<QLabel*>()) (label->pixmap().isNull() ? title : logo) = label;
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), "Quillmint");
    EXPECT_EQ(title->font().pixelSize(), 24);
    EXPECT_TRUE(title->font().bold());
    EXPECT_EQ(title->y(), 20);

    // Top to bottom, centred, 10 px above and below each.
    const struct {
      QPushButton* button;
      const char* text;
      const char* face;
    } buttons[] = {{made.sidebar_btn_verbs, "Active Verbs", "#e67e22"},
                   {made.sidebar_btn_settings, "Settings", "#e67e22"},
                   {made.sidebar_btn_reload, "Reload YAML", "#2c3e50"},
                   {made.sidebar_btn_screenshot, "Save Mockup", "#2c3e50"}};
    // The last pixel row taken, padding included. QRect::bottom() is y + height - 1, so a button
    // at y 60 and 30 high ends at row 89, `bottom` becomes 99, and the next button starts at 99 +
    // 1 + 10 = 110.
    int bottom = title->geometry().bottom() + 10;
    for (const auto& b : buttons) {
      SCOPED_TRACE(b.text);
      EXPECT_EQ(b.button->text(), b.text);
      EXPECT_EQ(b.button->y(), bottom + 1 + 10);
      EXPECT_NEAR(b.button->x() + b.button->width() / 2.0, 100, 1);
      EXPECT_EQ(face(b.button), QColor(b.face));
      bottom = b.button->geometry().bottom() + 10;
    }

    if (!with_logo) {
      EXPECT_EQ(logo, nullptr);
      continue;
    }
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo->size(), QSize(80, 80));
    // Centred in the sidebar's spare height, 20 px from the last button.
    EXPECT_NEAR(logo->x() + logo->width() / 2.0, 100, 1);
    // With `bottom` at 349 the spare height runs from 370 to 630, so an 80 px logo centred on 500
    // sits at y 460.
    const int spare_top = bottom + 1 + 20, spare_bottom = sidebar->height() - 20;
    EXPECT_NEAR(logo->y() + logo->height() / 2.0, (spare_top + spare_bottom) / 2.0, 1);
  }
}

TEST_F(MainLayout, ThePageAreaTakesTheRestAndScrollsDown) {
  const ui::MainLayout made = build(QPixmap());
  QScrollArea* area = made.main_container;
  // Mapped to the window because the area's own position is relative to its parent. It is measured
  // anew at each call, so it also serves after the resize.
  const auto placed = [&] { return QRect(area->mapTo(window.get(), QPoint(0, 0)), area->size()); };
  EXPECT_EQ(placed(), QRect(220, 20, 950 - 220 - 20, 650 - 40));

  window->resize(1200, 700);
  QApplication::processEvents();
  EXPECT_EQ(made.sidebar_frame->width(), 200) << "the sidebar keeps its width";
  EXPECT_EQ(placed(), QRect(220, 20, 1200 - 220 - 20, 700 - 40));

  // A page taller than the area scrolls; nothing scrolls sideways.
  auto* tall = new QWidget(made.page_area);
  tall->setFixedSize(200, 2000);
  made.page_area->layout()->addWidget(tall);
  tall->show();
  QApplication::processEvents();
  EXPECT_GT(area->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(area->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

  // Clearing the page area takes the page away at once and nothing else.
  ui::clear_page(made.page_area);
  // No events are processed before this check, so a page merely queued for deletion but still a
  // child would fail it. `tall` must not be touched from here on.
  EXPECT_TRUE(made.page_area->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).isEmpty());
  EXPECT_TRUE(made.sidebar_btn_verbs->isVisible());
}

}  // namespace

// The application object must exist before any widget or pixmap, and the theme before the tests
// that sample button colours.
int main(int argc, char** argv) {
  QApplication application(argc, argv);
  ui::apply_theme(application);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
