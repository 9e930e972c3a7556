/*
 * Hands out the platform's credential store and leaves the bus argument unused.
 */
#include "app/system_secret_store.h"
#include "platform/credential_store.h"

namespace app {

std::unique_ptr<SecretStore> make_system_secret_store(std::shared_ptr<platform::SessionBus>) {
  return platform::make_credential_store();
}

}  // namespace app
