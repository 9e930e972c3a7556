#pragma once
// Turning the bytes another program hands over as text into UTF-8, as every
// clipboard reader must.

#include <string>
#include <string_view>

namespace platform {

// Whether `bytes` is well-formed UTF-8 throughout, so that it can be kept
// as it is.
bool is_valid_utf8(std::string_view bytes);

// Appends `bytes` as UTF-8, with U+FFFD for every sequence that is not valid
// UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
void append_valid_utf8(std::string& out, std::string_view bytes);

// Appends Latin-1 `bytes` as UTF-8.
void append_latin1(std::string& out, std::string_view bytes);

}  // namespace platform
