// The verb editor on a real X server: its window, its fields, the record it
// makes, and when it closes.
#include "ui/verb_editor.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "ui/keyboard.h"
#include "ui/theme.h"

namespace {

using engine::make_verb;

// What the handler was given, held by value so that it can still be read after the editor is gone.
struct Call {
  engine::Verb record;
  std::optional<std::string> original_name;
};

// The main window is the parent of every editor, so it must be on screen before one opens. `calls`
// grows over a whole test, and tests that open several editors clear it where they count from
// zero.
class VerbEditor : public ::testing::Test {
 protected:
  void SetUp() override {
    main_window = std::make_unique<QWidget>();
    main_window->resize(950, 650);
    main_window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main_window.get(), 30000));
  }

  // An editor whose handler records its calls and answers `result`.
  QPointer<ui::VerbEditor> open(
      std::optional<engine::Verb> verb, std::function<bool()> result = [] { return true; }) {
    // The parent owns the editor, and closing destroys it, so callers get a QPointer, which turns
    // null at that moment. The constructor shows the window itself: nothing here calls show().
    auto* editor = new ui::VerbEditor(main_window.get(), std::move(verb),
                                      [this, result](engine::Verb v, std::optional<std::string> original) {
                                        // Noted before `result` runs, so a handler that fails or
                                        // throws still counts as called.
                                        calls.push_back({std::move(v), std::move(original)});
                                        return result();
                                      });
    EXPECT_TRUE(QTest::qWaitForWindowExposed(editor, 30000));
    return editor;
  }

  // Waits until `editor` is the window that takes the keys. Not the toolkit's
  // qWaitForWindowActive: that calls a window active while its transient
  // parent has the focus, and the editor's is the main window, which keeps the
  // focus until the window manager gets round to the editor.
  static bool activate(QWidget* editor) {
    // Activation is only a request to the window manager, so the result has to be waited for.
    // Tests that check hasFocus() need this first, since a widget has the focus only in the active
    // window.
    editor->activateWindow();
    return QTest::qWaitFor([editor] { return QApplication::activeWindow() == editor; }, 30000);
  }

  // Closing an editor queues its deletion, and processEvents() alone doesn't carry out such
  // deletions outside a running event loop. The second call does, so after settle() a closed
  // editor's QPointer is null.
  static void settle() {
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  std::unique_ptr<QWidget> main_window;
  std::vector<Call> calls;
};

