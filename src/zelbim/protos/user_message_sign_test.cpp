#include "zelbim/protos/user_message_sign.h"

#include <gtest/gtest.h>

#include "keystore/v1/crypto/curve25519.h"
#include "zelbim/protos/envelope_sign.h"
#include "zelbim/protos/testing/seed_keys.h"

namespace go_protos {
namespace {

using test_support::SeedKeys;

UserMessage Signed() {
  UserMessage m;
  m.From = std::string(32, '\x01');
  m.To = std::string(32, '\x02');
  m.EDPuk = SeedKeys().public_key;
  m.CurPuk = std::string(32, '\x03');
  m.Version = 1700000000000000000ull;
  m.Content = "cipher";
  m.Time = 1700000000;
  m.Cmd = "11";
  m.ClientTime = 1700000000000000000;
  EXPECT_TRUE(SignUserMessage(m, SeedKeys().private_key));
  return m;
}

TEST(UserMessageSign, WhichChangesBreakTheSignature) {
  struct Case {
    const char* field;
    void (*change)(UserMessage&);
    bool still_valid;
  } cases[] = {
      {"none", [](UserMessage&) {}, true},
      {"cmd", [](UserMessage& m) { m.Cmd = "50"; }, true},
      {"data", [](UserMessage& m) { m.Data = "a,b"; }, true},
      {"group_id", [](UserMessage& m) { m.GroupId = "g"; }, true},
      {"ext", [](UserMessage& m) { m.Ext = Extend(); }, true},
      {"client_time", [](UserMessage& m) { m.ClientTime = 1; }, true},
      {"raw_content", [](UserMessage& m) { m.RawContent = "raw"; }, true},
      {"machine_id", [](UserMessage& m) { m.MachineId = "dev"; }, true},
      {"msg_content", [](UserMessage& m) { m.MsgContent = "x"; }, true},
      {"domainList", [](UserMessage& m) { m.DomainList = BindDomainList(); }, true},
      {"gs_model", [](UserMessage& m) { m.GsModel = GsModel(); }, true},
      {"group_version", [](UserMessage& m) { m.GroupVersion = 1; }, true},
      {"From", [](UserMessage& m) { (*m.From)[0] ^= 1; }, false},
      {"To", [](UserMessage& m) { (*m.To)[0] ^= 1; }, false},
      {"CurPuk", [](UserMessage& m) { (*m.CurPuk)[0] ^= 1; }, false},
      {"Version", [](UserMessage& m) { m.Version++; }, false},
      {"Content", [](UserMessage& m) { m.Content = "other"; }, false},
      {"Time", [](UserMessage& m) { m.Time++; }, false},
      {"encrypt_token", [](UserMessage& m) { m.EncryptToken = "t"; }, false},
      {"admin_cru_puk", [](UserMessage& m) { m.AdminCruPuk = "k"; }, false},
      {"msg_type", [](UserMessage& m) { m.MsgType = 44; }, false},
      {"member_version", [](UserMessage& m) { m.MemberVersion = 200; }, false},
      {"ProxyId", [](UserMessage& m) { m.ProxyId = "p"; }, false},
      {"hash", [](UserMessage& m) { m.Hash = 1; }, false},
      {"is_not_sign", [](UserMessage& m) { m.IsNotSign = true; }, false},
      {"gs_ver", [](UserMessage& m) { m.GsVer = 2; }, false},
      {"EDPuk 31 bytes", [](UserMessage& m) { m.EDPuk->pop_back(); }, false},
      {"Sign 63 bytes", [](UserMessage& m) { m.Sign->pop_back(); }, false},
  };
  for (const auto& c : cases) {
    UserMessage m = Signed();
    c.change(m);
    EXPECT_EQ(VerifyUserMessage(m), c.still_valid) << c.field;
  }
}

TEST(UserMessageSign, SigningFormLeavesSignAndUncoveredOut) {
  UserMessage m;
  m.Version = 1;
  m.IsNotSign = true;
  m.Sign = std::string(64, 's');
  m.Cmd = "x";
  m.Ext = Extend();
  EXPECT_EQ(UserMessageSigningForm(m), std::string("\x30\x01\x90\x01\x01", 5));
  // A signature survives the wire: verify the decoded copy.
  UserMessage s = Signed();
  UserMessage back;
  ASSERT_TRUE(back.Unmarshal(s.Marshal()));
  EXPECT_TRUE(VerifyUserMessage(back));
}

TEST(UserMessageSign, ShortKeyLeavesSign) {
  UserMessage m = Signed();
  const std::string before = m.GetSign();
  m.Content = "new";
  EXPECT_EQ(SignUserMessage(m, "short").error(), kErrPrivateKeySize);
  EXPECT_EQ(m.GetSign(), before);
}

}  // namespace
}  // namespace go_protos
