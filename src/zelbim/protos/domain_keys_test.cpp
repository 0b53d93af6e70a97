#include "zelbim/protos/domain_keys.h"

#include <gtest/gtest.h>

namespace go_protos {
namespace {

TEST(DomainKeys, Forms) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {DomainSetKey("\x01\x02", 1), std::string("\x2b\x01\x02\x00\x00\x00\x00\x00\x00\x00\x01", 11)},
      {DomainSetKey("", -1), std::string("\x2b") + std::string(8, '\xff')},
      {DomainLookupKey("zelb", 1), "\x2azelb1"},
      {DomainLookupKey("x", -3), "\x2ax-3"},
      // The stored form keeps this collision (see the header).
      {DomainLookupKey("a1", 2), DomainLookupKey("a", 12)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace go_protos
