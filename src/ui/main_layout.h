#pragma once

namespace app {
class QuillmintApp;
}

namespace ui {

// Builds the window's grid: the 200 px sidebar (title, four buttons, logo)
// and the scrollable page area, and stores them in the application object.
void build_main_layout(app::QuillmintApp& window);

}  // namespace ui
