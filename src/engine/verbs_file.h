#pragma once
// The verbs file: one YAML document whose top-level key "verbs" holds the list.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/value.h"

namespace engine {

// The file can't be read or isn't a verbs document (the load keeps what it had).
class VerbsFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses a whole verbs file. Throws VerbsFileError for text that is not valid
// UTF-8, not YAML, holds more than one document or a non-standard tag, nests
// or expands aliases beyond sane bounds, is empty, or whose top level is not a
// mapping. A top level without "verbs" gives an empty list.
VerbList parse_verbs_document(std::string_view text);

// The file text for `verbs`: a mapping with the single key "verbs". Every text
// reads back as exactly the same text; `line_end` is "\n" or "\r\n".
std::string write_verbs_document(const VerbList& verbs, std::string_view line_end);

struct VerbFilePaths {
  std::filesystem::path config_file;   // the user's verbs file
  std::filesystem::path default_file;  // the packaged default verbs file
};

// Loading, up to the list: seeds the user's file from the default when it is
// missing (a failed copy throws std::runtime_error, on purpose: the caller
// reports it), then reads and parses it. Nothing when there is no file at all
// or it can't be read or parsed; the caller then keeps its list and bindings.
// With `problem`: why a file that is there gave nothing (where the parse
// stopped, "line 3, column 7: …"); left empty otherwise.
std::optional<VerbList> read_verbs_file(const VerbFilePaths& paths, std::string* problem = nullptr);

// Writes the list with this OS's line ends, replacing the file atomically.
// Throws std::runtime_error with the path and the reason.
void save_verbs_file(const std::filesystem::path& config_file, const VerbList& verbs);

// Removes every verb whose "name" is exactly `name`.
void remove_verbs_named(VerbList& verbs, const std::string& name);

}  // namespace engine
