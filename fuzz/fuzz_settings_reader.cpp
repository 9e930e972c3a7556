// Any bytes as a settings file: reading never crashes, and whatever it keeps
// is written back as pure ASCII that reads back to the same record and never
// holds either API key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/settings_store.h"

namespace {

// A key the input can't spell out: its text depends on the whole input.
std::string planted_key(std::string_view input, std::uint64_t seed) {
  std::uint64_t h = seed;
  for (unsigned char c : input) h = (h ^ c) * 0x100000001b3ull;
  static const char hex[] = "0123456789abcdef";
  std::string key = "sk-";
  for (int i = 0; i < 16; ++i) key += hex[(h >> (i * 4)) & 0xf];
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A larger file is never read.
  if (size > app::kMaxSettingsFileBytes) return 0;
  app::SettingsRecord record = app::default_settings();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!app::merge_settings_text(record, text)) return 0;

  // The keys as the settings page would set them, over whatever the file held.
  const std::string openai = planted_key(text, 0xcbf29ce484222325ull);
  const std::string universal = planted_key(text, 0x84222325cbf29ce4ull);
  record["openai_key"] = openai;
  record["universal_key"] = universal;

  const std::string bytes = app::serialize_settings(record);
  for (unsigned char c : bytes) {
    if (c > 0x7f) std::abort();
  }
  if (bytes.find(openai) != std::string::npos || bytes.find(universal) != std::string::npos) std::abort();
  app::SettingsRecord file = app::SettingsRecord::object();
  if (!app::merge_settings_text(file, bytes)) std::abort();
  if (file.contains("openai_key") || file.contains("universal_key")) std::abort();

  app::SettingsRecord again = app::default_settings();
  if (!app::merge_settings_text(again, bytes)) std::abort();
  record.erase("openai_key");
  record.erase("universal_key");
  again.erase("openai_key");
  again.erase("universal_key");
  // NaN never equals itself, and the parser turns none out, so equality holds.
  if (again != record) std::abort();
  return 0;
}
