#pragma once
// The YAML layer under the verbs file: one document of plain data in, one out.
// Internal to the engine; the rest of the program goes through verbs_file.h.

#include <string>
#include <string_view>

#include "engine/value.h"

namespace engine::yaml {

// Bounds on what one document may build, aliases expanded: a small hostile
// file must not exhaust the stack or memory.
inline constexpr size_t kMaxDepth = 64;
inline constexpr size_t kMaxNodes = 100'000;
inline constexpr size_t kMaxScalarBytes = 16u << 20;

// Parses exactly one document into plain data. Throws VerbsFileError for text
// that is not strict UTF-8, not YAML, empty (no document, or only comments),
// holds a second document, carries a tag outside the standard scalar and
// collection tags, has a key that is not a scalar, repeats a key within one
// mapping, or goes beyond the bounds above.
//
// Quoted scalars, block scalars and scalars tagged "!!str" or "!" are text;
// plain ones resolve as YAML 1.1 plain scalars do. Mapping keys resolve the
// same way; a key's text is what lookups compare.
Value parse_document(std::string_view text);

// The type an untagged plain scalar stands for: YAML 1.1's null, bool, int,
// float and timestamp forms, plus the YAML 1.2 core forms (0o17, 1e3);
// anything else is Text.
Value::Kind resolve_plain(std::string_view s);

// Block-style text for a document whose root is `root` (a mapping or a
// sequence), every "\n" of the layout written as `line_end`. Every Text
// scalar reads back through parse_document as the same text, and every other
// scalar, mapping keys included, as the same kind with the same plain text.
std::string write_document(const Value& root, std::string_view line_end);

}  // namespace engine::yaml
