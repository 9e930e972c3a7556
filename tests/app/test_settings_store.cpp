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

#include <unistd.h>

#include "app/keychain_secret_store.h"
#include "app/settings_store.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using app::SettingsRecord;

namespace {

using qm_test::read_file;
using qm_test::write_file;

using Status = app::SecretRead::Status;

// Refuses every write, as a locked or broken store does; reads find nothing.
class RefusingStore : public app::SecretStore {
 public:
  // Gives one result for each entry asked for. The status is absent and not failed, so a load
  // takes the keys as known to be missing, and a later save does try to write them.
  std::vector<app::SecretRead> read_all(const std::vector<std::string>& entries) override {
    return std::vector<app::SecretRead>(entries.size(), {Status::absent, ""});
  }
  // The entry's name goes into the message so that a test can look for it in what save_settings
  // reports.
  void write(const std::string& entry, const std::string&) override {
    throw app::SecretStoreError("refused " + entry);
  }
};

// The real store, except that reading fails, as it does for a store that is
// locked or does not answer at start-up; writes reach the real keyring.
// Counts the reads, and what each asked for.
class UnreadableStore : public app::SecretStore {
 public:
  // The real store is held by reference and must outlive this one. With fail_reads false, reads
  // pass through and the class only records them.
  explicit UnreadableStore(app::SecretStore& real, bool fail_reads = true) : real_(real), fail_(fail_reads) {}
  std::vector<app::SecretRead> read_all(const std::vector<std::string>& entries) override {
    // Recorded before the branch, so that a read made to fail counts too. One element is one call,
    // with the entries in the order asked.
    asked.push_back(entries);
    if (!fail_) return real_.read_all(entries);
    return std::vector<app::SecretRead>(entries.size(), {Status::failed, ""});
  }
  void write(const std::string& entry, const std::string& text) override { real_.write(entry, text); }
  std::vector<std::vector<std::string>> asked;

 private:
  app::SecretStore& real_;
  bool fail_;
};

// The members of the file's top-level object, as written, for a key.
std::string member_line(const std::string& file_bytes, const std::string& key) {
  // The line break and exactly four spaces before the quote match top-level members only; a nested
  // member is indented by eight or more.
  const std::string start = "\r\n    \"" + key + "\": ";
  auto at = file_bytes.find(start);
  if (at == std::string::npos) return "<missing>";
  at += start.size();
  // The value is taken to the end of its line, so an array or object with content would give just
  // its opening bracket. The last member has no comma to strip.
  auto end = file_bytes.find("\r\n", at);
  std::string value = file_bytes.substr(at, end - at);
  if (!value.empty() && value.back() == ',') value.pop_back();
  return value;
}

// Each test gets a fresh fixture object, and so its own folder, but the tests share one keyring.
// That is why SetUp has to reset the entries and the environment variable.
class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("OPENAI_API_KEY");
    // Each test starts from an empty keyring as far as our entries go.
    store.write(app::kOpenAiKeyEntry, "");
    store.write(app::kUniversalKeyEntry, "");
    // Emptying the entries is not enough: a stored empty key is a value and wins over the
    // environment, while a missing entry does not.
    forget_entries();
  }

  // Deleting is not part of the store's interface; secret-tool does it here.
  static void forget_entries() {
    // Each entry is cleared under two sets of attributes: service with username, and user alone.
    // The closing "true" makes the shell return 0 even when nothing matched, so a missing entry is
    // no error.
    for (const char* entry : {app::kOpenAiKeyEntry, app::kUniversalKeyEntry}) {
      std::string cmd = std::string("secret-tool clear service Quillmint username '") + entry +
                        "' 2>/dev/null;"
                        " secret-tool clear user '" +
                        entry + "' 2>/dev/null; true";
      // A failed ASSERT leaves only this function; the test that called it goes on.
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
  }

  qm_test::TempDir tmp{"qm-settings"};
  // Built from tmp.path, so it must stay declared after tmp: members are initialised in the order
  // of declaration. The file itself does not exist until a test writes or saves it.
  const fs::path file = tmp.path / "settings.json";
  app::KeychainSecretStore store;
};

