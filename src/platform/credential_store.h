#pragma once
// The Windows Credential Manager as the secret store: one generic credential
// per entry, named as the entry ("Quillmint/openai_key"), holding the text's
// UTF-8 bytes. Built on Windows only (platform/win32); Linux keeps its keys
// in the Secret Service through the application's own store.

#include <memory>

#include "platform/secret_store.h"

namespace platform {

std::unique_ptr<SecretStore> make_credential_store();

}  // namespace platform