TEST_F(VerbEditor, ANewVerbsWindowFieldsAndStarterTemplate) {
  QPointer<ui::VerbEditor> editor = open(std::nullopt);
  EXPECT_EQ(editor->windowTitle(), "Mint a Verb");
  EXPECT_EQ(editor->size(), QSize(500, 600));
  EXPECT_TRUE(editor->isWindow());
  EXPECT_EQ(editor->parentWidget(), main_window.get());
  EXPECT_TRUE(editor->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(editor->windowModality(), Qt::NonModal);
  // No value means a new verb. An existing verb without a name has an empty text here instead, so
  // the two can be told apart when saving.
  EXPECT_FALSE(editor->original_name.has_value());

  EXPECT_EQ(editor->name_entry->text(), "");
  EXPECT_EQ(editor->hk_entry->text(), "");
  EXPECT_EQ(editor->sys_text->toPlainText(), "");
  EXPECT_EQ(editor->usr_text->toPlainText(), "Process this:\n\n{{CLIP}}");
  EXPECT_EQ(editor->name_entry->echoMode(), QLineEdit::Normal);
  EXPECT_TRUE(editor->name_entry->placeholderText().isEmpty());

  // Top to bottom: caption, field, ... and the button; captions at the left
  // edge with 20 px, fields centred, entries 400 wide, boxes 400 x 100.
  const std::vector<std::pair<QString, QWidget*>> fields = {
      {"Verb Name (e.g., Summarize)", editor->name_entry},
      {"Hotkey (e.g., alt+1)", editor->hk_entry},
      {"System Prompt (Persona)", editor->sys_text},
      {"User Prompt (Use {{CLIP}} for data)", editor->usr_text}};
  // The first free row below the previous field, its 5 px included. A caption at y 20 and 20 high
  // ends at row 39, so its field starts at 45. If that is 30 high it ends at row 74, `y` becomes
  // 80, and the next caption starts at 90.
  int y = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& [caption, field] = fields[i];
    SCOPED_TRACE(caption.toStdString());
    QLabel* label = nullptr;
    for (QLabel* l : editor->findChildren<QLabel*>())
      if (l->text() == caption) label = l;
    ASSERT_NE(label, nullptr);
    // The buddy ties the caption to its field, so a wrong pairing would name the wrong field.
    EXPECT_EQ(label->buddy(), field);
    EXPECT_EQ(field->accessibleName(), caption);
    EXPECT_EQ(label->x(), 0);
    EXPECT_EQ(label->contentsMargins().left(), 20);
    EXPECT_EQ(label->y(), y + (i == 0 ? 20 : 10));
    EXPECT_EQ(field->y(), label->geometry().bottom() + 1 + 5);
    EXPECT_EQ(field->x(), (500 - 400) / 2);
    EXPECT_EQ(field->width(), 400);
    // Only the two prompt boxes have a fixed height. An entry's height follows its font and style.
    if (qobject_cast<QPlainTextEdit*>(field)) {
      EXPECT_EQ(field->height(), 100);
    }
    y = field->geometry().bottom() + 1 + 5;
  }
  QPushButton* button = editor->save_btn;
  EXPECT_EQ(button->text(), "Mint Verb");
  EXPECT_EQ(button->accessibleName(), "Mint Verb");
  EXPECT_EQ(button->y(), y + 30);
  EXPECT_EQ(button->x() + button->width() / 2, 250);
  EXPECT_EQ(button->grab().toImage().pixelColor(3, button->height() / 2), QColor("#e67e22"));

  // Tab walks the window in the order it reads.
  std::vector<QWidget*> chain;
  // The focus chain is a ring that also holds widgets Tab doesn't stop at, such as captions. The
  // inner loop skips those, and the outer one steps past each stop it has noted, so five rounds
  // give the five stops in order.
  QWidget* w = editor->name_entry;
  for (int i = 0; i < 5; ++i, w = w->nextInFocusChain()) {
    while (!(w->focusPolicy() & Qt::TabFocus)) w = w->nextInFocusChain();
    chain.push_back(w);
  }
  EXPECT_EQ(chain, (std::vector<QWidget*>{editor->name_entry, editor->hk_entry, editor->sys_text,
                                          editor->usr_text, editor->save_btn}));
  // Otherwise Tab would type a tab character into the prompt and never leave the box.
  EXPECT_TRUE(editor->sys_text->tabChangesFocus());
  delete editor;
}

