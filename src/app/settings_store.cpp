/*
 * Moves the settings between a JSON file, the secret store and one ordered record. Loading starts
 * from the defaults, lays the stored keys over them and the file's members over both; saving sends
 * the keys to the store and the other members to the file. Numbers take a detour: the parser sees
 * masked text, Builder puts the original tokens back in, and the writer emits them unchanged. The
 * entries a load could not read are noted in the store object itself, so save_settings must get
 * the same store that load_settings filled.
 */
#include "app/settings_store.h"

#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "platform/file_system.h"
#include "platform/paths.h"

namespace app {

namespace {

using Json = nlohmann::ordered_json;

bool is_secret(const std::string& key) {
  for (const engine::SettingKey& k : engine::kSettingKeys)
    if (k.secret_entry && key == k.name) return true;
  return false;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // Checked before anything is read, so an oversized file costs no reading; a missing one ends
  // here too, through ec.
  if (ec || size > kMaxSettingsFileBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// ---------------------------------------------------------------------------
// Reading with numbers kept as written.
//
// The JSON library refuses a number beyond a double's range and rounds one
// beyond 64 bits, so it never sees the file's numbers: each number token is
// handed to it as "0", and the builder below takes the token's own text in
// document order. A token that is not a well-formed number is left as it is,
// so a text that does not parse still does not.

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The JSON number grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool is_json_number(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n || !is_digit(s[i])) return false;
  // After a leading zero no further digit is taken, so "01" stops at 1 of 2 characters and fails
  // the last test.
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < n && is_digit(s[i])) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !is_digit(s[i])) return false;
    while (i < n && is_digit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !is_digit(s[i])) return false;
    while (i < n && is_digit(s[i])) ++i;
  }
  return i == n;
}

// Copies the text with each well-formed number outside a string replaced by "0": {"a": 1.50, "b":
// "7"} becomes {"a": 0, "b": "7"} and `numbers` gets "1.50". The entries are views into `text`,
// which must outlive them.
std::string mask_numbers(std::string_view text, std::vector<std::string_view>& numbers) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (in_string) {
      // An escape is copied as a pair; otherwise the quote in \" would seem to end the string and
      // digits after it would be masked.
      if (c == '\\' && i + 1 < text.size()) {
        out.append(text.substr(i, 2));
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      out += c;
      ++i;
    } else if (c == '"') {
      in_string = true;
      out += c;
      ++i;
    } else if (c == '-' || is_digit(c)) {
      std::size_t end = i;
      while (end < text.size() && is_number_char(text[end])) ++end;
      const std::string_view token = text.substr(i, end - i);
      if (is_json_number(token)) {
        numbers.push_back(token);
        out += '0';
      } else {
        out.append(token);
      }
      i = end;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// Keeps the library's number when it prints back to the same characters, as 42 does. 1.50 prints
// as 1.5 and 1e400 doesn't parse, so both are stored as their own bytes.
Json number_value(std::string_view text) {
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded() && value.dump() == text) return value;
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), kNumberTextSubtype);
}

// Builds the document from the parser's events, numbers taken as written.
class Builder {
 public:
  explicit Builder(const std::vector<std::string_view>& numbers) : numbers_(numbers) {}

