// The Credential Manager store against the real CredReadW/CredWriteW. The
// entries are named for this test run, so a real user's keys are never
// touched, and deleted afterwards.
#include <gtest/gtest.h>

#include "platform/credential_store.h"
#include "win32_support.h"

#include <wincred.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using platform::SecretRead;
using Status = SecretRead::Status;

// Drives the store returned by make_credential_store and checks it against what the Win32
// credential calls see. Tests get their target names from entry, which also records them so that
// TearDown can delete them. raw_blob looks behind the store at the bytes Windows holds, and
// put_raw plants bytes the store did not write. A name must come from entry before anything is
// saved under it, or the credential outlives the test.
class CredentialStoreTest : public testing::Test {
 protected:
  std::string entry(const std::string& key) {
    // The process id keeps two runs at once apart. The same key gives the same name again within a
    // run, so a loop that reuses a key overwrites its previous credential.
    std::string name = "Quillmint test " + std::to_string(GetCurrentProcessId()) + "/" + key;
    names_.push_back(name);
    return name;
  }
  void TearDown() override {
    // The result is ignored because a recorded name may never have been written, or may be listed
    // twice and already be deleted.
    for (const std::string& name : names_) CredDeleteW(qm_test::widen(name).c_str(), CRED_TYPE_GENERIC, 0);
  }
  // The credential as Windows holds it.
  static std::optional<std::vector<BYTE>> raw_blob(const std::string& name) {
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(qm_test::widen(name).c_str(), CRED_TYPE_GENERIC, 0, &credential)) return std::nullopt;
    // The blob lies in the buffer that CredFree releases, so it is copied first. A credential of
    // zero bytes gives an empty vector, which stays distinct from nullopt for no credential.
    std::vector<BYTE> blob(credential->CredentialBlob,
                           credential->CredentialBlob + credential->CredentialBlobSize);
    CredFree(credential);
    return blob;
  }
  // Writes a generic credential as another program would.
  static void put_raw(const std::string& name, std::vector<BYTE> blob) {
    // TargetName and CredentialBlob take non-const pointers, hence a local string and a blob
    // passed by value; both must live until CredWriteW returns.
    std::wstring target = qm_test::widen(name);
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = blob.data();
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    ASSERT_TRUE(CredWriteW(&credential, 0)) << GetLastError();
  }

  std::unique_ptr<platform::SecretStore> store = platform::make_credential_store();

 private:
  std::vector<std::string> names_;
};

TEST_F(CredentialStoreTest, WhatIsWrittenIsAGenericCredentialOfItsUtf8BytesAndReadsBack) {
  const std::string texts[] = {"sk-proj-abc123", "", "cl\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x94\x91"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string name = entry("openai_key");
    store->write(name, text);
    // A missing credential is nullopt and compares unequal even to the empty vector expected for
    // the empty text.
    EXPECT_EQ(raw_blob(name), std::vector<BYTE>(text.begin(), text.end()));
    const std::vector<SecretRead> read = store->read_all({name});
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].status, Status::found) << "an empty text is an entry all the same";
    EXPECT_EQ(read[0].text, text);
  }
}

TEST_F(CredentialStoreTest, AWriteReplacesAndEachEntryIsReadOnItsOwn) {
  const std::string first = entry("openai_key"), second = entry("universal_key"), never = entry("never");
  store->write(first, "old");
  store->write(first, "new");
  store->write(second, "");
  // The absent name goes first to show that it neither stops the later reads nor shifts their
  // results.
  const std::vector<SecretRead> read = store->read_all({never, first, second});
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].status, Status::absent);
  EXPECT_EQ(read[1].status, Status::found);
  EXPECT_EQ(read[1].text, "new");
  EXPECT_EQ(read[2].status, Status::found);
  EXPECT_EQ(store->read(never), std::nullopt);
}

// Windows' own tools (cmdkey /generic, the control panel) store the password
// as UTF-16LE; a credential that is neither that nor ours is unreadable, which
// is a failed read and never an absent one.
TEST_F(CredentialStoreTest, CredentialsOfOtherProgramsAreReadOrFailedNeverAbsent) {
  // In the first case the pair 0x2D, 0x4E is the little-endian unit U+4E2D, expected back as the
  // UTF-8 bytes E4 B8 AD.
  const struct {
    const char* what;
    std::vector<BYTE> blob;
    Status status;
    std::string text;
  } cases[] = {
      {"UTF-16LE", {'s', 0, 'k', 0, '-', 0, 0xE9, 0, 0x2D, 0x4E}, Status::found, "sk-\xC3\xA9\xE4\xB8\xAD"},
      {"UTF-16LE with its terminator", {'k', 0, 0, 0}, Status::found, "k"},
      {"an odd number of bytes with a NUL", {'k', 0, 'e'}, Status::failed, ""},
      {"a NUL inside UTF-16LE", {'k', 0, 0, 0, 'y', 0}, Status::failed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = entry("openai_key");
    put_raw(name, c.blob);
    const std::vector<SecretRead> read = store->read_all({name});
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].status, c.status);
    EXPECT_EQ(read[0].text, c.text);
  }
}

TEST_F(CredentialStoreTest, ARefusedWriteSaysWhichEntryAndWhy) {
  // Windows holds at most 2560 bytes (CRED_MAX_CREDENTIAL_BLOB_SIZE) in a credential.
  const std::string name = entry("openai_key");
  try {
    store->write(name, std::string(CRED_MAX_CREDENTIAL_BLOB_SIZE + 1, 'k'));
    // Reached only if the write did not throw.
    if (qm_test::running_under_wine())
      GTEST_SKIP() << "Wine stores credentials of any size; Windows refuses them";
    FAIL() << "an oversized credential was accepted";
  } catch (const platform::SecretStoreError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("The Credential Manager refused to save " + name + ": ", 0), 0u) << what;
    // Only the presence of an error number is checked, not its value.
    EXPECT_NE(what.find("(error "), std::string::npos) << what;
  }
}

}  // namespace