TEST_F(SettingsStore, DefaultsAreWrittenByteForByte) {
  SettingsRecord record = app::load_settings(file, store);
  EXPECT_FALSE(fs::exists(file)) << "loading never creates the file";
  app::save_settings(record, file, store);
  // The record also holds openai_key and universal_key, yet neither may show up here. Lines end in
  // CRLF, and nothing follows the closing brace.
  EXPECT_EQ(read_file(file),
            "{\r\n"
            "    \"model\": \"gpt-4.1-mini\",\r\n"
            "    \"base_url\": \"https://api.openai.com/v1\",\r\n"
            "    \"local_url\": \"http://localhost:11434/v1\",\r\n"
            "    \"auto_start\": false,\r\n"
            "    \"provider\": \"openai\"\r\n"
            "}");
}

// The input leaves out some known members, puts an unknown one first and mixes in a key, so one
// save shows the order, the filled-in defaults and the key's removal from the file.
TEST_F(SettingsStore, NonAsciiExtraKeysAndNestedValuesKeepTheirFormat) {
  write_file(file,
             R"({"zeta": {"b": [1, {}, []], "a": {}}, "model": "caf\u00e9 \ud83c\udf89", "auto_start": 1,
                       "x": 1.5, "y": null, "openai_key": "sk-file"})");
  SettingsRecord record = app::load_settings(file, store);
  EXPECT_EQ(record["openai_key"], "sk-file") << "the file's key wins";
  app::save_settings(record, file, store);
  // Known members come first in the defaults' order, then zeta, x and y in the file's order.
  // Non-ASCII text is written as lowercase escapes, with the emoji as a surrogate pair. auto_start
  // stays 1 and does not become true, and empty containers stay on one line.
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
  // SetUp has deleted the entry, so this read finds none. Callers tell "never stored" from "stored
  // as empty" by nullopt against an empty string.
  EXPECT_EQ(store.read(app::kUniversalKeyEntry), std::nullopt) << "absent is not empty";
  store.write(app::kUniversalKeyEntry, "");
  EXPECT_EQ(store.read(app::kUniversalKeyEntry), std::string()) << "an empty key is present";
  store.write(app::kUniversalKeyEntry, "sk-univ-é");
  EXPECT_EQ(store.read(app::kUniversalKeyEntry), std::string("sk-univ-é"));
}

TEST_F(SettingsStore, PrecedenceIsFileThenStoreThenDefault) {
  // A null or nullopt field means that source is missing in the row. A file without openai_key, or
  // one that is not JSON, falls through to the store: the last two rows both give sk-stored.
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
    // Rows must not inherit from each other: without this, the sk-stored of one row would still
    // answer in a later row that stores nothing. The file is removed below for the same reason.
    forget_entries();
    if (c.env)
      ::setenv("OPENAI_API_KEY", c.env, 1);
    else
      ::unsetenv("OPENAI_API_KEY");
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
  // model keeps its third place although it comes first in the file; extra is unknown to the
  // defaults and goes to the end.
  EXPECT_EQ(keys, (std::vector<std::string>{"openai_key", "universal_key", "model", "base_url", "local_url",
                                            "auto_start", "provider", "extra"}));
  EXPECT_EQ(record["model"], "llama3");
  EXPECT_EQ(record["provider"], "openai");
}

