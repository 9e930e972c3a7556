#include "engine/verbs_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "engine/yaml_tree.h"
#include "platform/file_system.h"

namespace engine {

namespace {

std::optional<std::string> read_whole(const std::filesystem::path& path, std::string* problem = nullptr) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // No file is no problem: the list stays as it is, as it does at first start.
    std::error_code ec;
    if (problem && std::filesystem::exists(path, ec))
      *problem = std::string("it can't be read: ") + (errno ? std::strerror(errno) : "unknown failure");
    return std::nullopt;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) {
    if (problem) *problem = "it can't be read whole";
    return std::nullopt;
  }
  return std::move(bytes).str();
}

}  // namespace

VerbList parse_verbs_document(std::string_view text) {
  Value root = yaml::parse_document(text);
  if (root.kind != Value::Kind::Mapping)
    throw VerbsFileError("The top level of the verbs file is not a mapping");
  Value* verbs = nullptr;
  for (Member& m : root.members)
    if (m.key == "verbs") verbs = &m.value;
  if (!verbs) return {};
  // "verbs:" with nothing after it is how a hand-edited file says "none".
  if (verbs->kind == Value::Kind::Null) return {};
  // Any other non-list is taken for a broken file, so the list in memory and
  // its bindings stay rather than being swept away by a typo.
  if (verbs->kind != Value::Kind::Sequence) throw VerbsFileError("\"verbs\" does not hold a list");
  return std::move(verbs->items);
}

std::string write_verbs_document(const VerbList& verbs, std::string_view line_end) {
  Value list;
  list.kind = Value::Kind::Sequence;
  list.items = verbs;
  Value root;
  root.kind = Value::Kind::Mapping;
  root.members.push_back({"verbs", std::move(list)});
  return yaml::write_document(root, line_end);
}

std::optional<VerbList> read_verbs_file(const VerbFilePaths& paths, std::string* problem) {
  std::error_code ec;
  if (!std::filesystem::exists(paths.config_file, ec) && !ec &&
      std::filesystem::exists(paths.default_file, ec)) {
    // Byte for byte, through the same atomic replacement as a save: a
    // half-written copy would otherwise pass for the user's own file.
    std::optional<std::string> bytes = read_whole(paths.default_file);
    if (!bytes) throw std::runtime_error("Cannot read " + paths.default_file.string());
    platform::replace_file(paths.config_file, *bytes);
  }
  std::optional<std::string> text = read_whole(paths.config_file, problem);
  if (!text) return std::nullopt;
  try {
    return parse_verbs_document(*text);
  } catch (const VerbsFileError& e) {
    if (problem) *problem = e.what();
    return std::nullopt;
  }
}

void save_verbs_file(const std::filesystem::path& config_file, const VerbList& verbs) {
  platform::replace_file(config_file, write_verbs_document(verbs, platform::kLineEnd));
}

void remove_verbs_named(VerbList& verbs, const std::string& name) {
  // A name is compared as the text the verbs page shows for it, so a
  // hand-written "name: 2024" can be deleted like any other; a verb that is
  // not a mapping, or whose name is missing or a list, is never matched.
  std::erase_if(verbs, [&](const Value& verb) {
    const Value* field = verb.find("name");
    if (!field || !field->is_scalar()) return false;
    std::optional<std::string> text = field_text(verb, "name");
    return text && *text == name;
  });
}

}  // namespace engine
