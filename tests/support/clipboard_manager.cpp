// A small clipboard manager for tests, as a session's own would behave:
// it owns CLIPBOARD_MANAGER, and when the clipboard's owner asks it to save
// (converting CLIPBOARD_MANAGER to SAVE_TARGETS), it reads the clipboard's
// UTF8_STRING (in pieces when the owner sends INCR), tells the owner it is
// done, and from then on holds the clipboard itself.
//
//   clipboard_manager        prints "ready" once it owns CLIPBOARD_MANAGER,
//                            runs until it is killed
//
// Plain XCB, single-threaded. What it serves is answered in one property.
#include <poll.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

xcb_connection_t* c;
xcb_window_t window;

xcb_atom_t intern(const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  if (!reply) std::exit(1);
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

xcb_generic_event_t* next_event() {
  xcb_generic_event_t* event = xcb_wait_for_event(c);
  if (!event) std::exit(1);  // the display went away
  return event;
}

// Reads our property, deleting it; its type in `type`.
std::string take(xcb_atom_t property, xcb_atom_t* type) {
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      c, xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 26), nullptr);
  if (!reply) return {};
  *type = reply->type;
  std::string bytes(static_cast<const char*>(xcb_get_property_value(reply)),
                    static_cast<size_t>(xcb_get_property_value_length(reply)));
  std::free(reply);
  return bytes;
}

}  // namespace

int main() {
  c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  window = xcb_generate_id(c);
  const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  const xcb_atom_t manager = intern("CLIPBOARD_MANAGER"), save_targets = intern("SAVE_TARGETS"),
                   clipboard = intern("CLIPBOARD"), targets = intern("TARGETS"), utf8 = intern("UTF8_STRING"),
                   incr = intern("INCR"), saved = intern("_TEST_MANAGER_SAVED");
  xcb_set_selection_owner(c, window, manager, XCB_CURRENT_TIME);
  xcb_flush(c);
  std::printf("ready\n");
  std::fflush(stdout);

  std::string text;
  bool holding = false;
  for (;;) {
    xcb_generic_event_t* event = next_event();
    if ((event->response_type & 0x7F) != XCB_SELECTION_REQUEST) {
      std::free(event);
      continue;
    }
    const xcb_selection_request_event_t request = *reinterpret_cast<xcb_selection_request_event_t*>(event);
    std::free(event);
    union {
      xcb_selection_notify_event_t event;
      char bytes[32];
    } reply{};
    reply.event.response_type = XCB_SELECTION_NOTIFY;
    reply.event.time = request.time;
    reply.event.requestor = request.requestor;
    reply.event.selection = request.selection;
    reply.event.target = request.target;
    reply.event.property = XCB_NONE;

    if (request.selection == manager && request.target == save_targets) {
      // Save the clipboard's text, then say so to the owner.
      xcb_convert_selection(c, window, clipboard, utf8, saved, XCB_CURRENT_TIME);
      xcb_flush(c);
      bool converted = false;
      for (;;) {
        xcb_generic_event_t* e = next_event();
        const bool done = (e->response_type & 0x7F) == XCB_SELECTION_NOTIFY;
        if (done) converted = reinterpret_cast<xcb_selection_notify_event_t*>(e)->property != XCB_NONE;
        std::free(e);
        if (done) break;
      }
      if (converted) {
        xcb_atom_t type = XCB_NONE;
        text = take(saved, &type);
        if (type == incr) {
          text.clear();
          for (;;) {
            xcb_generic_event_t* e = next_event();
            const auto* change = reinterpret_cast<xcb_property_notify_event_t*>(e);
            const bool piece = (e->response_type & 0x7F) == XCB_PROPERTY_NOTIFY && change->atom == saved &&
                               change->state == XCB_PROPERTY_NEW_VALUE;
            std::free(e);
            if (!piece) continue;
            const std::string chunk = take(saved, &type);
            if (chunk.empty()) break;
            text += chunk;
          }
        }
        holding = true;
        xcb_set_selection_owner(c, window, clipboard, XCB_CURRENT_TIME);
        reply.event.property = request.property;
      }
    } else if (request.selection == clipboard && holding) {
      const xcb_atom_t property = request.property != XCB_NONE ? request.property : request.target;
      if (request.target == targets) {
        const xcb_atom_t offered[] = {targets, utf8};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32, 2,
                            offered);
        reply.event.property = property;
      } else if (request.target == utf8) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, utf8, 8,
                            static_cast<uint32_t>(text.size()), text.data());
        reply.event.property = property;
      }
    }
    xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reply.bytes);
    xcb_flush(c);
  }
}
