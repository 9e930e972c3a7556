// The comparison for start-up: a bare Qt window with the widgets Quillmint's
// main window starts with (950x650, a 200 px sidebar holding a label and four
// buttons, a scroll area beside it), and nothing else: no style sheets, no
// tray, no settings, no network.
#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QMainWindow window;
  window.setWindowTitle(QStringLiteral("Bench window"));
  window.resize(950, 650);
  auto* central = new QWidget(&window);
  auto* grid = new QGridLayout(central);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setColumnStretch(1, 1);
  window.setCentralWidget(central);

  auto* sidebar = new QFrame(central);
  sidebar->setFixedWidth(200);
  auto* column = new QVBoxLayout(sidebar);
  column->addWidget(new QLabel(QStringLiteral("Bench"), sidebar), 0, Qt::AlignHCenter);
  for (const char* text : {"One", "Two", "Three", "Four"})
    column->addWidget(new QPushButton(QString::fromLatin1(text), sidebar), 0, Qt::AlignHCenter);
  column->addStretch(1);
  grid->addWidget(sidebar, 0, 0);

  auto* scroll = new QScrollArea(central);
  scroll->setWidgetResizable(true);
  scroll->setWidget(new QWidget);
  grid->addWidget(scroll, 0, 1);

  window.show();
  return app.exec();
}
