/*
 * Normalises a copy of the host's spelling, settles localhost names by text, and otherwise matches
 * the bytes of the parsed numeric address against the local ranges.
 */
#include "engine/loopback_host.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/host_address.h"

namespace engine {

bool is_loopback_host(std::string_view host) {
  std::string name(host);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name.ends_with('.')) name.pop_back();  // a fully qualified "localhost."
  // The leading dot in the suffix keeps "notlocalhost" out.
  if (name == "localhost" || name.ends_with(".localhost")) return true;

  if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
  // "::1%1" is compared as "::1"; the zone doesn't affect the answer.
  if (const std::size_t zone = name.find('%'); zone != std::string::npos) name.resize(zone);
  const std::optional<platform::NumericAddress> address = platform::numeric_address(name);
  if (!address) return false;
  const auto& b = address->bytes;
  const auto zeros = [&](std::size_t from, std::size_t to) {
    return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(from),
                       b.begin() + static_cast<std::ptrdiff_t>(to),
                       [](std::uint8_t byte) { return byte == 0; });
  };
  // 127.0.0.0/8, and the unspecified address, which a connection takes for
  // this machine.
  const auto v4_here = [&](std::size_t at) { return b[at] == 127 || zeros(at, at + 4); };
  // IPv4 must return here, since the checks below read the bytes as a 16-byte IPv6 address.
  if (!address->v6) return v4_here(0);
  if (zeros(0, 15)) return b[15] == 1 || b[15] == 0;                     // ::1, ::
  return zeros(0, 10) && b[10] == 0xff && b[11] == 0xff && v4_here(12);  // ::ffff:127.x.y.z, ::ffff:0.0.0.0
}

}  // namespace engine