TEST_F(SettingsStore, BrokenFilesYieldTheDefaultsWithStoredKeys) {
  store.write(app::kUniversalKeyEntry, "sk-stored");
  // Valid JSON, so only its size can rule it out: the string alone fills the limit, and the 13
  // bytes around it go over.
  const std::string huge = "{\"model\": \"" + std::string(app::kMaxSettingsFileBytes, 'x') + "\"}";
  // The deep nesting is balanced and valid as well, and fails on depth alone.
  const std::pair<const char*, std::string> broken[] = {
      {"not JSON", "{\"model\": "},
      {"array", "[1, 2]"},
      {"string", "\"model\""},
      {"empty", ""},
      {"invalid UTF-8", "{\"model\": \"\xff\xfe\"}"},
      {"deep nesting", "{\"a\": " + std::string(10000, '[') + std::string(10000, ']') + "}"},
      {"huge", huge},
  };
  for (const auto& [what, bytes] : broken) {
    write_file(file, bytes);
    SettingsRecord record = app::load_settings(file, store);
    EXPECT_EQ(record["model"], "gpt-4.1-mini") << what;
    EXPECT_EQ(record["universal_key"], "sk-stored") << what;
    // Seven is the count of the defaults. An eighth member would mean that part of a refused file,
    // such as the "a" of the deep nesting, had leaked into the record.
    EXPECT_EQ(record.size(), 7u) << what;
  }
  write_file(file, "[1]");
  app::save_settings(app::load_settings(file, store), file, store);
  EXPECT_EQ(read_file(file).substr(0, 3), "{\r\n") << "the next save overwrites a broken file";
}

