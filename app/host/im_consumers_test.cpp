#include "host/im_consumers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "keystore/v1/crypto/curve25519.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "utils/hash.h"
#include "utils/testing/temp_dir.h"
#include "zelbim/bean/tables.h"
#include "zelbim/bean/user_message.h"
#include "zelbim/bean/virtual_cluster.h"
#include "zelbim/chat/common/pipeline_handler.h"
#include "zelbim/clustermgr/testing/fake_cluster_manager.h"
#include "zelbim/common/message_json.h"
#include "zelbim/common_map/func_map.h"
#include "zelbim/group/handler/manager.h"
#include "zelbim/imdb/db/db.h"
#include "zelbim/imdb/db/user_store.h"
#include "zelbim/imdb/group_members.h"
#include "zelbim/imdb/group_msg_model.h"
#include "zelbim/imdb/group_records.h"
#include "zelbim/imdb/single_chat.h"
#include "zelbim/msgpool/msg_pool.h"
#include "zelbim/protos/group_info.pb.h"
#include "zelbim/protos/group_sign.h"
#include "zelbim/protos/user_message_sign.h"
#include "zelbim/protos/usermessage.pb.h"

namespace overlay_host {
namespace {

using namespace zelbim::msgid;
using rive2duraz::nodestore::BuildAddr;
using rive2duraz::nodestore::address::B58String;

struct User {
  std::string pub, pri, addr;
};

User MakeUser(char seed) {
  auto k = keystore::v1::crypto::Ed25519FromSeed(std::string(32, seed));
  EXPECT_TRUE(k);
  return {k->public_key, k->private_key, BuildAddr(k->public_key)};
}

std::string Sign(const User& u, std::string_view form) {
  auto sig = keystore::v1::crypto::Ed25519Sign(u.pri, form);
  EXPECT_TRUE(sig);
  return sig.value_or("");
}

// A request as an app node sends it: the envelope under its own id.
Message Request(uint64_t id, std::string data, std::string to, std::string from = "") {
  go_protos::GlobalBusinessReq req;
  req.MsgId = id;
  req.Data = std::move(data);
  if (!to.empty()) req.To = std::move(to);
  if (!from.empty()) req.From = std::move(from);
  Message m;
  m.Head.Sender = std::string(32, 'A');
  m.Head.SenderSuperId = std::string(32, 'H');
  m.Body.emplace();
  m.Body->MessageId = id;
  m.Body->Content = req.Marshal();
  return m;
}

int64_t VidOf(const std::string& addr) { return zelbim::bean::GetVirtualClusterIdByAddr(B58String(addr)); }

// A consumer's run on the master of cluster vid.
Answer RunOn(Consumer f, Message m, int64_t vid = 0) {
  ConsumerParam p{&m, 1, vid, 1700000000000};
  return f(p);
}

go_protos::RespBase Resp(const Answer& a) {
  go_protos::RespBase r;
  EXPECT_TRUE(r.Unmarshal(a.content));
  return r;
}

zelbim::bean::UserMessage Signed(const User& signer, std::string from, std::string to, uint64_t version,
                                 std::string content) {
  zelbim::bean::UserMessage m;
  m.From = std::move(from);
  m.To = std::move(to);
  m.EDPuk = signer.pub;
  m.CurPuk = std::string(32, 'c');
  m.Version = version;
  m.Content = std::move(content);
  m.Time = 1700000000;
  m.Sign = Sign(signer, m.SignProto());
  return m;
}

std::string Proto(const zelbim::bean::UserMessage& m) { return m.Proto().value(); }

class ConsumersTest : public ::testing::Test {
 protected:
  // Not deleted after the suite: the process-wide registry keeps its root
  // here and later tests open stores under it; the folder goes at exit.
  static void SetUpTestSuite() {
    dir_ = new utils::testutil::TempDir("consumers");
    zelbim::imdb::db::Settings s;
    s.root = dir_->Sub("imdb");
    ASSERT_TRUE(zelbim::imdb::db::ConfigureDefaultRegistry(s));
  }

