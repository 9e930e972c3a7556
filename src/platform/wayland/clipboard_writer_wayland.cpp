// Puts text on the clipboard of a Wayland session without the keyboard
// focus, through data-control, on a connection and a thread of its own: the
// text set last goes to every program that pastes, until another program
// takes the clipboard.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/clipboard_writer.h"
#include "platform/wayland/data_control.h"
#include "platform/wayland/wayland_services.h"

namespace platform::wayland {
namespace {

// The formats the text is offered in; all of them are UTF-8.
constexpr const char* kOffered[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain"};
constexpr auto kSetTimeout = std::chrono::seconds(5);

template <typename P>
class Owner final : public ClipboardWriter {
 public:
  Owner(wl_display* display, wl_seat* seat, typename P::Manager* manager)
      : display_(display), seat_(seat), manager_(manager) {
    device_ = P::get_device(manager_, seat_);
    static const typename P::DeviceListener device_listener = {
        [](void*, typename P::Device*, typename P::Offer*) {},
        // Offers of the clipboard (our own among them) are of no use here.
        [](void*, typename P::Device*, typename P::Offer* offer) {
          if (offer) P::destroy(offer);
        },
        [](void* data, typename P::Device*) {
          static_cast<Owner*>(data)->fail("The compositor ended the clipboard access of this seat.");
        },
        [](void*, typename P::Device*, typename P::Offer* offer) {
          if (offer) P::destroy(offer);
        },
    };
    P::add_listener(device_, &device_listener, this);
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      broken_ =
          std::string("The clipboard owner could not make its wake-up pipe: ") + std::strerror(errno) + ".";
      return;
    }
    wake_read_ = Fd(fds[0]);
    wake_write_ = Fd(fds[1]);
    thread_ = std::thread([this] { serve(); });
  }

  ~Owner() override {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        stopping_ = true;
      }
      wake();
      thread_.join();
    }
    for (auto& [sync, r] : syncs_) wl_callback_destroy(sync);
    for (auto& [source, text] : sources_) P::destroy(source);
    if (device_) P::destroy(device_);
    P::destroy(manager_);
    wl_seat_destroy(seat_);
    wl_display_disconnect(display_);
  }

  // Returns once the compositor has made us the owner, so a paste that
  // follows gets the text.
  void write_text(std::string utf8) override {
    std::future<std::string> done;
    {
      std::lock_guard lock(mutex_);
      if (!broken_.empty()) throw ClipboardWriteError(broken_);
      Request r{std::make_shared<const std::string>(std::move(utf8)), {}};
      done = r.done.get_future();
      requests_.push_back(std::move(r));
    }
    wake();
    if (done.wait_for(kSetTimeout) != std::future_status::ready)
      throw ClipboardWriteError("The compositor did not take the clipboard within 5 s.");
    if (std::string error = done.get(); !error.empty()) throw ClipboardWriteError(error);
  }

  // A Wayland desktop's clipboard manager copies every new selection as it
  // appears, through data-control as we do: there is nothing to hand over.
  void hand_over(std::chrono::milliseconds) override {}

 private:
  using Text = std::shared_ptr<const std::string>;
  struct Request {
    Text text;
    std::promise<std::string> done;  // why it failed; empty once the compositor has it
  };
  // One paste under way: the text goes out as fast as the other program
  // takes it, beside every other paste.
  struct Transfer {
    Fd fd;
    Text text;
    size_t written = 0;
  };

