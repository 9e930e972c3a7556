// Reading the clipboard on Wayland without the keyboard focus, through the
// data-control protocol, on a Wayland connection of the reader's own.
//
// A thread keeps up with the compositor: it learns of every new clipboard
// content (an offer with its formats) as it appears. A read asks that thread
// for a round trip, so every change made before the read is known, and then
// for a pipe on which the owner writes the text; the reading thread drains
// the pipe itself, so a large text or a slow owner holds up nobody else.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/text_decoding.h"
#include "platform/wayland/data_control.h"
#include "platform/wayland/wayland_services.h"

namespace platform::wayland {
namespace {

using Clock = std::chrono::steady_clock;

// How the text comes over in each text format, best first. Formats are
// compared without regard to case (a charset's name has none).
enum class Encoding { Utf8, Latin1 };
struct TextFormat {
  const char* mime;
  Encoding encoding;
};
constexpr TextFormat kTextFormats[] = {
    {"text/plain;charset=utf-8", Encoding::Utf8},
    {"UTF8_STRING", Encoding::Utf8},
    // Without a charset: what every current program means by it.
    {"text/plain", Encoding::Utf8},
    {"STRING", Encoding::Latin1},
};

bool same_format(const std::string& a, const char* b) {
  return a.size() == std::strlen(b) && std::equal(a.begin(), a.end(), b, [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// What a read gets from the connection's thread: the pipe the owner writes
// to (closed with the answer, if the read has given up), or why not.
struct Answer {
  Fd pipe;  // -1: the clipboard holds no text
  Encoding encoding = Encoding::Utf8;
  std::string error;
};

template <typename P>
class DataControlReader final : public ClipboardReader {
 public:
  DataControlReader(wl_display* display, wl_seat* seat, typename P::Manager* manager,
                    std::chrono::milliseconds timeout)
      : timeout_(timeout), display_(display), seat_(seat), manager_(manager) {
    device_ = P::get_device(manager_, seat_);
    static const typename P::DeviceListener device_listener = {
        &DataControlReader::on_data_offer,
        &DataControlReader::on_selection,
        &DataControlReader::on_finished,
        &DataControlReader::on_primary_selection,
    };
    P::add_listener(device_, &device_listener, this);
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      broken_ =
          std::string("The clipboard reader could not make its wake-up pipe: ") + std::strerror(errno) + ".";
      return;
    }
    wake_read_ = Fd(fds[0]);
    wake_write_ = Fd(fds[1]);
    // The device's first selection event is the clipboard as it is now.
    if (wl_display_roundtrip(display_) < 0) {
      broken_ = "The Wayland display broke off the connection; the clipboard can't be read.";
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }

  ~DataControlReader() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    if (thread_.joinable()) {
      wake();
      thread_.join();
    }
    for (auto& [sync, r] : syncs_) wl_callback_destroy(sync);
    forget_offer(selection_);
    for (auto& [offer, formats] : offers_) P::destroy(offer);
    if (device_) P::destroy(device_);
    P::destroy(manager_);
    wl_seat_destroy(seat_);
    wl_display_disconnect(display_);
  }

  std::string read_text() override {
    const Clock::time_point deadline = Clock::now() + timeout_;
    std::future<Answer> pending;
    {
      std::lock_guard lock(mutex_);
      if (!broken_.empty()) throw ClipboardReadError(broken_);
      Request r;
      pending = r.answer.get_future();
      requests_.push_back(std::move(r));
    }
    wake();
    if (pending.wait_until(deadline) != std::future_status::ready) throw timed_out();
    Answer answer = pending.get();
    if (!answer.error.empty()) throw ClipboardReadError(answer.error);
    if (answer.pipe.get() < 0) return {};

    std::string bytes;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(answer.pipe.get(), buf, sizeof buf);
      if (n > 0) {
        bytes.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN)
        throw ClipboardReadError(std::string("Reading the clipboard's text failed: ") + std::strerror(errno) +
                                 ".");
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) throw timed_out();
      pollfd fd{answer.pipe.get(), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left));
    }
    // Nearly every owner hands over well-formed UTF-8: kept as it came, a
    // large text is not copied once more.
    if (answer.encoding == Encoding::Utf8 && is_valid_utf8(bytes)) return bytes;
    std::string text;
    text.reserve(bytes.size());
    if (answer.encoding == Encoding::Latin1)
      append_latin1(text, bytes);
    else
      append_valid_utf8(text, bytes);
    return text;
  }

 private:
  struct Request {
    std::promise<Answer> answer;
    wl_callback* sync = nullptr;
  };

  ClipboardReadError timed_out() const {
    const auto ms = timeout_.count();
    return ClipboardReadError(
        "The program that holds the clipboard did not hand over its text within " +
        (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") + ".");
  }

  void wake() {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_write_.get(), &byte, 1);
  }

  // ---- The connection's thread.

  void serve() {
    std::vector<pollfd> fds;
    for (;;) {
      if (!dispatch_turn(display_, wake_read_.get(), fds)) return fail();
      if ((fds[1].revents & POLLIN) && !take_requests()) return;
    }
  }

  // Asks for a round trip for every new read; false once the reader stops.
  bool take_requests() {
    std::deque<Request> fresh;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        for (Request& r : requests_)
          r.answer.set_value(Answer{Fd(), Encoding::Utf8, "The clipboard reader stopped."});
        requests_.clear();
        return false;
      }
      fresh.swap(requests_);
    }
    static const wl_callback_listener listener = {&DataControlReader::on_synced};
    for (Request& r : fresh) {
      auto* waiting = new Request(std::move(r));
      waiting->sync = wl_display_sync(display_);
      wl_callback_add_listener(waiting->sync, &listener, this);
      syncs_[waiting->sync] = std::unique_ptr<Request>(waiting);
    }
    return true;
  }

