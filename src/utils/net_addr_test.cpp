/*
 * Runs IsOnlyIp over a table of texts, with stress on the edges of the private ranges and on
 * malformed input.
 */
#include "utils/net_addr.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(NetAddrTest, IsOnlyIp) {
  struct Case {
    const char* ip;
    bool want;
  };
  // The 172 rows depend on the second part read as a number: -5 lies outside 16 to 31 and gives
  // true, while "a" is no number and gives false. A bare "192" is true but a bare "172" false.
  const Case cases[] = {
      // Fixed texts.
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"127.0.0.1", false},
      {"localhost", false},
      {"", false},
      // Private ranges.
      {"192.168.1.1", false},
      {"192.168", false},
      {"192.169.1.1", true},
      {"10.0.0.1", false},
      {"10", false},
      {"172.15.0.1", true},
      {"172.16.0.1", false},
      {"172.20.5.5", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"172.016.0.1", false},  // read as decimal 16
      {"172.+20.0.1", false},
      {"172.-5.0.1", true},
      {"172.a.0.1", false},
      {"172.", false},
      {"172", false},
      {"172.99999999999999999999.0.1", false},  // out of range: no number
      // Everything else counts as public, including non-addresses.
      {"192", true},
      {"8.8.8.8", true},
      {"127.0.0.2", true},
      {"169.254.0.1", true},
      {"example.com", true},
      {"100.64.0.1", true},
  };
  // The quotes keep the empty text visible in a failure message.
  for (const Case& c : cases) EXPECT_EQ(IsOnlyIp(c.ip), c.want) << '"' << c.ip << '"';
}

}  // namespace
}  // namespace utils
