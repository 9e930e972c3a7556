#pragma once
// What the two Wayland hotkey services share: their thread's loop over a
// session bus connection and a wake-up pipe, the map between combinations
// and shortcut ids, and turning the desktop's press and release signals into
// one press per key stroke.
//
// Private to src/platform/wayland.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/hotkey_service_base.h"
#include "platform/wayland/session_bus.h"

namespace platform::wayland {

class BusHotkeyService : public HotkeyServiceBase {
 protected:
  using Clock = std::chrono::steady_clock;

  explicit BusHotkeyService(Bus bus);
  ~BusHotkeyService() override;

  sd_bus* bus() const { return bus_.get(); }

  // Every combination the grammar names has a Plasma key code; the id is the
  // combination's canonical text.
  std::optional<NativeKey> native_key(const ParsedHotkey& key) override;
  const std::string& id_of(const NativeKey& key) const { return shortcuts_.at(key).id; }
  const ParsedHotkey& parsed_of(const NativeKey& key) const { return shortcuts_.at(key).parsed; }
  int key_code(const NativeKey& key) const { return static_cast<int>(key.code); }

  // From signal handlers. The desktop repeats the press while the keys are
  // held; only the first of them until the release is a press for us. They
  // are delivered once the loop is back at its top, never in the middle of a
  // request.
  void shortcut_pressed(const std::string& id);
  void shortcut_released(const std::string& id);
  // Presses under way end with a new binding (their releases may never come).
  void forget_held() { held_.clear(); }

  // Handles the bus until `done()` holds (true) or the deadline passes
  // (false). Throws BusError when the connection breaks.
  bool wait_until(const std::function<bool()>& done, Clock::time_point deadline);

  void event_loop() override;
  void wake() override;

 private:
  Bus bus_;
  int wake_read_ = -1, wake_write_ = -1;
  // Touched by the service thread only.
  struct Shortcut {
    std::string id;
    ParsedHotkey parsed;
  };
  std::map<NativeKey, Shortcut> shortcuts_;
  std::map<std::string, NativeKey> keys_;
  std::set<std::string> held_;
  std::vector<std::string> pending_;
};

// Throws std::runtime_error, with a sentence, unless the desktop's portal
// has the shortcuts interface.
void require_shortcuts_portal(sd_bus* bus);

// kglobalaccel, Plasma's shortcut registry, which also backs Plasma's
// shortcuts portal: what it says about a key and about one component.
class PlasmaShortcuts {
 public:
  explicit PlasmaShortcuts(sd_bus* bus, std::string component)
      : bus_(bus), component_(std::move(component)) {}

  // Whether kglobalaccel is on the bus at all.
  static bool present(sd_bus* bus);

  // `Component's "Action"` for every action other than `id` of ours that
  // holds `key`, active or only reserved.
  std::vector<std::string> holders(int key, const std::string& id) const;
  // The keys that `id` of our component actually has.
  std::vector<int> active_keys(const std::string& id) const;
  // The shortcut names of our component; empty when it has none.
  std::vector<std::string> names() const;
  // Removes the action, which frees its key for other programs.
  void unregister(const std::string& id) const;
  // The component's object path (where its press signals come from).
  std::string component_path() const;

  const std::string& component() const { return component_; }

 private:
  sd_bus* bus_;
  std::string component_;
};

}  // namespace platform::wayland
