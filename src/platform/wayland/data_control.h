#pragma once
// What the clipboard services on Wayland share: a connection to a compositor
// that offers data-control, and the two data-control protocols, which are the
// same on the wire and differ only in their names (the services are written
// once, over one of the two descriptions below).
//
// Private to src/platform/wayland.

#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <string>
#include <utility>
#include <vector>

#include "ext-data-control-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace platform::wayland {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct WlrProtocol {
  using Manager = zwlr_data_control_manager_v1;
  using Device = zwlr_data_control_device_v1;
  using Offer = zwlr_data_control_offer_v1;
  using Source = zwlr_data_control_source_v1;
  using DeviceListener = zwlr_data_control_device_v1_listener;
  using OfferListener = zwlr_data_control_offer_v1_listener;
  using SourceListener = zwlr_data_control_source_v1_listener;
  static constexpr const wl_interface* manager_interface = &zwlr_data_control_manager_v1_interface;
  // Version 1 has no primary selection, whose changes we'd only be sent.
  static constexpr uint32_t version = 1;
  static Device* get_device(Manager* m, wl_seat* s) {
    return zwlr_data_control_manager_v1_get_data_device(m, s);
  }
  static Source* create_source(Manager* m) { return zwlr_data_control_manager_v1_create_data_source(m); }
  static void add_listener(Device* d, const DeviceListener* l, void* data) {
    zwlr_data_control_device_v1_add_listener(d, l, data);
  }
  static void add_listener(Offer* o, const OfferListener* l, void* data) {
    zwlr_data_control_offer_v1_add_listener(o, l, data);
  }
  static void add_listener(Source* s, const SourceListener* l, void* data) {
    zwlr_data_control_source_v1_add_listener(s, l, data);
  }
  static void receive(Offer* o, const char* mime, int fd) { zwlr_data_control_offer_v1_receive(o, mime, fd); }
  static void offer(Source* s, const char* mime) { zwlr_data_control_source_v1_offer(s, mime); }
  static void set_selection(Device* d, Source* s) { zwlr_data_control_device_v1_set_selection(d, s); }
  static void destroy(Offer* o) { zwlr_data_control_offer_v1_destroy(o); }
  static void destroy(Source* s) { zwlr_data_control_source_v1_destroy(s); }
  static void destroy(Device* d) { zwlr_data_control_device_v1_destroy(d); }
  static void destroy(Manager* m) { zwlr_data_control_manager_v1_destroy(m); }
};

struct ExtProtocol {
  using Manager = ext_data_control_manager_v1;
  using Device = ext_data_control_device_v1;
  using Offer = ext_data_control_offer_v1;
  using Source = ext_data_control_source_v1;
  using DeviceListener = ext_data_control_device_v1_listener;
  using OfferListener = ext_data_control_offer_v1_listener;
  using SourceListener = ext_data_control_source_v1_listener;
  static constexpr const wl_interface* manager_interface = &ext_data_control_manager_v1_interface;
  static constexpr uint32_t version = 1;
  static Device* get_device(Manager* m, wl_seat* s) {
    return ext_data_control_manager_v1_get_data_device(m, s);
  }
  static Source* create_source(Manager* m) { return ext_data_control_manager_v1_create_data_source(m); }
  static void add_listener(Device* d, const DeviceListener* l, void* data) {
    ext_data_control_device_v1_add_listener(d, l, data);
  }
  static void add_listener(Offer* o, const OfferListener* l, void* data) {
    ext_data_control_offer_v1_add_listener(o, l, data);
  }
  static void add_listener(Source* s, const SourceListener* l, void* data) {
    ext_data_control_source_v1_add_listener(s, l, data);
  }
  static void receive(Offer* o, const char* mime, int fd) { ext_data_control_offer_v1_receive(o, mime, fd); }
  static void offer(Source* s, const char* mime) { ext_data_control_source_v1_offer(s, mime); }
  static void set_selection(Device* d, Source* s) { ext_data_control_device_v1_set_selection(d, s); }
  static void destroy(Offer* o) { ext_data_control_offer_v1_destroy(o); }
  static void destroy(Source* s) { ext_data_control_source_v1_destroy(s); }
  static void destroy(Device* d) { ext_data_control_device_v1_destroy(d); }
  static void destroy(Manager* m) { ext_data_control_manager_v1_destroy(m); }
};

// A fresh connection whose compositor offers data-control, with its first
// seat; ext-data-control-v1 where offered, else the wlroots protocol.
struct DataControlConnection {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  uint32_t manager = 0;  // the manager's global
  bool ext = false;
};

// Throws std::runtime_error with a sentence that ends in `purpose` ("to read
// the clipboard") when there is no display, seat or data-control.
DataControlConnection connect_data_control(const std::string& purpose);

// The same check on a connection the caller has: why `display` offers no
// data-control to `purpose`, as a sentence; empty when it does.
std::string data_control_problem(wl_display* display, const std::string& purpose);

// One turn of a connection's own thread: sleeps until the display or one of
// `fds` has something, reads and dispatches the display's events and drains
// the wake-up pipe `wake`. fds[0] and fds[1] are filled in here (the display
// and `wake`); the caller's own descriptors follow, and their revents say
// what they have. False once the connection is broken.
bool dispatch_turn(wl_display* display, int wake, std::vector<pollfd>& fds);

// The manager of protocol P; the registry is done with afterwards.
template <typename P>
typename P::Manager* bind_manager(DataControlConnection& c) {
  auto* manager = static_cast<typename P::Manager*>(
      wl_registry_bind(c.registry, c.manager, P::manager_interface, P::version));
  wl_registry_destroy(c.registry);
  c.registry = nullptr;
  return manager;
}

}  // namespace platform::wayland
