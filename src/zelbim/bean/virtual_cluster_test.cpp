#include "zelbim/bean/virtual_cluster.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "keystore/adapter/base58/base58.h"
#include "utils/hex.h"

namespace zelbim::bean {
namespace {

// Rows printed by cluster_id_vectors.py, which decodes with Python's own
// strict UTF-8 codec.
TEST(VirtualClusterTest, IdsOfTexts) {
  struct Case {
    const char* hex;
    int64_t h;
    int64_t id;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"61", 97, 98},
      {"616263", 417419622498, 499},
      {"616c6c4e6f6465735f5f", -857436151184942352, 353},    // allNodes__
      {"6c6f63616c4e6f64655f5f", 570654083348820173, 174},   // localNode__
      {"61ff62", 421712093062, 63},                          // a stray 0xFF counts as U+FFFD
      {"e28261", 282007791915297, 298},                      // a cut sequence: one U+FFFD per byte
      {"eda080", 282007791980733, 734},                      // an encoded surrogate is invalid
      {"efbfbd", 65533, 534},                                // U+FFFD itself
      {"c3a9e4b8adf09f9880", 1003965271932, 933},            // two-, three- and four-byte forms
      {"c0af", 4298964800, 801},                             // overlong
      {"f4908080", 52685072434617984, 985},                  // above U+10FFFF
      {"3141474e6131355a5158415a55674669714a3269375a32445055324a366857363269", 41016097830869259, 260},
      {"01e7baa6e0ad92ea8ab6eb9889", std::numeric_limits<int64_t>::min(), -807},
  };
  for (const Case& c : cases) {
    const std::string text = utils::HexDecode(c.hex).value();
    EXPECT_EQ(AddressTextHash(text), c.h) << c.hex;
    EXPECT_EQ(GetVirtualClusterIdByAddr(text), c.id) << c.hex;
  }
}

TEST(VirtualClusterTest, WrappingAbsKeepsTheMinimum) {
  EXPECT_EQ(WrappingAbs(-5), 5);
  EXPECT_EQ(WrappingAbs(7), 7);
  EXPECT_EQ(WrappingAbs(std::numeric_limits<int64_t>::min()), std::numeric_limits<int64_t>::min());
}

TEST(VirtualClusterTest, TokenGoesBeforeTheAddress) {
  const std::string addr(32, '\x07');
  const std::string b58 = keystore::adapter::base58::Encode(addr);
  EXPECT_EQ(GetVirtualClusterIdByAddrAndToken(addr, "x"), GetVirtualClusterIdByAddr("x" + b58));
  EXPECT_NE(GetVirtualClusterIdByAddrAndToken(addr, "x"), GetVirtualClusterIdByAddr(b58 + "x"));
  EXPECT_EQ(GetVirtualClusterIdByAddrAndToken(addr, ""), GetVirtualClusterIdByAddr(b58));
  EXPECT_EQ(GetVirtualClusterIdByAddrAndToken(std::nullopt, "x"), -1);
  EXPECT_EQ(GetVirtualClusterIdByAddrAndToken(std::string_view(), "x"), -1);
}

}  // namespace
}  // namespace zelbim::bean
