#include "app/settings_store.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "engine/chat_client.h"
#include "platform/file_system.h"
#include "platform/paths.h"

namespace app {

namespace {

// The record's two key members and the secret store entries that keep them.
struct KeyMember {
  const char* member;
  const char* entry;
};
constexpr KeyMember kKeyMembers[] = {{"openai_key", kOpenAiKeyEntry}, {"universal_key", kUniversalKeyEntry}};

bool is_key_member(const std::string& key) {
  for (const KeyMember& k : kKeyMembers)
    if (key == k.member) return true;
  return false;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxSettingsFileBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

SettingsRecord default_settings() {
  SettingsRecord record = SettingsRecord::object();
  auto env_key = platform::environment_path("OPENAI_API_KEY");
  record["openai_key"] = env_key ? env_key->string() : std::string();
  record["universal_key"] = "";
  record["model"] = kDefaultModel;
  record["base_url"] = engine::kOpenAiBaseUrl;
  record["local_url"] = kDefaultLocalUrl;
  record["auto_start"] = false;
  record["provider"] = "openai";
  return record;
}

bool merge_settings_text(SettingsRecord& record, std::string_view text) {
  SettingsRecord parsed;
  try {
    parsed = SettingsRecord::parse(
        text.begin(), text.end(),
        [](int depth, SettingsRecord::parse_event_t, SettingsRecord&) {
          if (depth > kMaxSettingsDepth) throw std::length_error("settings nested too deeply");
          return true;
        });
  } catch (const std::exception&) {
    return false;
  }
  if (!parsed.is_object()) return false;
  for (auto& [key, value] : parsed.items()) record[key] = std::move(value);
  return true;
}

SettingsRecord load_settings(const std::filesystem::path& settings_file, SecretStore& store) {
  SettingsRecord record = default_settings();
  for (const KeyMember& k : kKeyMembers) {
    if (auto stored = store.read(k.entry)) record[k.member] = *stored;
  }
  if (auto text = read_small_file(settings_file)) merge_settings_text(record, *text);
  return record;
}

std::string serialize_settings(const SettingsRecord& record) {
  SettingsRecord file = SettingsRecord::object();
  for (const auto& [key, value] : record.items()) {
    if (!is_key_member(key)) file[key] = value;
  }
  // Strings inside never hold a raw line break (they are escaped), so every
  // "\n" in the dump is a layout line end.
  const std::string lf = file.dump(4, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  std::string crlf;
  crlf.reserve(lf.size() + lf.size() / 16);
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

std::string setting_text(const SettingsRecord& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void save_settings(const SettingsRecord& record, const std::filesystem::path& settings_file,
                   SecretStore& store) {
  for (const KeyMember& k : kKeyMembers) store.write(k.entry, setting_text(record, k.member));
  platform::replace_file(settings_file, serialize_settings(record));
}

bool auto_start_on(const nlohmann::ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  return false;
}

}  // namespace app
