#include "zelbim/bean/little_addr.h"

#include <gtest/gtest.h>

#include "utils/hex.h"

namespace zelbim::bean {
namespace {

// Digest printed by little_addr_vectors.py.
TEST(LittleAddrTest, SymmetricAndIndependentVector) {
  const std::string a(32, '\x01'), b(32, '\x02');
  const std::string want = "d229fb43c9f8aaf7b93ebd0966c6d1b14d46efa92046b42e0be15cd428067b31";
  EXPECT_EQ(utils::HexEncode(LittleAddr(a, b)), want);
  EXPECT_EQ(utils::HexEncode(LittleAddr(b, a)), want);
  EXPECT_EQ(LittleAddr(a, a).size(), 32u);
}

}  // namespace
}  // namespace zelbim::bean
