// Global hotkeys through the desktop's shortcuts portal
// (org.freedesktop.portal.GlobalShortcuts): one session with a stable token
// holds every verb's hotkey as a shortcut whose preferred trigger is the
// hotkey. A portal only asks the user when shortcuts are bound later; passed
// when the session is created they bind at once, so every change of the set
// is a new session.
//
// Where the portal's backend is Plasma's kglobalaccel, what it actually bound
// is asked of kglobalaccel: the portal reports a trigger that another program
// holds as bound although it never fires.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/wayland/bus_hotkey_service.h"
#include "platform/wayland/shortcut_keys.h"
#include "platform/wayland/wayland_services.h"

namespace platform::wayland {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr auto kCallTimeout = std::chrono::seconds(5);
// Creating a session asks nobody; binding later may show the user a dialog.
constexpr auto kSessionTimeout = std::chrono::seconds(10);
constexpr auto kAskTimeout = std::chrono::seconds(60);

// Shortcut id -> the trigger the portal describes for it.
using Binding = std::map<std::string, std::string>;

struct Response {
  bool done = false;
  uint32_t code = 0;
  std::string session;
  Binding shortcuts;
};

void read_shortcuts(sd_bus_message* m, Binding& out) {
  check(sd_bus_message_enter_container(m, 'v', "a(sa{sv})"), "Reading the shortcuts");
  check(sd_bus_message_enter_container(m, 'a', "(sa{sv})"), "Reading the shortcuts");
  while (sd_bus_message_enter_container(m, 'r', "sa{sv}") > 0) {
    const char* id = nullptr;
    check(sd_bus_message_read(m, "s", &id), "Reading the shortcuts");
    std::string trigger;
    read_dictionary(m, [&](const std::string& key) {
      if (key == "trigger_description") trigger = read_string_variant(m);
    });
    out[id] = trigger;
    check(sd_bus_message_exit_container(m), "Reading the shortcuts");
  }
  check(sd_bus_message_exit_container(m), "Reading the shortcuts");
  check(sd_bus_message_exit_container(m), "Reading the shortcuts");
}

int on_response(sd_bus_message* m, void* data, sd_bus_error*) {
  auto* r = static_cast<Response*>(data);
  try {
    check(sd_bus_message_read(m, "u", &r->code), "Reading the portal's answer");
    read_dictionary(m, [&](const std::string& key) {
      if (key == "session_handle")
        r->session = read_string_variant(m);
      else if (key == "shortcuts")
        read_shortcuts(m, r->shortcuts);
    });
  } catch (const BusError&) {
    r->code = 2;
  }
  r->done = true;
  return 0;
}

// The part of a request or session path that stands for our connection.
std::string sender_part(sd_bus* bus) {
  const char* unique = nullptr;
  check(sd_bus_get_unique_name(bus, &unique), "Asking the bus for our name");
  std::string s = unique[0] == ':' ? unique + 1 : unique;
  std::replace(s.begin(), s.end(), '.', '_');
  return s;
}

class PortalHotkeyService final : public BusHotkeyService {
 public:
  PortalHotkeyService(Bus bus, std::string token)
      : BusHotkeyService(std::move(bus)), token_(std::move(token)) {
    sender_ = sender_part(this->bus());
    // Plasma's portal names its shortcut component after the session token.
    if (PlasmaShortcuts::present(this->bus())) plasma_.emplace(this->bus(), token_);
    for (const char* member : {"Activated", "Deactivated"}) {
      sd_bus_slot* slot = nullptr;
      check(sd_bus_match_signal(this->bus(), &slot, kPortal, kPortalPath, kShortcuts, member,
                                &PortalHotkeyService::on_activation, this),
            "Listening to the shortcuts portal");
      slots_.emplace_back(slot);
    }
    start();
  }

  ~PortalHotkeyService() override { stop(); }

 private:
  struct Refusal {
    std::string reason;
  };

  static int on_activation(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<PortalHotkeyService*>(data);
    const char *session = nullptr, *id = nullptr;
    if (sd_bus_message_read(m, "os", &session, &id) < 0 || self->session_ != session) return 0;
    if (std::string(sd_bus_message_get_member(m)) == "Activated")
      self->shortcut_pressed(id);
    else
      self->shortcut_released(id);
    return 0;
  }

