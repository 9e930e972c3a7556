/*
 * Runs the loop of a hotkey service over a session bus connection and a pipe, and asks Plasma's
 * shortcut registry about keys. Signal handlers queue shortcut ids while the bus is being
 * processed, and the loop looks each id up and runs its callback outside the handler. An id leads
 * to a callback only after native_key() has recorded its combination. The registry queries are
 * separate from the loop: they borrow a bus pointer and block until the reply or a timeout.
 */
#include "platform/wayland/bus_hotkey_service.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/wayland/shortcut_keys.h"

namespace platform::wayland {
namespace {

// The limit holds for one call, not for a whole method: names() makes two, so it can block its
// thread for about 10 s.
constexpr auto kCallTimeout = std::chrono::seconds(5);
constexpr const char* kGlobalAccel = "org.kde.kglobalaccel";

}  // namespace

BusHotkeyService::BusHotkeyService(Bus bus) : bus_(std::move(bus)) {
  int fds[2];
  // Both ends must be non-blocking: wake() may not stall on a full pipe, and the loop drains the
  // pipe by reading until a read fails.
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("The hotkey service could not make its wake-up pipe: ") +
                             std::strerror(errno) + ".");
  wake_read_ = fds[0];
  wake_write_ = fds[1];
}

BusHotkeyService::~BusHotkeyService() {
  ::close(wake_read_);
  ::close(wake_write_);
}

// Fills both maps, id to key and key to id, so it has to run before id_of() or parsed_of(), whose
// at() throws for an unknown key. The second field stays 0, so the code alone tells combinations
// apart.
std::optional<NativeKey> BusHotkeyService::native_key(const ParsedHotkey& key) {
  const NativeKey native{static_cast<unsigned>(kde_key_code(key)), 0};
  const std::string id = shortcut_id(key);
  shortcuts_[native] = {id, key};
  keys_[id] = native;
  return native;
}

// The set filters repeats: press, press, release, press queues the id twice, since the second
// press finds it still held.
void BusHotkeyService::shortcut_pressed(const std::string& id) {
  if (held_.insert(id).second) pending_.push_back(id);
}

void BusHotkeyService::shortcut_released(const std::string& id) { held_.erase(id); }

void BusHotkeyService::wake() {
  // A full pipe already holds a wake-up, so a failed write loses nothing.
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_write_, &byte, 1);
}

// `done` is tested before the clock, so a condition already met succeeds even past the deadline.
// Handlers run in here too, and the presses they queue stay in pending_ until event_loop()
// delivers them.
bool BusHotkeyService::wait_until(const std::function<bool()>& done, Clock::time_point deadline) {
  while (!done()) {
    if (check(sd_bus_process(bus_.get(), nullptr), "Reading the session bus") > 0) continue;
    // Rounded up, so that a remainder under a microsecond still counts as time left.
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    const int r = sd_bus_wait(bus_.get(), static_cast<uint64_t>(left));
    if (r < 0 && r != -EINTR) check(r, "Waiting on the session bus");
  }
  return true;
}

void BusHotkeyService::event_loop() {
  loop_ready();
  while (serve_requests()) {
    int r;
    while ((r = sd_bus_process(bus_.get(), nullptr)) > 0) {
    }
    if (r < 0) return;  // the bus is gone: the base answers what is left

    // A callback may bind again, which adds to pending_ through the bus.
    std::vector<std::string> presses;
    presses.swap(pending_);
    for (const std::string& id : presses) {
      auto key = keys_.find(id);
      if (key == keys_.end()) continue;
      if (std::function<void()> callback = callback_for(key->second)) callback();
    }
    // Presses that came in during a callback have already been read from the bus, so poll() might
    // not wake for them.
    if (!pending_.empty()) continue;

    uint64_t until = UINT64_MAX;
    // The bus gives an absolute CLOCK_MONOTONIC time in microseconds, or UINT64_MAX for none,
    // while poll() wants a relative one in milliseconds, with -1 for no limit.
    sd_bus_get_timeout(bus_.get(), &until);
    int timeout = -1;
    if (until != UINT64_MAX) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const uint64_t now_us = static_cast<uint64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
      // Rounded up: 1500 µs left gives 2 ms. Rounding down would turn the last 400 µs into 0 and
      // make the loop spin until they had passed.
      timeout = until <= now_us ? 0 : static_cast<int>((until - now_us + 999) / 1000);
    }
    const int events = sd_bus_get_events(bus_.get());
    pollfd fds[2] = {{sd_bus_get_fd(bus_.get()), static_cast<short>(events < 0 ? POLLIN : events), 0},
                     {wake_read_, POLLIN, 0}};
    // After EINTR the revents are still 0 from the initialiser, so the loop simply takes another
    // turn.
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) {
      // Drained before the queue is read, so a request queued after this
      // point always leaves a byte for the next poll().
      char buf[64];
      while (::read(wake_read_, buf, sizeof buf) > 0) {
      }
    }
  }
}

// ---- PlasmaShortcuts

