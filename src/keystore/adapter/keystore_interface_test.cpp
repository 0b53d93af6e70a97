#include "keystore/adapter/keystore_interface.h"

#include <gtest/gtest.h>

#include "utils/hex.h"

namespace keystore::adapter {
namespace {

TEST(AddressInfo, TextFormsAreFilledOnceAndKept) {
  // ../v2/coin_address/testdata/reference_vectors.txt, entries QZB.bytes and QZB.
  AddressInfo info;
  info.Addr = KeystoreInterface::AddressCoin(*utils::HexDecode("515a42ba5dad8ec6667e9ede6aa51067f94402b6e859619608d66403"));
  info.Puk = std::string("\x00\xab\xff\x10", 4);
  EXPECT_EQ(info.GetAddrStr(), "QZBHzQuYGvENzhQAdDxjmBWAUs3Gs62Sv2Gb4");
  EXPECT_EQ(info.GetPukStr(), "00abff10");
  EXPECT_EQ(info.AddrStr, "QZBHzQuYGvENzhQAdDxjmBWAUs3Gs62Sv2Gb4");
  EXPECT_EQ(info.PukStr, "00abff10");

  // A filled cache wins over later changes of the fields.
  info.Addr = {};
  info.Puk.clear();
  EXPECT_EQ(info.GetAddrStr(), "QZBHzQuYGvENzhQAdDxjmBWAUs3Gs62Sv2Gb4");
  EXPECT_EQ(info.GetPukStr(), "00abff10");

  AddressInfo empty;
  EXPECT_EQ(empty.GetAddrStr(), "");
  EXPECT_EQ(empty.GetPukStr(), "");
}

}  // namespace
}  // namespace keystore::adapter
