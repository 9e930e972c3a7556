// Global hotkeys through RegisterHotKey on a thread of our own. Hotkeys
// registered without a window belong to the registering thread and arrive in
// its message queue, so every registration is made on the service thread.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/hotkey_grammar.h"
#include "platform/hotkey_service.h"

// Older SDK headers hide it behind _WIN32_WINNT >= 0x0601.
#ifndef MOD_NOREPEAT
#define MOD_NOREPEAT 0x4000
#endif

namespace platform {
namespace {

// Posted to the service thread: "the request queue has something".
constexpr UINT kWakeMessage = WM_APP + 1;

UINT win_modifiers(unsigned mods) {
  UINT m = 0;
  if (mods & kModCtrl) m |= MOD_CONTROL;
  if (mods & kModShift) m |= MOD_SHIFT;
  if (mods & kModAlt) m |= MOD_ALT;
  if (mods & kModSuper) m |= MOD_WIN;
  return m;
}

UINT virtual_key(const std::string& key) {
  if (key.size() == 1) {
    const char c = key[0];
    if (c >= 'a' && c <= 'z') return static_cast<UINT>('A' + (c - 'a'));
    if (c >= '0' && c <= '9') return static_cast<UINT>(c);
    return 0;
  }
  if (key[0] == 'f' && key.size() <= 3 && key[1] >= '0' && key[1] <= '9')
    return static_cast<UINT>(VK_F1 + std::stoi(key.substr(1)) - 1);
  // VK_OEM_PLUS is the key that carries "=" and "+" on every layout.
  static const std::pair<const char*, UINT> table[] = {
      {"space", VK_SPACE},         {"enter", VK_RETURN},        {"tab", VK_TAB},
      {"escape", VK_ESCAPE},       {"backspace", VK_BACK},      {"delete", VK_DELETE},
      {"insert", VK_INSERT},       {"home", VK_HOME},           {"end", VK_END},
      {"page_up", VK_PRIOR},       {"page_down", VK_NEXT},      {"up", VK_UP},
      {"down", VK_DOWN},           {"left", VK_LEFT},           {"right", VK_RIGHT},
      {"minus", VK_OEM_MINUS},     {"equal", VK_OEM_PLUS},      {"plus", VK_OEM_PLUS},
      {"bracketleft", VK_OEM_4},   {"bracketright", VK_OEM_6},  {"semicolon", VK_OEM_1},
      {"apostrophe", VK_OEM_7},    {"comma", VK_OEM_COMMA},     {"period", VK_OEM_PERIOD},
      {"slash", VK_OEM_2},         {"backslash", VK_OEM_5},     {"grave", VK_OEM_3},
  };
  for (const auto& [name, vk] : table)
    if (key == name) return vk;
  return 0;
}

struct Registration {
  int id;
  UINT mods;
  UINT vk;
  std::function<void()> on_press;
};

struct RegisterRequest {
  std::string text;
  ParsedHotkey parsed;
  std::function<void()> on_press;
};
struct RemoveAllRequest {};
struct StopRequest {};

struct Request {
  std::variant<RegisterRequest, RemoveAllRequest, StopRequest> what;
  // Empty when done; else why it failed. A message, not an exception_ptr:
  // the caller throws its own HotkeyError, so no exception object is shared
  // between threads.
  std::promise<std::string> done;
};

class Win32HotkeyService final : public HotkeyService {
 public:
  Win32HotkeyService() {
    std::promise<void> ready;
    std::future<void> ready_future = ready.get_future();
    thread_ = std::thread([this, ready = std::move(ready)]() mutable { run(ready); });
    // Requests may be posted only once the thread's message queue exists.
    ready_future.get();
  }

  ~Win32HotkeyService() override {
    submit(Request{StopRequest{}, {}}).wait();
    thread_.join();
  }

  void register_hotkey(const std::string& text, std::function<void()> on_press) override {
    ParsedHotkey parsed = parse_hotkey(text);  // refused texts never reach the thread
    run_request(Request{RegisterRequest{text, std::move(parsed), std::move(on_press)}, {}});
  }

