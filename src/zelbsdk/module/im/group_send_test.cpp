#include "zelbsdk/module/im/group_send.h"

#include <gtest/gtest.h>

#include <chrono>

#include "keystore/v1/crypto/curve25519.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "utils/codec.h"
#include "utils/hex.h"
#include "zelbim/protos/user_message_sign.h"
#include "zelbsdk/crypt/crypt.h"
#include "zelbsdk/module/base/state.h"
#include "zelbsdk/module/im/testing/fake_node.h"

namespace zelbsdk::module::im {
namespace {

using rive2duraz::engine::testing::LogCapture;
using testing::FakeNode;
using testing::GroupFixture;
using ::utils::HexEncode;

// The caller's identity as the front hands it: texts.
struct Caller {
  ::keystore::v1::crypto::Ed25519Keys ed = *::keystore::v1::crypto::Ed25519FromSeed(std::string(32, 'c'));
  FakeNode dh;  // only its X25519 key
  std::string nodeId = rive2duraz::nodestore::address::B58String(rive2duraz::nodestore::BuildAddr(ed.public_key));
  std::string pub = HexEncode(ed.public_key);
  std::string cur = HexEncode(dh.DhPublic());
  std::string pri = HexEncode(ed.private_key);
};

class GroupSendTest : public GroupFixture {
 protected:
  std::string Envelope(std::string cmd = "10", bool withBody = true) {
    go_protos::GroupBufMsg env;
    if (withBody) env.Body = "hi all";
    env.Cmd = std::move(cmd);
    env.Operation = "GroupCmdSend";
    env.MemberList = "m1,m2";
    env.Hash = "req-7";
    return groupBufMsgToBase64(env);
  }
  GroupBuild Build(int64_t ver, const std::vector<GroupMember>& members = {}, std::string content = "",
                   std::string pri = "") {
    return getSendGroupMsgBodyWithApi2(secrets(), caller_.nodeId, caller_.pub, caller_.cur,
                                       pri.empty() ? caller_.pri : pri, content.empty() ? Envelope() : content,
                                       groupText_, 62, "machine-9", members, ver);
  }