  std::optional<std::string> StoredProfile(const std::string& addr) {
    auto db = zelbim::imdb::db::GetDB(B58String(addr));
    auto r = zelbim::imdb::db::GetUserInfo(*db, addr);
    EXPECT_TRUE(r);
    return r.value_or(std::nullopt);
  }

  // A signed group of owner with the given members, as a creation sends it.
  std::string Creation(const User& owner, const std::string& group, const std::vector<std::string>& members,
                       std::string name = "g") {
    go_protos::GroupTransactions tx;
    tx.GroupId = group;
    tx.GroupInfo.Emplace();
    tx.GroupInfo->GroupId = group;
    tx.GroupInfo->Owner = owner.addr;
    tx.GroupInfo->Sender = owner.addr;
    tx.GroupInfo->NickName = name;
    tx.GroupInfo->Version = 1;
    EXPECT_TRUE(go_protos::SignGroupInfo(*tx.GroupInfo, {owner.pub, owner.pri}));
    tx.GroupMemberList.Emplace();
    tx.GroupMemberList->GroupId = group;
    for (const auto& id : members) {
      go_protos::GroupMember& m = tx.GroupMemberList->List.emplace_back();
      m.GroupId = group;
      m.MemberId = B58String(id);  // creations name members by text
    }
    tx.RawContent = GroupText(owner, group, "created");
    return tx.Marshal();
  }

  // A group text of sender to group, signed in the wire form.
  std::string GroupText(const User& sender, const std::string& group, std::string text) {
    go_protos::UserMessage m;
    m.From = sender.addr;
    m.To = group;
    m.EDPuk = sender.pub;
    m.CurPuk = std::string(32, 'c');
    m.Content = text;  // the signed copy; raw_content travels beside it
    m.RawContent = std::move(text);
    m.GroupId = B58String(group);
    m.Time = 1700000000;
    EXPECT_TRUE(go_protos::SignUserMessage(m, sender.pri));
    return m.Marshal();
  }

