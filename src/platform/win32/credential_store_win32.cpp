// Keys in the Credential Manager: CredReadW/CredWriteW on generic
// credentials of the current user. Only "not found" means absent; any other
// failure (no logon session, a credential we can't decode, ...) is a failed
// read, so the settings never take a key they could not see for a missing one.
#include "platform/credential_store.h"

#include "platform/win32/wide_text.h"

#include <wincred.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {

namespace {

using win32::widen;

class CredentialHandle {
 public:
  CredentialHandle() = default;
  CredentialHandle(const CredentialHandle&) = delete;
  CredentialHandle& operator=(const CredentialHandle&) = delete;
  ~CredentialHandle() {
    if (credential_) CredFree(credential_);
  }
  PCREDENTIALW* out() { return &credential_; }
  const CREDENTIALW* operator->() const { return credential_; }

 private:
  PCREDENTIALW credential_ = nullptr;
};

// Our blobs are UTF-8, which never holds a NUL byte; Windows' own tools
// (cmdkey, the control panel) write the password as UTF-16LE, so a blob with
// a NUL in it is read that way. Nothing when it is neither.
std::optional<std::string> decode(const BYTE* blob, DWORD size) {
  const std::string bytes(reinterpret_cast<const char*>(blob), size);
  if (bytes.find('\0') == std::string::npos) return bytes;
  if (size % 2 != 0) return std::nullopt;
  std::wstring wide(size / 2, L'\0');
  for (DWORD i = 0; i < size / 2; ++i) wide[i] = static_cast<wchar_t>(blob[2 * i] | (blob[2 * i + 1] << 8));
  while (!wide.empty() && wide.back() == L'\0') wide.pop_back();
  if (wide.find(L'\0') != std::wstring::npos) return std::nullopt;
  return win32::narrow(wide.data(), wide.size());
}

SecretRead read_entry(const std::string& entry) {
  CredentialHandle credential;
  if (!CredReadW(widen(entry).c_str(), CRED_TYPE_GENERIC, 0, credential.out())) {
    const DWORD error = GetLastError();
    if (error == ERROR_NOT_FOUND) return {SecretRead::Status::absent, {}};
    return {SecretRead::Status::failed,
            {},
            "the Credential Manager could not read it: " + win32::system_message(error) + " (error " +
                std::to_string(error) + ")"};
  }
  std::optional<std::string> text = decode(credential->CredentialBlob, credential->CredentialBlobSize);
  if (!text)
    return {SecretRead::Status::failed, {}, "the Credential Manager holds it in a form that is not text"};
  return {SecretRead::Status::found, std::move(*text)};
}

class CredentialStore : public SecretStore {
 public:
  std::vector<SecretRead> read_all(const std::vector<std::string>& entries) override {
    std::vector<SecretRead> results;
    results.reserve(entries.size());
    for (const std::string& entry : entries) results.push_back(read_entry(entry));
    return results;
  }

  void write(const std::string& entry, const std::string& text) override {
    std::wstring target = widen(entry);
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    // An empty text is an empty blob: the entry exists and reads as "".
    credential.CredentialBlobSize = static_cast<DWORD>(text.size());
    credential.CredentialBlob =
        text.empty() ? nullptr : reinterpret_cast<BYTE*>(const_cast<char*>(text.data()));
    // Kept on this machine for this user across logons, not roamed.
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (!CredWriteW(&credential, 0)) {
      const DWORD error = GetLastError();
      throw SecretStoreError("The Credential Manager refused to save " + entry + ": " +
                             win32::system_message(error) + " (error " + std::to_string(error) + ")");
    }
  }
};

}  // namespace

std::unique_ptr<SecretStore> make_credential_store() { return std::make_unique<CredentialStore>(); }

}  // namespace platform
