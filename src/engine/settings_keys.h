#pragma once
// The settings record's known keys: each key's name, its default, and where it
// is kept between runs. Loading, saving, the client rebuild and the settings
// page all name keys through this table, so a key is spelt in one place.
// Plain data, so the window's pages can use it as well as the store.

#include <array>
#include <cstddef>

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
    {Setting::base_url, "base_url", kOpenAiBaseUrl, nullptr, nullptr, false},
    {Setting::local_url, "local_url", "http://localhost:11434/v1", nullptr, nullptr, false},
    {Setting::auto_start, "auto_start", nullptr, nullptr, nullptr, true},
    {Setting::provider, "provider", "openai", nullptr, nullptr, false},
}};

constexpr const SettingKey& setting_key(Setting id) { return kSettingKeys[static_cast<std::size_t>(id)]; }

constexpr bool table_follows_enum() {
  for (std::size_t i = 0; i < kSettingKeys.size(); ++i)
    if (static_cast<std::size_t>(kSettingKeys[i].id) != i) return false;
  return true;
}
static_assert(table_follows_enum(), "kSettingKeys must list the keys in the order of Setting");

}  // namespace engine
