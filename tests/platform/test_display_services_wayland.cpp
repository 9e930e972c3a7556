// Opening a Wayland display: none named, one that can't be reached, and one
// whose desktop offers neither data-control nor global shortcuts (as GNOME's
// and weston do), where the services say so at start and every clipboard
// use fails with the reason. Runs on a private session bus with no services
// on it (scripts/with-desktop), beside a bare compositor of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/display_services.h"
#include "platform/wayland/wayland_services.h"
#include "support/wayland_bare_compositor.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class WaylandVariable {
 public:
  WaylandVariable() {
    if (const char* v = std::getenv("WAYLAND_DISPLAY")) saved_ = v;
  }
  ~WaylandVariable() {
    if (saved_)
      setenv("WAYLAND_DISPLAY", saved_->c_str(), 1);
    else
      unsetenv("WAYLAND_DISPLAY");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(WaylandDisplay, OnlyANamedDisplayThatAnswersIsOpened) {
  WaylandVariable restore;
  struct Case {
    const char* value;  // nullptr: unset
    bool named;
    const char* message;
  };
  const Case cases[] = {
      {nullptr, false, "No Wayland display: WAYLAND_DISPLAY is not set."},
      {"", false, "No Wayland display: WAYLAND_DISPLAY is not set."},
      {"quillmint-nowhere", true,
       "No display: Quillmint could not reach the Wayland display \"quillmint-nowhere\" (is the compositor "
       "running?)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      setenv("WAYLAND_DISPLAY", c.value, 1);
    else
      unsetenv("WAYLAND_DISPLAY");
    try {
      platform::wayland::open_display();
      ADD_FAILURE() << "opened";
    } catch (const platform::DisplayUnavailable& e) {
      EXPECT_EQ(e.what(), std::string(c.message));
      EXPECT_EQ(e.named, c.named);
    }
  }
}

TEST(WaylandDisplay, WithoutDataControlOrShortcutsItSaysWhatWillNotWorkAndTheClipboardFailsWithTheReason) {
  WaylandVariable restore;
  qm_test::BareCompositor compositor;
  setenv("WAYLAND_DISPLAY", compositor.socket().c_str(), 1);
  auto display = platform::wayland::open_display();
  EXPECT_EQ(display->toolkit_platform(), "wayland;xcb");

  const std::vector<platform::Limitation> limits = display->limitations();
  ASSERT_EQ(limits.size(), 2u);
  EXPECT_EQ(limits[0].summary, "Hotkeys unavailable: verbs can't run");
  EXPECT_THAT(limits[0].detail, StartsWith("The desktop offers no shortcuts portal ("));
  EXPECT_THAT(limits[0].detail, HasSubstr("), nor kglobalaccel, so no hotkey can be bound."));
  EXPECT_EQ(limits[1].summary, "Clipboard unavailable: verbs can't run");
  const std::string clipboard =
      "The compositor offers no clipboard access to programs without the keyboard focus (data-control), so "
      "Quillmint can't read the copied text or put answers on the clipboard when a hotkey is pressed.";
  EXPECT_EQ(limits[1].detail, clipboard);
  // The activity log shows the first 50 characters of an entry.
  for (const auto& l : limits) EXPECT_LE(l.summary.size(), 50u) << l.summary;

  try {
    display->make_clipboard_reader()->read_text();
    ADD_FAILURE() << "read";
  } catch (const platform::ClipboardReadError& e) {
    EXPECT_EQ(e.what(), clipboard);
  }
  try {
    display->make_clipboard_writer()->write_text("answer");
    ADD_FAILURE() << "written";
  } catch (const platform::ClipboardWriteError& e) {
    EXPECT_EQ(e.what(), clipboard);
  }
  EXPECT_THROW(display->make_hotkey_service(), std::runtime_error);
  // Nothing here can picture the window with its frame; keeping it above is
  // a request nobody takes, and harmless.
  EXPECT_EQ(display->make_window_capture(), nullptr);
  display->make_window_stacking()->set_keep_above(1, true);
}

}  // namespace
