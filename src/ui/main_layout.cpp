#include "ui/main_layout.h"

#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

#include "ui/accessible_roles.h"
#include "ui/accessible_scroll_area.h"
#include "ui/theme.h"

namespace ui {

namespace {

QPushButton* sidebar_button(QWidget* parent, const QString& text, const char* face, const char* hover) {
  auto* button = new QPushButton(text, parent);
  button->setAccessibleName(text);
  set_button_colours(button, face, hover);
  return button;
}

}  // namespace

MainLayout build_main_layout(QMainWindow& window, const QPixmap& logo) {
  MainLayout made;
  auto* central = new QWidget(&window);
  central->setAccessibleName(QStringLiteral("Quillmint"));
  auto* grid = new QGridLayout(central);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(0, 1);
  window.setCentralWidget(central);

  // Sidebar: one centred column; paddings are added above and below each row.
  auto* sidebar = new QFrame(central);
  sidebar->setObjectName(QStringLiteral("sidebar"));
  sidebar->setAccessibleName(QStringLiteral("Sidebar"));
  sidebar->setFixedWidth(200);
  sidebar->setAutoFillBackground(true);
  sidebar->setStyleSheet(QStringLiteral("QFrame#sidebar { background-color: #2b2b2b; border-radius: 0; }"));
  grid->addWidget(sidebar, 0, 0);

  auto* column = new QVBoxLayout(sidebar);
  column->setContentsMargins(20, 0, 20, 0);
  column->setSpacing(0);

  auto* title = new QLabel(sidebar);
  mark_heading(title);  // before its text tells of it
  title->setText(QStringLiteral("Quillmint"));
  QFont title_font = title->font();
  title_font.setPixelSize(24);
  title_font.setBold(true);
  title->setFont(title_font);
  title->setAccessibleName(title->text());
  column->addSpacing(20);
  column->addWidget(title, 0, Qt::AlignHCenter);
  column->addSpacing(10);

  made.sidebar_btn_verbs =
      sidebar_button(sidebar, QStringLiteral("Active Verbs"), kAccentOrange, kAccentOrangeHover);
  made.sidebar_btn_settings =
      sidebar_button(sidebar, QStringLiteral("Settings"), kAccentOrange, kAccentOrangeHover);
  made.sidebar_btn_reload = sidebar_button(sidebar, QStringLiteral("Reload YAML"), kSlate, kSlateHover);
  made.sidebar_btn_screenshot = sidebar_button(sidebar, QStringLiteral("Save Mockup"), kSlate, kSlateHover);
  for (QPushButton* button : {made.sidebar_btn_verbs, made.sidebar_btn_settings, made.sidebar_btn_reload,
                              made.sidebar_btn_screenshot}) {
    column->addSpacing(10);
    column->addWidget(button, 0, Qt::AlignHCenter);
    column->addSpacing(10);
  }

  if (!logo.isNull()) {
    auto* logo_label = new QLabel(sidebar);
    logo_label->setAccessibleName(QStringLiteral("Quillmint logo"));
    logo_label->setPixmap(logo.scaled(80, 80, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    logo_label->setFixedSize(80, 80);
    column->addSpacing(20);
    column->addWidget(logo_label, 1, Qt::AlignCenter);
    column->addSpacing(20);
  } else {
    column->addStretch(1);
  }
  made.sidebar_frame = sidebar;

  // Page area: a transparent, vertically scrolling frame with 20 px around it.
  // Its scroll bar comes and goes with the page drawn, under a screen reader too.
  install_accessible_scroll_areas();
  auto* cell = new QWidget(central);
  cell->setAccessibleName(QStringLiteral("Page area"));
  auto* cell_layout = new QVBoxLayout(cell);
  cell_layout->setContentsMargins(20, 20, 20, 20);
  auto* scroll = new QScrollArea(cell);
  scroll->setAccessibleName(QStringLiteral("Page"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Tab goes from control to control; the area itself shows no focus, so a
  // stop on it would be one the user can't see.
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setStyleSheet(
      QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  auto* page = new QWidget;
  page->setAccessibleName(QStringLiteral("Page content"));
  auto* page_layout = new QVBoxLayout(page);
  page_layout->setContentsMargins(0, 0, 0, 0);
  page_layout->setSpacing(0);
  page_layout->setAlignment(Qt::AlignTop);
  scroll->setWidget(page);
  cell_layout->addWidget(scroll);
  grid->addWidget(cell, 0, 1);

  // Nothing narrower: with the scroll bar shown, a page still has all the
  // width it needs, so nothing of it is cut at the side. Nothing lower than
  // the sidebar's column.
  const int bar =
      scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll->verticalScrollBar());
  const QMargins around = cell_layout->contentsMargins();
  window.setMinimumSize(sidebar->width() + around.left() + around.right() + kPageLeastWidth + bar,
                        sidebar->minimumSizeHint().height());

  made.main_container = scroll;
  made.page_area = page;
  return made;
}

void clear_page(QWidget* page_area) {
  // Detach first so the page is gone at once; delete later because the
  // handler that asked for a new page may belong to a widget of the old one.
  for (QWidget* child : page_area->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    child->hide();
    child->setParent(nullptr);
    child->deleteLater();
  }
}

}  // namespace ui