// A file that is there but can't be used is told apart from one that is
// missing or was read, and is kept beside itself before anything replaces it:
// never over an earlier kept copy, and never silently when it can't be.
TEST_F(SettingsStore, AnUnusableFileIsToldApartAndKeptBesideItself) {
  // Each call loads anew and returns what load_settings reported through its optional third
  // argument.
  const auto state_of = [&] {
    app::SettingsFileState state = app::SettingsFileState::absent;
    app::load_settings(file, store, &state);
    return state;
  };
  EXPECT_EQ(state_of(), app::SettingsFileState::absent);
  // An empty file counts as unusable and not as absent: it exists, so it is not the same as a
  // first start.
  for (const std::string bytes : {"{\"model\": \"m\",}", "[1]", "", "\xff"}) {
    write_file(file, bytes);
    EXPECT_EQ(state_of(), app::SettingsFileState::unusable) << bytes;
  }
  write_file(file, R"({"model": "m"})");
  EXPECT_EQ(state_of(), app::SettingsFileState::read);
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(state_of(), app::SettingsFileState::unusable) << "a folder in its place";
  EXPECT_EQ(app::keep_unreadable_settings(file), std::nullopt) << "only a file is copied";
  fs::remove(file);

  const std::string hand_edited = "{\"provider\": \"universal\", \"base_url\": \"http://h/v1\",}";
  write_file(file, hand_edited);
  write_file(tmp.path / "settings.json.unreadable.1", "an earlier copy");
  // The plain name is free and is taken first. The next call finds it in use, and .1 as well, so
  // it takes .2, and the third call takes .3. Each call makes a new copy, even of the same bytes.
  for (const char* expected :
       {"settings.json.unreadable", "settings.json.unreadable.2", "settings.json.unreadable.3"}) {
    EXPECT_EQ(app::keep_unreadable_settings(file), tmp.path / expected);
    EXPECT_EQ(read_file(tmp.path / expected), hand_edited);
  }
  EXPECT_EQ(read_file(tmp.path / "settings.json.unreadable.1"), "an earlier copy");
  EXPECT_EQ(read_file(file), hand_edited) << "keeping does not move the file";

  if (geteuid() != 0) {  // root writes into read-only folders
    // The settings file can still be read, but no new file can be created beside it, so the copy
    // has to fail with an exception.
    fs::permissions(tmp.path, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(app::keep_unreadable_settings(file), std::runtime_error);
    // Write permission is given back so that the folder's contents can be deleted again.
    fs::permissions(tmp.path, fs::perms::owner_all);
  }
}

// The file holds no key: a store that refuses keeps neither the model nor the
// URLs from it, and the refusal is still reported.
TEST_F(SettingsStore, RefusedStoreWriteStillWritesTheFile) {
  write_file(file, R"({"model": "before"})");
  RefusingStore refusing;
  SettingsRecord record = app::load_settings(file, refusing);
  record["model"] = "after";
  record["universal_key"] = "sk-typed";
  // The exception must come after the file is written: the checks below find the new model in it,
  // and no trace of the typed key.
  EXPECT_THROW(app::save_settings(record, file, refusing), app::SecretStoreError);
  EXPECT_EQ(member_line(read_file(file), "model"), "\"after\"");
  EXPECT_EQ(read_file(file).find("sk-typed"), std::string::npos);

  // Both refused: both reasons are told.
  fs::permissions(file, fs::perms::owner_read);
  record["model"] = "again";
  try {
    // The file is now read-only and the store still refuses. One SecretStoreError has to carry
    // both messages: the entry's name from the store and the file's name from the failed write.
    app::save_settings(record, file, refusing);
    ADD_FAILURE() << "the save succeeded";
  } catch (const app::SecretStoreError& e) {
    EXPECT_NE(std::string(e.what()).find("refused Quillmint/openai_key"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("settings.json"), std::string::npos) << e.what();
  }
  // Still the value of the first save; "again" never reached the file.
  EXPECT_EQ(member_line(read_file(file), "model"), "\"after\"");
}

TEST_F(SettingsStore, ReadOnlyFileIsNotReplaced) {
  write_file(file, R"({"model": "before"})");
  // A save that renamed a new file over this one would get past its mode, since a rename needs
  // write permission on the folder and not on the file. The save has to respect the mode itself.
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

// The keyring daemon's process: stopped, it keeps its bus name but never
// answers, as a keyring waiting on a prompt does.
int keyring_pid() {
  // Asks the bus for the process that owns the secret service's name. The reply has a line such as
  // "uint32 4242", and awk prints its second field.
  const std::string pid_query =
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '/uint32/ {print "
      "$2}'";
  FILE* pipe = ::popen(pid_query.c_str(), "r");
  int pid = 0;
  if (!pipe) return 0;
  // 0 stands for "not found", as when nobody owns the name and awk prints nothing.
  if (std::fscanf(pipe, "%d", &pid) != 1) pid = 0;
  ::pclose(pipe);
  return pid;
}

// A keyring that never answers must not hang start-up or a save.
TEST_F(SettingsStore, AStoreThatNeverAnswersCountsAsAFailure) {
  const int pid = keyring_pid();
  // This must stop the test before kill() is called: a pid of 0 would send SIGSTOP to the test's
  // own process group.
  ASSERT_GT(pid, 0);

  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // The timeout is short because several calls below have to run into it one after the other.
  app::KeychainSecretStore impatient(std::chrono::milliseconds(300));
  const auto read = impatient.read(app::kOpenAiKeyEntry);
  const auto both = impatient.read_all({app::kOpenAiKeyEntry, app::kUniversalKeyEntry});
  // Until SIGCONT, results are only stored and the exception is caught here. A failing ASSERT or a
  // stray throw in between would leave the keyring stopped for the tests that follow.
  std::string failure;
  try {
    impatient.write(app::kOpenAiKeyEntry, "sk-late");
  } catch (const app::SecretStoreError& e) {
    failure = e.what();
  }
  write_file(file, R"({"model": "before"})");
  SettingsRecord record = app::load_settings(file, impatient);
  ::kill(pid, SIGCONT);

  // read() gives nullopt for a failure just as for a missing entry; read_all() is the one that
  // tells them apart.
  EXPECT_EQ(read, std::nullopt);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].status, Status::failed);
  EXPECT_EQ(both[1].status, Status::failed);
  EXPECT_NE(failure.find("did not answer in time"), std::string::npos) << failure;
  EXPECT_EQ(record["model"], "before") << "loading goes on without the store";
}

// The same with the real keyring from start to end: it does not answer at
// start-up, answers again later, and a save then leaves the keys alone.
TEST_F(SettingsStore, AKeyringThatDidNotAnswerAtLoadKeepsItsKeys) {
  store.write(app::kOpenAiKeyEntry, "sk-real-o");
  store.write(app::kUniversalKeyEntry, "sk-real-u");
  const int pid = keyring_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  app::KeychainSecretStore impatient(std::chrono::milliseconds(300));
  SettingsRecord record = app::load_settings(file, impatient);
  ::kill(pid, SIGCONT);
  // Empty here means "not read". The two entries in unread_entries are what sets this apart from
  // keys that really are empty.
  EXPECT_EQ(record["openai_key"], "");
  EXPECT_EQ(impatient.unread_entries.size(), 2u);

  record["model"] = "after";
  app::KeychainSecretStore patient;
  patient.unread_entries = impatient.unread_entries;  // the load's findings, with a store that waits longer
  // The record's keys are empty only because nothing could be read, so writing them now would wipe
  // sk-real-o and sk-real-u.
  app::save_settings(record, file, patient);
  EXPECT_EQ(store.read(app::kOpenAiKeyEntry), "sk-real-o");
  EXPECT_EQ(store.read(app::kUniversalKeyEntry), "sk-real-u");
  EXPECT_EQ(member_line(read_file(file), "model"), "\"after\"");
}

// A key the store could not be asked about is unknown, not empty: no save may
// write over it until the user applies a value for it. The entries live in
// the real keyring; only the failed read is staged.
TEST_F(SettingsStore, KeysTheStoreCouldNotGiveAreNotOverwritten) {
  struct Case {
    const char* what;
    const char* env;
    const char* file_json;
    // A list of pairs and not a map, because one row sets the same member twice and the order
    // matters. Each pair is followed by a save of its own.
    std::vector<std::pair<const char*, const char*>> applied;  // member, value
    std::string openai_after, universal_after;
  } cases[] = {
      {"an unrelated change", nullptr, nullptr, {{"model", "m2"}}, "sk-real-o", "sk-real-u"},
      {"the environment's key in the record", "sk-env", nullptr, {{"model", "m2"}}, "sk-real-o", "sk-real-u"},
      {"a key the user applies", nullptr, nullptr, {{"openai_key", "sk-new"}}, "sk-new", "sk-real-u"},
      {"a key the user empties",
       nullptr,
       nullptr,
       {{"universal_key", "sk-typed"}, {"universal_key", ""}},
       "sk-real-o",
       ""},
      {"a key the file holds", nullptr, R"({"openai_key": "sk-file"})", {}, "sk-file", "sk-real-u"},
  };
  for (const auto& c : cases) {
    store.write(app::kOpenAiKeyEntry, "sk-real-o");
    store.write(app::kUniversalKeyEntry, "sk-real-u");
    if (c.env)
      ::setenv("OPENAI_API_KEY", c.env, 1);
    else
      ::unsetenv("OPENAI_API_KEY");
    fs::remove(file);
    if (c.file_json) write_file(file, c.file_json);

    // A new wrapper for each row, so that what one load could not read does not carry over. Its
    // writes reach the real keyring, which is read directly through store below.
    UnreadableStore unreadable(store);
    SettingsRecord record = app::load_settings(file, unreadable);
    // With the store unreadable, the order of precedence still holds: the file, then the
    // environment, then empty.
    EXPECT_EQ(record["openai_key"], c.file_json ? "sk-file" : (c.env ? c.env : "")) << c.what;
    // In the environment's row the record now holds sk-env, which must not replace the stored
    // sk-real-o.
    app::save_settings(record, file, unreadable);  // a save before anything changed
    for (const auto& [member, value] : c.applied) {
      record[member] = value;
      app::save_settings(record, file, unreadable);
    }
    EXPECT_EQ(store.read(app::kOpenAiKeyEntry), c.openai_after) << c.what;
    EXPECT_EQ(store.read(app::kUniversalKeyEntry), c.universal_after) << c.what;
    // The keys used in the rows start with "sk-", so this one search covers them. It also shows
    // that sk-file was taken out of the file that held it.
    EXPECT_EQ(read_file(file).find("sk-"), std::string::npos) << c.what;
  }
}

TEST_F(SettingsStore, AbsentEntriesAreKnownEmptyAndTheSaveCreatesThem) {
  forget_entries();
  SettingsRecord record = app::load_settings(file, store);
  // A missing entry is a successful answer, so it is not listed as unread and the save is free to
  // write it.
  EXPECT_TRUE(store.unread_entries.empty());
  app::save_settings(record, file, store);
  // The entries now exist with empty text, where a read before the save would have given nullopt.
  // From here on the stored empty key also wins over OPENAI_API_KEY.
  EXPECT_EQ(store.read(app::kOpenAiKeyEntry), std::string());
  EXPECT_EQ(store.read(app::kUniversalKeyEntry), std::string());
}

TEST_F(SettingsStore, LoadingAsksForBothKeysInOneRead) {
  store.write(app::kUniversalKeyEntry, "sk-u");
  // Deletes the universal key just stored, so that one entry is present and the other missing in
  // the same read.
  forget_entries();
  store.write(app::kOpenAiKeyEntry, "sk-o");
  UnreadableStore counting(store, /*fail_reads=*/false);
  SettingsRecord record = app::load_settings(file, counting);
  ASSERT_EQ(counting.asked.size(), 1u) << "one read, so a store that does not answer costs one wait";
  EXPECT_EQ(counting.asked[0], (std::vector<std::string>{app::kOpenAiKeyEntry, app::kUniversalKeyEntry}));
  EXPECT_EQ(record["openai_key"], "sk-o");
  EXPECT_EQ(record["universal_key"], "") << "absent";

  // Results come back in the order of the entries asked for, each with its own status: one missing
  // entry does not spoil the other.
  const auto reads = store.read_all({app::kOpenAiKeyEntry, app::kUniversalKeyEntry});
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].status, Status::found);
  EXPECT_EQ(reads[0].text, "sk-o");
  EXPECT_EQ(reads[1].status, Status::absent);
}

