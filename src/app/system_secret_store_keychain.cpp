/*
 * Builds the keychain store on the session bus, passing the caller's share on.
 */
#include "app/keychain_secret_store.h"
#include "app/system_secret_store.h"

namespace app {

std::unique_ptr<SecretStore> make_system_secret_store(std::shared_ptr<platform::SessionBus> bus) {
  return std::make_unique<KeychainSecretStore>(std::move(bus));
}

}  // namespace app
