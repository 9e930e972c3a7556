#include "platform/clipboard_reader.h"

// The reader speaks to the X server through XCB on a connection of its own.
// Unlike Xlib, XCB hands errors back with the request that caused them
// instead of calling a process-wide handler (which the toolkit replaces), so
// nothing another program does to the clipboard can end our process.
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/text_decoding.h"
#include "platform/x11/x11_services.h"
#include "platform/x11/xcb_handles.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

using x11::ConnectionDeleter;
using x11::XcbPtr;

class X11ClipboardReader : public ClipboardReader {
 public:
  explicit X11ClipboardReader(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  std::string read_text() override {
    const Clock::time_point deadline = Clock::now() + timeout_;
    // Reads share one connection; a read that can't have it in time has
    // waited as long as any read may.
    Turn turn(*this, deadline);
    if (!conn_ || xcb_connection_has_error(conn_.get())) connect();
    try {
      return read_locked(deadline);
    } catch (...) {
      // A late answer to an abandoned request must not be taken for the
      // answer to the next one: the next read asks from a new window. (A new
      // connection could be handed the same window id again.)
      if (conn_ && !xcb_connection_has_error(conn_.get())) {
        xcb_destroy_window(conn_.get(), window_);
        create_window();
      } else {
        conn_.reset();
      }
      throw;
    }
  }

 private:
  ClipboardReadError timed_out() const {
    return ClipboardReadError("The program that holds the clipboard did not hand over its text within " +
                              describe_timeout() + ".");
  }

  std::string describe_timeout() const {
    const auto ms = timeout_.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
  }

  void connect() {
    conn_.reset();
    int screen_number = 0;
    std::unique_ptr<xcb_connection_t, ConnectionDeleter> conn(xcb_connect(nullptr, &screen_number));
    if (xcb_connection_has_error(conn.get()))
      throw ClipboardReadError("Cannot reach the X display to read the clipboard.");
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(conn.get()));
    for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) throw ClipboardReadError("The X display has no screen to read the clipboard on.");

    root_ = screens.data->root;

