#pragma once
// The accessible interface of the toolkit's scroll areas, as a screen reader
// sees them: the viewport, then the scroll bars and the corner while they are
// shown.
//
// The toolkit's own interface hands out its child at any index it is asked
// for without checking it against the children it has now. A reader that
// counted the children before a page was drawn anew, and asks for the last
// one after the drawing hid the scroll bar, then reads past the end of a list
// and the process dies. This one answers such a question with "no child".

namespace ui {

// Makes every scroll area that has no interface of its own use the checked
// one. Once per process; later calls do nothing.
void install_accessible_scroll_areas();

}  // namespace ui