  Json result;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool b) { return put(Json(b)); }
  // The parser's value is just the "0" of the mask, so it is dropped and the next kept token is
  // used.
  bool number_integer(Json::number_integer_t) { return put_number(); }
  bool number_unsigned(Json::number_unsigned_t) { return put_number(); }
  bool number_float(Json::number_float_t, const std::string&) { return put_number(); }
  bool string(std::string& s) { return put(Json(std::move(s))); }
  // JSON text holds no binary values, so those in a parsed record come from number_value alone.
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (too_deep()) return false;
    open_.back().key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Open {
    // Points into the tree under `result`. Adding a sibling may move a container's storage, but a
    // parent gets no new child while this one is open, so the pointer holds until close().
    Json* value = nullptr;
    std::string key;
  };

  // The depth of a value, or of a key, is the number of containers around it.
  bool too_deep() const { return open_.size() > static_cast<std::size_t>(kMaxSettingsDepth); }

  bool put_number() {
    // Tokens and number events pair up by order alone, so mask_numbers and the parser must agree
    // on what a number is. A shortage stops the parse.
    if (next_number_ >= numbers_.size()) return false;
    return put(number_value(numbers_[next_number_++]));
  }

  bool put(Json value) { return place(std::move(value)) != nullptr; }

  Json* place(Json value) {
    if (too_deep()) return nullptr;
    if (open_.empty()) {
      result = std::move(value);
      return &result;
    }
    Open& top = open_.back();
    if (top.value->is_array()) {
      top.value->get_ref<Json::array_t&>().push_back(std::move(value));
      return &top.value->get_ref<Json::array_t&>().back();
    }
    // A repeated member keeps its first place and takes the last value.
    Json& member = (*top.value)[top.key];
    member = std::move(value);
    return &member;
  }

  // The empty container goes into the tree first and is then filled in place through the pointer,
  // so closing it moves nothing.
  bool open(Json container) {
    Json* placed = place(std::move(container));
    if (!placed) return false;
    open_.emplace_back().value = placed;
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  const std::vector<std::string_view>& numbers_;
  std::size_t next_number_ = 0;
  std::vector<Open> open_;
};

// Members of `parsed` over `record`: known keys replaced in place, new ones
// appended.
void merge_members(SettingsRecord& record, SettingsRecord&& parsed) {
  // Anything but an object is thrown away here, since members go in by key. `parsed` must be an
  // object already, as parse_settings_text ensures.
  if (!record.is_object()) record = SettingsRecord::object();
  for (auto& [key, value] : parsed.get_ref<SettingsRecord::object_t&>()) record[key] = std::move(value);
}

// ---------------------------------------------------------------------------
// Writing: the library's own layout for dump(4, ' ', true), written here so
// that numbers kept as text go out as they came in.

void write_scalar(std::string& out, const Json& value) {
  // Non-ASCII goes out escaped, and bytes that are not UTF-8 are replaced; the library's default
  // handler would throw and stop the save.
  out += value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

void write_indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 4, ' '); }

// Declared ahead because write_member and write_value call each other.
void write_value(std::string& out, const Json& value, int depth);

// One member of an object at `depth`: its own line, without the line end.
void write_member(std::string& out, const std::string& key, const Json& value, int depth) {
  write_indent(out, depth + 1);
  write_scalar(out, Json(key));
  out += ": ";
  write_value(out, value, depth + 1);
}

void write_value(std::string& out, const Json& value, int depth) {
  // Must come first: a kept number is a binary value and would otherwise reach write_scalar, which
  // prints its bytes as an object instead of the number.
  if (auto text = number_text(value)) {
    out += *text;
  } else if (value.is_object()) {
    if (value.empty()) {
      out += "{}";
      return;
    }
    out += "{\r\n";
    bool first = true;
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      if (!first) out += ",\r\n";
      first = false;
      write_member(out, key, member, depth);
    }
    out += "\r\n";
    write_indent(out, depth);
    out += '}';
  } else if (value.is_array()) {
    if (value.empty()) {
      out += "[]";
      return;
    }
    out += "[\r\n";
    bool first = true;
    for (const Json& element : value.get_ref<const Json::array_t&>()) {
      if (!first) out += ",\r\n";
      first = false;
      write_indent(out, depth + 1);
      write_value(out, element, depth + 1);
    }
    out += "\r\n";
    write_indent(out, depth);
    out += ']';
  } else {
    write_scalar(out, value);
  }
}

}  // namespace

