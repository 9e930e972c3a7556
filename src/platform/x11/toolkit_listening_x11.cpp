// The toolkit's X connection, quietened while none of our windows has the
// keyboard. Its xcb plugin selects, on its own connection, every change of
// the keyboard's state (XKB StateNotify) and every change of owner of
// CLIPBOARD and PRIMARY (XFixes, on its small clipboard window): a hotkey
// pressed in another program brings four of the first, each copy one of the
// second, and each wakes two of its threads. Those selections are the
// client's own, so only requests on its connection change them: made here
// from the UI thread, which is the thread that connection serves.
//
// When a window of ours gets the keyboard back, both are selected again.
// - The keyboard's state needs nothing more: the toolkit also takes it from
//   every key and pointer event it reads, before it handles the event, so
//   the first key typed into the window comes out with the modifiers, locks
//   and layout it was typed with.
// - The clipboard does: the toolkit keeps the formats the owner it last
//   heard of offered, and would ask a new owner for those. So it is told of
//   each selection's owner with the event it already handles, sent to its own
//   clipboard window (an event sent with no mask reaches only the client that
//   made the window); it then drops what it knew and asks the new owner.
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
// The XKB header names a field `explicit`.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/toolkit_listening.h"
#include "platform/x11/x11_services.h"
#include "platform/x11/xcb_handles.h"

namespace platform {

namespace {

using x11::ConnectionDeleter;
using x11::XcbPtr;

// What the toolkit selects on its clipboard window, for each selection.
constexpr uint32_t kToolkitSelectionEvents = XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                             XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                             XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE;
// The name the toolkit gives its clipboard window, followed by the program's.
constexpr std::string_view kToolkitSelectionWindowName = "Qt Selection Owner for ";

// How long the server may take to tell its time.
constexpr auto kTimeReplyTimeout = std::chrono::milliseconds(500);

// The toolkit's clipboard window: unmapped, at the root, made by its
// connection, and named so.
xcb_window_t find_selection_window(xcb_connection_t* c, xcb_window_t root) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto name_cookie = xcb_intern_atom(c, 0, 12, "_NET_WM_NAME");
  XcbPtr<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
  XcbPtr<xcb_intern_atom_reply_t> name_atom(xcb_intern_atom_reply(c, name_cookie, nullptr));
  if (!tree || !name_atom) return XCB_NONE;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  std::vector<std::pair<xcb_window_t, xcb_get_property_cookie_t>> ours;
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i)
    if ((children[i] & ~setup->resource_id_mask) == setup->resource_id_base)
      ours.emplace_back(children[i], xcb_get_property(c, 0, children[i], name_atom->atom,
                                                      XCB_GET_PROPERTY_TYPE_ANY, 0, 64));
  xcb_window_t found = XCB_NONE;
  for (const auto& [window, cookie] : ours) {
    XcbPtr<xcb_get_property_reply_t> name(xcb_get_property_reply(c, cookie, nullptr));
    if (!name || found != XCB_NONE) continue;
    const std::string_view text(static_cast<const char*>(xcb_get_property_value(name.get())),
                                static_cast<std::size_t>(xcb_get_property_value_length(name.get())));
    if (text.substr(0, kToolkitSelectionWindowName.size()) == kToolkitSelectionWindowName) found = window;
  }
  return found;
}

// The server's time, told on a connection of our own by an empty change to a
// property of our own window: the toolkit keeps the latest time it has seen
// from the events it reads, so the ones sent to it carry a real one. The
// connection is made when first asked, not at start.
class ServerClock {
 public:
  // XCB_CURRENT_TIME when the server didn't tell.
  xcb_timestamp_t now() {
    if (!conn_) connect();
    xcb_connection_t* c = conn_.get();
    if (property_ == XCB_NONE || xcb_connection_has_error(c)) return XCB_CURRENT_TIME;
    xcb_change_property(c, XCB_PROP_MODE_APPEND, window_, property_, XCB_ATOM_INTEGER, 32, 0, nullptr);
    xcb_flush(c);
    const auto deadline = std::chrono::steady_clock::now() + kTimeReplyTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      XcbPtr<xcb_generic_event_t> event(xcb_poll_for_event(c));
      if (!event) {
        if (xcb_connection_has_error(c)) return XCB_CURRENT_TIME;
        pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&fd, 1, 10);
        continue;
      }
      auto* change = reinterpret_cast<xcb_property_notify_event_t*>(event.get());
      if ((event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY && change->atom == property_)
        return change->time;
    }
    return XCB_CURRENT_TIME;
  }

 private:
  void connect() {
    conn_.reset(xcb_connect(nullptr, nullptr));
    xcb_connection_t* c = conn_.get();
    if (xcb_connection_has_error(c)) return;
    auto atom_cookie = xcb_intern_atom(c, 0, 19, "_QUILLMINT_TIME_NOW");
    window_ = xcb_generate_id(c);
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root,
                      0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                      &events);
    XcbPtr<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(c, atom_cookie, nullptr));
    if (atom) property_ = atom->atom;
  }

  std::unique_ptr<xcb_connection_t, ConnectionDeleter> conn_;
  xcb_window_t window_ = XCB_NONE;
  xcb_atom_t property_ = XCB_NONE;
};

