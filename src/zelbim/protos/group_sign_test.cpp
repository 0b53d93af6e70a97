#include "zelbim/protos/group_sign.h"

#include <gtest/gtest.h>

#include "keystore/v1/crypto/curve25519.h"
#include "keystore/v2/config/codes.h"
#include "zelbim/protos/testing/store_keys.h"
#include "zelbim/protos/testing/hex_text.h"

// GCC 12 at -O2 warns falsely on short literals assigned to std::string
// (-Wrestrict inside libstdc++'s replace).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace go_protos {
namespace group_sign_test {
namespace {


GroupSignKeys Keys() {
  std::string seed;
  for (int i = 0; i < 32; ++i) seed += static_cast<char>(i);
  auto k = keystore::v1::crypto::Ed25519FromSeed(seed);
  EXPECT_TRUE(k);
  return {k->public_key, k->private_key};
}

// Vectors of group_vectors.py (python3-protobuf and python3-cryptography).
const char* kPub = "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8";
const char* kProfile =
    "0a20070707070707070707070707070707070707070707070707070707070707070722047465616d4a2003a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b860017080e2cfaa0678058201023003b201030a016dba0103746f70980601";
const char* kProfileSigned =
    "0a20070707070707070707070707070707070707070707070707070707070707070722047465616d4a2003a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b860017080e2cfaa068201023003ba0103746f70";
const char* kProfileSig =
    "0294396fd42bb1f79dfbbd46b7fb28f911ca1215317a987d7b04d1c2e30c7153605be707e9a5c860c42ac1da28c2040b1001bb187af1a4c9a815386b2793c202";
const char* kReqSigned =
    "0a014718142a2003a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8";
const char* kReqSig =
    "1a99bb7f6cfcf1561d976b936b094320a0fc38212135285f454e4eeb8b51f0650adbb891d61b49d1d745e190616722014ac1dc285b63b24ec8d2a3aeb0261a01";

TEST(GroupSign, ProfileSignedForm) {
  GroupInfo p;
  ASSERT_TRUE(p.Unmarshal(test_support::Unhex(kProfile)));
  ASSERT_TRUE(p.XXX_unrecognized.has_value());
  EXPECT_EQ(GroupInfoSignedBytes(p), test_support::Unhex(kProfileSigned));

  // Without settings the signed form still carries an all-zero settings record.
  GroupInfo bare;
  bare.GroupId = std::string(32, '\x07');
  EXPECT_EQ(GroupInfoSignedBytes(bare), test_support::Unhex("0a200707070707070707070707070707070707070707070707070707070707070707820100"));
}

TEST(GroupSign, ProfileSignAndVerify) {
  GroupInfo p;
  ASSERT_TRUE(p.Unmarshal(test_support::Unhex(kProfile)));
  ASSERT_TRUE(SignGroupInfo(p, Keys()));
  EXPECT_EQ(p.GetEdpuk(), test_support::Unhex(kPub));
  EXPECT_EQ(p.GetSign(), test_support::Unhex(kProfileSig));
  EXPECT_TRUE(VerifyGroupInfo(p));

  struct Case {
    const char* what;
    void (*change)(GroupInfo&);
    bool want;
  } cases[] = {
      {"dropped fields changed", [](GroupInfo& g) { g.IsOpenJoin = 9; g.TalkBannedMember.emplace_back(); }, true},
      {"version changed", [](GroupInfo& g) { g.Version = 2; }, false},
      {"status changed", [](GroupInfo& g) { g.Status = "3"; }, false},
      {"sign empty", [](GroupInfo& g) { g.Sign.reset(); }, false},
      {"edpuk short", [](GroupInfo& g) { g.Edpuk->pop_back(); }, false},
      {"edpuk empty", [](GroupInfo& g) { g.Edpuk = ""; }, false},
  };
  for (const auto& c : cases) {
    GroupInfo g = p;
    c.change(g);
    EXPECT_EQ(VerifyGroupInfo(g), c.want) << c.what;
  }

  GroupSignKeys bad = Keys();
  bad.private_key.resize(32);
  auto st = SignGroupInfo(p, bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error() == kErrGroupSignKey);
}

TEST(GroupSign, MemberListRequest) {
  GroupMemberListReq r;
  r.GroupId = "G";
  r.Count = 20;
  ASSERT_TRUE(SignGroupMemberListReq(r, Keys()));
  EXPECT_EQ(GroupMemberListReqSignedBytes(r), test_support::Unhex(kReqSigned));
  EXPECT_EQ(r.Sign, test_support::Unhex(kReqSig));
  EXPECT_TRUE(VerifyGroupMemberListReq(r));

  // Decoded from the wire and checked over the re-encoding.
  GroupMemberListReq wire;
  ASSERT_TRUE(wire.Unmarshal(r.Marshal()));
  EXPECT_TRUE(VerifyGroupMemberListReq(wire));

  // A signature over another encoding of the same values does not hold: a
  // zero field written, or fields out of order.
  const auto& crypto_sign = keystore::v1::crypto::Ed25519Sign;
  struct Case {
    std::string signed_bytes;
  } other[] = {
      {test_support::Unhex("0a0147100018142a20") + test_support::Unhex(kPub)},
      {test_support::Unhex("18140a01472a20") + test_support::Unhex(kPub)},
  };
  for (const auto& c : other) {
    GroupMemberListReq g = r;
    auto sig = crypto_sign(Keys().private_key, c.signed_bytes);
    ASSERT_TRUE(sig);
    g.Sign = *sig;
    EXPECT_FALSE(VerifyGroupMemberListReq(g));
  }

  GroupMemberListReq short_sign = r;
  short_sign.Sign.pop_back();
  EXPECT_FALSE(VerifyGroupMemberListReq(short_sign));
  GroupMemberListReq long_key = r;
  *long_key.EdPuk += "x";
  EXPECT_FALSE(VerifyGroupMemberListReq(long_key));
}

// Signing straight from the key store: the right password signs and the
// signature holds; a wrong one is the store's 40005 and leaves the record as
// it was.
TEST(GroupSign, FromKeystore) {
  namespace config = keystore::v2::config;
  test_support::StoreKeys store;
  ASSERT_EQ(store.public_key.size(), 32u);
  struct Case {
    const char* name;
    std::string_view pwd;
    bool signs;
  } cases[] = {
      {"right password", test_support::kNetPassword, true},
      {"wrong password", "not the password", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GroupInfo p;
    ASSERT_TRUE(p.Unmarshal(test_support::Unhex(kProfile)));
    const std::string profile_before = p.Marshal();
    GroupMemberListReq r;
    r.GroupId = "G";
    r.Count = 20;
    const std::string req_before = r.Marshal();

    auto ps = SignGroupInfo(p, *store.keys, c.pwd);
    auto rs = SignGroupMemberListReq(r, *store.keys, c.pwd);
    if (c.signs) {
      ASSERT_TRUE(ps);
      ASSERT_TRUE(rs);
      EXPECT_EQ(p.GetEdpuk(), store.public_key);
      EXPECT_EQ(r.GetEdPuk(), store.public_key);
      EXPECT_TRUE(VerifyGroupInfo(p));
      EXPECT_TRUE(VerifyGroupMemberListReq(r));
    } else {
      ASSERT_FALSE(ps);
      ASSERT_FALSE(rs);
      EXPECT_EQ(ps.error().Code, config::ERROR_code_netAddr_password_fail);
      EXPECT_EQ(rs.error().Code, config::ERROR_code_netAddr_password_fail);
      EXPECT_EQ(p.Marshal(), profile_before);
      EXPECT_EQ(r.Marshal(), req_before);
    }
  }
}

}  // namespace
}  // namespace group_sign_test
}  // namespace go_protos
