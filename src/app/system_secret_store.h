#pragma once
// The secret store this system keeps the keys in: CMake builds the one file
// of this system (system_secret_store_keychain.cpp: the Secret Service through
// QtKeychain; system_secret_store_credentials.cpp: the Windows Credential
// Manager), so the caller names no system.

#include <memory>

#include "app/settings_store.h"
#include "platform/session_bus.h"

namespace app {

// `bus` is the session's bus, which the Secret Service is reached through;
// a store that needs none ignores it.
std::unique_ptr<SecretStore> make_system_secret_store(std::shared_ptr<platform::SessionBus> bus);

}  // namespace app