bool PlasmaShortcuts::present(sd_bus* bus) {
  try {
    Message m = new_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner");
    check(sd_bus_message_append(m.get(), "s", kGlobalAccel), "Asking for kglobalaccel");
    Message reply = call(bus, m, kCallTimeout);
    int has = 0;
    check(sd_bus_message_read(reply.get(), "b", &has), "Asking for kglobalaccel");
    return has != 0;
  } catch (const BusError&) {
    // A failed query counts as absent, so a BusError never reaches the caller.
    return false;
  }
}

namespace {

void append_action(sd_bus_message* m, const std::string& component, const std::string& id) {
  check(sd_bus_message_append(m, "as", 4, component.c_str(), id.c_str(), "", ""), "Naming a shortcut");
}

// Reading yields 0 at the end of the array, which ends the loop; the container can be left only
// once everything in it is read.
std::vector<int> read_keys(sd_bus_message* m) {
  std::vector<int> keys;
  check(sd_bus_message_enter_container(m, 'a', "i"), "Reading keys");
  int key = 0;
  while (check(sd_bus_message_read(m, "i", &key), "Reading keys") > 0) keys.push_back(key);
  check(sd_bus_message_exit_container(m), "Reading keys");
  return keys;
}

}  // namespace

std::vector<std::string> PlasmaShortcuts::holders(int key, const std::string& id) const {
  Message m =
      new_call(bus_, kGlobalAccel, "/kglobalaccel", "org.kde.KGlobalAccel", "getGlobalShortcutsByKey");
  check(sd_bus_message_append(m.get(), "i", key), "Asking who holds a key");
  Message reply = call(bus_, m, kCallTimeout);
  std::vector<std::string> found;
  check(sd_bus_message_enter_container(reply.get(), 'a', "(ssssssaiai)"), "Reading who holds a key");
  while (sd_bus_message_enter_container(reply.get(), 'r', "ssssssaiai") > 0) {
    const char *action = nullptr, *action_name = nullptr, *component = nullptr, *component_name = nullptr;
    const char *context = nullptr, *context_name = nullptr;
    check(sd_bus_message_read(reply.get(), "ssssss", &action, &action_name, &component, &component_name,
                              &context, &context_name),
          "Reading who holds a key");
    // The two key arrays aren't needed, but must be passed over before the struct can be left.
    check(sd_bus_message_skip(reply.get(), "aiai"), "Reading who holds a key");
    check(sd_bus_message_exit_container(reply.get()), "Reading who holds a key");
    // Both parts must match: the same action id under another component is a holder like any
    // other.
    if (component_ == component && id == action) continue;
    // Falls back to the internal name where the display name is empty: component "kwin" and action
    // "Overview" without display names give `kwin's "Overview"`. The strings belong to the reply,
    // so they are copied here.
    found.push_back(std::string(*component_name ? component_name : component) + "'s \"" +
                    (*action_name ? action_name : action) + "\"");
  }
  check(sd_bus_message_exit_container(reply.get()), "Reading who holds a key");
  return found;
}

std::vector<int> PlasmaShortcuts::active_keys(const std::string& id) const {
  Message m = new_call(bus_, kGlobalAccel, "/kglobalaccel", "org.kde.KGlobalAccel", "shortcut");
  append_action(m.get(), component_, id);
  Message reply = call(bus_, m, kCallTimeout);
  std::vector<int> keys = read_keys(reply.get());
  // Zeros stand for no key: a reply of just 0 becomes an empty list.
  std::erase(keys, 0);
  return keys;
}

std::string PlasmaShortcuts::component_path() const {
  Message m = new_call(bus_, kGlobalAccel, "/kglobalaccel", "org.kde.KGlobalAccel", "getComponent");
  check(sd_bus_message_append(m.get(), "s", component_.c_str()), "Asking for a shortcut component");
  Message reply = call(bus_, m, kCallTimeout);
  const char* path = nullptr;
  check(sd_bus_message_read(reply.get(), "o", &path), "Reading a shortcut component");
  // The path points into the reply, and is copied into the returned string before the reply is
  // released.
  return path;
}

std::vector<std::string> PlasmaShortcuts::names() const {
  std::vector<std::string> names;
  std::string path;
  try {
    path = component_path();
  } catch (const BusError&) {
    return names;  // no such component yet
  }
  // Outside the try: once the component is found, a failure is thrown rather than passed off as an
  // empty list.
  Message m = new_call(bus_, kGlobalAccel, path.c_str(), "org.kde.kglobalaccel.Component", "shortcutNames");
  Message reply = call(bus_, m, kCallTimeout);
  check(sd_bus_message_enter_container(reply.get(), 'a', "s"), "Reading shortcut names");
  const char* name = nullptr;
  while (check(sd_bus_message_read(reply.get(), "s", &name), "Reading shortcut names") > 0)
    names.push_back(name);
  check(sd_bus_message_exit_container(reply.get()), "Reading shortcut names");
  return names;
}

// Returns once the reply has arrived; its contents aren't read.
void PlasmaShortcuts::unregister(const std::string& id) const {
  Message m = new_call(bus_, kGlobalAccel, "/kglobalaccel", "org.kde.KGlobalAccel", "unregister");
  check(sd_bus_message_append(m.get(), "ss", component_.c_str(), id.c_str()), "Removing a shortcut");
  call(bus_, m, kCallTimeout);
}

}  // namespace platform::wayland