SettingsRecord default_settings() {
  SettingsRecord record = SettingsRecord::object();
  for (const engine::SettingKey& k : engine::kSettingKeys) {
    if (k.is_flag) {
      record[k.name] = false;
      continue;
    }
    std::string text = k.default_text;
    if (k.default_from_env) {
      if (auto env = platform::environment_path(k.default_from_env)) text = env->string();
    }
    record[k.name] = std::move(text);
  }
  return record;
}

std::optional<SettingsRecord> parse_settings_text(std::string_view text) {
  std::vector<std::string_view> numbers;
  const std::string masked = mask_numbers(text, numbers);
  Builder builder(numbers);
  if (!SettingsRecord::sax_parse(masked, &builder)) return std::nullopt;
  if (!builder.result.is_object()) return std::nullopt;
  return std::move(builder.result);
}

bool merge_settings_text(SettingsRecord& record, std::string_view text) {
  std::optional<SettingsRecord> parsed = parse_settings_text(text);
  if (!parsed) return false;
  merge_members(record, std::move(*parsed));
  return true;
}

SettingsRecord load_settings(const std::filesystem::path& settings_file, SecretStore& store,
                             SettingsFileState* state, std::string* unread) {
  SettingsRecord record = default_settings();

  // Parallel lists: index i means the same key in `secrets`, `entries` and `reads`.
  std::vector<const engine::SettingKey*> secrets;
  std::vector<std::string> entries;
  for (const engine::SettingKey& k : engine::kSettingKeys) {
    if (!k.secret_entry) continue;
    secrets.push_back(&k);
    entries.emplace_back(k.secret_entry);
  }
  std::vector<SecretRead> reads = store.read_all(entries);
  reads.resize(entries.size());  // a store that answered short failed the rest
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    // A key that is missing or failed keeps its default, which may have come from the environment.
    if (reads[i].status == SecretRead::Status::found) record[secrets[i]->name] = std::move(reads[i].text);
  }

  std::optional<SettingsRecord> file;
  if (auto text = read_small_file(settings_file)) file = parse_settings_text(*text);
  if (state) {
    std::error_code ec;
    // The link itself is looked at, not its target, so a dangling link counts as unusable rather
    // than absent. So does a path whose status can't be told.
    const bool there =
        std::filesystem::symlink_status(settings_file, ec).type() != std::filesystem::file_type::not_found;
    *state = file ? SettingsFileState::read : there ? SettingsFileState::unusable : SettingsFileState::absent;
  }

  // A key the file holds is known whatever the store said: the file wins.
  store.unread_entries.clear();
  std::string names, reasons;
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    if (reads[i].status != SecretRead::Status::failed) continue;
    if (file && file->contains(secrets[i]->name)) continue;
    // Notes the default standing in for the key. save_settings compares against it: the same text
    // means nobody set a key, and the stored one must not be overwritten.
    store.unread_entries[entries[i]] = setting_text(record, secrets[i]->name);
    names += (names.empty() ? "" : ", ") + entries[i];
    const std::string& reason = reads[i].reason.empty() ? std::string("no reason given") : reads[i].reason;
    if (reasons.find(reason) == std::string::npos) reasons += (reasons.empty() ? "" : "; ") + reason;
  }
  if (unread && !names.empty()) {
    *unread = "the secret store could not give " + names + " (" + reasons + "); saves leave " +
              (store.unread_entries.size() == 1 ? "it" : "them") + " as stored until a new key is applied";
  }

  // Has to follow the loop above, which asks `file` for its members; merging moves them out.
  if (file) merge_members(record, std::move(*file));
  return record;
}

std::string serialize_settings(const SettingsRecord& record) {
  std::string out;
  if (!record.is_object()) return "{}";
  // The top level is written here and not by write_value so that the secrets can be left out. The
  // brace comes with the first written member, so a record of nothing but secrets gives {}.
  bool first = true;
  for (const auto& [key, value] : record.get_ref<const SettingsRecord::object_t&>()) {
    if (is_secret(key)) continue;
    out += first ? "{\r\n" : ",\r\n";
    first = false;
    write_member(out, key, value, 0);
  }
  out += first ? "{}" : "\r\n}";
  return out;
}

