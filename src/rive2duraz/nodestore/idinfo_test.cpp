#include "rive2duraz/nodestore/idinfo.h"

#include <gtest/gtest.h>

#include <functional>

#include "rive2duraz/nodestore/testing/fake_keystore.h"
#include "utils/hex.h"

namespace rive2duraz::nodestore {
namespace {

std::string Hex(std::string_view h) { return utils::HexDecode(h).value(); }

std::array<uint8_t, 32> Filled(uint8_t b) {
  std::array<uint8_t, 32> a;
  a.fill(b);
  return a;
}

// Keys, addresses, texts and signatures from identity_vectors.py (hashlib and
// PyNaCl, independent of this code).
struct Vector {
  uint8_t seed;
  uint32_t v;
  uint8_t cpuk;
  const char* puk;
  const char* addr;
  const char* b58;
  const char* signedMsg;
  const char* sign;
};
const Vector kVectors[] = {
    {0x01, 0x01020304, 0xaa, "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c",
     "5ad45f4ae94bd324de5af1e38127137e3ff26244b15cf452cb77380838e42a85", "77ZWvRe7NMBvMW9rbwsEVeK5KQey24keY8bMW4zipRnk",
     // V's bytes 1, 2, 3, 4 (most significant first) are signed as 4, 3, 2, 1.
     "04030201aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "a44edee55422641ba9c52cbf8bb7804ea2abc69956fb752cc7c6b21921e141c8160e0540f7f6cac31a34567936dbab422cd0e84e5eec1e4fc8d8810fe867290a"},
    {0x02, 0, 0x00, "8139770ea87d175f56a35466c34c7ecccb8d8a91b4ee37a25df60f5b8fc9b394",
     "85e0e465037e20b3dd2da93b127f64f681a7cdf00a799a8a9c589ce5458f681c", "A1c7wFNFbiv9LbdkgNGpSzdLhiqxz8LdFAe4XLN8sFcP",
     "000000000000000000000000000000000000000000000000000000000000000000000000",
     "3d6dc9bf2f72014a183bbf1c318c3d929ad90bc1eaa2ad0f3b7cc87543094b42bc2b88a92ed12db5c0eb2ab7bdf6c6a2a33cc51c9d3485aa98bd4cb9026d920c"},
    {0x7f, 0xffffffff, 0x55, "b2a942ff4c98718bed76e255987f6d59b1a72d3b2cd2510003e6170ac63a9ffb",
     "474f262c742db00d11f209dae33d4a77a2b9d6259c6b54e652c499b8154c9872", "5oMwtkxeM59ejSutgdqb8kUYAT9Vs67TDDyh38nLNUBB",
     "ffffffff5555555555555555555555555555555555555555555555555555555555555555",
     "300435c1962180075edf1d914fece3cc971c9c26a886a903c1887692ca9cc9e52502a451cab89bdf53d49d5ab9d2a607a6eedeae24131368194755c07cd3ca02"},
};

TEST(IdInfo, BuildIdinfoMatchesIndependentVectors) {
  for (const Vector& vec : kVectors) {
    auto ks = testing::FakeKeystore(std::string(32, static_cast<char>(vec.seed)), "pwd");
    ks.dhIndex = (uint64_t{0xdead} << 32) | vec.v;  // only the low 32 bits are kept
    ks.dhPublic = Filled(vec.cpuk);
    auto r = BuildIdinfo(ks, "pwd");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(utils::HexEncode(r->EPuk), vec.puk);
    EXPECT_EQ(utils::HexEncode(r->Id), vec.addr);
    EXPECT_EQ(B58String(r->Id), vec.b58);
    EXPECT_EQ(address::AddressFromB58String(vec.b58), r->Id);
    EXPECT_EQ(r->V, vec.v);
    EXPECT_EQ(utils::HexEncode(r->SignedMessage()), vec.signedMsg);
    EXPECT_EQ(utils::HexEncode(r->Sign), vec.sign);
    EXPECT_TRUE(CheckIdInfo(*r));
  }
}

TEST(IdInfo, BuildIdinfoFailures) {
  testing::FakeKeystore ks(std::string(32, '\x01'), "pwd");
  auto bad = BuildIdinfo(ks, "wrong");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), testing::kErrFakePassword);  // the key store's own error, unchanged