    const char* names[] = {"CLIPBOARD", "UTF8_STRING", "text/plain;charset=utf-8",
                           "STRING",    "INCR",        "_QUILLMINT_CLIPBOARD",
                           "TARGETS"};
    xcb_intern_atom_cookie_t cookies[std::size(names)];
    for (size_t i = 0; i < std::size(names); ++i)
      cookies[i] = xcb_intern_atom(conn.get(), 0, static_cast<uint16_t>(std::strlen(names[i])), names[i]);
    xcb_atom_t atoms[std::size(names)];
    for (size_t i = 0; i < std::size(names); ++i) {
      XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(conn.get(), cookies[i], nullptr));
      if (!reply) throw ClipboardReadError("The X display refused to name the clipboard's formats.");
      atoms[i] = reply->atom;
    }
    clipboard_ = atoms[0];
    utf8_string_ = atoms[1];
    text_plain_utf8_ = atoms[2];
    string_ = atoms[3];
    incr_ = atoms[4];
    property_ = atoms[5];
    targets_ = atoms[6];
    conn_ = std::move(conn);
    create_window();
  }

  // An unmapped window that only receives the owners' answers.
  void create_window() {
    window_ = xcb_generate_id(conn_.get());
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(conn_.get(), XCB_COPY_FROM_PARENT, window_, root_, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  }

  struct Content {
    xcb_atom_t type = XCB_NONE;
    uint8_t format = 0;
    std::string bytes;
  };

  std::string read_locked(Clock::time_point deadline) {
    // Nearly every owner has UTF8_STRING, so it is asked for straight away:
    // one conversion. Some owners hand over their one format whatever was
    // asked for, so the type of what arrives is checked.
    std::optional<Content> content = convert(utf8_string_, deadline);
    if (content && is_text(*content)) return decode(std::move(*content));

    // Refused, or not text: is there an owner at all, and what does it offer?
    // The other text forms, in order of preference, that its list names. A
    // clipboard of only files or only an image has no text form: the empty
    // text.
    xcb_connection_t* c = conn_.get();
    XcbPtr<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard_), nullptr));
    if (!owner) throw ClipboardReadError("The X display did not say who holds the clipboard.");
    if (owner->owner == XCB_NONE) return {};
    std::vector<xcb_atom_t> wanted = {text_plain_utf8_, string_};
    if (std::optional<Content> list = convert(targets_, deadline);
        list && list->type == XCB_ATOM_ATOM && list->format == 32) {
      std::vector<xcb_atom_t> offered(list->bytes.size() / sizeof(xcb_atom_t));
      std::memcpy(offered.data(), list->bytes.data(), offered.size() * sizeof(xcb_atom_t));
      std::erase_if(wanted, [&](xcb_atom_t t) {
        return std::find(offered.begin(), offered.end(), t) == offered.end();
      });
    }
    for (xcb_atom_t target : wanted) {
      content = convert(target, deadline);
      if (content && is_text(*content)) return decode(std::move(*content));
    }
    return {};
  }

  bool is_text(const Content& content) const {
    const auto types = text_types();
    return std::find(types.begin(), types.end(), content.type) != types.end();
  }

  // Text as UTF-8: valid UTF-8 as it came, anything else converted.
  std::string decode(Content content) const {
    if (content.format != 8 && !content.bytes.empty())
      throw ClipboardReadError(
          "The program that holds the clipboard sent its text in a form that is not text.");
    if (content.type != string_ && is_valid_utf8(content.bytes)) return std::move(content.bytes);
    std::string text;
    text.reserve(content.bytes.size());
    if (content.type == string_) {
      append_latin1(text, content.bytes);
    } else {
      append_valid_utf8(text, content.bytes);
    }
    return text;
  }

  std::array<xcb_atom_t, 3> text_types() const { return {utf8_string_, text_plain_utf8_, string_}; }

  // The owner's content as `target`, or nothing when the owner refuses it.
  std::optional<Content> convert(xcb_atom_t target, Clock::time_point deadline) {
    xcb_connection_t* c = conn_.get();
    xcb_delete_property(c, window_, property_);
    xcb_convert_selection(c, window_, clipboard_, target, property_, XCB_CURRENT_TIME);
    xcb_flush(c);

    XcbPtr<xcb_generic_event_t> event = wait_for(deadline, [&](xcb_generic_event_t* e) {
      if ((e->response_type & 0x7F) != XCB_SELECTION_NOTIFY) return false;
      auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
      return n->requestor == window_ && n->selection == clipboard_ && n->target == target;
    });
    auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event.get());
    if (notify->property == XCB_NONE) return std::nullopt;

    Content content;
    take_property(content.bytes, content.type, content.format);
    if (content.type == incr_) {
      // Large content comes in chunks: taking (deleting) the property asks
      // for the next one, and an empty chunk ends the transfer.
      content.bytes.clear();
      for (;;) {
        wait_for(deadline, [&](xcb_generic_event_t* e) {
          if ((e->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
          auto* n = reinterpret_cast<xcb_property_notify_event_t*>(e);
          return n->window == window_ && n->atom == property_ && n->state == XCB_PROPERTY_NEW_VALUE;
        });
        xcb_atom_t chunk_type = XCB_NONE;
        uint8_t chunk_format = 0;
        if (take_property(content.bytes, chunk_type, chunk_format) == 0) break;
        // The closing empty chunk may carry any type; the data's counts.
        content.type = chunk_type;
        content.format = chunk_format;
      }
    }
    return content;
  }

  // Appends our property's value to `bytes` and deletes the property (the
  // server does, with the read of its last piece), reading it in pieces if
  // the server splits it. Returns the number of bytes it held.
  size_t take_property(std::string& bytes, xcb_atom_t& type, uint8_t& format) {
    xcb_connection_t* c = conn_.get();
    const size_t before = bytes.size();
    uint32_t offset = 0;  // in 32-bit units, as the protocol counts
    for (;;) {
      xcb_generic_error_t* error = nullptr;
      XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
          c, xcb_get_property(c, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, offset, 1u << 24),
          &error));
      XcbPtr<xcb_generic_error_t> owned_error(error);
      if (!reply) throw ClipboardReadError("The X display would not hand over the clipboard's text.");
      type = reply->type;
      format = reply->format;
      const int length = xcb_get_property_value_length(reply.get());
      bytes.append(static_cast<const char*>(xcb_get_property_value(reply.get())),
                   static_cast<size_t>(length));
      if (reply->bytes_after == 0) break;
      offset += static_cast<uint32_t>(length) / 4;
    }
    return bytes.size() - before;
  }

  // The first event that `wanted` accepts; others are dropped. Throws on the
  // deadline or a broken connection.
  template <typename Wanted>
  XcbPtr<xcb_generic_event_t> wait_for(Clock::time_point deadline, Wanted wanted) {
    xcb_connection_t* c = conn_.get();
    for (;;) {
      // Replies read earlier may have queued events already: drain before poll.
      while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
        XcbPtr<xcb_generic_event_t> event(raw);
        if (wanted(event.get())) return event;
      }
      if (xcb_connection_has_error(c))
        throw ClipboardReadError("The connection to the X display broke while reading the clipboard.");
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) throw timed_out();
      pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left));
    }
  }

  const std::chrono::milliseconds timeout_;
  // One read at a time on the connection, waited for until the read's own
  // deadline. A condition variable rather than a timed mutex: the sanitizer
  // that checks our threads does not follow timed locks.
  std::mutex gate_;
  std::condition_variable gate_free_;
  bool busy_ = false;

  class Turn {
   public:
    Turn(X11ClipboardReader& reader, Clock::time_point deadline) : reader_(reader) {
      std::unique_lock lock(reader_.gate_);
      if (!reader_.gate_free_.wait_until(lock, deadline, [&] { return !reader_.busy_; }))
        throw reader_.timed_out();
      reader_.busy_ = true;
    }
    ~Turn() {
      {
        std::lock_guard lock(reader_.gate_);
        reader_.busy_ = false;
      }
      reader_.gate_free_.notify_one();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    X11ClipboardReader& reader_;
  };
  std::unique_ptr<xcb_connection_t, ConnectionDeleter> conn_;
  xcb_window_t root_ = XCB_NONE;
  xcb_window_t window_ = XCB_NONE;
  xcb_atom_t clipboard_ = XCB_NONE, utf8_string_ = XCB_NONE, text_plain_utf8_ = XCB_NONE, string_ = XCB_NONE,
             incr_ = XCB_NONE, property_ = XCB_NONE, targets_ = XCB_NONE;
};

}  // namespace

std::unique_ptr<ClipboardReader> x11::make_clipboard_reader(std::chrono::milliseconds timeout) {
  return std::make_unique<X11ClipboardReader>(timeout);
}

}  // namespace platform
