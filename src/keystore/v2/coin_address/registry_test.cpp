/*
 * Pins the registry contents, the key text forms and the WIF codec to fixed values. The registry
 * tests work on the one process-wide registry, and TEST_COIN stays in it once added, so the test
 * comparing the full name list has to run first, as it does in definition order.
 */
#include "keystore/v2/coin_address/registry.h"

#include <gtest/gtest.h>

#include "keystore/v2/base58/base58.h"
#include "keystore/v2/coin_address/wif.h"

namespace keystore::v2::coin_address {
namespace {

// Compares the complete list, so an added, dropped or moved built-in coin fails here.
TEST(Registry, NineteenCoinsInOrder) {
  std::vector<std::string> want = {"AVAX", "BCH", "BNB", "BTC", "BTC_NativeSegWit", "BTC_NestedSegWit",
                                   "BTC_Taproot", "QZB", "QZB_DH", "DOGE", "ETC", "ETH", "FIL", "LTC",
                                   "LTC_NestedSegWit", "MATIC", "SOL", "TRX", "XRP"};
  EXPECT_EQ(RegisteredCoinNames(), want);
  // Types are written with the hardened bit included: 0x8000003C is 60 + 0x80000000, which AVAX,
  // BNB, ETH and MATIC share.
  struct Case {
    const char* name;
    uint32_t type;
  } cases[] = {{"AVAX", 0x8000003C}, {"BCH", 0x80000091}, {"BNB", 0x8000003C}, {"BTC", 0x80000000},
               {"BTC_Taproot", 0x80000000}, {"QZB", 0x800002DD}, {"QZB_DH", 0x800002DE}, {"DOGE", 0x80000003},
               {"ETC", 0x8000003D}, {"ETH", 0x8000003C}, {"FIL", 0x800001CD}, {"LTC", 0x80000002},
               {"LTC_NestedSegWit", 0x80000002}, {"MATIC", 0x8000003C}, {"SOL", 0x800001F5},
               {"TRX", 0x800000C3}, {"XRP", 0x80000090}};
  for (const auto& c : cases) {
    EXPECT_EQ(GetCoinType(c.name), c.type) << c.name;
    EXPECT_NE(GetCoinTypeFactory(c.name), nullptr) << c.name;
  }
  // Lookup is case-sensitive, so a lower-case name counts as unknown.
  EXPECT_EQ(GetCoinTypeFactory("eth"), nullptr);
  EXPECT_EQ(GetCoinType("eth"), 0u);
  // The same coin type does not mean the same builder: each name has its own object.
  EXPECT_NE(GetCoinTypeFactory("ETH"), GetCoinTypeFactory("MATIC"));
}

TEST(Registry, LaterRegistrationReplaces) {
  auto eth = GetCoinTypeFactory("ETH");
  RegisterCoinTypeAddress("TEST_COIN", 7, eth);
  EXPECT_EQ(GetCoinType("TEST_COIN"), 7u);
  // The second call must replace both the type and the builder, not just one of them.
  RegisterCoinTypeAddress("TEST_COIN", 8, GetCoinTypeFactory("BTC"));
  EXPECT_EQ(GetCoinType("TEST_COIN"), 8u);
  EXPECT_EQ(GetCoinTypeFactory("TEST_COIN"), GetCoinTypeFactory("BTC"));
}

TEST(KeyText, PrivateKeyForms) {
  std::string b("\x01\xab\xff", 3);
  EXPECT_EQ(CoinTypeAddressPrkBytesToString(b, "ETH"), "0x01abff");
  EXPECT_EQ(CoinTypeAddressPrkBytesToString(b, "QZB"), "0x01abff");
  EXPECT_EQ(CoinTypeAddressPrkBytesToString(b, "XRP"), "0x01abff");
  // "QZB_DH" is registered but has no private-key text form, so the result is empty, as for an
  // unknown name.
  EXPECT_EQ(CoinTypeAddressPrkBytesToString(b, "QZB_DH"), "");
  EXPECT_EQ(CoinTypeAddressPrkBytesToString(b, "eth"), "");
  // Base58 writes a leading zero byte as "1" and the value 1 as "2", hence "12" for 00 01.
  EXPECT_EQ(CoinTypeAddressPrkBytesToString(std::string("\0\x01", 2), "BTC"), "12");
  EXPECT_EQ(CoinTypeAddressPrkBytesToString(std::string("\0\x01", 2), "SOL"), "12");
  EXPECT_EQ(CoinTypeAddressPukBytesToString(b, "anything"), "0x01abff");

  EXPECT_EQ(*CoinTypeAddressPrkStringToBytes("0XABC", "ETH"), "\x0a\xbc");
  EXPECT_FALSE(CoinTypeAddressPrkStringToBytes("x12", "ETH").has_value());
  EXPECT_EQ(*CoinTypeAddressPrkStringToBytes("", "BTC"), "");
  EXPECT_EQ(*CoinTypeAddressPrkStringToBytes("0OIl", "BTC"), "");
  EXPECT_EQ(*CoinTypeAddressPrkStringToBytes("12", "LTC_NestedSegWit"), std::string("\0\x01", 2));
  EXPECT_EQ(CoinTypeAddressPrkStringToBytes("00", "QZB_DH").error(), kErrPrkStringNotImplemented);
  EXPECT_EQ(kErrPrkStringNotImplemented.message(), "PrkStringToBytes 未找到实现");
}

TEST(KeyText, Hex2Bytes) {
  struct Case {
    const char* in;
    bool ok;
    // The expected zero byte for "0" is built with an explicit length, because a plain literal
    // would end at the NUL. "0x0x" fails because only one prefix is removed and the second x is no
    // hex digit.
    std::string want;
  } cases[] = {{"", true, ""},       {"0x", true, ""},          {"0X0a", true, "\x0a"}, {"abc", true, "\x0a\xbc"},
               {"0xABcd", true, "\xab\xcd"}, {"0", true, std::string(1, '\0')}, {"x", false, ""},
               {"x12", false, ""},   {"0xzz", false, ""},       {"0x0x", false, ""}};
  for (const auto& c : cases) {
    auto r = Hex2Bytes(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok && r) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(Wif, CreateAndParse) {
  v1::crypto::Bytes32 key{};
  // The key bytes are 01 to 20 hex, a value below the group order, so the reduction in ParseWIF
  // leaves it unchanged.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
  std::string w = CreateWIF(key, BTCParams, true);
  // 1 version byte + 32 key bytes + 1 compression marker + 4 check bytes = 38.
  ASSERT_EQ(w.size(), 38u);
  auto p = ParseWIF(w);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->key, key);
  EXPECT_EQ(p->params, &BTCParams);
  EXPECT_TRUE(p->compressed);

  std::string bad = w;
  // Flips one bit of the last check byte while the length stays valid, so the checksum test is
  // what fails.
  bad.back() ^= 1;
  EXPECT_EQ(ParseWIF(bad).error(), kErrWIFChecksum);
  // 36 bytes is one below the minimum, and the length is tested before the checksum.
  EXPECT_EQ(ParseWIF(w.substr(0, 36)).error(), kErrWIFLength);

  auto t = ParseWIF(CreateWIF(key, BTCTestnetParams, false));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->params, &BTCTestnetParams);
  EXPECT_FALSE(t->compressed);
  // 0x80 always resolves to the first set that has it.
  EXPECT_EQ(ParseWIF(CreateWIF(key, BCHParams, true))->params, &BTCParams);
  EXPECT_EQ(ParseWIF(CreateWIF(key, DOGEParams, true))->params, &DOGEParams);

  // No parameter set uses version 0x01. The checksum is still correct, so parsing gets as far as
  // the version lookup.
  NetParams odd = BTCParams;
  odd.privateKeyID = 0x01;
  EXPECT_EQ(ParseWIF(CreateWIF(key, odd, true)).error().message(), "unknown version byte: 1");

  // A published WIF: the "abandon ... about" BIP-44 key of reference_vectors.py.
  auto pub = ParseWIF(base58::Decode("L4p2b9VAf8k5aUahF1JCJUzZkgNEAqLfq8DDdQiyAprQAKSbu8hf"));
  // Plain Decode keeps the four check bytes, which ParseWIF needs because it verifies them itself.
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(pub->params, &BTCParams);
  EXPECT_TRUE(pub->compressed);
}

}  // namespace
}  // namespace keystore::v2::coin_address