  static utils::testutil::TempDir* dir_;
  User s_ = MakeUser('s');
  User r_ = MakeUser('r');
  User x_ = MakeUser('x');
};
utils::testutil::TempDir* ConsumersTest::dir_ = nullptr;

TEST_F(ConsumersTest, ProfileSignedByItsOwnerIsStoredAndAnsweredZero) {
  const auto p = Signed(s_, "", s_.addr, 2, "profile v2");
  Answer a = RunOn(ConsumeProfile, Request(MSGID_imnew_upload_userinfo, Proto(p), s_.addr, s_.addr));
  EXPECT_EQ(a.replyId, MSGID_GlobalBusiness_recv);
  EXPECT_EQ(a.content, "");  // code 0 and nothing else encodes to no bytes
  EXPECT_EQ(StoredProfile(s_.addr), Proto(p));

  // An older version does not replace it; the same version does.
  a = RunOn(ConsumeProfile, Request(MSGID_imnew_upload_userinfo, Proto(Signed(s_, "", s_.addr, 1, "old")), s_.addr));
  EXPECT_EQ(Resp(a).Code, kRefused);
  EXPECT_EQ(Resp(a).GetMsg(), kErrOlderProfile.message());
  const auto again = Signed(s_, s_.addr, s_.addr, 2, "profile v2 again");
  EXPECT_EQ(Resp(RunOn(ConsumeProfile, Request(MSGID_imnew_upload_userinfo, Proto(again), s_.addr))).Code, 0u);
  EXPECT_EQ(StoredProfile(s_.addr), Proto(again));
}

TEST_F(ConsumersTest, ProfileRefusals) {
  auto tampered = Signed(r_, "", r_.addr, 1, "mine");
  tampered.Content = "changed";
  const struct {
    const char* name;
    std::string data;
    std::string_view msg;
  } cases[] = {
      {"someone else's key", Proto(Signed(x_, "", r_.addr, 1, "forged")), kErrNotSigned.message()},
      {"altered after signing", Proto(tampered), kErrNotSigned.message()},
      {"sender other than the owner", Proto(Signed(r_, x_.addr, r_.addr, 1, "odd")), kErrNotSigned.message()},
      {"not a record", std::string("\xff\xff\xff", 3), ""},
  };
  for (const auto& c : cases) {
    Answer a = RunOn(ConsumeProfile, Request(MSGID_imnew_upload_userinfo, c.data, r_.addr));
    EXPECT_EQ(a.replyId, MSGID_GlobalBusiness_recv) << c.name;
    EXPECT_EQ(Resp(a).Code, kRefused) << c.name;
    if (!c.msg.empty()) {
      EXPECT_EQ(Resp(a).GetMsg(), c.msg) << c.name;
    }
  }
  EXPECT_EQ(StoredProfile(r_.addr), std::nullopt);
  Message empty = Request(MSGID_imnew_upload_userinfo, "", r_.addr);
  empty.Body->Content.reset();
  EXPECT_EQ(Resp(RunOn(ConsumeProfile, empty)).GetMsg(), kErrBadRequest.message());
}

TEST_F(ConsumersTest, ReceiptIsAnsweredOkFromTheSendersClusterOnly) {
  go_protos::UserMessageRecv recv;
  recv.From = r_.addr;
  recv.MachineID = "m";
  recv.UserMessageList.emplace_back();
  const Message m = Request(MSGID_imnew_set_msg_receipt_new, recv.Marshal(), r_.addr, r_.addr);
  Answer a = RunOn(ConsumeReceipt, m, VidOf(r_.addr));
  EXPECT_EQ(a.replyId, MSGID_imnew_set_msg_receipt_new_recv);
  EXPECT_EQ(Resp(a).Code, 0u);
  EXPECT_EQ(Resp(a).GetMsg(), "ok");
  EXPECT_EQ(RunOn(ConsumeReceipt, m, VidOf(r_.addr) % 1000 + 1).replyId, 0u);
  EXPECT_EQ(ConsumerOf(MSGID_imnew_set_msg_receipt_new), &ConsumeReceipt);
  // Refusals: a receipt that does not decode, and one naming no sender.
  a = RunOn(ConsumeReceipt, Request(MSGID_imnew_set_msg_receipt_new, "\xff", r_.addr, r_.addr), VidOf(r_.addr));
  EXPECT_EQ(Resp(a).Code, kRefused);
  a = RunOn(ConsumeReceipt, Request(MSGID_imnew_set_msg_receipt_new, "", r_.addr), VidOf(r_.addr));
  EXPECT_EQ(Resp(a).GetMsg(), kErrBadRequest.message());
}

TEST_F(ConsumersTest, PrivateSendIsStoredInTheSendersDatabaseAndAnsweredOk) {
  auto m = Signed(s_, s_.addr, r_.addr, 77, "sealed text");
  Answer a = RunOn(ConsumeSend, Request(MSGID_imnew_send_msg, Proto(m), r_.addr, s_.addr), VidOf(s_.addr));
  EXPECT_EQ(a.replyId, 7061u);
  EXPECT_EQ(a.content, "ok");
  auto db = zelbim::imdb::db::GetDB(B58String(s_.addr));
  auto stored = zelbim::imdb::GetUserMessageByMember(*db, s_.addr, r_.addr, utils::Hash_SHA3_256(m.Content));
  ASSERT_TRUE(stored && *stored);
  auto back = zelbim::bean::ParseUserMessage(**stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Content, "sealed text");
  EXPECT_EQ(back->Version, 77u);
  EXPECT_TRUE(back->Verify_UserMsg());  // stored as signed

  // A repeat is stored already.
  EXPECT_EQ(RunOn(ConsumeSend, Request(MSGID_imnew_send_msg, Proto(m), r_.addr, s_.addr), VidOf(s_.addr)).content, "ok");
}

TEST_F(ConsumersTest, PrivateSendStoresInTheClustersPartiesAndAnswersFromTheSenders) {
  ASSERT_NE(VidOf(s_.addr), VidOf(x_.addr));
  auto m = Signed(s_, s_.addr, x_.addr, 78, "to x");
  const std::string hash = utils::Hash_SHA3_256(m.Content);
  auto stored = [&](const std::string& party) {
    auto db = zelbim::imdb::db::GetDB(B58String(party));
    auto r = zelbim::imdb::GetUserMessageByMember(*db, s_.addr, x_.addr, hash);
    return r && *r;
  };
  // Another cluster: nothing stored, nothing answered.
  int64_t elsewhere = 1;
  while (elsewhere == VidOf(s_.addr) || elsewhere == VidOf(x_.addr)) ++elsewhere;
  Answer a = RunOn(ConsumeSend, Request(MSGID_imnew_send_msg, Proto(m), x_.addr, s_.addr), elsewhere);
  EXPECT_EQ(a.replyId, 0u);
  EXPECT_FALSE(stored(s_.addr));
  EXPECT_FALSE(stored(x_.addr));
  // The receiver's cluster stores in the receiver's database and answers nothing.
  a = RunOn(ConsumeSend, Request(MSGID_imnew_send_msg, Proto(m), x_.addr, s_.addr), VidOf(x_.addr));
  EXPECT_EQ(a.replyId, 0u);
  EXPECT_TRUE(stored(x_.addr));
  EXPECT_FALSE(stored(s_.addr));
  // The sender's cluster stores in the sender's and answers.
  a = RunOn(ConsumeSend, Request(MSGID_imnew_send_msg, Proto(m), x_.addr, s_.addr), VidOf(s_.addr));
  EXPECT_EQ(a.replyId, kSendReplyId);
  EXPECT_EQ(a.content, kSendStored);
  EXPECT_TRUE(stored(s_.addr));
  // A refusal is answered from the sender's cluster only.
  auto forged = Proto(Signed(x_, s_.addr, x_.addr, 1, "forged"));
  EXPECT_EQ(RunOn(ConsumeSend, Request(MSGID_imnew_send_msg, forged, x_.addr, s_.addr), VidOf(x_.addr)).replyId, 0u);
  EXPECT_EQ(RunOn(ConsumeSend, Request(MSGID_imnew_send_msg, forged, x_.addr, s_.addr), VidOf(s_.addr)).content,
            kErrNotSigned.message());
}

TEST_F(ConsumersTest, PrivateSendRefusalsAnswerTheirText) {
  auto tampered = Signed(s_, s_.addr, r_.addr, 1, "a");
  tampered.Content = "b";
  const struct {
    const char* name;
    std::string data;
    std::string_view text;
  } cases[] = {
      {"sender's address not its key's", Proto(Signed(x_, s_.addr, r_.addr, 1, "forged")), kErrNotSigned.message()},
      {"altered after signing", Proto(tampered), kErrNotSigned.message()},
      {"no recipient", Proto(Signed(s_, s_.addr, "", 1, "to nobody")), kErrBadRequest.message()},
  };
  for (const auto& c : cases) {
    Answer a = RunOn(ConsumeSend, Request(MSGID_imnew_send_msg, c.data, r_.addr, s_.addr), VidOf(s_.addr));
    EXPECT_EQ(a.replyId, 7061u) << c.name;
    EXPECT_EQ(a.content, c.text) << c.name;
  }
}

TEST_F(ConsumersTest, ASendVerifiedOnceVouchesForThoseBytesOnly) {
  // The receiver's cluster's run takes the sender's verification of the same
  // bytes; anything else is checked on its own.
  const auto m = Signed(s_, s_.addr, x_.addr, 90, "checked once");
  const std::string good = Proto(m);
  auto flipped = m;
  flipped.Sign[5] = static_cast<char>(flipped.Sign[5] ^ 1);
  auto altered = m;
  altered.Content = "checked twice";
  ASSERT_EQ(RunOn(ConsumeSend, Request(MSGID_imnew_send_msg, good, x_.addr, s_.addr), VidOf(s_.addr)).content,
            kSendStored);
  const struct {
    const char* name;
    std::string data;
    std::string_view text;
  } cases[] = {
      {"one signature bit flipped", Proto(flipped), kErrNotSigned.message()},
      {"content changed, signature kept", Proto(altered), kErrNotSigned.message()},
      {"the verified bytes again", good, kSendStored},
      {"the receiver's run of them", good, ""},
  };
  for (const auto& c : cases) {
    const bool receiverRun = std::string_view(c.name) == "the receiver's run of them";
    Answer a = RunOn(ConsumeSend, Request(MSGID_imnew_send_msg, c.data, x_.addr, s_.addr),
                     receiverRun ? VidOf(x_.addr) : VidOf(s_.addr));
    EXPECT_EQ(a.content, c.text) << c.name;
  }
  // The receiver's run stored the signed record; the altered one is nowhere.
  auto stored = [&](const std::string& party, const std::string& content) {
    auto db = zelbim::imdb::db::GetDB(B58String(party));
    auto r = zelbim::imdb::GetUserMessageByMember(*db, s_.addr, x_.addr, utils::Hash_SHA3_256(content));
    return r && *r ? std::optional<std::string>(**r) : std::nullopt;
  };
  const auto kept = stored(x_.addr, m.Content);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(zelbim::bean::ParseUserMessage(*kept)->Verify_UserMsg());
  EXPECT_FALSE(stored(s_.addr, altered.Content));
  EXPECT_FALSE(stored(x_.addr, altered.Content));
}

TEST_F(ConsumersTest, GroupCreationStoresProfileAndMembersThenTextsAreIndexed) {
  const std::string group(32, '\x47');
  Answer a =
      RunOn(ConsumeCreateGroup, Request(MSGID_imnew_create_group_transaction3, Creation(s_, group, {s_.addr, r_.addr}), group));
  EXPECT_EQ(a.replyId, MSGID_imnew_group_recv);
  EXPECT_EQ(Resp(a).Code, 0u);
  auto info = zelbim::imdb::GetGroupInfo_DB(group);
  ASSERT_TRUE(info && !info->empty());
  go_protos::GroupInfo stored;
  ASSERT_TRUE(stored.Unmarshal(*info));
  EXPECT_EQ(stored.GetOwner(), s_.addr);
  EXPECT_TRUE(go_protos::VerifyGroupInfo(stored));
  auto members = zelbim::imdb::GetGroupMember(B58String(group), false, "");
  ASSERT_TRUE(members);
  EXPECT_EQ(members->List.size(), 2u);
  // The group has its manager, whose push loop reads the first member change.
  auto manager = zelbim::group::handler::Registry().Find(B58String(group));
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->Members()->list.List.size(), 2u);

