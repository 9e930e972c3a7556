// Numeric hosts read by Winsock's own parser, which needs starting first;
// names are never looked up.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/host_address.h"

namespace {

TEST(Win32HostAddress, ReadsIPv4AndIPv6AndNothingElse) {
  struct Case {
    std::string host;
    std::optional<std::vector<int>> bytes;  // IPv4: four, IPv6: sixteen
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", std::vector<int>{127, 0, 0, 1}},
      {"0.0.0.0", std::vector<int>{0, 0, 0, 0}},
      {"::1", std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"::", std::vector<int>(16, 0)},
      {"::ffff:127.0.0.2", std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 127, 0, 0, 2}},
      {"localhost", std::nullopt},
      {"", std::nullopt},
      {"127.0.0.256", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const auto address = platform::numeric_address(c.host);
    ASSERT_EQ(address.has_value(), c.bytes.has_value());
    // The assertion above has shown that both sides are empty here, so there is nothing left to
    // compare.
    if (!address) continue;
    EXPECT_EQ(address->v6, c.bytes->size() == 16);
    // Takes only as many bytes as the case lists, four for IPv4, since the address's own array may
    // be longer.
    const std::vector<int> got(address->bytes.begin(), address->bytes.begin() + c.bytes->size());
    EXPECT_EQ(got, *c.bytes);
  }
}

}  // namespace
