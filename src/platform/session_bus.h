#pragma once
// The desktop's session bus (D-Bus), for the two services of it that
// Quillmint uses: the keyring (the Secret Service, which the secret store's
// library reaches) and the tray's StatusNotifierWatcher. Hotkeys and the
// clipboard don't need it, so a bus that goes away never ends the process:
// the services wait for one to come back.
//
// Callbacks run on the thread that runs the process's main loop (the UI
// thread), where every member is called too. A system without such a bus
// gets one that is never there.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace platform {

class SessionBus {
 public:
  virtual ~SessionBus() = default;

  // Connects unless connected: the bus may be back after it went away. False
  // when no bus can be reached now. The connection is the one that the
  // process's own D-Bus clients share (the secret store's library among
  // them), and it is told not to end the process when its bus goes away.
  virtual bool connect() = 0;
  virtual bool connected() = 0;
  // `lost` runs each time a connected bus goes away; `back` each time
  // connect() reaches a bus again after that.
  virtual void on_lost(std::function<void()> lost) = 0;
  virtual void on_back(std::function<void()> back) = 0;

  // Keyring.
  // Readies the secret store's library for its next job: connects, and a
  // keyring that was started anew since the library last used one gets a new
  // session (the library's old one names nothing in the new keyring).
  // Returns why the store can't be used now, or nothing.
  virtual std::string prepare_secret_store() = 0;
  // After the bus went away: whether the secret store's library can reach a
  // bus again once one is back. It can't while it still holds its connection
  // to the old one.
  virtual bool secret_store_recovers() = 0;
  // For an entry that the library did not find: why it may be there all the
  // same ("the keyring is locked"); empty when it is really absent. The
  // entry is named by its attributes, as the library stores them.
  virtual std::string why_not_found(const std::map<std::string, std::string>& attributes,
                                    std::chrono::milliseconds timeout) = 0;

  // Tray.
  // `changed` runs each time the StatusNotifierWatcher name gets a new owner:
  // a watcher started, or one took over from another.
  virtual void on_tray_watcher(std::function<void()> changed) = 0;
  // Whether the watcher has a tray host registered now (no watcher: false).
  virtual bool tray_host_present(std::chrono::milliseconds timeout) = 0;
  // Whether a tray host shows an icon of this process: the watcher lists an
  // item that this process owns, and has a host registered.
  virtual bool tray_host_shows_ours(std::chrono::milliseconds timeout) = 0;
};

// Not connected yet: the first connect() does that.
std::shared_ptr<SessionBus> make_session_bus();

}  // namespace platform
