#pragma once
// The settings' vocabulary. The record's known keys: each key's name, its
// default, and where it is kept between runs. The providers: which settings
// give each one's key and base URL. Loading, saving, the client switch and
// the settings page all name keys and providers through these tables, so a
// key is spelt in one place. Plain data, so the window's pages can use it as
// well as the store.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/chat_client.h"

namespace engine {

// In the record's order, which is also the settings file's order.
enum class Setting : std::size_t {
  openai_key,
  universal_key,
  model,
  base_url,
  local_url,
  auto_start,
  provider
};

// One provider. Its requests go to the base URL its URL setting holds, or to
// `default_url` when it has none; they carry the key its key setting holds,
// or the local placeholder key when it has none.
struct ProviderRow {
  const char* name;
  std::optional<Setting> url_key;
  std::optional<Setting> key_key;
  // Where its requests go by default: the URL setting's default, or the
  // only place when it has no URL setting.
  const char* default_url;
};

// In the order the settings page offers them. The first is also the one the
// client switch takes for any provider this table doesn't name.
inline constexpr std::array<ProviderRow, 3> kProviders{{
    {"openai", std::nullopt, Setting::openai_key, kOpenAiBaseUrl},
    {"local", Setting::local_url, std::nullopt, "http://localhost:11434/v1"},
    {"universal", Setting::base_url, Setting::universal_key, kOpenAiBaseUrl},
}};

// The row named exactly `name` (case-sensitive), or nullptr.
constexpr const ProviderRow* find_provider(std::string_view name) {
  for (const ProviderRow& row : kProviders)
    if (name == row.name) return &row;
  return nullptr;
}

// The row whose URL setting is `url_key`.
constexpr const ProviderRow& provider_with_url(Setting url_key) {
  for (const ProviderRow& row : kProviders)
    if (row.url_key == url_key) return row;
  return kProviders[0];
}

struct SettingKey {
  Setting id;
  const char* name;
  // The default of a text setting. A flag's default is false.
  const char* default_text;
  // When set, the default is this environment variable's value if it is set.
  const char* default_from_env;
  // When set, the value is kept in the secret store under this entry name and
  // never in the settings file.
  const char* secret_entry;
  // true/false, or the integers 1 and 0, rather than text.
  bool is_flag;
};

inline constexpr std::array<SettingKey, 7> kSettingKeys{{
    {Setting::openai_key, "openai_key", "", "OPENAI_API_KEY", "Quillmint/openai_key", false},
    {Setting::universal_key, "universal_key", "", nullptr, "Quillmint/universal_key", false},
    {Setting::model, "model", "gpt-4.1-mini", nullptr, nullptr, false},
    {Setting::base_url, "base_url", provider_with_url(Setting::base_url).default_url, nullptr, nullptr,
     false},
    {Setting::local_url, "local_url", provider_with_url(Setting::local_url).default_url, nullptr, nullptr,
     false},
    {Setting::auto_start, "auto_start", nullptr, nullptr, nullptr, true},
    {Setting::provider, "provider", kProviders[0].name, nullptr, nullptr, false},
}};

constexpr const SettingKey& setting_key(Setting id) { return kSettingKeys[static_cast<std::size_t>(id)]; }
// The key as the record, the file and the activity log spell it.
constexpr const char* key_name(Setting id) { return setting_key(id).name; }

constexpr bool table_follows_enum() {
  for (std::size_t i = 0; i < kSettingKeys.size(); ++i)
    if (static_cast<std::size_t>(kSettingKeys[i].id) != i) return false;
  return true;
}
static_assert(table_follows_enum(), "kSettingKeys must list the keys in the order of Setting");

// The text settings as text, whatever the settings file held: what the client
// switch and the settings page's provider fields read.
class ProviderSettings {
 public:
  std::string& operator[](Setting id) { return texts_[static_cast<std::size_t>(id)]; }
  const std::string& operator[](Setting id) const { return texts_[static_cast<std::size_t>(id)]; }

 private:
  std::array<std::string, kSettingKeys.size()> texts_{};
};

}  // namespace engine
