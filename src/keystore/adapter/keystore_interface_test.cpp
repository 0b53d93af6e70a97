/*
 * Pins the text and JSON forms of the two key records. The records are filled by hand with bytes
 * chosen to show mistakes, such as zero bytes, characters that need escaping and the largest
 * index, and the output is compared as a whole, so member order counts too.
 */
#include "keystore/adapter/keystore_interface.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "utils/hex.h"

namespace keystore::adapter {
namespace {

TEST(AddressInfo, TextFormsAreFilledOnceAndKept) {
  // ../v2/coin_address/testdata/reference_vectors.txt, entries QZB.bytes and QZB.
  AddressInfo info;
  info.Addr = KeystoreInterface::AddressCoin(*utils::HexDecode("515a42ba5dad8ec6667e9ede6aa51067f94402b6e859619608d66403"));
  // The explicit length keeps the leading zero byte; without it the string would end there and Puk
  // would be empty.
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

// Expected texts: testdata/json_forms.py.
TEST(AdapterRecords, JsonForms) {
  AddressInfo info;
  info.Index = 7;
  info.Nickname = "n<&>";
  info.Addr = KeystoreInterface::AddressCoin(*utils::HexDecode("515a42ba5dad8ec6667e9ede6aa51067f94402b6e859619608d66403"));
  info.Puk = std::string("\x00\xab\xff\x10", 4);
  // Neither cache may turn up in the JSON: addr and puk must still be encoded from Addr and Puk.
  info.AddrStr = "cache";
  info.PukStr = "cache";
  // Bytes 1 to 32 in order; 32 bytes make 44 Base64 characters, the last of them a single padding
  // sign.
  for (int i = 1; i <= 32; ++i) info.CheckHash += static_cast<char>(i);
  info.Version = 2;
  EXPECT_EQ(info.ToJson(),
            R"({"index":7,"nickname":"n\u003c\u0026\u003e","addr":"UVpCul2tjsZmfp7eaqUQZ/lEArboWWGWCNZkAw==",)"
            R"("puk":"AKv/EA==","subKey":"","checkhash":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=","version":2})");

  DHKeyPair pair;
  // All 20 digits must come out, neither rounded through a floating-point number nor turned
  // negative by a signed type.
  pair.Index = UINT64_MAX;
  for (int i = 0; i < 32; ++i) {
    pair.KeyPair.PublicKey[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    // 255 - i differs from i at every position, so exchanged keys could not pass unnoticed.
    pair.KeyPair.PrivateKey[static_cast<size_t>(i)] = static_cast<uint8_t>(255 - i);
  }
  pair.SubKey = std::string("\x00\x01\x02", 3);
  EXPECT_EQ(pair.ToJson(),
            R"({"index":18446744073709551615,"keypair":{)"
            R"("PublicKey":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",)"
            R"("PrivateKey":"fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0efeeedecebeae9e8e7e6e5e4e3e2e1e0"},)"
            R"("checkhash":"","subKey":"AAEC"})");
}

}  // namespace
}  // namespace keystore::adapter