class X11ToolkitListening : public ToolkitListening {
 public:
  X11ToolkitListening(xcb_connection_t* toolkit, xcb_window_t selection_window)
      : c_(toolkit), selection_window_(selection_window) {
    const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(c_, &xcb_xkb_id);
    has_xkb_ = xkb && xkb->present;
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c_, &xcb_xfixes_id);
    if (xfixes && xfixes->present) {
      xfixes_event_ = xfixes->first_event;
      auto clipboard_cookie = xcb_intern_atom(c_, 0, 9, "CLIPBOARD");
      XcbPtr<xcb_intern_atom_reply_t> clipboard(xcb_intern_atom_reply(c_, clipboard_cookie, nullptr));
      if (clipboard) selections_ = {clipboard->atom, XCB_ATOM_PRIMARY};
    }
  }

  void set_active(bool active) override {
    if (active == active_) return;
    active_ = active;
    if (!active) {
      if (has_xkb_) select_key_state(false);
      for (xcb_atom_t selection : selections_)
        xcb_xfixes_select_selection_input(c_, selection_window_, selection, 0);
      xcb_flush(c_);
      return;
    }
    if (has_xkb_) select_key_state(true);
    for (xcb_atom_t selection : selections_)
      xcb_xfixes_select_selection_input(c_, selection_window_, selection, kToolkitSelectionEvents);
    std::vector<xcb_get_selection_owner_cookie_t> cookies;
    for (xcb_atom_t selection : selections_) cookies.push_back(xcb_get_selection_owner(c_, selection));
    xcb_timestamp_t now = XCB_CURRENT_TIME;
    for (std::size_t i = 0; i < selections_.size(); ++i) {
      XcbPtr<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(c_, cookies[i], nullptr));
      // What the toolkit owns itself it knows.
      if (!owner || owner->owner == selection_window_) continue;
      if (now == XCB_CURRENT_TIME) now = clock_.now();
      // A toolkit with no real time to compare would take the news for old.
      if (now != XCB_CURRENT_TIME) send_new_owner(selections_[i], owner->owner, now);
    }
    xcb_flush(c_);
  }

 private:
  void select_key_state(bool on) {
    xcb_xkb_select_events(c_, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_EVENT_TYPE_STATE_NOTIFY,
                          on ? 0 : XCB_XKB_EVENT_TYPE_STATE_NOTIFY, on ? XCB_XKB_EVENT_TYPE_STATE_NOTIFY : 0,
                          0, 0, nullptr);
  }

  void send_new_owner(xcb_atom_t selection, xcb_window_t owner, xcb_timestamp_t now) {
    xcb_xfixes_selection_notify_event_t event;
    std::memset(&event, 0, sizeof event);
    event.response_type = static_cast<uint8_t>(xfixes_event_ + XCB_XFIXES_SELECTION_NOTIFY);
    event.subtype = XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER;
    event.window = selection_window_;
    event.owner = owner;
    event.selection = selection;
    event.timestamp = now;
    event.selection_timestamp = now;
    xcb_send_event(c_, 0, selection_window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  }

  xcb_connection_t* c_;
  bool has_xkb_ = false;
  uint8_t xfixes_event_ = 0;
  const xcb_window_t selection_window_;
  std::vector<xcb_atom_t> selections_;
  ServerClock clock_;
  bool active_ = true;
};

}  // namespace

std::unique_ptr<ToolkitListening> x11::make_toolkit_listening(void* toolkit_connection) {
  auto* c = static_cast<xcb_connection_t*>(toolkit_connection);
  if (!c || xcb_connection_has_error(c)) return nullptr;
  // Without the window there is nowhere to tell the toolkit what it missed:
  // it then hears everything, as it would by itself.
  const xcb_window_t window = find_selection_window(c, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root);
  if (window == XCB_NONE) return nullptr;
  return std::make_unique<X11ToolkitListening>(c, window);
}

}  // namespace platform
