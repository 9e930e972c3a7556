/*
 * Wraps sd-bus in owning pointers and turns failed steps into BusError. A request is built with
 * new_call, filled with its arguments and passed to call, which blocks until the reply arrives or
 * the time runs out. The reply is then walked with read_dictionary, whose handler can take each
 * value with read_string_variant. The readers share the message's own read position, so they must
 * follow the order of its contents.
 */
#include "platform/wayland/session_bus.h"

#include <cstring>

namespace platform::wayland {

int check(int r, const std::string& what) {
  if (r < 0) throw BusError(what + " failed: " + std::strerror(-r) + ".", "");
  return r;
}

Bus open_session_bus() {
  sd_bus* raw = nullptr;
  const int r = sd_bus_open_user(&raw);
  if (r < 0) throw BusError(std::string("Cannot reach the session bus: ") + std::strerror(-r) + ".", "");
  return Bus(raw);
}

Message new_call(sd_bus* bus, const char* destination, const char* path, const char* interface,
                 const char* member) {
  sd_bus_message* raw = nullptr;
  check(sd_bus_message_new_method_call(bus, &raw, destination, path, interface, member),
        std::string("Preparing the call ") + interface + "." + member);
  return Message(raw);
}

Message call(sd_bus* bus, const Message& request, std::chrono::milliseconds timeout) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // sd-bus counts the time-out in microseconds, so 1500 ms is passed as 1500000. Zero does not
  // mean "do not wait": sd-bus then applies its default time-out.
  const int r =
      sd_bus_call(bus, request.get(), static_cast<uint64_t>(timeout.count()) * 1000, &error, &reply);
  if (r < 0) {
    const std::string member = std::string(sd_bus_message_get_interface(request.get())) + "." +
                               sd_bus_message_get_member(request.get());
    std::string what = member + " failed: ";
    if (error.message)
      what += error.message;
    else
      what += std::strerror(-r);
    // The name and message belong to the error struct, so both are copied before it is freed.
    std::string name = error.name ? error.name : "";
    sd_bus_error_free(&error);
    throw BusError(what, std::move(name));
  }
  return Message(reply);
}

void append_string_entry(sd_bus_message* m, const char* key, const std::string& value) {
  check(sd_bus_message_open_container(m, 'e', "sv"), "Writing a dictionary entry");
  check(sd_bus_message_append(m, "s", key), "Writing a dictionary entry");
  check(sd_bus_message_append(m, "v", "s", value.c_str()), "Writing a dictionary entry");
  check(sd_bus_message_close_container(m), "Writing a dictionary entry");
}

bool read_dictionary(sd_bus_message* m, const std::function<void(const std::string& key)>& entry) {
  // A missing array and a failed entry both give false, while an empty array gives true without
  // calling the handler.
  if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return false;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    check(sd_bus_message_read(m, "s", &key), "Reading a dictionary");
    const std::string name = key;
    entry(name);
    // Whatever the handler left of the entry (its variant, unread).
    while (sd_bus_message_at_end(m, false) == 0)
      check(sd_bus_message_skip(m, nullptr), "Reading a dictionary");
    // sd-bus refuses to leave a container that still has unread members, hence the draining loop
    // before this.
    check(sd_bus_message_exit_container(m), "Reading a dictionary");
  }
  check(sd_bus_message_exit_container(m), "Reading a dictionary");
  return true;
}

std::string read_string_variant(sd_bus_message* m) {
  char type = 0;
  const char* contents = nullptr;
  check(sd_bus_message_peek_type(m, &type, &contents), "Reading a value");
  // For a variant, contents is the signature inside it. Only exactly "s" or "o" passes, so an
  // array of strings ("as") is skipped, and contents[0] can serve as the type to read below.
  // Either way the position ends up past the value.
  if (type != 'v' || !contents || (std::strcmp(contents, "s") != 0 && std::strcmp(contents, "o") != 0)) {
    check(sd_bus_message_skip(m, nullptr), "Reading a value");
    return {};
  }
  const char* value = nullptr;
  check(sd_bus_message_enter_container(m, 'v', contents), "Reading a value");
  check(sd_bus_message_read_basic(m, contents[0], &value), "Reading a value");
  check(sd_bus_message_exit_container(m), "Reading a value");
  return value ? value : "";
}

}  // namespace platform::wayland