  // A repeat of the profile is taken but changes no member; another
  // profile, even the owner's, may not take the id.
  EXPECT_EQ(Resp(RunOn(ConsumeCreateGroup, Request(MSGID_imnew_create_group_transaction3,
                                            Creation(s_, group, {s_.addr, r_.addr, x_.addr}), group)))
                .Code,
            0u);
  EXPECT_EQ(zelbim::imdb::GetGroupMember(B58String(group), false, "").value().List.size(), 2u);
  for (const auto& other : {Creation(x_, group, {x_.addr}), Creation(s_, group, {s_.addr}, "renamed")}) {
    a = RunOn(ConsumeCreateGroup, Request(MSGID_imnew_create_group_transaction3, other, group));
    EXPECT_EQ(Resp(a).Code, kRefused);
    EXPECT_EQ(Resp(a).GetMsg(), kErrGroupExists.message());
  }

  // The creation's own message is the group's first, stored once for the
  // two creations; texts of members get the next index, 8 bytes
  // little-endian.
  auto model = zelbim::imdb::NewGroupMsgModel(B58String(group));
  ASSERT_TRUE(model);
  auto stored1 = model->GetGroupNewMsgBySeq(group, 1, 10);
  ASSERT_TRUE(stored1);
  ASSERT_EQ(stored1->size(), 1u);
  EXPECT_EQ((*stored1)[0].Score, 1);
  ASSERT_TRUE((*stored1)[0].UserMessage);
  EXPECT_EQ((*stored1)[0].UserMessage->Content, "created");
  a = RunOn(ConsumeGroupMsg, Request(MSGID_IMNEW_send_group_msg_v3, GroupText(s_, group, "one"), group));
  EXPECT_EQ(a.replyId, MSGID_imnew_group_recv);
  EXPECT_EQ(Resp(a).Code, 200u);
  EXPECT_EQ(Resp(a).GetBody(), std::string("\x02\0\0\0\0\0\0\0", 8));
  a = RunOn(ConsumeGroupMsg, Request(MSGID_IMNEW_send_group_msg_v3, GroupText(r_, group, "two"), group));
  EXPECT_EQ(Resp(a).GetBody(), std::string("\x03\0\0\0\0\0\0\0", 8));

