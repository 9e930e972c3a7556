// Arbitrary bytes as a verbs file: parsing either succeeds or throws
// VerbsFileError, and whatever parses survives a save and a second read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/verbs_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  engine::VerbList verbs;
  try {
    verbs = engine::parse_verbs_document(text);
  } catch (const engine::VerbsFileError&) {
    return 0;
  }
  for (std::string_view nl : {"\n", "\r\n"}) {
    std::string saved = engine::write_verbs_document(verbs, nl);
    engine::VerbList again;
    try {
      again = engine::parse_verbs_document(saved);
    } catch (const engine::VerbsFileError&) {
      std::abort();  // we wrote a file we can't read
    }
    if (!(again == verbs)) std::abort();
    // The writer's output is its own fixed point.
    if (engine::write_verbs_document(again, nl) != saved) std::abort();
  }
  return 0;
}
