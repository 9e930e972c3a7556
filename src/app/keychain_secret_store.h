#pragma once
// The secret store through QtKeychain (Secret Service on Linux, Credential
// Manager on Windows). No plaintext fallback: a key is never written in clear.

#include <chrono>
#include <memory>

#include "app/settings_store.h"
#include "platform/session_bus.h"

namespace app {

class KeychainSecretStore : public SecretStore {
 public:
  // A job that has not finished by then counts as failed. A keyring that
  // wants to prompt on the display may never answer, and start-up must not
  // hang on it. Every job first readies the library through `bus` (a new
  // session after the keyring or the bus came back), and an entry the
  // library did not find is asked after there: a locked keyring says "not
  // found" too.
  static constexpr std::chrono::milliseconds kTimeout{5000};
  explicit KeychainSecretStore(std::shared_ptr<platform::SessionBus> bus,
                               std::chrono::milliseconds timeout = kTimeout);
  // With a bus of its own.
  explicit KeychainSecretStore(std::chrono::milliseconds timeout = kTimeout);

  // Starts one job per entry, then waits for all of them under one time-out.
  std::vector<SecretRead> read_all(const std::vector<std::string>& entries) override;
  void write(const std::string& entry, const std::string& text) override;

 private:
  std::shared_ptr<platform::SessionBus> bus_;
  std::chrono::milliseconds timeout_;
};

}  // namespace app