  auto forged = GroupText(s_, group, "three");
  go_protos::UserMessage w;
  ASSERT_TRUE(w.Unmarshal(forged));
  w.Content = "changed";
  const struct {
    const char* name;
    std::string data;
    std::string_view msg;
  } cases[] = {
      {"not a member", GroupText(x_, group, "let me in"), kErrNotMember.message()},
      {"unknown group", GroupText(s_, std::string(32, '\x48'), "where"), kErrNoGroup.message()},
      {"altered after signing", w.Marshal(), kErrNotSigned.message()},
  };
  for (const auto& c : cases) {
    a = RunOn(ConsumeGroupMsg, Request(MSGID_IMNEW_send_group_msg_v3, c.data, group));
    EXPECT_EQ(Resp(a).Code, kRefused) << c.name;
    EXPECT_EQ(Resp(a).GetMsg(), c.msg) << c.name;
  }
}

TEST_F(ConsumersTest, GroupCreationRefusals) {
  const std::string group(32, '\x49');
  go_protos::GroupTransactions forged;
  ASSERT_TRUE(forged.Unmarshal(Creation(s_, group, {s_.addr})));
  forged.GroupInfo->NickName = "renamed";
  go_protos::GroupTransactions foreign;
  ASSERT_TRUE(foreign.Unmarshal(Creation(x_, group, {s_.addr})));
  foreign.GroupInfo->Owner = s_.addr;  // x signs a group it says s owns
  foreign.GroupInfo->Sender = s_.addr;
  EXPECT_TRUE(go_protos::SignGroupInfo(*foreign.GroupInfo, {x_.pub, x_.pri}));
  go_protos::GroupTransactions strangerText;
  ASSERT_TRUE(strangerText.Unmarshal(Creation(s_, group, {s_.addr})));
  strangerText.RawContent = GroupText(x_, group, "created");  // not the profile's signer
  go_protos::GroupTransactions otherGroupText;
  ASSERT_TRUE(otherGroupText.Unmarshal(Creation(s_, group, {s_.addr})));
  otherGroupText.RawContent = GroupText(s_, std::string(32, '\x4b'), "created");
  go_protos::GroupTransactions elsewhere;
  ASSERT_TRUE(elsewhere.Unmarshal(Creation(s_, group, {s_.addr})));
  elsewhere.GroupId = std::string(32, '\x4a');
  const struct {
    const char* name;
    std::string data;
    std::string_view msg;
  } cases[] = {
      {"altered after signing", forged.Marshal(), kErrNotSigned.message()},
      {"signed by neither owner nor sender", foreign.Marshal(), kErrNotSigned.message()},
      {"request names another group", elsewhere.Marshal(), kErrBadRequest.message()},
      {"first message of another sender", strangerText.Marshal(), kErrNotSigned.message()},
      {"first message to another group", otherGroupText.Marshal(), kErrNotSigned.message()},
  };
  for (const auto& c : cases) {
    Answer a = RunOn(ConsumeCreateGroup, Request(MSGID_imnew_create_group_transaction3, c.data, group));
    EXPECT_EQ(Resp(a).Code, kRefused) << c.name;
    EXPECT_EQ(Resp(a).GetMsg(), c.msg) << c.name;
  }
  auto info = zelbim::imdb::GetGroupInfo_DB(group);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->empty());
}

