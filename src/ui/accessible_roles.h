#pragma once
// Roles that a screen reader announces for widgets whose toolkit class says
// something else: a page's title label is a heading, a segment of a
// segmented control is a radio button, and the verb editor's window is a
// dialog. Each is asked for before the widget is first shown; the first ask
// puts the roles in force for the process.

class QAbstractButton;
class QLabel;
class QWidget;

namespace ui {

// A label that titles a page or a part of it.
void mark_heading(QLabel* label);
// A checkable button that is one of a set of exclusive choices: announced
// as a radio button, ticked while checked; its action clicks it, as a mouse
// click would.
void mark_radio_button(QAbstractButton* button);
// A top-level window that is a dialog of the main window.
void mark_dialog(QWidget* window);

}  // namespace ui
