#include "ui/verb_editor.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <iostream>

#include "engine/text.h"
#include "ui/accessible_roles.h"
#include "ui/theme.h"

namespace ui {

namespace {

QString field(const std::optional<engine::Verb>& verb, const char* key) {
  if (!verb) return {};
  return QString::fromStdString(engine::field_text(*verb, key).value_or(std::string()));
}

std::string trimmed(const QString& text) { return engine::trim_white_space(text.toStdString()); }

}  // namespace

void VerbEditor::keyPressEvent(QKeyEvent* event) {
  // Reached by an Esc that the focused field left alone (none of them takes
  // it); unlike a shortcut, it needs no word from the window manager that the
  // window is the active one.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

engine::Verb editor_record(const QString& name, const QString& hotkey, const QString& system,
                           const QString& user) {
  // Trim first, then lower-case: the record's hotkey is what the user meant.
  const std::string key = QString::fromStdString(trimmed(hotkey)).toLower().toStdString();
  return engine::make_verb(trimmed(name), key, trimmed(system), trimmed(user));
}

VerbEditor::VerbEditor(QWidget* parent, std::optional<engine::Verb> verb_data, SaveHandler handler)
    : QWidget(parent, Qt::Window), on_save(std::move(handler)) {
  mark_dialog(this);  // before its title tells of it
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(verb_data ? QStringLiteral("Editing ") + field(verb_data, "name")
                           : QStringLiteral("Mint a Verb"));
  resize(500, 600);
  if (verb_data) original_name = engine::field_text(*verb_data, "name").value_or(std::string());
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  setup_ui(verb_data);
  // Over the window it edits for, not wherever the window manager puts new
  // windows.
  if (QWidget* over = parent ? parent->window() : nullptr) {
    QRect place(QPoint(0, 0), size());
    place.moveCenter(over->geometry().center());
    if (const QScreen* screen = over->screen()) {
      const QRect room = screen->availableGeometry();
      place.moveRight(std::min(place.right(), room.right()));
      place.moveBottom(std::min(place.bottom(), room.bottom()));
      place.moveLeft(std::max(place.left(), room.left()));
      place.moveTop(std::max(place.top(), room.top()));
    }
    move(place.topLeft());
  }
  show();
}

void VerbEditor::setup_ui(const std::optional<engine::Verb>& data) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Captions sit at the left edge with 20 px to spare; inputs stand centred.
  auto caption = [&](const char* text, int above) {
    auto* label = new QLabel(QString::fromUtf8(text), this);
    label->setTextFormat(Qt::PlainText);
    label->setContentsMargins(20, 0, 20, 0);
    column->addSpacing(above);
    column->addWidget(label, 0, Qt::AlignLeft);
    return label;
  };
  auto input = [&](QWidget* widget, QLabel* label, int above, int below) {
    widget->setAccessibleName(label->text());
    label->setBuddy(widget);
    column->addSpacing(above);
    column->addWidget(widget, 0, Qt::AlignHCenter);
    column->addSpacing(below);
  };
  auto line_entry = [&](const QString& text) {
    auto* entry = new QLineEdit(text, this);
    entry->setFixedWidth(400);
    return entry;
  };
  auto text_box = [&](const QString& text) {
    auto* box = new QPlainTextEdit(text, this);
    box->setFixedSize(400, 100);
    // Tab moves on to the next field, as everywhere else in the window.
    box->setTabChangesFocus(true);
    return box;
  };

  name_entry = line_entry(field(data, "name"));
  input(name_entry, caption("Verb Name (e.g., Summarize)", 20), 5, 5);
  hk_entry = line_entry(field(data, "hotkey"));
  input(hk_entry, caption("Hotkey (e.g., alt+1)", 10), 5, 5);
  sys_text = text_box(field(data, "system"));
  input(sys_text, caption("System Prompt (Persona)", 10), 5, 5);
  usr_text = text_box(data ? field(data, "user") : QString::fromUtf8(kStarterTemplate));
  input(usr_text, caption("User Prompt (Use {{CLIP}} for data)", 10), 5, 5);

  save_btn = new QPushButton(QStringLiteral("Mint Verb"), this);
  save_btn->setAccessibleName(save_btn->text());
  save_btn->setAutoDefault(false);
  set_button_colours(save_btn, kAccentOrange, kAccentOrangeHover);
  column->addSpacing(30);
  column->addWidget(save_btn, 0, Qt::AlignHCenter);
  column->addSpacing(30);
  column->addStretch(1);
  connect(save_btn, &QPushButton::clicked, this, [this] { save(); });

  setTabOrder(name_entry, hk_entry);
  setTabOrder(hk_entry, sys_text);
  setTabOrder(sys_text, usr_text);
  setTabOrder(usr_text, save_btn);
  name_entry->setFocus();
}

void VerbEditor::save() {
  engine::Verb record =
      editor_record(name_entry->text(), hk_entry->text(), sys_text->toPlainText(), usr_text->toPlainText());
  if (on_save) {
    bool stored = false;
    try {
      stored = on_save(std::move(record), original_name);
    } catch (const std::exception& e) {
      // A handler should report its own failures; this one leaked out.
      std::cerr << "Quillmint: Mint Verb: " << e.what() << std::endl;
    }
    if (!stored) return;
  }
  close();
}

}  // namespace ui
