// Global hotkeys through kglobalaccel, Plasma's shortcut registry, for a
// Plasma session whose shortcuts portal can't be used: each hotkey is an
// action of our own component, set to exactly its key (not to one a user
// saved for it earlier), and pressed as kglobalaccel signals it.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/wayland/bus_hotkey_service.h"
#include "platform/wayland/shortcut_keys.h"
#include "platform/wayland/wayland_services.h"

namespace platform::wayland {
namespace {

constexpr const char* kGlobalAccel = "org.kde.kglobalaccel";
constexpr const char* kComponentInterface = "org.kde.kglobalaccel.Component";
constexpr auto kCallTimeout = std::chrono::seconds(5);
// kglobalaccel's setShortcut flags: the action is present (its program
// runs), and the key given is meant, not one saved for the action before.
constexpr uint32_t kSetPresent = 2, kNoAutoloading = 4;

class KGlobalAccelHotkeyService final : public BusHotkeyService {
 public:
  KGlobalAccelHotkeyService(Bus bus, std::string component, std::string title)
      : BusHotkeyService(std::move(bus)),
        plasma_(this->bus(), std::move(component)),
        title_(std::move(title)) {
    start();
  }

  ~KGlobalAccelHotkeyService() override { stop(); }

 private:
  static int on_signal(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<KGlobalAccelHotkeyService*>(data);
    const char *component = nullptr, *id = nullptr;
    if (sd_bus_message_read(m, "ss", &component, &id) < 0 || self->plasma_.component() != component) return 0;
    if (std::string(sd_bus_message_get_member(m)) == "globalShortcutPressed")
      self->shortcut_pressed(id);
    else
      self->shortcut_released(id);
    return 0;
  }

  GrabOutcome grab(const std::vector<NativeKey>& keys) override {
    GrabOutcome outcome;
    try {
      for (const NativeKey& k : keys) {
        if (std::string why = set(k); !why.empty()) {
          outcome.os_error = why;
          break;
        }
        ++outcome.grabbed;
        listen();
      }
    } catch (const std::exception& e) {
      outcome.os_error = e.what();
      // The one under way may be half set up.
      if (outcome.grabbed < keys.size()) forget(keys[outcome.grabbed]);
    }
    return outcome;
  }

  void ungrab(const std::vector<NativeKey>& keys) override {
    forget_held();
    for (const NativeKey& k : keys) forget(k);
  }

  // Makes `key` an action of ours; the reason when kglobalaccel would not
  // give it its key, with nothing of it left behind.
  std::string set(const NativeKey& key) {
    const std::string& id = id_of(key);
    const std::string component = plasma_.component();
    Message reg = new_call(bus(), kGlobalAccel, "/kglobalaccel", "org.kde.KGlobalAccel", "doRegister");
    check(
        sd_bus_message_append(reg.get(), "as", 4, component.c_str(), id.c_str(), title_.c_str(), id.c_str()),
        "Registering a shortcut");
    call(bus(), reg, kCallTimeout);

    Message m = new_call(bus(), kGlobalAccel, "/kglobalaccel", "org.kde.KGlobalAccel", "setShortcut");
    check(sd_bus_message_append(m.get(), "as", 4, component.c_str(), id.c_str(), title_.c_str(), id.c_str()),
          "Setting a shortcut");
    check(sd_bus_message_append(m.get(), "ai", 1, key_code(key)), "Setting a shortcut");
    check(sd_bus_message_append(m.get(), "u", kSetPresent | kNoAutoloading), "Setting a shortcut");
    Message reply = call(bus(), m, kCallTimeout);
    std::vector<int> given;
    check(sd_bus_message_enter_container(reply.get(), 'a', "i"), "Reading a shortcut");
    int code = 0;
    while (check(sd_bus_message_read(reply.get(), "i", &code), "Reading a shortcut") > 0)
      if (code != 0) given.push_back(code);
    if (std::find(given.begin(), given.end(), key_code(key)) != given.end()) return {};

    const std::vector<std::string> holders = plasma_.holders(key_code(key), id);
    forget(key);
    if (!holders.empty()) return "it is held by " + holders.front();
    if (!given.empty()) return "kglobalaccel gave it " + kde_key_text(given.front()) + " instead";
    return "kglobalaccel did not give it its key";
  }

  void forget(const NativeKey& key) {
    try {
      plasma_.unregister(id_of(key));
    } catch (const BusError&) {
    }
  }

  // The component's signals, once it exists (with its first action).
  void listen() {
    if (!slots_.empty()) return;
    const std::string path = plasma_.component_path();
    for (const char* member : {"globalShortcutPressed", "globalShortcutReleased"}) {
      sd_bus_slot* slot = nullptr;
      check(sd_bus_match_signal(bus(), &slot, kGlobalAccel, path.c_str(), kComponentInterface, member,
                                &KGlobalAccelHotkeyService::on_signal, this),
            "Listening to kglobalaccel");
      slots_.emplace_back(slot);
    }
  }

  PlasmaShortcuts plasma_;
  const std::string title_;
  std::vector<Slot> slots_;
};

}  // namespace

std::unique_ptr<HotkeyService> make_kglobalaccel_hotkey_service(const std::string& component,
                                                                const std::string& title) {
  Bus bus = open_session_bus();
  if (!PlasmaShortcuts::present(bus.get()))
    throw std::runtime_error("The desktop has no kglobalaccel on the session bus.");
  return std::make_unique<KGlobalAccelHotkeyService>(std::move(bus), component, title);
}

}  // namespace platform::wayland
