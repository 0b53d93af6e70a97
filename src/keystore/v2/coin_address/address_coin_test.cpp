#include "keystore/v2/coin_address/address_coin.h"

#include <gtest/gtest.h>

#include "utils/hex.h"

#include "keystore/v1/crypto/address_v1.h"
#include "keystore/v2/config/codes.h"

namespace keystore::v2::coin_address {
namespace {

std::string Unhex(std::string_view h) { return utils::HexDecode(h).value(); }

TEST(AddressCoin, Layouts) {
  std::string key(32, '\x5a');
  AddressCoin s = BuildAddr_old("QZB", key);
  AddressCoin l = BuildAddr("QZB", key);
  ASSERT_EQ(s.Bytes().size(), 3u + 25);
  ASSERT_EQ(l.Bytes().size(), 3u + 37);
  EXPECT_EQ(s.Bytes().back(), 3);
  EXPECT_EQ(l.Bytes().back(), 3);
  EXPECT_EQ(s.GetPre(), "QZB");
  EXPECT_EQ(s.Data().size(), 20u);
  EXPECT_EQ(l.Data().size(), 32u);
  EXPECT_EQ(BuildAddrKeystore("QZB", key), s);
  // The first version's address is the same byte string.
  EXPECT_EQ(v1::crypto::BuildAddr("QZB", key), s.Bytes());
  EXPECT_EQ(v1::crypto::BuildAddr("QZB", key).size(), 28u);
  EXPECT_EQ(s.B58String().back(), '4');  // Base58 of the length byte 3
  EXPECT_EQ(s.String(), s.B58String());
}

// reference_vectors.py: the chain coin's short address and the key-agreement
// coin's long address for the "abandon ... about" keys at 44'/733' and 44'/734'.
TEST(AddressCoin, ReferenceVectors) {
  AddressCoin a(Unhex("515a42ba5dad8ec6667e9ede6aa51067f94402b6e859619608d66403"));
  EXPECT_EQ(a.B58String(), "QZBHzQuYGvENzhQAdDxjmBWAUs3Gs62Sv2Gb4");
  EXPECT_EQ(AddressFromB58String("QZBHzQuYGvENzhQAdDxjmBWAUs3Gs62Sv2Gb4"), a);
}

TEST(AddressCoin, RoundTripsForPrefixesUpTo57Bytes) {
  // Keys chosen so that some hash parts begin with zero bytes.
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) keys.push_back("key" + std::to_string(i));
  int leading_zero = 0;
  for (size_t n = 0; n <= 57; ++n) {
    std::string pre(n, static_cast<char>('A' + n % 26));
    for (size_t k = 0; k < keys.size(); k += (n == 0 ? 1 : 37)) {
      for (const AddressCoin& a : {BuildAddr_old(pre, keys[k]), BuildAddr(pre, keys[k])}) {
        EXPECT_EQ(AddressFromB58String(a.B58String()), a) << n << " " << keys[k];
        if (a.Bytes()[n] == 0) ++leading_zero;
      }
    }
  }
  EXPECT_GT(leading_zero, 0);
  // 58 bytes: the length byte needs two Base58 characters and the text does
  // not read back.
  AddressCoin a58 = BuildAddr_old(std::string(58, 'p'), "k");
  EXPECT_EQ(a58.B58String().substr(a58.B58String().size() - 2), "21");
  EXPECT_NE(AddressFromB58String(a58.B58String()), a58);
}

TEST(AddressCoin, ParserEdgeTable) {
  AddressCoin empty_pre = BuildAddr_old("", "k");
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"1", std::string(1, '\0')},
      {"2", ""},  // n = 1, not below the length
      {"abc0", ""},
      {"abcO", ""},
      {"abcI", ""},
      {"abcl", ""},                              // last character outside the alphabet
      {"QZB0x4", std::string("QZB\x03", 4)},     // middle outside the alphabet: prefix and length byte
      {"QZBabc4", "QZB\x01\xb9\x7b\x03"},        // the check bytes are not tested
      {"QZ4", ""},                               // n = 3 = length
      {empty_pre.B58String(), empty_pre.Bytes()},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressFromB58String(c.text).Bytes(), c.want) << c.text;
  EXPECT_EQ(empty_pre.B58String().back(), '1');
  EXPECT_EQ(AddressCoin().B58String(), "");
  EXPECT_EQ(AddressCoin().GetPre(), "");
  EXPECT_EQ(AddressCoin().Data(), "");
}

