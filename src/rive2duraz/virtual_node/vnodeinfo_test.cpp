#include "rive2duraz/virtual_node/vnodeinfo.h"

#include <gtest/gtest.h>

#include "protort/message.h"
#include "rive2duraz/virtual_node/testing/fixtures.h"
#include "utils/hex.h"

namespace rive2duraz::virtual_node {
namespace {

using namespace std::chrono_literals;

std::string H(std::string_view hex) { return utils::HexDecode(hex).value(); }

// Owners and ids from vnode_vectors.py (hashlib, independent of our code).
const std::string kOwnerA = "7584d538e4a9ffd57b6ec659c6a532aed49b754c2a465c56e006b26e7c68abc5";
const std::string kOwnerB = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kOwnerAbc = "616263";

TEST(Vnodeinfo, VirtualIdsMatchTheIndependentVectors) {
  struct Case {
    std::string owner;
    uint64_t index;
    std::string vid;
    std::string b58;
  } cases[] = {
      {kOwnerA, 0, kOwnerA, "8ukBNEukC3ZvT5aBnMy5Q8kTePPDKb8qiwA1a1uBnJb6"},
      {kOwnerA, 1, "ec46263326e411088eda18f6c36c5220dacc07bf7ba16686c5ddd169a497d456",
       "GuKFuXwbjeqyibZuino7TSmybA4Qm1w4hdN97fmQVauT"},
      {kOwnerA, 2, "306507620801016a40e8ae901b868000c2434d8d9e4bc9474e54087bec93913f",
       "4FuvMaZehvz4PQYyGoABQyVx95WtaWph1QTdLmQPj5Dg"},
      {kOwnerA, 255, "e89635c3bcc345ce8dd50e498dc5870fcbd4ae5a11fbd14c5d1ff60cbe102d98",
       "GevS5Xuq2qmnzRY179znveQ3totxFNuzYuAthsHA5JLw"},
      {kOwnerA, 256, "50b209ca576e45ef817f67ab3f6ac468a753dc06f4ad554d64bb0db4c49c7b90",
       "6S15H5md9d1g5DZ3paLg21NcoJmTXHgoyh3wPkZBLHJX"},
      {kOwnerA, 100000000, "bbd100d17aef6a3d528b01036fc52efd635399f2423bfb0cfd810da5da2080f9",
       "DeA5p71YEJMXk1V5XBBLnaBDfzupdNFNdyXttyWAgaTi"},
      {kOwnerB, 0, kOwnerB, "1thX6LZfHDZZKUs92febYZhYRcXddmzfzF2NvTkPNE"},
      {kOwnerB, 1, "bda15dbc6bd544879757e875026530b29255192cb73b0b322c8d7938fc0814d0",
       "DmEmYJ6u5FmFX14XBErB8PuVFbyjG7x7BLc6xxKwJMBu"},
      {kOwnerB, 100000000, "2f9636bd175964d32da40cc98730de31f5ce0beceeaedeabeb9b596b1ff62269",
       "4Cm1gEERxFf4x9542s7QkStyyHUEPXw5xRGc9918tUYp"},
      {kOwnerAbc, 0, kOwnerAbc, "ZiCa"},
      {kOwnerAbc, 1, "8cff8e58da5331fe20cec40d1ced82859fd90000770faa079944d46ff6e3298b",
       "AVQ6P11RxMiT4pL43WkFQX2m5vDGeJouqCSbfwULUSUa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner + " index " + std::to_string(c.index));
    auto r = BuildNodeinfo(c.index, H(c.owner));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Nid, H(c.owner));
    EXPECT_EQ(r->Index, c.index);
    EXPECT_EQ(utils::HexEncode(r->Vid), c.vid);
    EXPECT_EQ(B58String(r->Vid), c.b58);
    EXPECT_TRUE(r->Check());
  }
}

TEST(Vnodeinfo, CheckEdges) {
  const std::string a = H(kOwnerA);
  const std::string vid1 = H("ec46263326e411088eda18f6c36c5220dacc07bf7ba16686c5ddd169a497d456");
  struct Case {
    const char* name;
    Vnodeinfo v;
    bool want;
  } cases[] = {
      {"index 0, own address", {a, 0, a}, true},
      {"index 0, another id", {a, 0, H(kOwnerB)}, false},
      {"index 0, id a prefix of the owner", {a, 0, a.substr(0, 31)}, false},
      {"index 1, right id", {a, 1, vid1}, true},
      {"index 2, the id of index 1", {a, 2, vid1}, false},
      {"index 1, other owner", {H(kOwnerB), 1, vid1}, false},
      {"empty record", {}, true},
      {"index 1 with empty id", {a, 1, ""}, false},
      {"highest index, right id", {a, 100000000, H("bbd100d17aef6a3d528b01036fc52efd635399f2423bfb0cfd810da5da2080f9")},
       true},
      {"above the highest, its own hash", {a, 100000001, *VnodeId(1, a)}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.Check(), c.want) << c.name;
  // Above the highest index no id exists at all, so no Vid can pass.
  EXPECT_FALSE(BuildNodeinfo(100000001, a));
  EXPECT_FALSE(VnodeId(100000001, a));
  EXPECT_FALSE(BuildNodeinfo(UINT64_MAX, a));
  EXPECT_TRUE(BuildNodeinfo(100000000, a));
}

TEST(Vnodeinfo, Base58OfAnEmptyIdIsEmpty) { EXPECT_EQ(B58String(""), ""); }

TEST(Vnodeinfo, WireForms) {
  // Index 0 is left off the wire and reads back as 0.
  Vnodeinfo zero{"\x01", 0, "\x01"};
  EXPECT_EQ(utils::HexEncode(zero.Proto()), "0a01011a0101");
  EXPECT_EQ(ParseVnodeinfo(zero.Proto()).value(), zero);

  // Both records of a request are written, an empty Target as 12 00.
  FindVnodeVO req{zero, {}};
  EXPECT_EQ(utils::HexEncode(req.Proto()), "0a060a01011a01011200");
  EXPECT_EQ(ParseFindVnodeVO(req.Proto()).value(), req);
  // The same with a real record, from vnode_vectors.py.
  FindVnodeVO real{*BuildNodeinfo(1, H(kOwnerA)), {}};
  EXPECT_EQ(utils::HexEncode(real.Proto()),
            "0a460a207584d538e4a9ffd57b6ec659c6a532aed49b754c2a465c56e006b26e7c68abc510011a20ec46263326e411088eda18"
            "f6c36c5220dacc07bf7ba16686c5ddd169a497d4561200");
  // A request without Target reads as an empty one.
  EXPECT_EQ(ParseFindVnodeVO(H("0a060a01011a0101")).value(), req);

  // Decoding errors come back as the decoder made them.
  auto bad = ParseVnodeinfo(H("1201"));  // Index with wire type 2
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "proto: wrong wireType = 2 for field Index");
  EXPECT_FALSE(ParseFindVnodeVO(H("0a05")));

  // A ring record made from a bare record has no host and zero ports.
  VnodeinfoS s(zero);
  EXPECT_EQ(s.Addr, "");
  EXPECT_EQ(s.TcpPort + s.QuicPort + s.WsPort, 0u);
  s.Addr = "10.0.0.1";
  s.QuicPort = 9;
  EXPECT_EQ(VnodeinfoSFromWire(s.ToWire()), s);
  EXPECT_EQ(s.Info(), zero);
}

TEST(VnodeinfoTimeout, ExactlyTheLimitCountsAsExpired) {
  testing::FakeMonoClock clock;
  VnodeinfoTimeout t(testing::Info(5), clock.Now());
  clock.Advance(59s);
  EXPECT_FALSE(t.CheckTimeout(60s, clock.Now()));
  clock.Advance(1s);
  EXPECT_TRUE(t.CheckTimeout(60s, clock.Now()));
  t.FlashTime(clock.Now());
  EXPECT_FALSE(t.CheckTimeout(60s, clock.Now()));
  clock.Advance(60s - 1ns);
  EXPECT_FALSE(t.CheckTimeout(60s, clock.Now()));
  EXPECT_EQ(t.Proto(), testing::Info(5).Proto());
}

}  // namespace
}  // namespace rive2duraz::virtual_node
