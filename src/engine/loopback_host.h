#pragma once
// Which hosts are this machine, for the proxy rule of a request.

#include <string_view>

namespace engine {

// Hosts that are this machine: "localhost" and its subdomains, 127.0.0.0/8,
// ::1, the unspecified addresses 0.0.0.0 and :: (a connection to them reaches
// this machine), and the IPv4-mapped forms of these, in every spelling the
// system reads as an address ("0", "127.1", "[0:0::1]"). Requests to them
// never go through a proxy.
bool is_loopback_host(std::string_view host);

}  // namespace engine
