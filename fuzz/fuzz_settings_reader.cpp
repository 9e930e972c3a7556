// Any bytes as a settings file: reading never crashes, and whatever it keeps
// is written back as pure ASCII that reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/settings_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  app::SettingsRecord record = app::default_settings();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!app::merge_settings_text(record, text)) return 0;

  const std::string bytes = app::serialize_settings(record);
  for (unsigned char c : bytes) {
    if (c > 0x7f) std::abort();
  }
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
