#pragma once
// The settings record, its file and the two API keys in the secret store.
// Plain C++ so it is testable and fuzzable without a toolkit.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/settings_keys.h"
#include "platform/secret_store.h"

namespace app {

// An ordered JSON object: the known keys in their fixed order, then any extra
// keys from the file, in the file's order, with whatever values they hold.
// A number from the file whose text the JSON library can't hold exactly
// (beyond 64 bits, beyond a double's range, or spelt otherwise than the library
// writes it, like 1E2 or 1.50) is kept as that text, in a binary value of
// subtype kNumberTextSubtype, so it is written back as it was written.
using SettingsRecord = nlohmann::ordered_json;
using engine::Setting;

inline constexpr std::uint8_t kNumberTextSubtype = 0x4e;

inline constexpr const char* kOpenAiKeyEntry = engine::setting_key(Setting::openai_key).secret_entry;
inline constexpr const char* kUniversalKeyEntry = engine::setting_key(Setting::universal_key).secret_entry;

// A file larger than this is not read: the record keeps the defaults. A file
// the program writes is a few hundred bytes; the bound keeps a hand-made one
// of thousands of members, whose reading takes time growing with the square
// of their number, from holding up the start (about a tenth of a second at
// most; bench/settings_bench).
inline constexpr std::size_t kMaxSettingsFileBytes = 32u << 10;
// Deeper nesting than this makes the file unreadable, so a hand-made file
// can't exhaust the stack when it is written back.
inline constexpr int kMaxSettingsDepth = 64;

using platform::SecretRead;
using platform::SecretStore;
using platform::SecretStoreError;

// The defaults, in record order; reads OPENAI_API_KEY now.
SettingsRecord default_settings();

// What loading found at the settings file's path.
enum class SettingsFileState { absent, read, unusable };

// Defaults, then the stored keys, then the file's members (which win).
// Never fails: an unreadable, unparsable or non-object file contributes
// nothing, and `state` (when given) then says `unusable`.
// With `unread`: when some key could not be read (and the file does not hold
// it), one line that says which and why; otherwise it is left empty.
SettingsRecord load_settings(const std::filesystem::path& settings_file, SecretStore& store,
                             SettingsFileState* state = nullptr, std::string* unread = nullptr);

// Members of `text` merged over `record` (known keys replaced in place, new
// keys appended); false, with `record` unchanged, when it is not a JSON object.
// A repeated member keeps its first place and its last value.
bool merge_settings_text(SettingsRecord& record, std::string_view text);

// The JSON object `text` holds, numbers kept as written; nothing when it is
// not an object, does not parse, or nests deeper than kMaxSettingsDepth.
std::optional<SettingsRecord> parse_settings_text(std::string_view text);

// The file's bytes: the record without the two keys, 4-space indent, CR LF,
// pure ASCII (lower-case \u escapes, surrogate pairs), no final line end.
std::string serialize_settings(const SettingsRecord& record);

// Writes both keys to the store (but not a key the load could not read and
// nobody has set since, see SecretStore::unread_entries), then the file
// (atomically), whatever the store answered. Throws SecretStoreError when the
// store refused (after the file is written), or the file's failure.
void save_settings(const SettingsRecord& record, const std::filesystem::path& settings_file,
                   SecretStore& store);

// Before the first save replaces a settings file that exists but could not be
// used (a hand edit with a stray comma), keeps it beside it as
// "settings.json.unreadable", or "settings.json.unreadable.1", ".2", … when
// such copies are there already: an earlier copy is never replaced. Returns
// the copy's path; nothing when there is no regular file to keep any more.
// Throws std::runtime_error with the paths and the reason when the copy
// can't be made, so that the save does not replace the only one.
std::optional<std::filesystem::path> keep_unreadable_settings(const std::filesystem::path& settings_file);

// A setting as text: strings as they are, null as empty, anything else as
// compact JSON (a hand-edited file may hold a number where text belongs).
std::string setting_text(const SettingsRecord& record, const char* key);
std::string setting_text(const SettingsRecord& record, Setting key);
// Every text setting of `record`, each as setting_text gives it.
engine::ProviderSettings provider_settings(const SettingsRecord& record);

// The text of a number kept as written; nothing for any other value.
std::optional<std::string_view> number_text(const nlohmann::ordered_json& value);

// false and 0 mean off; true and any non-zero number mean on (also a number
// kept as written).
bool auto_start_on(const nlohmann::ordered_json& value);

}  // namespace app
