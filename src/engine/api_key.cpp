#include "engine/api_key.h"

#include <algorithm>
#include <vector>

#include "engine/chat_errors.h"
#include "engine/text.h"

namespace engine {

// Keys pasted into the settings often carry a line break; inside they would
// split the header, so those are refused instead of sent. So is a key with a
// character outside ASCII: a header carries no encoding, and servers echo
// such bytes back read as ISO-8859-1, as escapes or otherwise re-encoded, in
// forms no mask could all know. Real keys are ASCII.
std::string header_safe_key(const std::string& key) {
  std::size_t begin = 0;
  std::size_t end = key.size();
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (begin < end && blank(key[begin])) ++begin;
  while (end > begin && blank(key[end - 1])) --end;
  std::string trimmed = key.substr(begin, end - begin);
  for (const char c : trimmed) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      throw ChatError("The API key contains a line break or another control character.");
    }
    if (byte >= 0x80) throw ChatError("The API key has a character outside ASCII.");
  }
  return trimmed;
}

std::string mask_api_key(std::string text, std::string_view stored_key) {
  if (stored_key.empty()) return text;
  // The key as stored, as sent (trimmed for the header) and trimmed of any
  // white space; longest first, so a form inside another is not left over.
  std::vector<std::string> forms{std::string(stored_key)};
  try {
    forms.push_back(header_safe_key(std::string(stored_key)));
  } catch (const ChatError&) {
  }
  forms.push_back(trim_white_space(stored_key));
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  std::erase_if(forms, [](const std::string& form) { return form.empty(); });
  for (const std::string& form : forms) {
    for (std::size_t at = 0; (at = text.find(form, at)) != std::string::npos; at += 3) {
      text.replace(at, form.size(), "***");
    }
  }
  // A key that shares characters with the mask can re-form around it
  // ("a*" in "aa*"); such occurrences are cut out until none is left.
  for (bool found = true; found;) {
    found = false;
    for (const std::string& form : forms) {
      for (std::size_t at; (at = text.find(form)) != std::string::npos;) {
        text.erase(at, form.size());
        found = true;
      }
    }
  }
  return text;
}

}  // namespace engine
