// The toolkit's X connection while none of our windows has the keyboard, on a
// real X server with a window manager: it hears nothing of the session's key
// state or clipboard owners, and once a window of ours has the keyboard again,
// keys typed at once and pastes come out as if it had heard everything.
#include "app/toolkit_listening.h"

#include <gtest/gtest.h>

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMimeData>
#include <QTest>
#include <memory>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include "platform/x11/x11_services.h"
#include "support/x_clipboard_owner.h"

namespace {

using qm_test::TestOwner;

// Runs the event loop until `done` holds; false after 10 s.
template <typename Fn>
bool arrives(Fn done) {
  return QTest::qWaitFor(done, 10000);
}

// Counts what reaches the toolkit from its connection: keyboard state changes,
// clipboard owner changes, and property changes on a window of ours, the last
// to know that whatever was sent before them has arrived.
class EventCounter : public QAbstractNativeEventFilter {
 public:
  explicit EventCounter(xcb_connection_t* c) {
    xkb_ = query(c, "XKEYBOARD");
    xfixes_ = query(c, "XFIXES");
  }
  bool nativeEventFilter(const QByteArray&, void* message, qintptr*) override {
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const uint8_t type = event->response_type & 0x7F;
    if (type == xkb_ && event->pad0 == 2 /* XkbStateNotify */) ++key_states;
    if (type == xfixes_) ++selection_owners;
    if (type == XCB_PROPERTY_NOTIFY) ++properties;
    return false;
  }
  int key_states = 0;
  int selection_owners = 0;
  int properties = 0;

 private:
  static uint8_t query(xcb_connection_t* c, const char* name) {
    auto* reply = xcb_query_extension_reply(
        c, xcb_query_extension(c, static_cast<uint16_t>(strlen(name)), name), nullptr);
    const uint8_t first = reply && reply->present ? reply->first_event : 0;
    free(reply);
    return first;
  }
  uint8_t xkb_ = 0;
  uint8_t xfixes_ = 0;
};

// Another program's window, which takes the keyboard when asked.
class OtherProgram {
 public:
  OtherProgram() : dpy_(XOpenDisplay(nullptr)) {
    window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 200, 100, 0, 0, 0);
    XMapWindow(dpy_, window_);
    XSync(dpy_, False);
  }
  ~OtherProgram() {
    XDestroyWindow(dpy_, window_);
    XCloseDisplay(dpy_);
  }
  Display* display() const { return dpy_; }

  // Once the window manager has mapped the window.
  bool take_keyboard() {
    return qm_test::eventually([&] {
      XWindowAttributes attributes;
      XGetWindowAttributes(dpy_, window_, &attributes);
      if (attributes.map_state != IsViewable) return false;
      XSetInputFocus(dpy_, window_, RevertToParent, CurrentTime);
      return focus() == window_;
    });
  }
  // As a click on it would.
  void give_keyboard(Window window) {
    XSetInputFocus(dpy_, window, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  Window focus() {
    Window focused;
    int revert;
    XGetInputFocus(dpy_, &focused, &revert);
    return focused;
  }
  void tap(KeySym key) {
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, key), True, CurrentTime);
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, key), False, CurrentTime);
    XSync(dpy_, False);
  }
  void press(KeySym key, bool down) {
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, key), down, CurrentTime);
    XSync(dpy_, False);
  }
  bool caps_lock() {
    XkbStateRec state;
    XkbGetState(dpy_, XkbUseCoreKbd, &state);
    return state.locked_mods & LockMask;
  }

 private:
  Display* dpy_;
  Window window_;
};

TEST(ToolkitListening, QuietWhileInactiveAndUpToDateOnReturn) {
  std::unique_ptr<platform::DisplayServices> display = platform::x11::open_display();
  app::quieten_toolkit_while_inactive(*qApp, *display);
  xcb_connection_t* toolkit = qApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
  EventCounter counter(toolkit);
  qApp->installNativeEventFilter(&counter);

  // The server tells of a new keyboard when keys first come from another
  // device, as these fake ones do: that first, while the toolkit listens.
  OtherProgram other;
  other.tap(XK_Shift_L);

  QLineEdit edit;
  edit.show();
  edit.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&edit));

  // The toolkit learns what an image-only clipboard offers, once it has
  // heard of its owner, and keeps that until it hears of a new one.
  counter.selection_owners = 0;
  auto image = std::make_unique<TestOwner>(std::map<std::string, std::string>{{"image/png", "\x89PNG"}},
                                           TestOwner::Mode::Answer);
  ASSERT_TRUE(arrives([&] { return counter.selection_owners > 0; }));
  ASSERT_TRUE(QGuiApplication::clipboard()->mimeData()->formats().contains("image/png"));
  ASSERT_FALSE(QGuiApplication::clipboard()->mimeData()->hasText());

  ASSERT_TRUE(other.take_keyboard());
  ASSERT_TRUE(arrives([] { return QGuiApplication::applicationState() != Qt::ApplicationActive; }));
  // A round trip on the toolkit's connection: what it asked on going
  // inactive is done before the other program presses anything.
  free(xcb_get_input_focus_reply(toolkit, xcb_get_input_focus(toolkit), nullptr));

  // Keys and copies elsewhere: Caps Lock on, Shift pressed, another program's
  // text on the clipboard.
  counter.key_states = counter.selection_owners = 0;
  ASSERT_FALSE(other.caps_lock());
  other.tap(XK_Caps_Lock);
  other.tap(XK_Shift_L);
  image.reset();
  TestOwner text({{"UTF8_STRING", "pasted"}}, TestOwner::Mode::Answer);
  // A change on our window, sent after all of that, arrives after it.
  const int properties = counter.properties;
  XChangeProperty(other.display(), edit.winId(), XInternAtom(other.display(), "QM_MARK", False), XA_STRING, 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>("x"), 1);
  XSync(other.display(), False);
  ASSERT_TRUE(arrives([&] { return counter.properties > properties; }));
  EXPECT_EQ(counter.key_states, 0);
  EXPECT_EQ(counter.selection_owners, 0);

  // Back to our window, typing at once: Caps Lock gives a capital, Caps Lock
  // with Shift a small letter.
  other.give_keyboard(edit.winId());
  ASSERT_EQ(other.focus(), edit.winId());
  other.tap(XK_a);
  other.press(XK_Shift_L, true);
  other.tap(XK_b);
  other.press(XK_Shift_L, false);
  other.tap(XK_Caps_Lock);
  EXPECT_TRUE(arrives([&] { return edit.text() == QStringLiteral("Ab"); })) << edit.text().toStdString();
  EXPECT_FALSE(other.caps_lock());

  // The new owner's text is pasted, not the old owner's formats asked of it.
  EXPECT_TRUE(arrives([] { return QGuiApplication::clipboard()->mimeData()->hasText(); }));
  edit.paste();
  EXPECT_EQ(edit.text().toStdString(), "Abpasted");

  // And it hears the keyboard again.
  ASSERT_TRUE(arrives([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }));
  counter.key_states = 0;
  other.tap(XK_Shift_L);
  EXPECT_TRUE(arrives([&] { return counter.key_states > 0; }));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