  void wake() {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_write_.get(), &byte, 1);
  }

  void serve() {
    // A program that stops reading a paste closes its end; the write must
    // fail rather than end the process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    std::vector<pollfd> fds;
    for (;;) {
      fds.resize(2);
      for (const Transfer& t : transfers_) fds.push_back({t.fd.get(), POLLOUT, 0});
      if (!dispatch_turn(display_, wake_read_.get(), fds)) return fail_connection();

      // Transfers that began during this dispatch have no entry yet.
      size_t i = 2;
      for (auto it = transfers_.begin(); it != transfers_.end(); ++i) {
        if (i < fds.size() && fds[i].revents && !write_some(*it))
          it = transfers_.erase(it);
        else
          ++it;
      }
      if ((fds[1].revents & POLLIN) && !take_requests()) return;
    }
  }

  // False once the transfer is over (done, or the other side is gone).
  bool write_some(Transfer& t) {
    while (t.written < t.text->size()) {
      const ssize_t n = ::write(t.fd.get(), t.text->data() + t.written, t.text->size() - t.written);
      if (n > 0) {
        t.written += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && errno == EAGAIN;
    }
    return false;
  }

  bool take_requests() {
    std::deque<Request> fresh;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      fresh.swap(requests_);
    }
    static const typename P::SourceListener source_listener = {&Owner::on_send, &Owner::on_cancelled};
    static const wl_callback_listener synced = {&Owner::on_synced};
    for (Request& r : fresh) {
      typename P::Source* source = P::create_source(manager_);
      P::add_listener(source, &source_listener, this);
      for (const char* mime : kOffered) P::offer(source, mime);
      P::set_selection(device_, source);
      sources_[source] = r.text;
      // Past the round trip the compositor has made us the owner.
      wl_callback* sync = wl_display_sync(display_);
      wl_callback_add_listener(sync, &synced, this);
      syncs_[sync] = std::move(r.done);
    }
    return true;
  }

  static void on_synced(void* data, wl_callback* callback, uint32_t) {
    auto* self = static_cast<Owner*>(data);
    auto it = self->syncs_.find(callback);
    wl_callback_destroy(callback);
    if (it == self->syncs_.end()) return;
    it->second.set_value({});
    self->syncs_.erase(it);
  }

  static void on_send(void* data, typename P::Source* source, const char*, int32_t fd) {
    auto* self = static_cast<Owner*>(data);
    Fd pipe(fd);
    auto it = self->sources_.find(source);
    if (it == self->sources_.end()) return;
    ::fcntl(pipe.get(), F_SETFL, ::fcntl(pipe.get(), F_GETFL) | O_NONBLOCK);
    Transfer t{std::move(pipe), it->second, 0};
    if (self->write_some(t)) self->transfers_.push_back(std::move(t));
  }

  // Another program took the clipboard (or a later text of ours did).
  static void on_cancelled(void* data, typename P::Source* source) {
    auto* self = static_cast<Owner*>(data);
    self->sources_.erase(source);
    P::destroy(source);
  }

  void fail(const std::string& why) {
    std::lock_guard lock(mutex_);
    broken_ = why;
  }

  void fail_connection() {
    fail("The connection to the Wayland display broke; the clipboard can't be set.");
    for (auto& [sync, done] : syncs_) done.set_value(broken_);
    syncs_.clear();
    std::lock_guard lock(mutex_);
    for (Request& r : requests_) r.done.set_value(broken_);
    requests_.clear();
  }

  wl_display* display_;
  wl_seat* seat_;
  typename P::Manager* manager_;
  typename P::Device* device_ = nullptr;
  std::thread thread_;
  Fd wake_read_, wake_write_;

  std::mutex mutex_;
  std::deque<Request> requests_;  // under mutex_
  bool stopping_ = false;         // under mutex_
  std::string broken_;            // under mutex_

  // Touched by the connection's thread only (and by the destructor, once it
  // has ended).
  std::map<typename P::Source*, Text> sources_;
  std::map<wl_callback*, std::promise<std::string>> syncs_;
  std::list<Transfer> transfers_;
};

}  // namespace

std::unique_ptr<ClipboardWriter> make_data_control_clipboard_writer() {
  DataControlConnection c = connect_data_control("put answers on the clipboard");
  if (c.ext) {
    auto* manager = bind_manager<ExtProtocol>(c);
    return std::make_unique<Owner<ExtProtocol>>(c.display, c.seat, manager);
  }
  auto* manager = bind_manager<WlrProtocol>(c);
  return std::make_unique<Owner<WlrProtocol>>(c.display, c.seat, manager);
}

}  // namespace platform::wayland
