#include "platform/clipboard_writer.h"

// The answer is owned on an XCB connection of our own and served by a thread
// of our own, as the reader reads on one: another program's paste is answered
// straight from here, without the toolkit's event loop, and nothing another
// program does to the clipboard can end our process (XCB hands errors back as
// events instead of calling a process-wide handler).
//
// A write takes the clipboard on the writing thread itself, so the answer is
// the clipboard's as soon as the server has the request. XCB lets a thread
// that writes read what the server has sent meanwhile into the connection's
// queue, where the serving thread, waiting in poll(), would not see it: such
// events are handed to the serving thread, which is woken for them.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/x11/x11_services.h"
#include "platform/x11/xcb_handles.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// The most a property holds, whether a whole text or a piece of a large one:
// some programs read at most a million 32-bit units of a property at a time,
// and lose the rest.
constexpr std::size_t kLargestProperty = 4'000'000;
// A program that stops taking the pieces of a large transfer is given up on
// after this long without taking one.
constexpr auto kTransferStall = std::chrono::seconds(5);
// How long the server may take to tell its time.
constexpr auto kTimeReplyTimeout = std::chrono::seconds(2);

using x11::ConnectionDeleter;
using x11::XcbPtr;

using Text = std::shared_ptr<const std::string>;
using Connection = std::shared_ptr<xcb_connection_t>;

enum Atom : std::size_t {
  kClipboard,
  kTargets,
  kMultiple,
  kTimestamp,
  kSaveTargets,
  kClipboardManager,
  kIncr,
  kUtf8String,
  kTextPlainUtf8,
  kTextPlain,
  kText,
  kTimeProperty,
  kSaveProperty,
  kAtomCount
};
constexpr std::array<const char*, kAtomCount> kAtomNames = {"CLIPBOARD",
                                                            "TARGETS",
                                                            "MULTIPLE",
                                                            "TIMESTAMP",
                                                            "SAVE_TARGETS",
                                                            "CLIPBOARD_MANAGER",
                                                            "INCR",
                                                            "UTF8_STRING",
                                                            "text/plain;charset=utf-8",
                                                            "text/plain",
                                                            "TEXT",
                                                            "_QUILLMINT_OWNED_SINCE",
                                                            "_QUILLMINT_SAVED"};