// Numbers come back as they were written, and a number the JSON library can't
// hold never costs the user the rest of the file.
TEST_F(SettingsStore, NumbersAreWrittenBackAsWritten) {
  // Some are out of a double's range (1e400 overflows, 1e-400 becomes zero), and some sit on
  // either side of the 64-bit limits, such as 18446744073709551615 and the next integer. Others
  // fit but would lose their spelling: 1E2, 1.50 and -0.
  const char* numbers[] = {
      "1e400",
      "-1e400",
      "1e-400",
      "123456789012345678901234567890",
      "-123456789012345678901234567890",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "1E2",
      "1.50",
      "-0",
      "0",
      "-0.0",
      "1.5",
      "42",
      "2.5e+300",
      "0.1",
  };
  for (const char* n : numbers) {
    // The same number is placed at three depths: as a top-level member, in an array, and in an
    // object inside that array.
    write_file(file, std::string(R"({"model": "mine", "provider": "local", "x": )") + n + R"(, "y": [)" + n +
                         R"(, {"z": )" + n + "}]}");
    SettingsRecord record = app::load_settings(file, store);
    EXPECT_EQ(record["model"], "mine") << n;
    EXPECT_EQ(record["provider"], "local") << n;
    // setting_text gives the number's own spelling, whichever way the record holds it.
    EXPECT_EQ(app::setting_text(record, "x"), n);
    app::save_settings(record, file, store);
    const std::string bytes = read_file(file);
    EXPECT_EQ(member_line(bytes, "x"), n);
    // Checks the two nested places together with their indentation, eight and twelve spaces, as
    // member_line can't see past the first line of a value.
    EXPECT_NE(bytes.find(std::string("    \"y\": [\r\n        ") + n +
                         ",\r\n        {\r\n            \"z\": " + n + "\r\n        }\r\n    ]"),
              std::string::npos)
        << bytes;
    EXPECT_EQ(app::load_settings(file, store), record) << n << ": a second round changes nothing";
  }
}

