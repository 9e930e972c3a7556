// The settings record against real files and the real Secret Service (the
// test runs in its own desktop with an unlocked keyring).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/keychain_secret_store.h"
#include "app/settings_store.h"
#include "support/files.h"

namespace fs = std::filesystem;
using app::SettingsRecord;

namespace {

using qm_test::read_file;
using qm_test::write_file;

// Refuses every write, as a locked or broken store does; reads find nothing.
class RefusingStore : public app::SecretStore {
 public:
  std::optional<std::string> read(const std::string&) override { return std::nullopt; }
  void write(const std::string& entry, const std::string&) override {
    throw app::SecretStoreError("refused " + entry);
  }
};

class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qm-settings-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    file = dir / "settings.json";
    ::unsetenv("OPENAI_API_KEY");
    // Each test starts from an empty keyring as far as our entries go.
    store.write(app::kOpenAiKeyEntry, "");
    store.write(app::kUniversalKeyEntry, "");
    forget_entries();
  }
  void TearDown() override { fs::remove_all(dir); }

  // Deleting is not part of the store's interface; secret-tool does it here.
  static void forget_entries() {
    for (const char* entry : {app::kOpenAiKeyEntry, app::kUniversalKeyEntry}) {
      std::string cmd = std::string("secret-tool clear service Quillmint username '") + entry + "' 2>/dev/null;"
                        " secret-tool clear user '" + entry + "' 2>/dev/null; true";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
  }

  fs::path dir, file;
  app::KeychainSecretStore store;
};

TEST_F(SettingsStore, DefaultsAreWrittenByteForByte) {
  SettingsRecord record = app::load_settings(file, store);
  EXPECT_FALSE(fs::exists(file)) << "loading never creates the file";
  app::save_settings(record, file, store);
  EXPECT_EQ(read_file(file),
            "{\r\n"
            "    \"model\": \"gpt-4.1-mini\",\r\n"
            "    \"base_url\": \"https://api.openai.com/v1\",\r\n"
            "    \"local_url\": \"http://localhost:11434/v1\",\r\n"
            "    \"auto_start\": false,\r\n"
            "    \"provider\": \"openai\"\r\n"
            "}");
}

TEST_F(SettingsStore, NonAsciiExtraKeysAndNestedValuesKeepTheirFormat) {
  write_file(file, R"({"zeta": {"b": [1, {}, []], "a": {}}, "model": "caf\u00e9 \ud83c\udf89", "auto_start": 1,
                       "x": 1.5, "y": null, "openai_key": "sk-file"})");
  SettingsRecord record = app::load_settings(file, store);
  EXPECT_EQ(record["openai_key"], "sk-file") << "the file's key wins";
  app::save_settings(record, file, store);
  EXPECT_EQ(read_file(file),
            "{\r\n"
            "    \"model\": \"caf\\u00e9 \\ud83c\\udf89\",\r\n"
            "    \"base_url\": \"https://api.openai.com/v1\",\r\n"
            "    \"local_url\": \"http://localhost:11434/v1\",\r\n"
            "    \"auto_start\": 1,\r\n"
            "    \"provider\": \"openai\",\r\n"
            "    \"zeta\": {\r\n"
            "        \"b\": [\r\n"
            "            1,\r\n"
            "            {},\r\n"
            "            []\r\n"
            "        ],\r\n"
            "        \"a\": {}\r\n"
            "    },\r\n"
            "    \"x\": 1.5,\r\n"
            "    \"y\": null\r\n"
            "}");
  EXPECT_EQ(store.read(app::kOpenAiKeyEntry), "sk-file") << "the save moves the key into the store";
}

TEST_F(SettingsStore, KeysRoundTripThroughTheRealStoreIncludingEmpty) {
  EXPECT_EQ(store.read(app::kUniversalKeyEntry), std::nullopt) << "absent is not empty";
  store.write(app::kUniversalKeyEntry, "");
  EXPECT_EQ(store.read(app::kUniversalKeyEntry), std::string()) << "an empty key is present";
  store.write(app::kUniversalKeyEntry, "sk-univ-é");
  EXPECT_EQ(store.read(app::kUniversalKeyEntry), std::string("sk-univ-é"));
}

TEST_F(SettingsStore, PrecedenceIsFileThenStoreThenDefault) {
  struct Case {
    const char* env;
    std::optional<std::string> stored;
    const char* file_json;
    std::string expected;
  } cases[] = {
      {nullptr, std::nullopt, nullptr, ""},
      {"sk-env", std::nullopt, nullptr, "sk-env"},
      {"sk-env", "", nullptr, ""},  // a stored empty key wins over the environment
      {"sk-env", "sk-stored", nullptr, "sk-stored"},
      {"sk-env", "sk-stored", R"({"openai_key": "sk-file"})", "sk-file"},
      {nullptr, "sk-stored", R"({"model": "m"})", "sk-stored"},
      {nullptr, "sk-stored", "not json", "sk-stored"},
  };
  for (const auto& c : cases) {
    forget_entries();
    if (c.env) ::setenv("OPENAI_API_KEY", c.env, 1); else ::unsetenv("OPENAI_API_KEY");
    if (c.stored) store.write(app::kOpenAiKeyEntry, *c.stored);
    fs::remove(file);
    if (c.file_json) write_file(file, c.file_json);
    EXPECT_EQ(app::load_settings(file, store)["openai_key"], c.expected)
        << "env=" << (c.env ? c.env : "-") << " stored=" << c.stored.value_or("-")
        << " file=" << (c.file_json ? c.file_json : "-");
  }
}