TEST_F(VerbEditor, AnExistingVerbIsShownAsItIs) {
  // Opening must not tidy anything: the spaces around " Be brief. " and the final line break stay
  // as stored. A hotkey that is a list, or a missing member, is shown as an empty field, and a
  // missing name gives an empty original name, not an absent one.
  const struct {
    const char* label;
    engine::Verb verb;
    QString title;
    std::vector<QString> fields;
    std::optional<std::string> original;
  } cases[] = {
      {"plain",
       make_verb("Summarize", "alt+1", " Be brief. ", "Sum up:\n{{CLIP}}\n"),
       "Editing Summarize",
       {"Summarize", "alt+1", " Be brief. ", "Sum up:\n{{CLIP}}\n"},
       "Summarize"},
      {"empty name", make_verb("", "", "", ""), "Editing ", {"", "", "", ""}, ""},
      {"no name, a list as hotkey",
       engine::Value{engine::Value::Kind::Mapping,
                     "",
                     {},
                     {{"hotkey", {engine::Value::Kind::Sequence, "", {engine::Value::text("x")}, {}}},
                      {"user", engine::Value::text("u")}}},
       "Editing ",
       {"", "", "", "u"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    QPointer<ui::VerbEditor> editor = open(c.verb);
    EXPECT_EQ(editor->windowTitle(), c.title);
    EXPECT_EQ((std::vector<QString>{editor->name_entry->text(), editor->hk_entry->text(),
                                    editor->sys_text->toPlainText(), editor->usr_text->toPlainText()}),
              c.fields);
    EXPECT_EQ(editor->original_name, c.original);
    delete editor;
  }
}

TEST_F(VerbEditor, MintVerbHandsOverTheTrimmedRecordAndCloses) {
  // Only the ends of a text are trimmed, so the blank line and the tab between two paragraphs
  // stay. Trimming goes beyond ASCII to no-break and ideographic spaces and to control separators,
  // and lower-casing goes beyond it too: an accented capital E in the hotkey becomes its small
  // letter.
  const struct {
    const char* label;
    std::vector<QString> typed;  // name, hotkey, system, user
    engine::Verb record;
  } cases[] = {
      {"hotkey trimmed, then lower-cased",
       {"Summarize", "Alt+1 ", "Be brief.", "{{CLIP}}"},
       make_verb("Summarize", "alt+1", "Be brief.", "{{CLIP}}")},
      {"outer blank lines go, inner ones stay",
       {"  Two Words\t", "\nCTRL+SHIFT+S\n", "\n\n  Persona.  \n\n", "\n Para one.\n\n\tPara two. \n\n"},
       make_verb("Two Words", "ctrl+shift+s", "Persona.", "Para one.\n\n\tPara two.")},
      {"Unicode white space and separators",
       {"\u00a0Name\u2003", "\u001fAlt+\u00c9\u001c", "\u3000s\u2029", "\u0085u\u200a"},
       make_verb("Name", "alt+\u00e9", "s", "u")},
      {"empty fields are empty texts", {"", "  ", "", ""}, make_verb("", "", "", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    calls.clear();
    // Opened on a verb called "Old" and then given another name. The handler must get "Old" as the
    // original name along with the new record, as that is how a rename can be recognised.
    QPointer<ui::VerbEditor> editor = open(make_verb("Old", "alt+9", "s", "u"));
    editor->name_entry->setText(c.typed[0]);
    editor->hk_entry->setText(c.typed[1]);
    editor->sys_text->setPlainText(c.typed[2]);
    editor->usr_text->setPlainText(c.typed[3]);
    QTest::mouseClick(editor->save_btn, Qt::LeftButton);
    // Stops the test if there is no call, because the next lines read calls[0].
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].record, c.record);
    // The order of the members is checked on its own: name, hotkey, system, user.
    std::vector<std::string> keys;
    for (const auto& m : calls[0].record.members) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "hotkey", "system", "user"}));
    EXPECT_EQ(calls[0].original_name, std::optional<std::string>("Old"));
    // The deletion is only queued by the click, so the pointer would not yet be null without this.
    settle();
    EXPECT_TRUE(editor.isNull()) << "closed and destroyed";
  }

  // A new verb: no original name; the starter template is saved as it stands.
  calls.clear();
  // Nothing is typed here. The empty name and hotkey are handed over all the same, so the editor
  // leaves any judgement of them to the handler.
  QPointer<ui::VerbEditor> editor = open(std::nullopt);
  QTest::mouseClick(editor->save_btn, Qt::LeftButton);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].record, make_verb("", "", "", "Process this:\n\n{{CLIP}}"));
  EXPECT_FALSE(calls[0].original_name.has_value());
}

