#pragma once
// Keys that work the same on every page and dialog: Enter (and the keypad's
// Enter) presses the focused button, as Space does.

class QApplication;

namespace ui {

// Later calls for the same application do nothing.
void install_keyboard_conventions(QApplication& app);

}  // namespace ui
