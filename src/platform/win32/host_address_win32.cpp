/*
 * Turns a host written as a numeric IPv4 or IPv6 address into its raw bytes, and gives nothing for
 * any other text.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>
#include <string>

#include "platform/host_address.h"

namespace platform {

std::optional<NumericAddress> numeric_address(std::string_view host) {
  if (host.empty() || host.find('\0') != std::string_view::npos) return std::nullopt;
  // Winsock answers nothing before it is started; the count it keeps makes a
  // start here harmless beside anyone else's.
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
  const std::string node(host);
  addrinfo hints{};
  // Limits getaddrinfo to parsing, so a host name fails at once instead of starting a DNS lookup.
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(node.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  std::optional<NumericAddress> address;
  if (found->ai_family == AF_INET) {
    address.emplace();
    const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    std::memcpy(address->bytes.data(), &in->sin_addr, 4);
  } else if (found->ai_family == AF_INET6) {
    address.emplace();
    address->v6 = true;
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
    std::memcpy(address->bytes.data(), &in6->sin6_addr, 16);
  }
  freeaddrinfo(found);
  return address;
}

}  // namespace platform
