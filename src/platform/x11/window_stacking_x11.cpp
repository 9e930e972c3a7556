#include "platform/window_stacking.h"

// XCB on a connection of the stacking thread's own: errors (a window that is
// gone by now) come back as replies, never through Xlib's process-wide
// handler.
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/x11/x11_services.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long a request waits for its window to come on screen.
constexpr auto kMapWait = std::chrono::seconds(5);
constexpr auto kMapPoll = std::chrono::milliseconds(2);

struct Request {
  xcb_window_t window;
  bool above;
  Clock::time_point asked;
};

class StackingThread {
 public:
  static StackingThread& instance() {
    // Never destroyed: the thread is detached and may outlive main.
    static StackingThread* thread = new StackingThread;
    return *thread;
  }

  void post(Request request) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(request);
    }
    wake_.notify_one();
  }

 private:
  StackingThread() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    // When a request had to wait for its window, the requests made soon
    // after it are put off by as much, so their spacing holds on screen.
    Clock::duration shift{};
    Clock::time_point waited_request{};
    for (;;) {
      Request request;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        request = queue_.front();
        queue_.pop_front();
      }
      if (request.asked - waited_request > kMapWait) shift = {};
      if (!connected()) continue;
      const Viewable viewable = wait_until_viewable(request.window);
      if (!viewable.ok) continue;
      if (viewable.waited && viewable.since - request.asked > shift) {
        shift = viewable.since - request.asked;
        waited_request = request.asked;
      }
      std::this_thread::sleep_until(request.asked + shift);
      send(request);
    }
  }

  bool connected() {
    if (conn_ && !xcb_connection_has_error(conn_)) return true;
    if (conn_) xcb_disconnect(conn_);
    conn_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn_)) return false;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    net_wm_state_ = intern("_NET_WM_STATE");
    above_ = intern("_NET_WM_STATE_ABOVE");
    return net_wm_state_ != XCB_NONE && above_ != XCB_NONE;
  }

  xcb_atom_t intern(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return atom;
  }

  struct Viewable {
    bool ok = false;      // viewable in time; false for a window that is gone
    bool waited = false;  // it was not yet viewable when first asked
    Clock::time_point since;
  };

  // Waits until the window is viewable: mapped, and so taken on by the
  // window manager, whose client messages are honoured from then on.
  Viewable wait_until_viewable(xcb_window_t window) {
    const Clock::time_point deadline = Clock::now() + kMapWait;
    for (bool first = true;; first = false) {
      xcb_get_window_attributes_reply_t* attributes =
          xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window), nullptr);
      if (!attributes) return {};
      const bool viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(attributes);
      if (viewable) return {true, !first, Clock::now()};
      if (Clock::now() > deadline) return {};
      std::this_thread::sleep_for(kMapPoll);
    }
  }

  // The window manager's way for a mapped window: a client message to the
  // root, not a change of the property itself.
  void send(const Request& request) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = request.window;
    message.type = net_wm_state_;
    message.data.data32[0] = request.above ? 1 : 0;  // _NET_WM_STATE_ADD / _REMOVE
    message.data.data32[1] = above_;
    message.data.data32[2] = 0;
    message.data.data32[3] = 1;  // from an ordinary application
    xcb_send_event(conn_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(conn_);
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Request> queue_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
  xcb_atom_t net_wm_state_ = XCB_NONE, above_ = XCB_NONE;
};

void reset_initial_state(std::uintptr_t window) {
  // ICCCM WM_HINTS: flags, input, initial_state, ... StateHint is flag 1 << 1;
  // NormalState is 1. A connection of this call's own, so that the change is
  // in place before the toolkit's map request on its connection.
  constexpr uint32_t kStateHint = 1u << 1, kNormalState = 1;
  xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return;
  }
  const auto id = static_cast<xcb_window_t>(window);
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      conn, xcb_get_property(conn, 0, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 9), nullptr);
  if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 3 * 4) {
    uint32_t hints[9] = {};
    const int words = std::min(9, xcb_get_property_value_length(reply) / 4);
    std::memcpy(hints, xcb_get_property_value(reply), static_cast<size_t>(words) * 4);
    if ((hints[0] & kStateHint) && hints[2] != kNormalState) {
      hints[2] = kNormalState;
      xcb_change_property(conn, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32,
                          static_cast<uint32_t>(words), hints);
      std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    }
  }
  std::free(reply);
  xcb_disconnect(conn);
}

class X11WindowStacking : public WindowStacking {
 public:
  void set_keep_above(std::uintptr_t window, bool above) override {
    StackingThread::instance().post(Request{static_cast<xcb_window_t>(window), above, Clock::now()});
  }
  void show_next_as_normal(std::uintptr_t window) override { reset_initial_state(window); }
};

}  // namespace

std::unique_ptr<WindowStacking> x11::make_window_stacking() { return std::make_unique<X11WindowStacking>(); }

}  // namespace platform