TEST(SettingsValues, NumbersKeptAsWrittenStillCountForAutoStart) {
  // The digits decide, not the value as a double: 1e-400 would round to zero and yet counts as on,
  // while 0e5 and 0.000E+10 have only zeros before the exponent and are off.
  const std::pair<const char*, bool> cases[] = {
      {"1e400", true}, {"-1e400", true},     {"123456789012345678901234567890", true},
      {"1E0", true},   {"1e-400", true},     {"0e5", false},
      {"-0", false},   {"0.000E+10", false}, {"1", true},
      {"0", false},
  };
  for (const auto& [text, on] : cases) {
    SettingsRecord record = SettingsRecord::object();
    ASSERT_TRUE(app::merge_settings_text(record, std::string(R"({"auto_start": )") + text + "}")) << text;
    EXPECT_EQ(app::auto_start_on(record["auto_start"]), on) << text;
  }
}

// Malformed numbers stay malformed, and the nesting bound sits where it was.
TEST(SettingsValues, OnlyValidJsonIsRead) {
  // The object around the arrays is one more level, so nest(63, "1") puts the 1 inside 64
  // containers.
  auto nest = [](int arrays, const char* inner) {
    return "{\"a\": " + std::string(arrays, '[') + inner + std::string(arrays, ']') + "}";
  };
  // A value may sit inside at most 64 containers. In nest(64, "") the innermost array sits in 64
  // and passes; a 1 inside it would sit in 65 and is refused. The rows with escaped quotes put
  // digits inside strings, where they must not be taken for numbers, and a leading byte order mark
  // is accepted.
  const std::pair<std::string, bool> cases[] = {
      {R"({"x": 01})", false},       {R"({"x": 1.})", false},
      {R"({"x": .5})", false},       {R"({"x": -})", false},
      {R"({"x": +1})", false},       {R"({"x": 1e})", false},
      {R"({"x": 1-2})", false},      {R"({"x": 0x10})", false},
      {R"({"x": [1,2,]})", false},   {R"({"x": "1e400" 5})", false},
      {R"({"x": 1 2})", false},      {R"({"x\"1": 2})", true},
      {R"({"y": "a\"3 \\"})", true}, {"\xef\xbb\xbf{\"x\": 1}", true},
      {nest(63, "1"), true},         {nest(64, "1"), false},
      {nest(64, ""), true},          {nest(65, ""), false},
  };
  for (const auto& [text, readable] : cases) {
    SettingsRecord record = app::default_settings();
    EXPECT_EQ(app::merge_settings_text(record, text), readable) << text;
    // A readable text adds its one member to the seven defaults. A refused one must leave the
    // record as it was, with nothing half merged.
    EXPECT_EQ(record.size(), readable ? 8u : 7u) << text;
  }
}

TEST(SettingsValues, ARepeatedMemberKeepsItsFirstPlaceAndLastValue) {
  SettingsRecord record = app::default_settings();
  // x comes before y although its last value, 3, is written after it. The rule holds inside y too,
  // where the two k become one with the value 2.
  ASSERT_TRUE(app::merge_settings_text(record, R"({"x": 1, "model": "a", "y": {"k": 1, "k": 2}, "x": 3})"));
  std::vector<std::string> keys;
  for (auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"openai_key", "universal_key", "model", "base_url", "local_url",
                                            "auto_start", "provider", "x", "y"}));
  EXPECT_EQ(record["x"], 3);
  EXPECT_EQ(record["model"], "a");
  EXPECT_EQ(record["y"].dump(), R"({"k":2})");
}

TEST(SettingsValues, AutoStartAcceptsBothForms) {
  using J = nlohmann::ordered_json;
  // Any number but zero means on, so -3 does too; text never does, whatever it says.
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
  // The application object is a local of main, so it lives until the last test has finished.
  return RUN_ALL_TESTS();
}