// The view leads into the value's own bytes, so it is good only while `value` stays unchanged.
std::optional<std::string_view> number_text(const nlohmann::ordered_json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kNumberTextSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string setting_text(const SettingsRecord& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (auto text = number_text(*it)) return std::string(*text);
  return it->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string setting_text(const SettingsRecord& record, Setting key) {
  return setting_text(record, engine::key_name(key));
}

engine::ProviderSettings provider_settings(const SettingsRecord& record) {
  engine::ProviderSettings texts;
  for (const engine::SettingKey& k : engine::kSettingKeys)
    if (!k.is_flag) texts[k.id] = setting_text(record, k.name);
  return texts;
}

void save_settings(const SettingsRecord& record, const std::filesystem::path& settings_file,
                   SecretStore& store) {
  // The file holds no key, so the store's refusal doesn't keep the rest of
  // the settings from it. After one refusal the other key isn't tried: a store
  // that doesn't answer would cost a second wait.
  std::optional<SecretStoreError> refused;
  for (const engine::SettingKey& k : engine::kSettingKeys) {
    if (!k.secret_entry) continue;
    const std::string text = setting_text(record, k.name);
    auto unread = store.unread_entries.find(k.secret_entry);
    // An entry whose read failed is skipped while its text is the one noted at load. Say the
    // default was empty: an empty setting leaves the stored key alone, and "abc" is written.
    if (unread != store.unread_entries.end() && unread->second == text) continue;
    try {
      store.write(k.secret_entry, text);
    } catch (const SecretStoreError& e) {
      refused = e;
      break;
    }
    // Dropped after the write succeeded, so that later saves treat the key as an ordinary one; a
    // refusal leaves the note in place.
    if (unread != store.unread_entries.end()) store.unread_entries.erase(unread);
  }
  try {
    platform::replace_file(settings_file, serialize_settings(record));
  } catch (const std::exception& e) {
    // Both failures go into one exception, since throwing the file's alone would hide the refusal.
    if (refused) throw SecretStoreError(std::string(refused->what()) + "; " + e.what());
    throw;
  }
  if (refused) throw *refused;
}

std::optional<std::filesystem::path> keep_unreadable_settings(const std::filesystem::path& settings_file) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_regular_file(settings_file, ec)) return std::nullopt;
  const fs::path first = fs::path(settings_file) += ".unreadable";
  constexpr int kMostCopies = 1000;
  for (int n = 0; n < kMostCopies; ++n) {
    fs::path copy = first;
    if (n > 0) copy += '.' + std::to_string(n);
    // Never over an existing file: the copy is made only where none is.
    if (fs::copy_file(settings_file, copy, fs::copy_options::none, ec)) return copy;
    if (ec != std::errc::file_exists) {
      // Read now because remove() below overwrites ec.
      const std::string reason = ec.message();
      fs::remove(copy, ec);  // whatever a failed copy left
      throw std::runtime_error("The settings file " + settings_file.string() + " could not be kept as " +
                               copy.string() + " (" + reason + "), so it is not replaced.");
    }
  }
  throw std::runtime_error("The settings file " + settings_file.string() +
                           " could not be kept: " + std::to_string(kMostCopies) +
                           " kept copies are there already, so it is not replaced.");
}

bool auto_start_on(const nlohmann::ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>();
  // Large unsigned values may turn negative in the conversion, but a non-zero one stays non-zero.
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (auto text = number_text(value)) {
    // Zero exactly when every digit before the exponent is; read from the
    // text, since the value may be beyond any type's range.
    for (char c : *text) {
      // Digits of the exponent don't count: 0.0e5 is off, while 1e-400 is on though a double would
      // round it to zero.
      if (c == 'e' || c == 'E') break;
      if (c >= '1' && c <= '9') return true;
    }
  }
  // Strings, null and containers are off, even the text "true".
  return false;
}

}  // namespace app
