#pragma once
// A URL's host read as a numeric address by the system's own parser, the one
// a connection to it goes through, so every spelling the system accepts is
// recognised ("127.1", "0x7f000001", "0", "::ffff:0:0").

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

struct NumericAddress {
  bool v6 = false;
  // Network order; an IPv4 address fills the first four.
  std::array<std::uint8_t, 16> bytes{};
};

// The address `host` spells: an IPv4 address in any form the system takes,
// or an IPv6 address without brackets or zone. Nothing for a name (no name is
// ever looked up) or for anything the system does not read as an address.
std::optional<NumericAddress> numeric_address(std::string_view host);

}  // namespace platform