  GrabOutcome grab(const std::vector<NativeKey>& keys) override {
    std::vector<NativeKey> wanted = bound_keys();
    const std::vector<NativeKey> before = wanted;
    wanted.insert(wanted.end(), keys.begin(), keys.end());

    GrabOutcome outcome;
    Binding binding;
    try {
      binding = bind(wanted);
    } catch (const std::exception& e) {
      outcome.os_error = e.what();
      rebind_quietly(before);
      return outcome;
    }

    // kglobalaccel may be on the bus without backing this portal; then it
    // has no component of ours to ask.
    bool plasma_backed = false;
    if (plasma_) {
      try {
        plasma_->component_path();
        plasma_backed = true;
      } catch (const BusError&) {
      }
    }
    outcome.grabbed = keys.size();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (std::optional<Refusal> refused = check_bound(keys[i], binding, plasma_backed)) {
        outcome.grabbed = i;
        outcome.os_error = refused->reason;
        break;
      }
    }
    if (outcome.grabbed < keys.size()) {
      // Neither the refused shortcut nor any after it may stay bound.
      wanted.resize(before.size() + outcome.grabbed);
      try {
        bind(wanted);
      } catch (const std::exception& e) {
        outcome.grabbed = 0;
        outcome.os_error = e.what();
      }
    }
    tidy(wanted);
    return outcome;
  }

  void ungrab(const std::vector<NativeKey>& keys) override {
    close_session();
    // A closed session's keys stay reserved for it in kglobalaccel, where no
    // other program could take them; released, they are free again.
    if (plasma_) {
      for (const NativeKey& k : keys) {
        try {
          plasma_->unregister(id_of(k));
        } catch (const BusError&) {
        }
      }
    }
  }

  // The portal says what it bound; kglobalaccel, where it backs the portal,
  // says whether the key really is ours.
  std::optional<Refusal> check_bound(const NativeKey& key, const Binding& binding, bool plasma_backed) {
    const std::string& id = id_of(key);
    auto it = binding.find(id);
    if (it == binding.end()) return Refusal{"the desktop did not bind it"};
    if (plasma_backed) {
      const std::vector<int> active = plasma_->active_keys(id);
      if (std::find(active.begin(), active.end(), key_code(key)) != active.end()) return std::nullopt;
      const std::vector<std::string> holders = plasma_->holders(key_code(key), id);
      if (!holders.empty()) return Refusal{"it is held by " + holders.front()};
      if (!active.empty())
        return Refusal{"the desktop bound it to " + kde_key_text(active.front()) + " instead"};
      return Refusal{"the desktop did not bind it"};
    }
    if (it->second.empty()) return Refusal{"the desktop did not bind it"};
    // A description we can't read is taken at its word.
    const std::optional<ParsedHotkey> described = parse_trigger_description(it->second);
    if (described && kde_key_code(*described) != key_code(key))
      return Refusal{"the desktop bound it to " + it->second + " instead"};
    return std::nullopt;
  }

  // A new session holding exactly `keys`. Throws with a sentence when the
  // portal fails or does not answer.
  Binding bind(const std::vector<NativeKey>& keys) {
    close_session();
    if (keys.empty()) return {};

    Response created;
    {
      Message m = new_call(bus(), kPortal, kPortalPath, kShortcuts, "CreateSession");
      check(sd_bus_message_open_container(m.get(), 'a', "{sv}"), "Writing the session's options");
      append_string_entry(m.get(), "handle_token", next_token());
      append_string_entry(m.get(), "session_handle_token", token_);
      check(sd_bus_message_open_container(m.get(), 'e', "sv"), "Writing the shortcuts");
      check(sd_bus_message_append(m.get(), "s", "shortcuts"), "Writing the shortcuts");
      check(sd_bus_message_open_container(m.get(), 'v', "a(sa{sv})"), "Writing the shortcuts");
      append_shortcuts(m.get(), keys);
      check(sd_bus_message_close_container(m.get()), "Writing the shortcuts");
      check(sd_bus_message_close_container(m.get()), "Writing the shortcuts");
      check(sd_bus_message_close_container(m.get()), "Writing the session's options");
      request(m, created, kSessionTimeout);
    }
    if (created.code != 0)
      throw std::runtime_error("the shortcuts portal refused the session (answer " +
                               std::to_string(created.code) + ")");
    session_ = created.session.empty() ? session_path() : created.session;
    if (!created.shortcuts.empty()) return created.shortcuts;

    // A portal that takes shortcuts only through BindShortcuts, which may
    // ask the user first.
    Response bound;
    Message m = new_call(bus(), kPortal, kPortalPath, kShortcuts, "BindShortcuts");
    check(sd_bus_message_append(m.get(), "o", session_.c_str()), "Writing the shortcuts");
    append_shortcuts(m.get(), keys);
    check(sd_bus_message_append(m.get(), "s", ""), "Writing the shortcuts");
    check(sd_bus_message_open_container(m.get(), 'a', "{sv}"), "Writing the shortcuts");
    append_string_entry(m.get(), "handle_token", next_token());
    check(sd_bus_message_close_container(m.get()), "Writing the shortcuts");
    request(m, bound, kAskTimeout);
    if (bound.code == 1) throw std::runtime_error("binding the shortcuts was cancelled");
    if (bound.code != 0)
      throw std::runtime_error("the shortcuts portal refused the shortcuts (answer " +
                               std::to_string(bound.code) + ")");
    return bound.shortcuts;
  }