  ks.dhMissing = true;  // no key-agreement key: still signed, CPuk all zero
  auto r = BuildIdinfo(ks, "pwd");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->CPuk, Filled(0));
  EXPECT_TRUE(CheckIdInfo(*r));
}

TEST(IdInfo, TamperCases) {
  testing::FakeKeystore ks(std::string(32, '\x01'), "pwd");
  ks.dhIndex = 0x01020304;
  ks.dhPublic = Filled(0xaa);
  const IdInfo good = BuildIdinfo(ks, "pwd").value();
  struct Case {
    const char* name;
    std::function<void(IdInfo&)> change;
    bool signOk;
    bool trusted;
  } cases[] = {
      {"unchanged", [](IdInfo&) {}, true, true},
      {"CPuk byte", [](IdInfo& i) { i.CPuk[31] ^= 1; }, false, false},
      {"V", [](IdInfo& i) { i.V ^= 0x100; }, false, false},
      {"Sign byte", [](IdInfo& i) { i.Sign[10] ^= 1; }, false, false},
      {"other Id", [](IdInfo& i) { i.Id = BuildAddr("other"); }, true, false},
      {"Id with an extra byte", [](IdInfo& i) { i.Id += '\0'; }, true, false},
      {"EPuk of 31 bytes", [](IdInfo& i) { i.EPuk.pop_back(); }, false, false},
      {"EPuk of 33 bytes", [](IdInfo& i) { i.EPuk += '\0'; }, false, false},
      {"Sign of 63 bytes", [](IdInfo& i) { i.Sign.pop_back(); }, false, false},
      {"Sign empty", [](IdInfo& i) { i.Sign.clear(); }, false, false},
  };
  for (const Case& c : cases) {
    IdInfo i = good;
    c.change(i);
    EXPECT_EQ(i.CheckSignDHPuk(), c.signOk) << c.name;
    EXPECT_EQ(CheckIdInfo(i), c.trusted) << c.name;
  }
}

TEST(IdInfo, SignDHPukRefusesAWrongKey) {
  IdInfo i;
  i.Sign = "kept";
  EXPECT_FALSE(i.SignDHPuk(std::string(31, '\x01')));
  EXPECT_EQ(i.Sign, "kept");
}

TEST(IdInfo, WireForm) {
  testing::FakeKeystore ks(std::string(32, '\x01'), "pwd");
  ks.dhIndex = 7;
  ks.dhPublic = Filled(0x03);
  const IdInfo good = BuildIdinfo(ks, "pwd").value();
  auto back = ParseIdInfo(good.Proto());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, good);
  EXPECT_TRUE(CheckIdInfo(*back));

  // CPuk on the wire is cut or zero-padded to 32 bytes.
  struct Case {
    std::string wire;
    std::array<uint8_t, 32> want;
  } cases[] = {
      {std::string(20, '\x09'), [] { auto a = Filled(0); std::fill_n(a.begin(), 20, 9); return a; }()},
      {std::string(32, '\x09'), Filled(9)},
      {std::string(32, '\x09') + std::string(8, '\x01'), Filled(9)},
      {"", Filled(0)},
  };
  for (const Case& c : cases) {
    go_protos::IdInfo w;
    w.Id = "id";
    w.CPuk = c.wire;
    w.V = 5;
    auto r = ParseIdInfo(w.Marshal());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->CPuk, c.want) << c.wire.size();
    EXPECT_EQ(r->Id, "id");
    EXPECT_EQ(r->V, 5u);
  }

  // Field 1 announced with 5 bytes but only 1 follows.
  auto bad = ParseIdInfo(Hex("0a0501"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unexpected EOF");
}

}  // namespace
}  // namespace rive2duraz::nodestore
