// Global hotkeys through RegisterHotKey on a thread of our own. Hotkeys
// registered without a window belong to the registering thread and arrive in
// its message queue, so every registration is made on the service thread.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/hotkey_grammar.h"
#include "platform/hotkey_service_base.h"
#include "platform/win32/win32_services.h"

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
      {"space", VK_SPACE},       {"enter", VK_RETURN},       {"tab", VK_TAB},
      {"escape", VK_ESCAPE},     {"backspace", VK_BACK},     {"delete", VK_DELETE},
      {"insert", VK_INSERT},     {"home", VK_HOME},          {"end", VK_END},
      {"page_up", VK_PRIOR},     {"page_down", VK_NEXT},     {"up", VK_UP},
      {"down", VK_DOWN},         {"left", VK_LEFT},          {"right", VK_RIGHT},
      {"minus", VK_OEM_MINUS},   {"equal", VK_OEM_PLUS},     {"plus", VK_OEM_PLUS},
      {"bracketleft", VK_OEM_4}, {"bracketright", VK_OEM_6}, {"semicolon", VK_OEM_1},
      {"apostrophe", VK_OEM_7},  {"comma", VK_OEM_COMMA},    {"period", VK_OEM_PERIOD},
      {"slash", VK_OEM_2},       {"backslash", VK_OEM_5},    {"grave", VK_OEM_3},
  };
  for (const auto& [name, vk] : table)
    if (key == name) return vk;
  return 0;
}

// RegisterHotKey ids must stay within 0x0000..0xBFFF for an application.
// A combination is its own id: virtual keys are below 0x100 and the four
// modifier bits fit above them.
int id_for(const NativeKey& k) { return static_cast<int>(1 + ((k.mods << 8) | k.code)); }
NativeKey key_for(WPARAM id) {
  const unsigned n = static_cast<unsigned>(id) - 1;
  return NativeKey{n & 0xFFu, n >> 8};
}

class Win32HotkeyService final : public HotkeyServiceBase {
 public:
  Win32HotkeyService() { start(); }
  ~Win32HotkeyService() override { stop(); }

 private:
  std::optional<NativeKey> native_key(const ParsedHotkey& key) override {
    const UINT vk = virtual_key(key.key);
    if (vk == 0) return std::nullopt;
    return NativeKey{vk, win_modifiers(key.modifiers)};
  }

  GrabOutcome grab(const std::vector<NativeKey>& keys) override {
    GrabOutcome outcome;
    for (const NativeKey& k : keys) {
      if (!RegisterHotKey(nullptr, id_for(k), k.mods | MOD_NOREPEAT, k.code)) {
        const DWORD err = GetLastError();
        outcome.taken_elsewhere = err == ERROR_HOTKEY_ALREADY_REGISTERED;
        outcome.os_error = "Windows error " + std::to_string(err);
        break;
      }
      ++outcome.grabbed;
    }
    return outcome;
  }

  void ungrab(const std::vector<NativeKey>& keys) override {
    for (const NativeKey& k : keys) UnregisterHotKey(nullptr, id_for(k));
  }

  void wake() override {
    // Only the first wake-up matters; the loop empties the whole queue.
    PostThreadMessageW(thread_id_, kWakeMessage, 0, 0);
  }

  void event_loop() override {
    thread_id_ = GetCurrentThreadId();
    // The message queue exists only once the thread has touched it, and
    // PostThreadMessageW to a thread without one fails.
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    loop_ready();

    while (true) {
      const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
      if (got == 0 || got == -1) break;
      if (msg.hwnd == nullptr && msg.message == WM_HOTKEY) {
        // A copy: the callback may rebind, which replaces the table.
        if (std::function<void()> callback = callback_for(key_for(msg.wParam))) callback();
      } else if (msg.hwnd == nullptr && msg.message == kWakeMessage) {
        if (!serve_requests()) break;
      } else {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
  }

  // Written by the loop before loop_ready(), read by wake() after it.
  DWORD thread_id_ = 0;
};

}  // namespace

std::unique_ptr<HotkeyService> win32::make_hotkey_service() { return std::make_unique<Win32HotkeyService>(); }

}  // namespace platform
