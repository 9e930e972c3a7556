#pragma once
// The half of a hotkey service that is the same on every OS: the request
// queue and its hop to the service thread, batching, the table of bound
// combinations and the wording of every refusal. An OS file supplies only
// the key mapping, the grabs and its event loop with its wake-up.
//
// Private to src/platform: nothing outside it sees more than HotkeyService.

#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/hotkey_grammar.h"
#include "platform/hotkey_service.h"

namespace platform {

// A combination in the OS's own terms: its key code and modifier mask.
struct NativeKey {
  unsigned code = 0;
  unsigned mods = 0;
  auto operator<=>(const NativeKey&) const = default;
};

// How far the OS got with grabbing a batch, in order.
struct GrabOutcome {
  std::size_t grabbed = 0;       // the first `grabbed` keys are held; the others not at all
  bool taken_elsewhere = false;  // the next key is held by another program
  std::string os_error;          // otherwise what the OS said about it, as "X error 10"
};

class HotkeyServiceBase : public HotkeyService {
 public:
  void register_hotkey(const std::string& text, std::function<void()> on_press) final;
  BatchOutcome register_hotkeys(std::vector<HotkeyRegistration> hotkeys) final;
  void remove_all() final;
  void on_registration_changed(RegistrationChanged listener) final;

 protected:
  HotkeyServiceBase() = default;
  ~HotkeyServiceBase() override;

  // Starts the service thread on event_loop() and returns once the loop has
  // called loop_ready(). The last step of the OS service's constructor.
  void start();
  // Releases every grab, ends the loop and joins the thread. The first step
  // of the OS service's destructor, while what the loop uses still exists.
  void stop();

  // ---- What each OS supplies. All but wake() run on the service thread.

  // The OS's code and modifiers for `key`; nothing when this keyboard has no
  // such key.
  virtual std::optional<NativeKey> native_key(const ParsedHotkey& key) = 0;
  // Grabs `keys` in order and stops at the first one the OS refuses; nothing
  // of the refused one or of those after it may stay grabbed.
  virtual GrabOutcome grab(const std::vector<NativeKey>& keys) = 0;
  // Releases `keys`: every combination bound (remove all, stop).
  virtual void ungrab(const std::vector<NativeKey>& keys) = 0;
  // Calls loop_ready() once wake() can reach it, then delivers presses
  // (callback_for) and calls serve_requests() after every wake(), until it
  // returns false.
  virtual void event_loop() = 0;
  // From any thread: makes the loop call serve_requests() soon.
  virtual void wake() = 0;

  // ---- For the event loop.
  void loop_ready();
  // Handles every queued request; false once the service is to stop.
  bool serve_requests();
  // The callback bound to `key`, as a copy (it may rebind); empty if none.
  std::function<void()> callback_for(const NativeKey& key) const;
  std::vector<NativeKey> bound_keys() const;
  // The keyboard's layout changed: every registration is mapped and grabbed
  // anew, in the order made; one whose key the layout lacks, that now falls
  // on an earlier one's combination or that another program holds there is
  // left ungrabbed until a later change brings it back. Changes are told to
  // the listener.
  void remap_registrations();

 private:
  struct Entry {
    std::string text;
    ParsedHotkey parsed;
    std::function<void()> on_press;
  };
  // A registration as made, and where it is grabbed now (nothing while the
  // layout gives it no place).
  struct Registration {
    Entry entry;
    std::optional<NativeKey> key;
  };
  enum class Kind { Register, RemoveAll, Stop };
  struct Request {
    Kind kind;
    std::vector<Entry> entries;
    // How far it got and, when it stopped short, why. A message, not an
    // exception_ptr: the caller throws its own HotkeyError, so no exception
    // object is shared between threads.
    std::promise<BatchOutcome> done;
  };

  bool on_service_thread() const { return std::this_thread::get_id() == service_thread_; }
  BatchOutcome run_request(Request r);
  std::future<BatchOutcome> submit(Request r);
  void handle(Request& r);
  BatchOutcome do_register(std::vector<Entry>& entries);
  void release_all();
  void thread_body();

  std::mutex queue_mutex_;
  std::deque<Request> queue_;
  bool ended_ = false;  // under queue_mutex_: the loop is gone, requests are answered at once
  std::promise<void> ready_;
  bool ready_sent_ = false;
  std::thread::id service_thread_;
  std::thread thread_;
  void tell(const std::string& text, const std::string& refusal);

  // Touched by the service thread only.
  std::map<NativeKey, std::function<void()>> bound_;
  std::vector<Registration> registrations_;
  std::mutex listener_mutex_;
  RegistrationChanged listener_;
};

}  // namespace platform
