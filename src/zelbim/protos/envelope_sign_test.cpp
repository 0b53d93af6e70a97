#include "zelbim/protos/envelope_sign.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "keystore/v2/config/codes.h"
#include "keystore/v2/wallet.h"
#include "keystore/v2/wallet_testing.h"
#include "utils/json_log.h"
#include "utils/log_capture.h"
#include "zelbim/protos/testing/hex_text.h"

namespace go_protos {
namespace {

namespace crypto = keystore::v1::crypto;
namespace config = keystore::v2::config;

using test_support::Unhex;

// RFC 8032, section 7.1, test 1: the empty message.
const std::string kSeed = Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const std::string kPub = Unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const std::string kEmptySig = Unhex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
    "655141438e7a100b");

crypto::Ed25519Keys Keys() {
  auto k = crypto::Ed25519FromSeed(kSeed);
  EXPECT_TRUE(k);
  return *k;
}

// A key store that unlocks with one password.
class FakeKeys : public NetKeySource {
 public:
  config::CodeResult<crypto::Ed25519Keys> GetNetAddrKeyPair(std::string_view pwd) const override {
    if (pwd != "right") return config::FailCode(config::ERROR_code_netAddr_password_fail);
    return Keys();
  }
};

NewUserMessageBase Signed(std::string body) {
  NewUserMessageBase env;
  env.EDPuk = kPub;
  env.CurPuk = std::string(32, '\x07');
  env.From = std::string(32, '\x01');
  env.To = std::string(32, '\x02');
  env.Version = 9;
  SetBody(env, std::move(body));
  EXPECT_TRUE(DoSign(env, FakeKeys(), "right"));
  return env;
}

TEST(EnvelopeSign, EmptyBodySignsTheEmptyMessage) {
  NewUserMessageBase env = Signed("");
  EXPECT_EQ(env.GetSign(), kEmptySig);
  EXPECT_TRUE(VerifySign(env));
  // No field 4 in the encoding.
  NewUserMessageBase plain;
  plain.Sign = env.Sign;
  plain.EDPuk = env.EDPuk;
  plain.CurPuk = env.CurPuk;
  plain.From = env.From;
  plain.To = env.To;
  plain.Version = env.Version;
  EXPECT_EQ(env.Marshal(), plain.Marshal());
  // An all-zero record gives the same empty body.
  NewUserMessageBase z = Signed("x");
  ASSERT_TRUE(SetProtoBody(z, &RespBase::default_instance()));
  EXPECT_EQ(z.GetBody(), "");
}

TEST(EnvelopeSign, Verification) {
  struct Case {
    const char* name;
    void (*change)(NewUserMessageBase&);
    bool want;
  } cases[] = {
      {"unchanged", [](NewUserMessageBase&) {}, true},
      {"To changed", [](NewUserMessageBase& e) { e.To = "other"; }, true},
      {"version changed", [](NewUserMessageBase& e) { e.Version = 10; }, true},
      {"CurPuk changed", [](NewUserMessageBase& e) { e.CurPuk = std::string(32, '\x08'); }, true},
      {"From changed", [](NewUserMessageBase& e) { e.From.reset(); }, true},
      {"body byte flipped", [](NewUserMessageBase& e) { (*e.Body)[1] ^= 1; }, false},
      {"EDPuk 31 bytes", [](NewUserMessageBase& e) { e.EDPuk->pop_back(); }, false},
      {"EDPuk 33 bytes", [](NewUserMessageBase& e) { e.EDPuk->push_back('\0'); }, false},
      {"EDPuk empty", [](NewUserMessageBase& e) { e.EDPuk.reset(); }, false},
      {"EDPuk other key", [](NewUserMessageBase& e) { (*e.EDPuk)[0] ^= 1; }, false},
      {"Sign 63 bytes", [](NewUserMessageBase& e) { e.Sign->pop_back(); }, false},
      {"Sign 65 bytes", [](NewUserMessageBase& e) { e.Sign->push_back('\0'); }, false},
      {"Sign empty", [](NewUserMessageBase& e) { e.Sign.reset(); }, false},
      // S + group order: the same point equation, but S is not canonical.
      {"S not canonical", [](NewUserMessageBase& e) {
         const std::string l = Unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
         int carry = 0;
         for (int i = 0; i < 32; ++i) {
           int v = static_cast<unsigned char>((*e.Sign)[32 + i]) + static_cast<unsigned char>(l[i]) + carry;
           (*e.Sign)[32 + i] = static_cast<char>(v & 0xFF);
           carry = v >> 8;
         }
       }, false},
  };
  for (const auto& c : cases) {
    NewUserMessageBase env = Signed("body bytes");
    c.change(env);
    EXPECT_EQ(VerifySign(env), c.want) << c.name;
  }
}

TEST(EnvelopeSign, DoSignFailures) {
  NewUserMessageBase env = Signed("abc");
  const std::string before = env.GetSign();
  SetBody(env, "other");
  auto st = DoSign(env, FakeKeys(), "wrong");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code, 40005u);
  EXPECT_EQ(env.GetSign(), before);

