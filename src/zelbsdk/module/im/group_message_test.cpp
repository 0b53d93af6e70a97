/*
 * Checks the address key, both ways of opening a message, the join build and the rule for who may
 * vouch for a group profile. Fixed ciphertext pins the byte form that peers share, while round
 * trips seal with the crypt helpers and open with the functions under test. Tests that need an
 * identity or stored secrets run on the group fixture, whose fake node can be told to fail in its
 * key exchange or its signer. Captured logs are counted where a failure must also be logged.
 */
#include "zelbsdk/module/im/group_message.h"

#include <gtest/gtest.h>

#include "keystore/v1/crypto/curve25519.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "utils/hex.h"
#include "zelbim/protos/group_envelope.h"
#include "zelbim/protos/group_sign.h"
#include "zelbim/protos/user_message_sign.h"
#include "zelbsdk/crypt/crypt.h"
#include "zelbsdk/module/im/testing/fake_node.h"
#include "zelbsdk/utils/utils.h"

namespace zelbsdk::module::im {
namespace {

using rive2duraz::engine::testing::LogCapture;
using testing::GroupFixture;
using ::utils::HexDecode;
using ::utils::HexEncode;

// Consecutive byte values make a wrong offset visible: Seq(24, 16) is exactly the bytes 24 to 39
// of a longer sequence that starts at 0.
std::string Seq(int from, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(from + i));
  return s;
}

TEST(GroupAddressKey, FirstAndLastSixteenBytesOrTheAddressTwice) {
  EXPECT_EQ(GroupAddressKey(Seq(0, 32)), Seq(0, 32));
  // Bytes 16 to 23 do not enter the key.
  EXPECT_EQ(GroupAddressKey(Seq(0, 40)), Seq(0, 16) + Seq(24, 16));
  // The boundary case: the first and the last sixteen bytes are the same ones.
  EXPECT_EQ(GroupAddressKey(Seq(0, 16)), Seq(0, 16) + Seq(0, 16));
  EXPECT_EQ(GroupAddressKey(Seq(0, 8)), Seq(0, 8) + Seq(0, 8));
  EXPECT_EQ(GroupAddressKey(""), "");
}

// testdata/group_vectors.py
TEST(GroupOpen, VersionOneOpensUnderTheGroupAddress) {
  go_protos::UserMessage v;
  v.To = Seq(0, 32);
  v.Content = *HexDecode("cefdf9470a838c953d6236ef2df73f83");
  ASSERT_TRUE(decryptMessageV1(v));
  EXPECT_EQ(v.GetContent(), "CAESAjUw");

  LogCapture log;
  // The same ciphertext under an address shifted by one byte value: a wrong key must end in an
  // error, not in garbled plaintext.
  v.To = Seq(1, 32);
  v.Content = *HexDecode("cefdf9470a838c953d6236ef2df73f83");
  EXPECT_FALSE(decryptMessageV1(v));
  EXPECT_EQ(log.Count("新版本群消息解密错误err:"), 1);
}

class GroupMessageTest : public GroupFixture {
 protected:
  std::string Envelope(std::string body, std::string cmd, std::string operation) {
    go_protos::GroupBufMsg env;
    if (!body.empty()) env.Body = body;
    env.Cmd = std::move(cmd);
    env.Operation = std::move(operation);
    env.MemberList = "m1,m2";
    env.Hash = "req-1";
    return groupBufMsgToBase64(env);
  }
};

TEST_F(GroupMessageTest, VersionZeroOpensUnderItsSecretAfterTakingInTheRecord) {
  // Version 3 is stored directly, so the first message opens without carrying a record.
  ASSERT_TRUE(secrets().SaveAppVerGS("G", 3, "djOpUQUgPFOzsXtvLMKrJxWjKaj5ESQa", true));
  go_protos::UserMessage v;
  v.GroupId = "G";
  v.GsVer = 3;
  v.Content = crypt::Encrypt("djOpUQUgPFOzsXtvLMKrJxWjKaj5ESQa", "hello group");
  ASSERT_TRUE(saveGsAndDecryptMessage(secrets(), v));
  EXPECT_EQ(v.GetContent(), "hello group");

  // The record in the message brings the secret of its version first.
  std::vector<GroupMember> me{testing::Member(node_->OwnAddress(), HexEncode(node_->DhPublic()))};
  // The secret is sealed for this node as the only member. It is not saved by hand, so the second
  // message can open only if the record inside it is taken in first.
  auto rec = encryptAddGsBean("fresh-secret-of-version-four-xyz", "", &me);
  ASSERT_TRUE(rec);
  // Must equal the GsVer of the message, because the lookup after taking in the record asks for
  // version 4.
  rec->Ver = 4;
  go_protos::UserMessage w;
  w.GroupId = "G";
  w.GsVer = 4;
  w.GsModel = *rec;
  w.Content = crypt::Encrypt("fresh-secret-of-version-four-xyz", "second");
  ASSERT_TRUE(saveGsAndDecryptMessage(secrets(), w));
  EXPECT_EQ(w.GetContent(), "second");

  LogCapture log;
  // Version 9 is neither stored nor brought along, so the store's own error has to come through
  // unchanged.
  go_protos::UserMessage missing;
  missing.GroupId = "G";
  missing.GsVer = 9;
  missing.Content = "x";
  EXPECT_EQ(saveGsAndDecryptMessage(secrets(), missing).error(), kErrDbValueEmpty);
  EXPECT_EQ(log.Count("========GetAppVerGS msgVer: 0, v.GroupId: G, v.GsVer: 9 err: get value from db is empty"), 1);
}

TEST_F(GroupMessageTest, AFaultInTheLookupIsAnError) {
  // Saved while the key exchange still works, so that the later failure can come only from the
  // lookup.
  ASSERT_TRUE(secrets().SaveAppVerGS("G", 1, "secret", true));
  Restart();  // the cache is empty, so the store key is needed
  // The fake now throws, and the lookup must turn that into an error value instead of letting it
  // reach the caller.
  node_->throwOnKeyExchange = true;
  LogCapture log;
  EXPECT_EQ(secrets().GetAppVerGS("G", 1).error(), kErrLookupFault);
  EXPECT_GE(log.Count("0 frame :[func:"), 1) << log.Text();
}

// A complete envelope goes through the build first; after that one thing at a time is changed: the
// command, the body, the text and finally the signer.
TEST_F(GroupMessageTest, JoinBuildOpensByTheVersionOneRule) {
  const std::string group = Seq(40, 32);
  const std::string groupText = rive2duraz::nodestore::address::B58String(group);
  go_protos::GroupBufMsg env;
  env.Body = "apply";
  env.Cmd = "50";
  env.Operation = "GroupCmdApplyJoin";
  env.MemberList = "a,b";
  auto& ext = env.Ext.Emplace();
  ext.FileHash = "Qmfilehash";
  ext.FileContent = "file body";
  const std::string text = groupBufMsgToBase64(env);

  // The type arguments differ from each other and from 20 to show where they end up: 61 becomes
  // the record's type, while the finished message has type 20 and not 7.
  GroupBuild b = getSendGroupMsgBodyV2(*node_, text, groupText, 7, 61, "machine-1");
  ASSERT_TRUE(b.status) << b.status.error();
  ASSERT_TRUE(b.record && b.message);
  const go_protos::UserMessage& m = *b.message;
  EXPECT_EQ(m.GroupVersion, 1);
  EXPECT_EQ(m.MsgType, 20);
  EXPECT_EQ(m.Cmd, "50");
  EXPECT_EQ(m.Data, "a,b");
  EXPECT_EQ(m.GroupId, groupText);
  EXPECT_EQ(m.MachineId, "machine-1");
  EXPECT_EQ(m.GetFrom(), node_->OwnAddress());
  // Verified with Cmd, Data and GroupVersion already filled in, which the build does after
  // signing.
  EXPECT_TRUE(go_protos::VerifyUserMessage(m));
  // testdata/group_vectors.py: the file key is the SHA3-256 of fileHash.
  const std::string fileKey = *HexDecode("170e2389ef82e0f82ed05c6b6e0e052db27e798662c89883232eeabefd0450ba");
  ASSERT_TRUE(m.Ext);
  EXPECT_EQ(*AesDecrypt(m.Ext->FileContent, fileKey), "file body");
  EXPECT_EQ(m.Ext->FileHash, "Qmfilehash");
  EXPECT_EQ(m.Ext->Puk, HexEncode(node_->edPublic));
  // Opened in a copy, since decryption overwrites Content and m is bound to the build's own
  // message.
  go_protos::UserMessage received = m;
  ASSERT_TRUE(decryptMessageV1(received));
  EXPECT_EQ(received.GetContent(), text);

  const utils::P2PMessage& r = *b.record;
  EXPECT_EQ(r.Type, 61);
  EXPECT_EQ(r.From, node_->OwnB58());
  EXPECT_EQ(r.To, node_->OwnB58());
  EXPECT_EQ(r.Reach, "false");
  EXPECT_TRUE(r.Protobuf);
  EXPECT_EQ(r.Message, text);
  EXPECT_EQ(r.EDPuk, HexEncode(node_->edPublic));
  EXPECT_EQ(r.CurPuk, HexEncode(node_->DhPublic()));

  env.Cmd = "10";
  EXPECT_EQ(getSendGroupMsgBodyV2(*node_, groupBufMsgToBase64(env), groupText, 7, 61, "m").message->Cmd,
            "GroupCmdApplyJoin");

  LogCapture log;
  // A missing body is noticed only after the record is made, hence a record without a message.
  env.Body.reset();
  GroupBuild empty = getSendGroupMsgBodyV2(*node_, groupBufMsgToBase64(env), groupText, 7, 61, "m");
  EXPECT_EQ(empty.status.error(), kErrEmptyBody);
  EXPECT_FALSE(empty.message);
  EXPECT_TRUE(empty.record);
  EXPECT_EQ(log.Count("content is empty: " + groupText), 1);
  EXPECT_FALSE(getSendGroupMsgBodyV2(*node_, "not base64!", groupText, 7, 61, "m").status);

  node_->keystore = false;  // the signer fails
  EXPECT_FALSE(getSendGroupMsgBodyV2(*node_, text, groupText, 7, 61, "m").message);
}

TEST(GroupInfoSign, OnlyTheOwnersOrSendersKeyVouches) {
  // Fixed seeds give the same two key pairs on every run.
  auto owner = *::keystore::v1::crypto::Ed25519FromSeed(std::string(32, 'o'));
  auto other = *::keystore::v1::crypto::Ed25519FromSeed(std::string(32, 'x'));
  auto make = [](const ::keystore::v1::crypto::Ed25519Keys& k, std::string ownerAddr, std::string senderAddr) {
    go_protos::GroupInfo info;
    info.GroupId = std::string(32, 'g');
    info.Owner = std::move(ownerAddr);
    info.Sender = std::move(senderAddr);
    info.Version = 3;
    // Signing is the last step, so a case that changes the record afterwards holds a signature
    // that no longer fits it.
    EXPECT_TRUE(go_protos::SignGroupInfo(info, {k.public_key, k.private_key}));
    return info;
  };
  const std::string ownerAddr = rive2duraz::nodestore::BuildAddr(owner.public_key);
  const std::string otherAddr = rive2duraz::nodestore::BuildAddr(other.public_key);
  struct Case {
    const char* name;
    go_protos::GroupInfo info;
    bool want;
  };
  // The third case has a valid signature whose key matches neither address. The altered one moves
  // the version from 3 to 4 after signing.
  Case cases[] = {
      {"owner's key", make(owner, ownerAddr, otherAddr), true},
      {"sender's key", make(other, ownerAddr, otherAddr), true},
      {"neither owner's nor sender's", make(other, ownerAddr, ownerAddr), false},
      {"no sign", [&] { auto i = make(owner, ownerAddr, ""); i.Sign.reset(); return i; }(), false},
      {"altered", [&] { auto i = make(owner, ownerAddr, ""); i.Version = 4; return i; }(), false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(veriftyGroupInfoSign(c.info), c.want) << c.name;
    // The signature must be gone after a refusal too.
    EXPECT_FALSE(c.info.Sign.has_value()) << c.name;
  }
}

TEST(GroupHelpers, EnvelopeTextAndPasswordRelease) {
  go_protos::GroupBufMsg env;
  env.Body = "b";
  env.Hash = "h";
  auto back = utils::ParseContentProto(groupBufMsgToBase64(env));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetBody(), "b");
  EXPECT_EQ(back->GetHash(), "h");

  LogCapture log;
  // This test caches no password for the address, so dropping an entry that is not there has to be
  // harmless and is still logged.
  RemoveGroupPasswd(std::string(32, 'g'));
  EXPECT_EQ(log.Count("UpdateGroupMemberCallback"), 1);
}

}  // namespace
}  // namespace zelbsdk::module::im
