// Windows has no session bus: the Credential Manager and the notification
// area are reached without one.
#include "platform/session_bus.h"

namespace platform {

namespace {

class NoSessionBus : public SessionBus {
 public:
  bool connect() override { return false; }
  bool connected() override { return false; }
  void on_lost(std::function<void()>) override {}
  void on_back(std::function<void()>) override {}
  std::string prepare_secret_store() override { return {}; }
  bool secret_store_recovers() override { return true; }
  std::string why_not_found(const std::map<std::string, std::string>&, std::chrono::milliseconds) override {
    return {};
  }
  void on_tray_watcher(std::function<void()>) override {}
  bool tray_host_present(std::chrono::milliseconds) override { return false; }
  bool tray_host_shows_ours(std::chrono::milliseconds) override { return false; }
};

}  // namespace

std::shared_ptr<SessionBus> make_session_bus() { return std::make_shared<NoSessionBus>(); }

}  // namespace platform