TEST(AddressCoin, MalformedBytesStayInBounds) {
  struct Case {
    std::string bytes;
    std::string b58;
    std::string pre;
    std::string data;
  } cases[] = {
      {std::string(1, '\0'), "1", "", ""},
      {"\x01", "", "", ""},          // prefix longer than the bytes
      {"ab\x02", "ab3", "ab", ""},   // no room for hash and check bytes
      {"abcd\x03", "abc2j4", "abc", ""},
      {"abcdefgh\x03", "abcCKxV9io4", "abc", "d"},
      {std::string(4, 'z') + "\xff", "", "", ""},
  };
  for (const auto& c : cases) {
    AddressCoin a(c.bytes);
    EXPECT_EQ(a.B58String(), c.b58) << c.bytes;
    EXPECT_EQ(a.GetPre(), c.pre) << c.bytes;
    EXPECT_EQ(a.Data(), c.data) << c.bytes;
  }
  // Every short byte string with every length byte: nothing is read outside
  // the bytes (the sanitizer build checks).
  for (size_t len = 1; len <= 8; ++len) {
    for (int last = 0; last < 256; ++last) {
      std::string b(len, 'q');
      b.back() = static_cast<char>(last);
      AddressCoin a(b);
      std::string t = a.B58String();
      if (static_cast<size_t>(last) >= len) {
        EXPECT_EQ(t, "");
      }
      (void)a.GetPre();
      (void)a.Data();
      (void)AddressFromB58String(t);
    }
  }
}

TEST(AddressCoin, CustomBuilders) {
  AddressCustomBuilder b;
  auto keys = b.BuildPukAndPrk(std::string(32, '\x01'));
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->prk.size(), 64u);
  EXPECT_EQ(keys->puk.size(), 32u);
  EXPECT_EQ(keys->prk.substr(32), keys->puk);

  for (size_t n : {0, 32, 63, 65}) {
    EXPECT_EQ(b.AddressFromPrivateKey("QZB", std::string(n, 'k')).error().Code, config::ERROR_code_seed_password_fail);
  }
  std::string prk = keys->prk;
  prk.replace(32, 32, std::string(32, '\x09'));  // public half changed
  auto from = b.AddressFromPrivateKey("QZB", prk);
  ASSERT_TRUE(from.has_value());
  EXPECT_EQ(from->puk, std::string(32, '\x09'));
  EXPECT_EQ(from->addr->Bytes(), BuildAddr_old("QZB", std::string(32, '\x09')).Bytes());
  EXPECT_EQ(b.GetAddressStr(std::string("\x00\x01", 2)), "12");
  EXPECT_EQ(b.NewAddress("abc")->Bytes(), "abc");

  AddressCustomDHBuilder dh;
  auto dk = dh.BuildPukAndPrk(std::string(40, '\x02'));
  ASSERT_TRUE(dk.has_value());
  EXPECT_EQ(dk->prk, std::string(32, '\x02'));
  EXPECT_EQ(dh.BuildPukAndPrk(std::string(31, '\x02')).error().Code, config::ERROR_code_size_too_small);
  EXPECT_EQ((*dh.BuildAddress("QZB", dk->puk))->Bytes().size(), 3u + 37);
  EXPECT_EQ(dh.NewAddress("abc"), nullptr);
  auto none = dh.AddressFromPrivateKey("QZB", "x");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->addr, nullptr);
}

TEST(AddressCoin, GenerateKeyPairAndIdentity) {
  EXPECT_EQ(GenerateKeyPair(std::string(31, 'a')).error().Code, config::ERROR_code_size_too_small);
  EXPECT_EQ(GenerateKeyPair(std::string(40, 'a'))->PublicKey, GenerateKeyPair(std::string(32, 'a'))->PublicKey);
  EXPECT_EQ(GetCoinTypeCustom().coinType, 0x800002DDu);
  EXPECT_EQ(GetCoinTypeCustom().coinName, "QZB");
  EXPECT_EQ(GetCoinTypeCustomDH(), 0x800002DEu);
  EXPECT_EQ(GetCoinNameCustomDH(), "QZB_DH");
}

}  // namespace
}  // namespace keystore::v2::coin_address