// The text as ISO Latin-1, what the STRING form is: a character beyond it
// becomes "?". The text is UTF-8.
std::string latin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    const std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (length == 1) {
      out += static_cast<char>(b);
    } else if (length == 2 && b <= 0xC3 && i + 1 < utf8.size()) {
      out += static_cast<char>(((b & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
    } else {
      out += '?';
    }
    i += length;
  }
  return out;
}

// What the serving thread answers a selection notification with: the event
// travels as 32 bytes, more than the structure holds.
union Notification {
  xcb_selection_notify_event_t event;
  char bytes[32];
};

class X11ClipboardWriter final : public ClipboardWriter {
 public:
  X11ClipboardWriter() = default;
  ~X11ClipboardWriter() override { stop(); }
  X11ClipboardWriter(const X11ClipboardWriter&) = delete;
  X11ClipboardWriter& operator=(const X11ClipboardWriter&) = delete;

  void write_text(std::string text) override {
    Text shared = std::make_shared<const std::string>(std::move(text));
    std::lock_guard lock(mutex_);
    start_locked();
    xcb_connection_t* c = conn_.get();
    current_ = std::move(shared);
    owner_request_ = xcb_set_selection_owner(c, window_, atoms_[kClipboard], XCB_CURRENT_TIME).sequence;
    // No answer is waited for: the server takes requests in the order each
    // program sends them, so a later write of ours always wins, and another
    // program's request can only come after ours once it has heard of ours.
    // Waiting would cost each press a wake-up of this thread, and a display
    // that stopped answering would hold the run for ever.
    xcb_flush(c);
    bool handed = false;
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c)) {
      handed_over_.emplace_back(event);
      handed = true;
    }
    if (xcb_connection_has_error(c)) {
      broken_ = true;  // the next write connects again
      current_.reset();
      wake_locked();
      throw ClipboardWriteError(
          "The connection to the X display broke while placing the answer on the clipboard.");
    }
    if (handed) wake_locked();
  }

  void hand_over(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable() || broken_ || !current_) return;
    hand_over_ = HandOver::kAsked;
    wake_locked();
    handed_.wait_for(lock, timeout, [&] { return hand_over_ == HandOver::kDone || broken_; });
  }

 private:
  enum class HandOver { kNone, kAsked, kWaiting, kDone };

  // A large text handed over in pieces (INCR): each time the requestor has
  // deleted the property, the next piece goes in; an empty one ends it.
  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    Text text;
    std::size_t sent;
    Clock::time_point deadline;
  };

  // ---- the calling threads ------------------------------------------------

  // The connection, the window and the serving thread, made at the first
  // write and again after the connection broke.
  void start_locked() {
    if (thread_.joinable() && !broken_) return;
    if (thread_.joinable()) thread_.join();  // it ended when the connection broke
    close_wake_pipe();
    conn_.reset();

    int screen_number = 0;
    Connection conn(xcb_connect(nullptr, &screen_number), ConnectionDeleter());
    if (xcb_connection_has_error(conn.get()))
      throw ClipboardWriteError("Cannot reach the X display to place the answer on the clipboard.");
    xcb_connection_t* c = conn.get();
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) throw ClipboardWriteError("The X display has no screen to own the clipboard on.");

    std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies;
    for (std::size_t i = 0; i < kAtomCount; ++i)
      cookies[i] = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(kAtomNames[i])), kAtomNames[i]);
    for (std::size_t i = 0; i < kAtomCount; ++i) {
      XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookies[i], nullptr));
      if (!reply) throw ClipboardWriteError("The X display refused to name the clipboard's formats.");
      atoms_[i] = reply->atom;
    }
    // No larger than one request can set, either (its header is 28 bytes with
    // the big-requests length).
    max_property_bytes_ =
        std::min(kLargestProperty, static_cast<std::size_t>(xcb_get_maximum_request_length(c)) * 4 - 32);

    // An unmapped window that owns the clipboard; a change to one of its
    // properties tells the server's time.
    window_ = xcb_generate_id(c);
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, screens.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    xcb_flush(c);
    if (xcb_connection_has_error(c))
      throw ClipboardWriteError(
          "The connection to the X display broke while placing the answer on the clipboard.");
    if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
      wake_[0] = wake_[1] = -1;
      throw ClipboardWriteError("The clipboard could not be set up.");
    }
    conn_ = std::move(conn);
    broken_ = false;
    stopping_ = false;
    hand_over_ = HandOver::kNone;
    current_.reset();
    handed_over_.clear();
    transfers_.clear();
    deferred_.clear();
    try {
      thread_ = std::thread([this, conn = conn_] { serve(conn.get()); });
    } catch (const std::system_error&) {
      throw ClipboardWriteError("The clipboard could not be set up.");
    }
  }

  void wake_locked() {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);  // a full pipe is awake already
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable()) return;
      stopping_ = true;
      wake_locked();
    }
    thread_.join();
    close_wake_pipe();
    conn_.reset();  // the clipboard, if still ours, goes with the window
  }

  void close_wake_pipe() {
    for (int& fd : wake_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

  // ---- the serving thread -------------------------------------------------

  void serve(xcb_connection_t* c) {
    for (;;) {
      if (!take_requests()) return;
      while (!deferred_.empty()) {
        XcbPtr<xcb_generic_event_t> event = std::move(deferred_.front());
        deferred_.pop_front();
        handle(event.get());
      }
      while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
        XcbPtr<xcb_generic_event_t> event(raw);
        handle(event.get());
      }
      give_up_stalled_transfers();
      xcb_flush(c);
      if (xcb_connection_has_error(c)) {
        std::lock_guard lock(mutex_);
        broken_ = true;
        current_.reset();
        handed_.notify_all();
        return;
      }
      int wait_ms = deferred_.empty() ? -1 : 0;
      if (wait_ms != 0 && !transfers_.empty()) {
        auto first =
            std::min_element(transfers_.begin(), transfers_.end(),
                             [](const Transfer& a, const Transfer& b) { return a.deadline < b.deadline; });
        wait_ms = static_cast<int>(std::max<long long>(
            0, std::chrono::ceil<std::chrono::milliseconds>(first->deadline - Clock::now()).count()));
      }
      pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      ::poll(fds, 2, wait_ms);
      if (fds[1].revents & POLLIN) {
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
    }
  }

  // Takes what the calling threads left: events their writes read, a
  // request to hand over. False when asked to stop.
  bool take_requests() {
    bool hand_over = false;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      for (auto& event : handed_over_) deferred_.push_back(std::move(event));
      handed_over_.clear();
      hand_over = hand_over_ == HandOver::kAsked;
      if (hand_over) hand_over_ = HandOver::kWaiting;
    }
    if (hand_over) start_hand_over();
    return true;
  }

  // A clipboard manager saves the text when asked to convert its own
  // selection to SAVE_TARGETS; with the property empty it saves every form
  // offered. It answers once it has them, while we go on serving it.
  void start_hand_over() {
    xcb_connection_t* c = conn_.get();
    bool waiting = false;
    if (text()) {
      XcbPtr<xcb_get_selection_owner_reply_t> manager(
          xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atoms_[kClipboardManager]), nullptr));
      if (manager && manager->owner != XCB_NONE) {
        xcb_delete_property(c, window_, atoms_[kSaveProperty]);
        xcb_convert_selection(c, window_, atoms_[kClipboardManager], atoms_[kSaveTargets],
                              atoms_[kSaveProperty], XCB_CURRENT_TIME);
        waiting = true;
      }
    }
    if (!waiting) finish_hand_over();
  }

  void finish_hand_over() {
    std::lock_guard lock(mutex_);
    hand_over_ = HandOver::kDone;
    handed_.notify_all();
  }

  // What we serve; nothing once another program owns the clipboard.
  Text text() {
    std::lock_guard lock(mutex_);
    return current_;
  }

  void handle(xcb_generic_event_t* event) {
    switch (event->response_type & 0x7F) {
      case XCB_SELECTION_REQUEST: answer(*reinterpret_cast<xcb_selection_request_event_t*>(event)); break;
      case XCB_SELECTION_CLEAR: {
        auto* clear = reinterpret_cast<xcb_selection_clear_event_t*>(event);
        // A clear the server sent before it took our latest ownership is
        // about an earlier one: the sequence number an event carries is that
        // of the last request of ours the server had done.
        std::lock_guard lock(mutex_);
        if (clear->selection == atoms_[kClipboard] &&
            static_cast<int32_t>(event->full_sequence - owner_request_) >= 0)
          current_.reset();
        break;
      }
      case XCB_SELECTION_NOTIFY: {
        auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event);
        if (notify->requestor == window_ && notify->selection == atoms_[kClipboardManager])
          finish_hand_over();
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        auto* change = reinterpret_cast<xcb_property_notify_event_t*>(event);
        if (change->state == XCB_PROPERTY_DELETE) send_next_piece(change->window, change->atom);
        break;
      }
      default:
        // Errors included: a requestor whose window went away while we wrote
        // to it is no failure of ours.
        break;
    }
  }

  void answer(const xcb_selection_request_event_t& request) {
    Notification reply{};
    reply.event.response_type = XCB_SELECTION_NOTIFY;
    reply.event.time = request.time;
    reply.event.requestor = request.requestor;
    reply.event.selection = request.selection;
    reply.event.target = request.target;
    reply.event.property = XCB_NONE;  // refused, unless served below
    const Text text = this->text();
    if (request.selection == atoms_[kClipboard] && text) {
      if (request.target == atoms_[kMultiple]) {
        if (request.property != XCB_NONE && serve_multiple(request.requestor, request.property, text))
          reply.event.property = request.property;
      } else {
        // A requestor of the oldest kind names no property: the target is one.
        const xcb_atom_t property = request.property != XCB_NONE ? request.property : request.target;
        if (serve(request.requestor, request.target, property, text)) reply.event.property = property;
      }
    }
    xcb_send_event(conn_.get(), 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reply.bytes);
  }

  // MULTIPLE: the requestor's property lists (target, property) pairs; each
  // is served in turn, and those refused are set to None in the list.
  bool serve_multiple(xcb_window_t requestor, xcb_atom_t property, const Text& text) {
    xcb_connection_t* c = conn_.get();
    XcbPtr<xcb_get_property_reply_t> list(xcb_get_property_reply(
        c, xcb_get_property(c, 0, requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 16), nullptr));
    if (!list || list->format != 32) return false;
    const auto count =
        static_cast<std::size_t>(xcb_get_property_value_length(list.get())) / sizeof(xcb_atom_t);
    std::vector<xcb_atom_t> pairs(count - count % 2);
    std::memcpy(pairs.data(), xcb_get_property_value(list.get()), pairs.size() * sizeof(xcb_atom_t));
    bool refused = false;
    for (std::size_t i = 0; i < pairs.size(); i += 2) {
      const xcb_atom_t target = pairs[i];
      if (target == atoms_[kMultiple] || pairs[i + 1] == XCB_NONE ||
          !serve(requestor, target, pairs[i + 1], text)) {
        pairs[i + 1] = XCB_NONE;
        refused = true;
      }
    }
    if (refused) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, list->type, 32,
                          static_cast<uint32_t>(pairs.size()), pairs.data());
    }
    return true;
  }

  // Puts the text in the form `target` into `property` of `requestor`;
  // false when we have no such form.
  bool serve(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property, const Text& text) {
    xcb_connection_t* c = conn_.get();
    if (target == atoms_[kTargets]) {
      const std::array<xcb_atom_t, 9> offered = {
          atoms_[kTargets],     atoms_[kMultiple],   atoms_[kTimestamp],
          atoms_[kSaveTargets], atoms_[kUtf8String], atoms_[kTextPlainUtf8],
          atoms_[kTextPlain],   XCB_ATOM_STRING,     atoms_[kText]};
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<uint32_t>(offered.size()), offered.data());
      return true;
    }
    if (target == atoms_[kTimestamp]) {
      const xcb_timestamp_t time = ownership_time(text);
      if (time == XCB_CURRENT_TIME) return false;
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1, &time);
      return true;
    }
    if (target == atoms_[kUtf8String] || target == atoms_[kTextPlainUtf8] || target == atoms_[kTextPlain]) {
      send(requestor, property, target, text);
      return true;
    }
    if (target == atoms_[kText]) {  // the owner picks the encoding
      send(requestor, property, atoms_[kUtf8String], text);
      return true;
    }
    if (target == XCB_ATOM_STRING) {
      send(requestor, property, XCB_ATOM_STRING, std::make_shared<const std::string>(latin1(*text)));
      return true;
    }
    return false;
  }

  // The server's time for the text we own, asked for when first wanted
  // rather than at every write (the answer would wake this thread each
  // time): the time of an empty change to a property of our window, a little
  // later than the ownership, which was taken at the server's current time.
  xcb_timestamp_t ownership_time(const Text& text) {
    if (owned_since_for_.lock() == text) return owned_since_;
    xcb_connection_t* c = conn_.get();
    xcb_change_property(c, XCB_PROP_MODE_APPEND, window_, atoms_[kTimeProperty], XCB_ATOM_INTEGER, 32, 0,
                        nullptr);
    xcb_flush(c);
    const Clock::time_point deadline = Clock::now() + kTimeReplyTimeout;
    while (Clock::now() < deadline) {
      xcb_generic_event_t* raw = xcb_poll_for_event(c);
      if (!raw) {
        if (xcb_connection_has_error(c)) return XCB_CURRENT_TIME;
        pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&fd, 1, 10);
        continue;
      }
      XcbPtr<xcb_generic_event_t> event(raw);
      auto* change = reinterpret_cast<xcb_property_notify_event_t*>(raw);
      if ((raw->response_type & 0x7F) == XCB_PROPERTY_NOTIFY && change->window == window_ &&
          change->atom == atoms_[kTimeProperty]) {
        owned_since_ = change->time;
        owned_since_for_ = text;
        return owned_since_;
      }
      deferred_.push_back(std::move(event));  // handled once this request is answered
    }
    return XCB_CURRENT_TIME;
  }

  void send(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, const Text& text) {
    xcb_connection_t* c = conn_.get();
    if (text->size() <= max_property_bytes_) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                          static_cast<uint32_t>(text->size()), text->data());
      return;
    }
    // Too large for one request. The requestor's deletions of the property
    // are what ask for each next piece, so we watch its window for them.
    std::erase_if(transfers_,
                  [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
    const uint32_t watch = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &watch);
    const auto size = static_cast<uint32_t>(std::min<std::size_t>(text->size(), UINT32_MAX));
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, atoms_[kIncr], 32, 1, &size);
    transfers_.push_back({requestor, property, type, text, 0, Clock::now() + kTransferStall});
  }

  void send_next_piece(xcb_window_t requestor, xcb_atom_t property) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
      return t.requestor == requestor && t.property == property;
    });
    if (it == transfers_.end()) return;
    const std::size_t n = std::min(max_property_bytes_, it->text->size() - it->sent);
    xcb_change_property(conn_.get(), XCB_PROP_MODE_REPLACE, requestor, property, it->type, 8,
                        static_cast<uint32_t>(n), it->text->data() + it->sent);
    it->sent += n;
    it->deadline = Clock::now() + kTransferStall;
    if (n == 0) end_transfer(it);
  }

  void end_transfer(std::vector<Transfer>::iterator it) {
    const xcb_window_t requestor = it->requestor;
    transfers_.erase(it);
    const bool more = std::any_of(transfers_.begin(), transfers_.end(),
                                  [&](const Transfer& t) { return t.requestor == requestor; });
    if (!more) {
      const uint32_t none = XCB_EVENT_MASK_NO_EVENT;
      xcb_change_window_attributes(conn_.get(), requestor, XCB_CW_EVENT_MASK, &none);
    }
  }

  void give_up_stalled_transfers() {
    const Clock::time_point now = Clock::now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      if (it->deadline > now) {
        ++it;
        continue;
      }
      const auto index = it - transfers_.begin();
      end_transfer(it);
      it = transfers_.begin() + index;
    }
  }

  // Shared with the calling threads, under mutex_.
  std::mutex mutex_;
  std::condition_variable handed_;
  Text current_;                // what we serve; nothing once another program owns the clipboard
  uint32_t owner_request_ = 0;  // the sequence number of our latest request for the clipboard
  std::vector<XcbPtr<xcb_generic_event_t>> handed_over_;  // events a write read
  HandOver hand_over_ = HandOver::kNone;
  bool broken_ = false;
  bool stopping_ = false;
  std::thread thread_;
  int wake_[2] = {-1, -1};

  // Set up before the serving thread starts, and the same until it ends.
  Connection conn_;
  std::array<xcb_atom_t, kAtomCount> atoms_{};
  std::size_t max_property_bytes_ = 0;
  xcb_window_t window_ = XCB_NONE;

  // The serving thread's own.
  std::deque<XcbPtr<xcb_generic_event_t>> deferred_;
  std::vector<Transfer> transfers_;
  xcb_timestamp_t owned_since_ = XCB_CURRENT_TIME;
  std::weak_ptr<const std::string> owned_since_for_;  // the text owned_since_ is the time of
};

}  // namespace

std::unique_ptr<ClipboardWriter> x11::make_clipboard_writer() {
  return std::make_unique<X11ClipboardWriter>();
}

}  // namespace platform
