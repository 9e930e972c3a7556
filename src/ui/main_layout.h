#pragma once
// The window's grid: the 200 px sidebar (title, four buttons, logo) and the
// scrollable page area. The builder knows nothing of the application object:
// it fills the window it is given and hands back what it made.

class QFrame;
class QMainWindow;
class QPixmap;
class QPushButton;
class QScrollArea;
class QWidget;

namespace ui {

// The narrowest a page gets: every page fits in this width, and the window
// is never made narrower than the sidebar and a page of it.
inline constexpr int kPageLeastWidth = 440;

struct MainLayout {
  QFrame* sidebar_frame = nullptr;
  QPushButton* sidebar_btn_verbs = nullptr;
  QPushButton* sidebar_btn_settings = nullptr;
  QPushButton* sidebar_btn_reload = nullptr;
  QPushButton* sidebar_btn_screenshot = nullptr;
  QScrollArea* main_container = nullptr;
  // The scrollable frame's content: pages are its direct children.
  QWidget* page_area = nullptr;
};

// `logo` may be null: the sidebar then has no logo.
MainLayout build_main_layout(QMainWindow& window, const QPixmap& logo);

// Destroys every widget of the page area, so the next page starts empty.
void clear_page(QWidget* page_area);

}  // namespace ui
