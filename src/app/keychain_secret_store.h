#pragma once
// The secret store through QtKeychain (Secret Service on Linux, Credential
// Manager on Windows). No plaintext fallback: a key is never written in clear.

#include <chrono>

#include "app/settings_store.h"

namespace app {

class KeychainSecretStore : public SecretStore {
 public:
  // A job that has not finished by then counts as failed. A keyring that
  // wants to prompt on the display may never answer, and start-up must not
  // hang on it.
  explicit KeychainSecretStore(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Starts one job per entry, then waits for all of them under one time-out.
  std::vector<SecretRead> read_all(const std::vector<std::string>& entries) override;
  void write(const std::string& entry, const std::string& text) override;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace app