TEST_F(SettingsStore, OnlyModelInFileKeepsEveryOtherDefaultAndOrder) {
  write_file(file, R"({"model": "llama3", "extra": true})");
  SettingsRecord record = app::load_settings(file, store);
  std::vector<std::string> keys;
  for (auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"openai_key", "universal_key", "model", "base_url", "local_url",
                                            "auto_start", "provider", "extra"}));
  EXPECT_EQ(record["model"], "llama3");
  EXPECT_EQ(record["provider"], "openai");
}

TEST_F(SettingsStore, BrokenFilesYieldTheDefaultsWithStoredKeys) {
  store.write(app::kUniversalKeyEntry, "sk-stored");
  const std::string huge = "{\"model\": \"" + std::string(app::kMaxSettingsFileBytes, 'x') + "\"}";
  const std::pair<const char*, std::string> broken[] = {
      {"not JSON", "{\"model\": "},
      {"array", "[1, 2]"},
      {"string", "\"model\""},
      {"empty", ""},
      {"invalid UTF-8", "{\"model\": \"\xff\xfe\"}"},
      {"deep nesting", "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}"},
      {"huge", huge},
  };
  for (const auto& [what, bytes] : broken) {
    write_file(file, bytes);
    SettingsRecord record = app::load_settings(file, store);
    EXPECT_EQ(record["model"], "gpt-4.1-mini") << what;
    EXPECT_EQ(record["universal_key"], "sk-stored") << what;
    EXPECT_EQ(record.size(), 7u) << what;
  }
  write_file(file, "[1]");
  app::save_settings(app::load_settings(file, store), file, store);
  EXPECT_EQ(read_file(file).substr(0, 3), "{\r\n") << "the next save overwrites a broken file";
}

TEST_F(SettingsStore, RefusedStoreWriteLeavesTheFileAlone) {
  write_file(file, R"({"model": "before"})");
  RefusingStore refusing;
  SettingsRecord record = app::load_settings(file, refusing);
  record["model"] = "after";
  EXPECT_THROW(app::save_settings(record, file, refusing), app::SecretStoreError);
  EXPECT_EQ(read_file(file), R"({"model": "before"})");
  EXPECT_EQ(record["model"], "after") << "the record keeps the new value";
}

TEST_F(SettingsStore, ReadOnlyFileIsNotReplaced) {
  write_file(file, R"({"model": "before"})");
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  SettingsRecord record = app::load_settings(file, store);
  record["model"] = "after";
  try {
    app::save_settings(record, file, store);
    ADD_FAILURE() << "saving over a read-only file succeeded";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("settings.json"), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_file(file), R"({"model": "before"})");
}

// A keyring that never answers (here: its daemon stopped, so the bus name is
// still owned but nothing replies) must not hang start-up or a save.
TEST_F(SettingsStore, AStoreThatNeverAnswersCountsAsAFailure) {
  const std::string pid_query =
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '/uint32/ {print $2}'";
  FILE* pipe = ::popen(pid_query.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  int pid = 0;
  ASSERT_EQ(std::fscanf(pipe, "%d", &pid), 1);
  ::pclose(pipe);
  ASSERT_GT(pid, 0);

  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  app::KeychainSecretStore impatient(std::chrono::milliseconds(300));
  const auto read = impatient.read(app::kOpenAiKeyEntry);
  std::string failure;
  try {
    impatient.write(app::kOpenAiKeyEntry, "sk-late");
  } catch (const app::SecretStoreError& e) {
    failure = e.what();
  }
  write_file(file, R"({"model": "before"})");
  SettingsRecord record = app::load_settings(file, impatient);
  ::kill(pid, SIGCONT);

  EXPECT_EQ(read, std::nullopt);
  EXPECT_NE(failure.find("did not answer in time"), std::string::npos) << failure;
  EXPECT_EQ(record["model"], "before") << "loading goes on without the store";
}

TEST(SettingsValues, AutoStartAcceptsBothForms) {
  using J = nlohmann::ordered_json;
  EXPECT_FALSE(app::auto_start_on(J(false)));
  EXPECT_FALSE(app::auto_start_on(J(0)));
  EXPECT_TRUE(app::auto_start_on(J(true)));
  EXPECT_TRUE(app::auto_start_on(J(1)));
  EXPECT_TRUE(app::auto_start_on(J(-3)));
  EXPECT_FALSE(app::auto_start_on(J("1"))) << "text is not a number";
}

}  // namespace

int main(int argc, char** argv) {
  // The keychain jobs need an event loop.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
