/*
 * Runs a minimal Wayland display on its own thread, offering clients a seat on a socket named
 * after the process id. The constructor sets up the socket and the seat before the event loop
 * starts, so that thread has the display to itself until the destructor stops it.
 */
#include "support/wayland_bare_compositor.h"

#include <unistd.h>
#include <wayland-server.h>

#include <stdexcept>
#include <thread>

namespace qm_test {

struct BareCompositor::State {
  wl_display* display = nullptr;
  std::string socket;
  std::thread thread;
};

BareCompositor::BareCompositor() : s_(std::make_unique<State>()) {
  s_->display = wl_display_create();
  if (!s_->display) throw std::runtime_error("no Wayland display could be made");
  s_->socket = "quillmint-bare-" + std::to_string(getpid());
  if (wl_display_add_socket(s_->display, s_->socket.c_str()) != 0) {
    wl_display_destroy(s_->display);
    throw std::runtime_error("no socket " + s_->socket + " for the bare compositor");
  }
  // A seat that only has to exist: clients bind it and ask nothing of it.
  wl_global_create(s_->display, &wl_seat_interface, 1, nullptr,
                   [](wl_client* client, void*, uint32_t version, uint32_t id) {
                     wl_resource* seat = wl_resource_create(client, &wl_seat_interface, version, id);
                     // The seat is offered at version 1, where capabilities is the only event it
                     // has to send.
                     if (seat) wl_seat_send_capabilities(seat, WL_SEAT_CAPABILITY_KEYBOARD);
                   });
  s_->thread = std::thread([display = s_->display] { wl_display_run(display); });
}

BareCompositor::~BareCompositor() {
  // The loop must have ended before anything is destroyed, hence the join. Clients go before the
  // display, because wl_display_destroy doesn't destroy them itself.
  wl_display_terminate(s_->display);
  s_->thread.join();
  wl_display_destroy_clients(s_->display);
  wl_display_destroy(s_->display);
}

const std::string& BareCompositor::socket() const { return s_->socket; }

}  // namespace qm_test