  static void on_synced(void* data, wl_callback* callback, uint32_t) {
    auto* self = static_cast<DataControlReader*>(data);
    auto it = self->syncs_.find(callback);
    wl_callback_destroy(callback);
    if (it == self->syncs_.end()) return;
    std::unique_ptr<Request> r = std::move(it->second);
    self->syncs_.erase(it);
    r->answer.set_value(self->start_transfer());
  }

  // Every change before the round trip is known now: the pipe for the
  // current content's best text format.
  Answer start_transfer() {
    Answer answer;
    if (!selection_) return answer;
    const std::vector<std::string>& formats = offers_[selection_];
    for (const TextFormat& f : kTextFormats) {
      auto it = std::find_if(formats.begin(), formats.end(),
                             [&](const std::string& m) { return same_format(m, f.mime); });
      if (it == formats.end()) continue;
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) {
        answer.error =
            std::string("The clipboard reader could not make a pipe: ") + std::strerror(errno) + ".";
        return answer;
      }
      Fd write_end(fds[1]);
      answer.pipe = Fd(fds[0]);
      ::fcntl(answer.pipe.get(), F_SETFL, O_NONBLOCK);
      answer.encoding = f.encoding;
      P::receive(selection_, it->c_str(), write_end.get());
      // The descriptor is sent with the request; our copy of the write end
      // must be closed, or the pipe would never end.
      wl_display_flush(display_);
      return answer;
    }
    return answer;  // only formats that are not text
  }

  void fail() {
    std::lock_guard lock(mutex_);
    broken_ = "The connection to the Wayland display broke; the clipboard can't be read.";
    for (Request& r : requests_) r.answer.set_value(Answer{Fd(), Encoding::Utf8, broken_});
    requests_.clear();
    for (auto& [sync, r] : syncs_) r->answer.set_value(Answer{Fd(), Encoding::Utf8, broken_});
    syncs_.clear();
  }

  void forget_offer(typename P::Offer* offer) {
    if (!offer) return;
    offers_.erase(offer);
    P::destroy(offer);
  }

  static void on_data_offer(void* data, typename P::Device*, typename P::Offer* offer) {
    auto* self = static_cast<DataControlReader*>(data);
    static const typename P::OfferListener listener = {&DataControlReader::on_offer_format};
    self->offers_[offer];
    P::add_listener(offer, &listener, self);
  }

  static void on_offer_format(void* data, typename P::Offer* offer, const char* mime) {
    static_cast<DataControlReader*>(data)->offers_[offer].push_back(mime);
  }

  static void on_selection(void* data, typename P::Device*, typename P::Offer* offer) {
    auto* self = static_cast<DataControlReader*>(data);
    if (self->selection_ != offer) self->forget_offer(self->selection_);
    self->selection_ = offer;
  }

  static void on_primary_selection(void* data, typename P::Device*, typename P::Offer* offer) {
    static_cast<DataControlReader*>(data)->forget_offer(offer);
  }

  // The seat went away: nothing more can be read from it.
  static void on_finished(void* data, typename P::Device* device) {
    auto* self = static_cast<DataControlReader*>(data);
    P::destroy(device);
    self->device_ = nullptr;
    self->forget_offer(self->selection_);
    self->selection_ = nullptr;
    std::lock_guard lock(self->mutex_);
    self->broken_ = "The compositor ended the clipboard access of this seat.";
  }

  const std::chrono::milliseconds timeout_;
  wl_display* display_;
  wl_seat* seat_;
  typename P::Manager* manager_;
  typename P::Device* device_ = nullptr;
  std::thread thread_;
  Fd wake_read_, wake_write_;

  std::mutex mutex_;
  std::deque<Request> requests_;  // under mutex_
  bool stopping_ = false;         // under mutex_
  std::string broken_;            // under mutex_: why no read can succeed any more

  // Touched by the connection's thread only (and by the constructor and
  // destructor, when it does not run).
  std::map<typename P::Offer*, std::vector<std::string>> offers_;
  typename P::Offer* selection_ = nullptr;
  std::map<wl_callback*, std::unique_ptr<Request>> syncs_;
};

}  // namespace

std::unique_ptr<ClipboardReader> make_data_control_clipboard_reader(std::chrono::milliseconds timeout) {
  DataControlConnection c = connect_data_control("read the clipboard");
  if (c.ext) {
    auto* manager = bind_manager<ExtProtocol>(c);
    return std::make_unique<DataControlReader<ExtProtocol>>(c.display, c.seat, manager, timeout);
  }
  auto* manager = bind_manager<WlrProtocol>(c);
  return std::make_unique<DataControlReader<WlrProtocol>>(c.display, c.seat, manager, timeout);
}

}  // namespace platform::wayland
