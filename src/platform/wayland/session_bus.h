#pragma once
// The session bus through sd-bus: a connection of the caller's own, method
// calls with a time-out whose failures are sentences, and readers for the
// dictionaries (a{sv}) the desktop's services answer with.
//
// sd-bus rather than libdbus or GDBus: one file descriptor to poll beside a
// service's own wake-up pipe, no main loop or thread of its own, and plain C
// that the platform layer can call without Qt.

#include <systemd/sd-bus.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform::wayland {

struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

// A call that failed: the service's error name and message, or the system's.
class BusError : public std::runtime_error {
 public:
  BusError(const std::string& what, std::string name) : std::runtime_error(what), name(std::move(name)) {}
  const std::string name;  // e.g. org.freedesktop.DBus.Error.ServiceUnknown; empty for a local failure
};

// A new private connection to the session bus. Throws BusError.
Bus open_session_bus();

// Throws BusError saying `what` failed when r is a negative errno.
int check(int r, const std::string& what);

// A method call ready for its arguments.
Message new_call(sd_bus* bus, const char* destination, const char* path, const char* interface,
                 const char* member);
// Sends `call` and waits for its answer. Throws BusError with the service's
// error, or when no answer came within `timeout`.
Message call(sd_bus* bus, const Message& call, std::chrono::milliseconds timeout);

// Appends {key: variant of one string} to an open a{sv}.
void append_string_entry(sd_bus_message* m, const char* key, const std::string& value);

// Reads an a{sv} at the message's position: `entry` gets each key with the
// message at the entry's variant, and must read or skip it; a variant it
// leaves is skipped. Returns false when the message holds no a{sv} there.
bool read_dictionary(sd_bus_message* m, const std::function<void(const std::string& key)>& entry);

// The string (s or o) in the variant at the message's position, or "" for
// any other type.
std::string read_string_variant(sd_bus_message* m);

}  // namespace platform::wayland
