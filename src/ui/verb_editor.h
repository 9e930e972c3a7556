#pragma once
// The window in which a user mints a new verb or changes one. It only
// collects and tidies text; storing the verb is the save handler's business.

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "engine/value.h"

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace ui {

// Called with the new record and the name the editor was opened on (absent
// for a new verb). Returns false when the verb could not be stored; the
// handler has then reported why, and the editor stays open with the input.
using SaveHandler = std::function<bool(engine::Verb new_v, std::optional<std::string> original_name)>;

class VerbEditor : public QWidget {
 public:
  // A window of its own, owned by `parent`, shown at once and destroyed when
  // closed. `verb_data` absent: a new verb.
  VerbEditor(QWidget* parent, std::optional<engine::Verb> verb_data, SaveHandler on_save);

  // Run by "Mint Verb".
  void save();

  SaveHandler on_save;
  std::optional<std::string> original_name;
  QLineEdit* name_entry = nullptr;
  QLineEdit* hk_entry = nullptr;
  QPlainTextEdit* sys_text = nullptr;
  QPlainTextEdit* usr_text = nullptr;
  QPushButton* save_btn = nullptr;

  // What a new verb's user prompt starts with.
  static constexpr const char* kStarterTemplate = "Process this:\n\n{{CLIP}}";

 protected:
  // Esc closes it, as the title bar's close button does: nothing is saved.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void setup_ui(const std::optional<engine::Verb>& data);
};

// The record "Mint Verb" makes of the four texts: all trimmed, the hotkey
// lower-cased, keys in the order name, hotkey, system, user.
engine::Verb editor_record(const QString& name, const QString& hotkey, const QString& system,
                           const QString& user);

}  // namespace ui