  EXPECT_EQ(SignBody(env, std::string(63, '\x01')).error(), kErrPrivateKeySize);
  EXPECT_EQ(env.GetSign(), before);
  ASSERT_TRUE(SignBody(env, Keys().private_key));
  EXPECT_TRUE(VerifySign(env));
}

// A refused unlock is one standard-log line: date, time, the error record.
TEST(EnvelopeSign, DoSignLogsTheKeyStoreFailureWithDateAndTime) {
  utils::CaptureSink sink;
  utils::LogSink& old = utils::StdLog().SetSink(sink);
  NewUserMessageBase env;
  ChamberData chamber;
  auto env_st = DoSign(env, FakeKeys(), "wrong");
  auto chamber_st = DoSign(chamber, FakeKeys(), "wrong");
  utils::StdLog().SetSink(old);
  ASSERT_FALSE(env_st);
  ASSERT_FALSE(chamber_st);
  const auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::regex prefix(R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )");
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string want = (i == 0 ? env_st : chamber_st).error().String() + "\n";
    EXPECT_TRUE(std::regex_search(lines[i], prefix)) << lines[i];
    ASSERT_GE(lines[i].size(), 20u);
    EXPECT_EQ(lines[i].substr(20), want);
  }
}

TEST(EnvelopeSign, Bodies) {
  NewUserMessageBase env;
  RespBase r;
  r.Msg = "ok";
  ASSERT_TRUE(SetProtoBody(env, &r));
  EXPECT_EQ(env.GetBody(), "\x1a\x02ok");
  RespBase back;
  back.Code = 7;  // cleared before decoding
  ASSERT_TRUE(GetBodyStruct(env, back));
  EXPECT_EQ(back.Code, 0u);
  EXPECT_EQ(back.Msg, "ok");

  EXPECT_EQ(SetProtoBody(env, nullptr).error(), kErrMarshalNil);
  EXPECT_EQ(env.GetBody(), "");

  SetBody(env, "\x0a");
  EXPECT_EQ(GetBodyStruct(env, back).error().message(), "proto: wrong wireType = 2 for field Code");
}

TEST(ChamberSign, SignsBodyOnly) {
  ChamberData c;
  c.EDPuk = kPub;
  ASSERT_TRUE(DoSign(c, FakeKeys(), "right"));
  EXPECT_EQ(c.GetSign(), kEmptySig);
  EXPECT_TRUE(VerifySign(c));

  SetBody(c, "block");
  ASSERT_TRUE(DoSign(c, FakeKeys(), "right"));
  c.Id = "c";
  c.Pwd = "p";
  c.Members.emplace_back();
  c.Version = 3;
  EXPECT_TRUE(VerifySign(c));
  (*c.Body)[0] ^= 1;
  EXPECT_FALSE(VerifySign(c));
  (*c.Body)[0] ^= 1;

  const std::string before = c.GetSign();
  EXPECT_EQ(DoSign(c, FakeKeys(), "wrong").error().Code, 40005u);
  EXPECT_EQ(c.GetSign(), before);

  c.EDPuk->pop_back();
  EXPECT_FALSE(VerifySign(c));
  c.EDPuk = kPub + "x";
  EXPECT_FALSE(VerifySign(c));
  c.EDPuk = kPub;
  c.Sign->pop_back();
  EXPECT_FALSE(VerifySign(c));

  ChamberOperate op;
  ChamberData empty;
  ASSERT_TRUE(SetProtoBody(empty, &op));
  EXPECT_EQ(empty.GetBody(), "");
  SetBody(empty, "\x0a\x01\x31\x20\x05");
  ASSERT_TRUE(GetBodyStruct(empty, op));
  EXPECT_EQ(op.Cmd, "1");
  EXPECT_EQ(op.Timestamp, 5);
}

// The key store's own password check: a wrong network-key password is 40005.
TEST(EnvelopeSign, WithKeystore) {
  keystore::v2::testing::TempDir dir;
  keystore::v2::testing::CountingStretch stretch;
  auto wallet = keystore::v2::Wallet::New(dir.File("wallet.bin"), "QZB", stretch.stretch);
  auto ks = keystore::v2::Keystore::New(wallet, "QZB", stretch.stretch);
  ASSERT_TRUE(ks->ImportMnemonic("abandon amount liar amount expire adjust cage candy arch gather drum buyer", "nick",
                                 "seed", "seed", "net", "dh", 1));
  auto kp = ks->GetNetAddrKeyPair("net");
  ASSERT_TRUE(kp);
  KeystoreNetKeys keys(*ks);
  NewUserMessageBase env;
  env.EDPuk = kp->puk;
  SetBody(env, "body");
  ASSERT_TRUE(DoSign(env, keys, "net"));
  EXPECT_TRUE(VerifySign(env));
  const std::string before = env.GetSign();
  SetBody(env, "changed");
  auto st = DoSign(env, keys, "not the password");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code, config::ERROR_code_netAddr_password_fail);
  EXPECT_EQ(env.GetSign(), before);
}

TEST(NodeMachineByVersion, FromAddrIsTheTextBytes) {
  NodeMachineByVersion m;
  m.NodeId = "3Xy";
  EXPECT_EQ(GetFromAddr(m), "3Xy");
}

}  // namespace
}  // namespace go_protos