TEST_F(ConsumersTest, RegisteredConsumersAnswerThroughThePipeline) {
  struct Sent {
    uint64_t id;
    std::string content;
  };
  std::vector<Sent> sent;
  ASSERT_TRUE(RegisterConsumers([&](const Message&, uint64_t id, std::string_view content) -> utils::Status {
    sent.push_back({id, std::string(content)});
    return {};
  }));
  EXPECT_FALSE(RegisterConsumers([](const Message&, uint64_t, std::string_view) -> utils::Status { return {}; }));
  for (uint64_t id : {MSGID_imnew_upload_userinfo, MSGID_imnew_send_msg, MSGID_imnew_create_group_transaction3,
                      MSGID_IMNEW_send_group_msg_v3, MSGID_imnew_set_msg_receipt_new}) {
    EXPECT_NE(ConsumerOf(id), nullptr) << id;
  }
  EXPECT_EQ(ConsumerOf(MSGID_IMNEW_send_group_msg_recv_v3), nullptr);

  // This node masters every cluster: the send is logged in the sender's
  // cluster and the receiver's, stored in both databases, answered once.
  zelbim::clustermgr::testing::ScopedClusterManager cluster;
  std::vector<int64_t> logged;
  zelbim::chat::common::PipelineRoutes routes;
  routes.selfId = [] { return std::string("self"); };
  routes.masterAddLog = [&](int64_t vid, uint64_t id, std::string_view payload, int64_t round) {
    logged.push_back(vid);
    go_protos::Log e;
    e.MsgID = id;
    e.VirtualNode = vid;
    e.Index = logged.size();
    e.Data = std::string(payload);
    e.Round = round;
    return utils::Result<go_protos::Log>(e);
  };
  zelbim::chat::common::SetPipelineRoutes(routes);
  const auto signedMsg = Signed(r_, r_.addr, s_.addr, 5, "via pipeline");
  Message m = Request(MSGID_imnew_send_msg, Proto(signedMsg), s_.addr, r_.addr);
  zelbim::chat::common::PipelineHandler(nullptr, {}, m);
  EXPECT_EQ(logged, (std::vector<int64_t>{VidOf(r_.addr), VidOf(s_.addr)}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, 7061u);
  EXPECT_EQ(sent[0].content, "ok");
  for (const auto& party : {r_.addr, s_.addr}) {
    auto db = zelbim::imdb::db::GetDB(B58String(party));
    auto r = zelbim::imdb::GetUserMessageByMember(*db, r_.addr, s_.addr, utils::Hash_SHA3_256(signedMsg.Content));
    EXPECT_TRUE(r && *r) << B58String(party);
  }

  // A sender that is its own super node is ignored before any consumer.
  m.Head.SenderSuperId = m.Head.Sender;
  zelbim::chat::common::PipelineHandler(nullptr, {}, m);
  EXPECT_EQ(sent.size(), 1u);

  // A member applying its master's entry stores the send but answers
  // nothing: the master answered.
  const auto applied = Signed(r_, r_.addr, s_.addr, 6, "applied by a member");
  const Message am = Request(MSGID_imnew_send_msg, Proto(applied), s_.addr, r_.addr);
  go_protos::Log entry;
  entry.MsgID = MSGID_imnew_send_msg;
  entry.VirtualNode = VidOf(r_.addr);
  entry.Index = 9;
  entry.Data = zelbim::common::MarshalMessageJson(am);
  auto ran = zelbim::common_map::ApplyLogEntry(entry, false);
  ASSERT_TRUE(ran && *ran);
  EXPECT_EQ(sent.size(), 1u);
  {
    auto db = zelbim::imdb::db::GetDB(B58String(r_.addr));
    auto r = zelbim::imdb::GetUserMessageByMember(*db, r_.addr, s_.addr, utils::Hash_SHA3_256(applied.Content));
    EXPECT_TRUE(r && *r);
  }
  ASSERT_TRUE(zelbim::common_map::ApplyLogEntry(entry, true));
  EXPECT_EQ(sent.size(), 2u);
  zelbim::chat::common::SetPipelineRoutes({});
  zelbim::common_map::ClearFuncs();
}

// A member applying its master's private send pushes it to the receiver's
// online device when the position rule makes this node the receiver's
// pusher; a member that is not the pusher only stores it.
TEST_F(ConsumersTest, AMemberThatIsTheReceiversPusherPushesOnApply) {
  struct Case {
    const char* name;
    std::vector<std::string> sortNodes;  // "self" alone: this node pushes for everyone
    bool pushed;
  };
  const Case cases[] = {{"pusher", {"self"}, true}, {"not the pusher", {"other"}, false}};
  int replies = 0;
  ASSERT_TRUE(RegisterConsumers([&](const Message&, uint64_t, std::string_view) -> utils::Status {
    ++replies;
    return {};
  }));
  // Conversation versions start at 10001.
  int64_t version = 10001;
  char seed = 'a';
  for (const auto& c : cases) {
    const User receiver = MakeUser(seed++);
    auto devices = std::make_shared<zelbim::bean::DeviceMap>();
    go_protos::DeviceProxy d;
    d.Addr = B58String(receiver.addr);
    d.MachineId = "dev";
    d.IsOnline = true;
    d.CheckOnline = true;
    (*devices)["dev"] = d;
    zelbim::bean::AllDeviceProxyData().Put(B58String(receiver.addr), devices);
    zelbim::clustermgr::testing::ScopedClusterManager cluster;
    zelbim::clustermgr::DbCluster member;
    member.inCluster = true;
    member.masterNodeId = "other";  // the master consumed it and answered
    member.sortNodes = c.sortNodes;
    cluster.fake().SetEveryCluster(member);

    const auto text = Signed(s_, s_.addr, receiver.addr, static_cast<uint64_t>(version++), "to a member's device");
    const Message m = Request(MSGID_imnew_send_msg, Proto(text), receiver.addr, s_.addr);
    go_protos::Log entry;
    entry.MsgID = MSGID_imnew_send_msg;
    entry.VirtualNode = VidOf(receiver.addr);
    entry.Index = 3;
    entry.Data = zelbim::common::MarshalMessageJson(m);
    auto ran = zelbim::common_map::ApplyLogEntry(entry, false);
    ASSERT_TRUE(ran && *ran) << c.name;
    auto db = zelbim::imdb::db::GetDB(B58String(receiver.addr));
    auto stored = zelbim::imdb::GetUserMessageByMember(*db, receiver.addr, s_.addr, utils::Hash_SHA3_256(text.Content));
    EXPECT_TRUE(stored && *stored) << c.name;
    auto pushed = zelbim::msgpool::DefaultPool().Lookup(receiver.addr, "dev");
    std::size_t n = 0;
    if (pushed) {
      std::shared_lock lock(pushed->userMessageTreeMutex);
      n = pushed->userMsgListV2.size();
    }
    EXPECT_EQ(n, c.pushed ? 1u : 0u) << c.name;
    zelbim::bean::AllDeviceProxyData().Erase(B58String(receiver.addr));
  }
  EXPECT_EQ(replies, 0);  // the master answered
  zelbim::common_map::ClearFuncs();
}

}  // namespace
}  // namespace overlay_host