TEST_F(VerbEditor, AFailedSaveKeepsTheEditorOpenWithTheInput) {
  // Returning false and throwing must end alike, with the editor still open. The exception must
  // also stay inside the editor: if it came out of the click, the test would fail.
  const std::pair<const char*, std::function<bool()>> failures[] = {
      {"handler reports failure", [] { return false; }},
      {"handler throws", []() -> bool { throw std::runtime_error("verbs.yaml: Permission denied"); }},
  };
  for (const auto& [label, result] : failures) {
    SCOPED_TRACE(label);
    calls.clear();
    QPointer<ui::VerbEditor> editor = open(std::nullopt, result);
    editor->name_entry->setText("Kept");
    editor->sys_text->setPlainText(" typed ");
    // Only one capture can run at a time, so it is ended before any check that could leave the
    // test early.
    testing::internal::CaptureStderr();
    QTest::mouseClick(editor->save_btn, Qt::LeftButton);
    const std::string err = testing::internal::GetCapturedStderr();
    settle();
    // Checked after settle(), so a deletion that was merely queued would have happened by now. The
    // lines below use the editor and need it alive.
    ASSERT_FALSE(editor.isNull());
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(editor->name_entry->text(), "Kept");
    EXPECT_EQ(editor->sys_text->toPlainText(), " typed ");
    EXPECT_EQ(calls.size(), 1u);
    // Made a std::string so that the comparison is of the text and not of two pointers. The thrown
    // message must reach the error output.
    if (std::string(label) == "handler throws") {
      EXPECT_NE(err.find("Permission denied"), std::string::npos) << err;
    }
    // The user tries again once the file can be written.
    delete editor;
  }
}

TEST_F(VerbEditor, EnterOnAFieldAndClosingSaveNothingEnterOnMintVerbSaves) {
  QPointer<ui::VerbEditor> editor = open(make_verb("A", "alt+1", "s", "u"));
  ASSERT_TRUE(activate(editor));
  // The casts give the list one element type, since the two entries may be of different classes.
  for (QWidget* entry :
       {static_cast<QWidget*>(editor->name_entry), static_cast<QWidget*>(editor->hk_entry)}) {
    entry->setFocus();
    ASSERT_TRUE(entry->hasFocus());
    QTest::keyClick(entry, Qt::Key_Return);
    QTest::keyClick(entry, Qt::Key_Enter);
  }
  // Gives a queued close the chance to happen before the checks that nothing was saved or closed.
  settle();
  EXPECT_TRUE(calls.empty());
  ASSERT_FALSE(editor.isNull());

  editor->close();  // what the title bar's close button ends in
  settle();
  EXPECT_TRUE(editor.isNull());
  EXPECT_TRUE(calls.empty());

  // Esc is the close button's key.
  QPointer<ui::VerbEditor> escaped = open(make_verb("B", "alt+2", "s", "u"));
  ASSERT_TRUE(activate(escaped));
  escaped->hk_entry->setFocus();
  ASSERT_TRUE(escaped->hk_entry->hasFocus());
  // Sent to an entry and not to the window, as that is where the focus is while someone types.
  QTest::keyClick(escaped->hk_entry, Qt::Key_Escape);
  settle();
  EXPECT_TRUE(escaped.isNull());
  EXPECT_TRUE(calls.empty());

  // Enter on the focused button is a press, on the keypad too.
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
    QPointer<ui::VerbEditor> minted = open(make_verb("C", "alt+3", "s", "u"));
    ASSERT_TRUE(activate(minted));
    minted->save_btn->setFocus();
    ASSERT_TRUE(minted->save_btn->hasFocus());
    // A real keypad Enter arrives with the keypad modifier, so the simulated one carries it too.
    QTest::keyClick(minted->save_btn, key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    settle();
    EXPECT_TRUE(minted.isNull());
  }
  // `calls` was still empty before the loop, so two calls mean one for each key and no double
  // press.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].original_name, "C");

  // Without a handler, "Mint Verb" only closes.
  QPointer<ui::VerbEditor> bare = new ui::VerbEditor(main_window.get(), std::nullopt, nullptr);
  QTest::mouseClick(bare->save_btn, Qt::LeftButton);
  settle();
  EXPECT_TRUE(bare.isNull());
}