  Caller caller_;
  std::string group_ = std::string(32, '\x33');
  std::string groupText_ = rive2duraz::nodestore::address::B58String(group_);
};

TEST_F(GroupSendTest, NoSecretUsesAPerMessageKeyEndingInTheTime) {
  const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  GroupBuild b = Build(0);
  ASSERT_TRUE(b.status) << b.status.error();
  ASSERT_TRUE(b.message && b.record);
  const go_protos::UserMessage& m = *b.message;
  EXPECT_EQ(m.GsVer, 0);
  ASSERT_EQ(m.GetAdminCruPuk().size(), 16u);
  const auto ns = static_cast<int64_t>(::utils::BytesToUint64ByBigEndian(m.GetAdminCruPuk().substr(8)));
  EXPECT_GE(ns, before);
  EXPECT_LT(ns - before, int64_t{60'000'000'000});
  EXPECT_EQ(*crypt::decryptCBC(m.GetContent(), m.GetAdminCruPuk()), Envelope());
  EXPECT_FALSE(m.GsModel);
  EXPECT_EQ(m.MsgType, 20);
  EXPECT_EQ(m.GetFrom(), rive2duraz::nodestore::BuildAddr(caller_.ed.public_key));
  EXPECT_EQ(m.GetTo(), group_);
  EXPECT_EQ(m.GroupId, groupText_);
  EXPECT_EQ(m.MachineId, "machine-9");
  EXPECT_EQ(m.Version, static_cast<uint64_t>(m.ClientTime));
  EXPECT_EQ(m.Cmd, "GroupCmdSend");
  EXPECT_EQ(m.Data, "m1,m2");
  EXPECT_TRUE(go_protos::VerifyUserMessage(m));

  const utils::P2PMessage& r = *b.record;
  EXPECT_EQ(r.Id, 0);
  EXPECT_EQ(r.Type, 62);
  EXPECT_EQ(r.From, caller_.nodeId);
  EXPECT_EQ(r.To, groupText_);
  EXPECT_EQ(r.Reach, "false");
  EXPECT_EQ(r.EDPuk, caller_.pub);
  EXPECT_EQ(r.CurPuk, caller_.cur);
  EXPECT_EQ(r.Message, Envelope());
  EXPECT_FALSE(r.Protobuf);
  EXPECT_TRUE(r.Sign.empty());
  EXPECT_TRUE(r.GroupId.empty());

  EXPECT_EQ(Build(0, {}, Envelope("50")).message->Cmd, "50");
}

TEST_F(GroupSendTest, StoredSecretKeysTheContentAndStaysOutOfTheMessage) {
  const std::string v3 = generateNewPwd("");
  ASSERT_TRUE(secrets().SaveAppVerGS(groupText_, 3, v3, true));
  GroupBuild b = Build(3);
  ASSERT_TRUE(b.message);
  EXPECT_EQ(b.message->GsVer, 3);
  EXPECT_FALSE(b.message->AdminCruPuk.has_value());
  go_protos::UserMessage received = *b.message;
  ASSERT_TRUE(saveGsAndDecryptMessage(secrets(), received));
  EXPECT_EQ(received.GetContent(), Envelope());

  LogCapture log;
  GroupBuild missing = Build(4);
  EXPECT_EQ(missing.status.error(), kErrDbValueEmpty);
  EXPECT_TRUE(missing.record);
  EXPECT_FALSE(missing.message);
  EXPECT_EQ(log.Count("get app version: get value from db is empty toAddr:" + groupText_ + ", gVer:4"), 1);
}

TEST_F(GroupSendTest, MembersGetTheSecretAndTheOldOneKeepsIt) {
  const std::string v1 = generateNewPwd("");
  const std::string v2 = generateNewPwd(v1);
  ASSERT_TRUE(secrets().SaveAppVerGS(groupText_, 1, v1, true));
  ASSERT_TRUE(secrets().SaveAppVerGS(groupText_, 2, v2, true));
  FakeNode member;
  member.dhPrivate = std::string(32, 'm');
  std::vector<GroupMember> members{testing::Member(member.OwnAddress(), HexEncode(member.DhPublic()))};
  GroupBuild b = Build(2, members);
  ASSERT_TRUE(b.message && b.message->GsModel);
  const go_protos::GsModel& rec = *b.message->GsModel;
  EXPECT_EQ(rec.Ver, 2);
  ASSERT_EQ(rec.Updates.size(), 1u);
  auto key = member.KeyExchange(*::utils::HexDecode(rec.Updates[0].ToPuk));
  EXPECT_EQ(*crypt::decryptCBC(rec.Updates[0].UpdateGs, *key), v2);
  EXPECT_EQ(*AesDecrypt(rec.KeepGs, v1), v2);
  EXPECT_TRUE(go_protos::VerifyUserMessage(*b.message)) << "gs_ver is signed";

  auto bad = members;
  bad[0].CurPuk = "zz";
  GroupBuild refused = Build(2, bad);
  EXPECT_EQ(refused.status.error(), kErrNoDistribution);
  EXPECT_TRUE(refused.record);
  EXPECT_FALSE(refused.message);
}

TEST_F(GroupSendTest, RefusedInputsMakeNoRecordAndQueueNothing) {
  const size_t queued = base::CH().Size();
  struct Case {
    const char* name;
    std::string pub, cur, pri, content;
    const char* line;
  };
  const Case cases[] = {
      {"32-byte private key", caller_.pub, caller_.cur, HexEncode(caller_.ed.private_key.substr(0, 32)), Envelope(),
       "decode priKey: private key is not 64 bytes"},
      {"private key not hex", caller_.pub, caller_.cur, "xyz", Envelope(), "decode priKey: invalid hex text"},
      {"public key not hex", "pq", caller_.cur, caller_.pri, Envelope(), "decode pubKey: invalid hex text"},
      {"curve key not hex", caller_.pub, "0g", caller_.pri, Envelope(), "decode cur pubKey: invalid hex text"},
      {"envelope not Base64", caller_.pub, caller_.cur, caller_.pri, "%%%", "update group parse content: "},
      {"empty body", caller_.pub, caller_.cur, caller_.pri, Envelope("10", false), "content is empty: "},
  };
  for (const auto& c : cases) {
    LogCapture log;
    GroupBuild b = getSendGroupMsgBodyWithApi2(secrets(), caller_.nodeId, c.pub, c.cur, c.pri, c.content, groupText_,
                                               62, "m", {}, 0);
    EXPECT_FALSE(b.status) << c.name;
    EXPECT_FALSE(b.record) << c.name;
    EXPECT_FALSE(b.message) << c.name;
    EXPECT_EQ(log.Count(c.line), 1) << c.name << "\n" << log.Text();
    EXPECT_EQ(log.Count(caller_.pri), 0) << c.name;
  }
  EXPECT_EQ(base::CH().Size(), queued);
}

TEST_F(GroupSendTest, HeldIdentityTwinNamesItselfAndUsesAPerMessageKey) {
  GroupBuild b = getSendGroupMsgBodyWithApi(*node_, Envelope("50"), groupText_, 57, "machine-2");
  ASSERT_TRUE(b.status) << b.status.error();
  ASSERT_TRUE(b.message && b.record);
  EXPECT_EQ(b.record->From, node_->OwnB58());
  EXPECT_EQ(b.record->To, node_->OwnB58());
  EXPECT_EQ(b.record->EDPuk, HexEncode(node_->edPublic));
  EXPECT_EQ(b.record->CurPuk, HexEncode(node_->DhPublic()));
  const go_protos::UserMessage& m = *b.message;
  EXPECT_EQ(m.GsVer, 0);
  EXPECT_EQ(m.Cmd, "50");
  EXPECT_EQ(m.GetFrom(), node_->OwnAddress());
  EXPECT_EQ(*crypt::decryptCBC(m.GetContent(), m.GetAdminCruPuk()), Envelope("50"));
  EXPECT_TRUE(go_protos::VerifyUserMessage(m));
}

}  // namespace
}  // namespace zelbsdk::module::im
