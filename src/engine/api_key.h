#pragma once
// An API key on its way into a request header, and kept out of every text a
// user is shown.

#include <string>
#include <string_view>

namespace engine {

// The key as it goes into the header: trimmed of the white space a paste
// leaves around it. Throws ChatError for a key no header can carry as it is.
std::string header_safe_key(const std::string& key);

// `text` with every occurrence of the key masked, in each form it may take:
// as stored (a pasted key often carries a line feed or spaces) and as sent
// (trimmed). Any length counts, since a short key is still a key; only the
// empty key masks nothing. The result never contains any of these forms.
std::string mask_api_key(std::string text, std::string_view stored_key);

}  // namespace engine