  void remove_all() override { run_request(Request{RemoveAllRequest{}, {}}); }

 private:
  bool on_service_thread() const { return GetCurrentThreadId() == thread_id_; }

  // A callback that rebinds runs on the service thread, which must not wait
  // for itself.
  void run_request(Request r) {
    std::string failure;
    if (on_service_thread()) {
      std::future<std::string> f = r.done.get_future();
      handle(r);
      failure = f.get();
    } else {
      failure = submit(std::move(r)).get();
    }
    if (!failure.empty()) throw HotkeyError(failure);
  }

  std::future<std::string> submit(Request r) {
    std::future<std::string> f = r.done.get_future();
    {
      std::lock_guard lock(queue_mutex_);
      queue_.push_back(std::move(r));
    }
    // Only the first wake-up matters; the thread empties the whole queue.
    PostThreadMessageW(thread_id_, kWakeMessage, 0, 0);
    return f;
  }

  void run(std::promise<void>& ready) {
    thread_id_ = GetCurrentThreadId();
    // The message queue exists only once the thread has touched it, and
    // PostThreadMessageW to a thread without one fails.
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    ready.set_value();

    bool running = true;
    while (running) {
      const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
      if (got == 0 || got == -1) break;
      if (msg.hwnd == nullptr && msg.message == WM_HOTKEY) {
        std::function<void()> callback;
        for (const Registration& reg : registrations_)
          if (reg.id == static_cast<int>(msg.wParam)) callback = reg.on_press;
        // A copy: the callback may rebind, which replaces registrations_.
        if (callback) callback();
      } else if (msg.hwnd == nullptr && msg.message == kWakeMessage) {
        std::deque<Request> batch;
        {
          std::lock_guard lock(queue_mutex_);
          batch.swap(queue_);
        }
        for (Request& r : batch) {
          if (std::holds_alternative<StopRequest>(r.what)) running = false;
          handle(r);
        }
      } else {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    unregister_all();
  }

  void handle(Request& r) {
    try {
      if (auto* reg = std::get_if<RegisterRequest>(&r.what))
        do_register(*reg);
      else if (std::holds_alternative<RemoveAllRequest>(r.what))
        unregister_all();
      r.done.set_value({});
    } catch (const HotkeyError& e) {
      r.done.set_value(e.what());
    } catch (const std::exception& e) {
      r.done.set_value(std::string("The hotkey service failed: ") + e.what());
    }
  }


  void do_register(RegisterRequest& req) {
    const std::string q = "\"" + req.text + "\"";
    const UINT vk = virtual_key(req.parsed.key);
    if (vk == 0) throw HotkeyError("The key \"" + req.parsed.key + "\" of the hotkey " + q + " has no key code.");
    const UINT mods = win_modifiers(req.parsed.modifiers);
    for (const Registration& reg : registrations_)
      if (reg.vk == vk && reg.mods == mods)
        throw HotkeyError("The hotkey " + q + " is already bound to another verb.");

    const int id = next_id_;
    // Ids must stay within 0x0000..0xBFFF for an application.
    next_id_ = next_id_ >= 0xBFFF ? 1 : next_id_ + 1;
    if (!RegisterHotKey(nullptr, id, mods | MOD_NOREPEAT, vk)) {
      const DWORD err = GetLastError();
      if (err == ERROR_HOTKEY_ALREADY_REGISTERED)
        throw HotkeyError("The hotkey " + q + " is already taken by another program.");
      throw HotkeyError("The hotkey " + q + " could not be registered (Windows error " + std::to_string(err) +
                        ").");
    }
    registrations_.push_back(Registration{id, mods, vk, std::move(req.on_press)});
  }

  void unregister_all() {
    for (const Registration& reg : registrations_) UnregisterHotKey(nullptr, reg.id);
    registrations_.clear();
  }

  std::mutex queue_mutex_;
  std::deque<Request> queue_;
  // Touched by the service thread only.
  std::vector<Registration> registrations_;
  int next_id_ = 1;
  DWORD thread_id_ = 0;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<HotkeyService> make_hotkey_service() { return std::make_unique<Win32HotkeyService>(); }

}  // namespace platform
