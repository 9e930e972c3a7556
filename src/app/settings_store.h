#pragma once
// The settings record, its file and the two API keys in the secret store.
// Plain C++ so it is testable and fuzzable without a toolkit.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app {

// An ordered JSON object: the known keys in their fixed order, then any extra
// keys from the file, in the file's order, with whatever values they hold.
using SettingsRecord = nlohmann::ordered_json;

inline constexpr const char* kOpenAiKeyEntry = "Quillmint/openai_key";
inline constexpr const char* kUniversalKeyEntry = "Quillmint/universal_key";
inline constexpr const char* kDefaultModel = "gpt-4.1-mini";
inline constexpr const char* kDefaultLocalUrl = "http://localhost:11434/v1";

// A file larger than this is not read: the record keeps the defaults.
inline constexpr std::size_t kMaxSettingsFileBytes = 16u << 20;
// Deeper nesting than this makes the file unreadable, so a hand-made file
// can't exhaust the stack when it is written back.
inline constexpr int kMaxSettingsDepth = 64;

class SecretStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The user's secret store, by entry name ("Quillmint/openai_key").
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The entry's text (possibly empty); nothing when absent or unreadable.
  virtual std::optional<std::string> read(const std::string& entry) = 0;
  // Creates or replaces the entry; empty text included. Throws SecretStoreError.
  virtual void write(const std::string& entry, const std::string& text) = 0;
};

// The defaults, in record order; reads OPENAI_API_KEY now.
SettingsRecord default_settings();

// Defaults, then the stored keys, then the file's members (which win).
// Never fails: an unreadable, unparsable or non-object file contributes nothing.
SettingsRecord load_settings(const std::filesystem::path& settings_file, SecretStore& store);

// Members of `text` merged over `record` (known keys replaced in place, new
// keys appended); false, with `record` unchanged, when it is not a JSON object.
bool merge_settings_text(SettingsRecord& record, std::string_view text);

// The file's bytes: the record without the two keys, 4-space indent, CR LF,
// pure ASCII (lower-case \u escapes, surrogate pairs), no final line end.
std::string serialize_settings(const SettingsRecord& record);

// Writes both keys to the store, then the file (atomically). Throws on the
// first failure; when the store refuses, the file is not written.
void save_settings(const SettingsRecord& record, const std::filesystem::path& settings_file,
                   SecretStore& store);

// A setting as text: strings as they are, null as empty, anything else as
// compact JSON (a hand-edited file may hold a number where text belongs).
std::string setting_text(const SettingsRecord& record, const char* key);

// false and 0 mean off; true and any non-zero number mean on.
bool auto_start_on(const nlohmann::ordered_json& value);

}  // namespace app