// WCAG's contrast of two colours, 1 to 21.
double contrast(QColor a, QColor b) {
  // Each channel is made linear before the weighted sum, which gives 0 for black and 1 for white.
  auto luminance = [](QColor c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  // The lighter colour always goes on top, so the order of the arguments doesn't matter. Black
  // against white gives 1.05 / 0.05 = 21, and a colour against itself gives 1.
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Every field has an edge that stands out from the dialog at rest, and the
// one being typed in shows it, the prompt boxes as much as the entries.
TEST_F(VerbEditor, FieldsHaveAnEdgeAndShowFocus) {
  QPointer<ui::VerbEditor> editor = open(std::nullopt);
  ASSERT_TRUE(activate(editor));
  // Parks the focus on the button, so that the first field is at rest when it is measured.
  editor->save_btn->setFocus();
  QApplication::processEvents();
  // The first caption starts 20 px down, so (5, 5) is plain dialog background.
  const QColor dialog = editor->grab().toImage().pixelColor(5, 5);
  // The middle of the topmost pixel row, away from the corners, where rounding could let the
  // background through.
  auto edge = [](QWidget* field) { return field->grab().toImage().pixelColor(field->width() / 2, 0); };
  for (QWidget* field : std::initializer_list<QWidget*>{editor->name_entry, editor->hk_entry,
                                                        editor->sys_text, editor->usr_text}) {
    // Must be read before the field gets the focus. Later fields are still at rest at their turn,
    // because the focus has only been on the ones before them.
    const QColor at_rest = edge(field);
    EXPECT_GE(contrast(at_rest, dialog), 3.0) << field->accessibleName().toStdString();
    field->setFocus();
    QApplication::processEvents();
    ASSERT_TRUE(field->hasFocus());
    EXPECT_NE(edge(field), at_rest) << field->accessibleName().toStdString() << " shows its focus";
    EXPECT_GE(contrast(edge(field), dialog), 3.0);
  }
}

// For a screen reader it is a dialog; on screen it opens over the window it
// belongs to, as far as the screen allows.
TEST_F(VerbEditor, ADialogThatOpensOverItsWindow) {
  // The first position leaves room above the editor, the second puts the main window in the
  // screen's corner, where a panel could be in the way.
  for (QPoint at : {QPoint(200, 150), QPoint(0, 0)}) {
    main_window->move(at);
    QApplication::processEvents();
    QPointer<ui::VerbEditor> editor = open(std::nullopt);
    QAccessibleInterface* acc = QAccessible::queryAccessibleInterface(editor);
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(acc->role(), QAccessible::Dialog);
    EXPECT_EQ(acc->text(QAccessible::Name), "Mint a Verb");
    const QRect room = editor->screen()->availableGeometry();
    QRect expected(QPoint(0, 0), editor->size());
    // With the main window's content at (200, 150) its centre is (674, 474), so the 500 x 600
    // editor belongs at (425, 175).
    expected.moveCenter(main_window->geometry().center());
    // With the main window at (0, 0) the centred top would be 25, so a panel taller than that
    // pushes the editor down to the panel's lower edge. Only the top is limited, which keeps the
    // title bar within reach.
    expected.moveTop(std::max(expected.top(), room.top()));
    EXPECT_EQ(editor->pos(), expected.topLeft()) << at.x() << "," << at.y();
    delete editor;
  }
}

}  // namespace

// The theme and the keyboard conventions are installed before any editor exists, as the program's
// own look and keys are what these tests check.
int main(int argc, char** argv) {
  QApplication application(argc, argv);
  ui::apply_theme(application);
  ui::install_keyboard_conventions(application);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