  void append_shortcuts(sd_bus_message* m, const std::vector<NativeKey>& keys) {
    check(sd_bus_message_open_container(m, 'a', "(sa{sv})"), "Writing the shortcuts");
    for (const NativeKey& k : keys) {
      const std::string& id = id_of(k);
      check(sd_bus_message_open_container(m, 'r', "sa{sv}"), "Writing the shortcuts");
      check(sd_bus_message_append(m, "s", id.c_str()), "Writing the shortcuts");
      check(sd_bus_message_open_container(m, 'a', "{sv}"), "Writing the shortcuts");
      append_string_entry(m, "description", "Run the verb on " + id);
      append_string_entry(m, "preferred_trigger", portal_trigger(parsed_of(k)));
      check(sd_bus_message_close_container(m), "Writing the shortcuts");
      check(sd_bus_message_close_container(m), "Writing the shortcuts");
    }
    check(sd_bus_message_close_container(m), "Writing the shortcuts");
  }

  // Sends a portal request and waits for its Response signal, which is
  // listened for before the call so that it can't be missed.
  void request(const Message& m, Response& response, std::chrono::seconds timeout) {
    const std::string path = std::string(kPortalPath) + "/request/" + sender_ + "/" + token_in_flight_;
    sd_bus_slot* raw = nullptr;
    check(sd_bus_match_signal(bus(), &raw, kPortal, path.c_str(), "org.freedesktop.portal.Request",
                              "Response", &on_response, &response),
          "Listening to the shortcuts portal");
    Slot slot(raw);
    Message reply = call(bus(), m, kCallTimeout);
    const char* handle = nullptr;
    check(sd_bus_message_read(reply.get(), "o", &handle), "Reading the portal's request");
    Slot other;
    if (path != handle) {
      // An older portal that picks request paths of its own.
      check(sd_bus_match_signal(bus(), &raw, kPortal, handle, "org.freedesktop.portal.Request", "Response",
                                &on_response, &response),
            "Listening to the shortcuts portal");
      other.reset(raw);
    }
    if (!wait_until([&] { return response.done; }, Clock::now() + timeout))
      throw std::runtime_error("the shortcuts portal did not answer within " +
                               std::to_string(timeout.count()) + " s");
  }

  std::string next_token() {
    token_in_flight_ = "quillmint" + std::to_string(++requests_);
    return token_in_flight_;
  }

  std::string session_path() const { return std::string(kPortalPath) + "/session/" + sender_ + "/" + token_; }

  void close_session() {
    forget_held();
    if (session_.empty()) return;
    const std::string path = std::move(session_);
    session_.clear();
    try {
      Message m = new_call(bus(), kPortal, path.c_str(), "org.freedesktop.portal.Session", "Close");
      call(bus(), m, kCallTimeout);
    } catch (const BusError&) {
      // A session the portal already dropped is closed all the same.
    }
  }

  void rebind_quietly(const std::vector<NativeKey>& keys) {
    try {
      bind(keys);
    } catch (const std::exception&) {
    }
  }

  // Shortcuts of ours that kglobalaccel still keeps from an earlier binding
  // (a changed hotkey, a refused one, a run that ended without closing)
  // hold their keys from every other program: they go.
  void tidy(const std::vector<NativeKey>& kept) {
    if (!plasma_) return;
    std::set<std::string> keep;
    for (const NativeKey& k : kept) keep.insert(id_of(k));
    try {
      for (const std::string& name : plasma_->names())
        if (!keep.count(name)) plasma_->unregister(name);
    } catch (const BusError&) {
    }
  }

  const std::string token_;
  std::string sender_;
  std::optional<PlasmaShortcuts> plasma_;
  std::vector<Slot> slots_;
  // Touched by the service thread only (after start()).
  std::string session_;
  std::string token_in_flight_;
  unsigned requests_ = 0;
};

}  // namespace

void require_shortcuts_portal(sd_bus* bus) {
  // The portal answers for its version only where it has the interface.
  try {
    Message m = new_call(bus, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get");
    check(sd_bus_message_append(m.get(), "ss", kShortcuts, "version"), "Asking for the shortcuts portal");
    call(bus, m, kCallTimeout);
  } catch (const BusError& e) {
    throw std::runtime_error("The desktop offers no shortcuts portal (" + std::string(e.what()) + ")");
  }
}

std::unique_ptr<HotkeyService> make_portal_hotkey_service(const std::string& token) {
  Bus bus = open_session_bus();
  require_shortcuts_portal(bus.get());
  return std::make_unique<PortalHotkeyService>(std::move(bus), token);
}

}  // namespace platform::wayland
