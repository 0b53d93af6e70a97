// The group query handlers on a loopback area of three nodes: an asker,
// this node (the handlers registered on its message centre) and a server
// node answering the image-repair request 19003. The cluster manager is the
// one fake; the stores are the real ones.
#include <gtest/gtest.h>

#include <future>

#include "keystore/v1/crypto/curve25519.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "rive2duraz/testing/area_peer.h"
#include "utils/codec.h"
#include "zelbim/group/handler/handlers.h"
#include "zelbim/group/handler/testing/manual_ticks.h"
#include "zelbim/group/handler/testing/test_group.h"
#include "zelbim/imdb/group_members.h"
#include "zelbim/imdb/group_records.h"
#include "zelbim/imdb/testing/fake_cluster_manager.h"
#include "zelbim/protos/group_sign.h"
#include "suite_selected.h"

namespace zelbim::group::handler {
namespace group_handler_test {
namespace {

using namespace std::chrono_literals;
using imdb::db::testing::FreshAddress;
using rive2duraz::nodestore::address::B58String;
using rive2duraz::testing::Peer;
using testing::Member;
using testing::TestGroup;

constexpr uint64_t kImageRepair = 19003;
constexpr uint64_t kImageRepairReply = 70021;
const auto kNoReplyWait = 500ms;

// Passes only on demand: no loop of this binary pushes on its own.
const auto kTicks = std::make_shared<testing::ManualTicks>();
struct ManualRegistry : ::testing::Environment {
  void SetUp() override {
    if (!zelb::tests::SuitesSelected({"GroupHandlers"})) return;
    GroupRegistry::Options o;
    o.ticks = kTicks;
    o.sweepTicks = kTicks;
    ASSERT_TRUE(ConfigureRegistry(o));
  }
  void TearDown() override { kTicks->Close(); }
};
[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ManualRegistry);

// The cluster manager's raft nodes, as the official-id announce reads them.
class FakeRaftNodes final : public imdb::OfficialIdAnnounceLinks {
 public:
  explicit FakeRaftNodes(std::vector<imdb::RaftNode> nodes) : nodes_(std::move(nodes)) {}
  std::optional<std::vector<imdb::RaftNode>> RaftNodes() override { return nodes_; }
  AddressNet OwnProxyId() override { return {}; }
  utils::Result<std::optional<std::string>> SendP2pMsgProxyWaitRequest(uint64_t, const AddressNet&,
                                                                     const std::optional<AddressNet>&,
                                                                     const AddressNet&, std::string_view,
                                                                     std::chrono::milliseconds) override {
    return std::optional<std::string>{};
  }

 private:
  std::vector<imdb::RaftNode> nodes_;
};

class GroupHandlers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    imdb::db::testing::UseTempDefaultRoot();
    asker_ = new Peer('\x11', "machineA");
    self_ = new Peer('\x12', "machineB");
    server_ = new Peer('\x13', "machineC");
    ASSERT_TRUE(asker_->Dial(*self_));
    ASSERT_TRUE(self_->Dial(*server_));
    asker_->Know(*self_);
    self_->Know(*asker_);
    self_->Know(*server_);
    server_->Know(*self_);

    auto& messaging = self_->area->Messaging();
    for (const auto& row : GroupHandlerRows()) ASSERT_TRUE(messaging.Register_p2p(row.id, row.handler));
    ASSERT_TRUE(messaging.Register_p2p(kImageRepairReply, GenericGroupRecv));
    for (uint64_t id : {MSGID_imnew_group_recv, MSGID_imnew_get_group_member_recv}) {
      ASSERT_TRUE(asker_->area->Messaging().Register_p2p(id, GenericGroupRecv));
    }
    SetReplySender([](const Message& req, uint64_t id, std::string_view content) {
      return self_->area->Sends().SendP2pReplyMsg(req, id, content);
    });
    // The client API's image repair: a routed request to the server node.
    SetImageRepairApi([](const go_protos::ImageRepairList& req) {
      go_protos::RespBase resp;
      auto r = self_->area->Sends().SendP2pMsgWaitRequest(kImageRepair, server_->raw, req.Marshal(), 20s);
      if (r.reply) (void)resp.Unmarshal(*r.reply);
      return resp;
    });
    ASSERT_TRUE(server_->area->Messaging().Register_p2p(kImageRepair, [](engine::Controller*, const engine::Packet&,
                                                                         Message& m) {
      go_protos::ImageRepairList req;
      (void)req.Unmarshal(m.Body->GetContent());
      std::shared_future<void> gate;
      {
        std::lock_guard lock(gateMu_);
        if (auto it = gates_.find(req.NodeId); it != gates_.end()) gate = it->second;
      }
      if (gate.valid()) gate.wait();
      go_protos::ImageRepair rec;
      rec.NodeId = req.NodeId;
      rec.FileHash = "repaired-" + req.NodeId.substr(0, 4);
      go_protos::RespBase resp;
      resp.Code = 200;
      resp.Body = rec.Marshal();
      (void)server_->area->Sends().SendP2pReplyMsg(m, kImageRepairReply, resp.Marshal());
    }));
  }
  static void TearDownTestSuite() {
    SetReplySender(nullptr);
    SetImageRepairApi(nullptr);
    delete asker_;
    delete self_;
    delete server_;
  }

  // The asker's request to this node and its reply (none on timeout).
  static std::optional<std::string> Ask(uint64_t id, std::string_view content, std::chrono::milliseconds wait = 5s) {
    auto r = asker_->area->Sends().SendP2pMsgWaitRequest(id, self_->raw, content, wait);
    return r.reply;
  }
  static std::string AskerText() { return B58String(asker_->raw); }

  static inline Peer* asker_ = nullptr;
  static inline Peer* self_ = nullptr;
  static inline Peer* server_ = nullptr;
  static inline std::mutex gateMu_;
  static inline std::map<std::string, std::shared_future<void>> gates_;  // guarded by gateMu_
};

TEST_F(GroupHandlers, GroupInfo806) {
  TestGroup g;
  g.SaveProfile(g.Profile(5));
  const std::vector<std::string> members{FreshAddress(), FreshAddress(), FreshAddress()};
  g.AddChange({Member(members[0], 0), Member(members[1]), Member(members[2])});
  struct Case {
    const char* name;
    std::string group;
    std::string sender;
    bool inGroup;
    int64_t version;
  };
  const Case cases[] = {
      {"second of three members", g.id, B58String(members[1]), true, 5},
      {"not a member", g.id, B58String(FreshAddress()), false, 5},
      {"no stored profile", FreshAddress(), B58String(members[1]), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    go_protos::GroupInfo req;
    req.GroupId = c.group;
    req.Sender = c.sender;
    auto reply = Ask(MSGID_imnew_get_group_info, req.Marshal());
    ASSERT_TRUE(reply);
    go_protos::GroupInfo got;
    ASSERT_TRUE(got.Unmarshal(*reply));
    EXPECT_EQ(got.GetInGroup(), c.inGroup);
    EXPECT_EQ(got.GetVersion(), c.version);
  }
  // Without content: answered without content.
  auto empty = asker_->area->Sends().SendP2pMsgWaitRequest(MSGID_imnew_get_group_info, self_->raw, "", 5s);
  ASSERT_TRUE(empty.err);  // answered in time
  EXPECT_EQ(empty.reply.value_or(""), "");
  // Undecodable: no answer.
  EXPECT_FALSE(Ask(MSGID_imnew_get_group_info, "\xff\xff", kNoReplyWait));
}

TEST_F(GroupHandlers, ProfileQueryWaitsOnlyForItsOwnGroupsRepair) {
  TestGroup slow, quick;
  for (TestGroup* g : {&slow, &quick}) {
    auto info = g->Profile();
    info.Img = "http://cdn/img.png";
    g->SaveProfile(info);
    g->AddChange({Member(FreshAddress())});
  }
  std::promise<void> release;
  {
    std::lock_guard lock(gateMu_);
    gates_[slow.text] = release.get_future().share();
  }
  go_protos::GroupInfo reqSlow, reqQuick;
  reqSlow.GroupId = slow.id;
  reqQuick.GroupId = quick.id;
  auto pending = std::async(std::launch::async, [&] { return Ask(MSGID_imnew_get_group_info, reqSlow.Marshal(), 20s); });
  auto answered = Ask(MSGID_imnew_get_group_info, reqQuick.Marshal(), 10s);
  ASSERT_TRUE(answered);
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  release.set_value();
  ASSERT_TRUE(pending.get());
  // The repaired image replaces the http one in the manager's profile.
  auto m = Registry().Find(quick.text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GroupInfo().GetImg(), "repaired-" + quick.text.substr(0, 4));
}

TEST_F(GroupHandlers, MemberSummary808) {
  TestGroup g;
  g.SaveProfile(g.Profile());
  std::vector<go_protos::GroupMember> list;
  std::vector<std::string> raws;
  for (int i = 0; i < 6; ++i) {
    raws.push_back(FreshAddress());
    list.push_back(Member(raws.back(), i % 3));
  }
  list.push_back(Member(FreshAddress(), 3));  // DEL
  g.AddChange(list, 9);
  TestGroup none;
  struct Case {
    const char* name;
    const TestGroup& group;
    std::string sender;
    size_t members;
    std::string count;
    int64_t joined, version;
  };
  const Case cases[] = {
      {"sender among six", g, B58String(raws[4]), 4, "6", 1, 1},
      {"stranger", g, B58String(FreshAddress()), 4, "6", 0, 1},
      {"no change records", none, B58String(raws[0]), 0, "0", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    go_protos::GroupMemberList req;
    req.GroupId = c.group.id;
    req.Sender = c.sender;
    auto reply = Ask(MSGID_imnew_get_group_member, req.Marshal());
    ASSERT_TRUE(reply);
    go_protos::GroupMemberList got;
    ASSERT_TRUE(got.Unmarshal(*reply));
    EXPECT_EQ(got.List.size(), c.members);
    EXPECT_EQ(got.Passwd, c.count);
    EXPECT_EQ(got.JoinGroupStatus, c.joined);
    EXPECT_EQ(got.Version, c.version);
    EXPECT_EQ(got.GetGroupId(), c.group.text);
  }
  EXPECT_FALSE(Ask(MSGID_imnew_get_group_member, "", kNoReplyWait));
}

TEST_F(GroupHandlers, MembershipTests809And8092) {
  TestGroup g;
  g.SaveProfile(g.Profile());
  const std::string a = FreshAddress();
  g.AddChange({Member(a), Member(asker_->raw, 1)});
  const std::string b = B58String(FreshAddress());

  go_protos::IsGroupMembersReq req;
  req.GroupId = g.text;
  req.MemberId = {B58String(a), b};
  auto reply = Ask(MSGID_imnew_get_is_members, req.Marshal());
  ASSERT_TRUE(reply);
  go_protos::IsGroupMembersResp resp;
  ASSERT_TRUE(resp.Unmarshal(*reply));
  EXPECT_EQ(resp.NotMemberId, std::vector<std::string>{b});
  EXPECT_EQ(resp.GroupId, g.text);
  // Undecodable: the empty answer.
  auto undecodable = asker_->area->Sends().SendP2pMsgWaitRequest(MSGID_imnew_get_is_members, self_->raw,
                                                                 "\xff\xff", 5s);
  ASSERT_TRUE(undecodable.err);  // answered
  resp = {};
  EXPECT_TRUE(resp.Unmarshal(undecodable.reply.value_or("")) && resp.NotMemberId.empty() && resp.GroupId.empty());

  auto in = [&](const go_protos::IsGroupMembersReq& r) {
    go_protos::RespBase out;
    auto got = Ask(MSGID_imnew_get_in_members, r.Marshal());
    EXPECT_TRUE(got && out.Unmarshal(*got));
    return out;
  };
  auto ok = in(req);
  EXPECT_EQ(ok.Code, 200u);
  go_protos::GroupMemberList list;
  ASSERT_TRUE(list.Unmarshal(ok.GetBody()));
  ASSERT_EQ(list.List.size(), 1u);
  EXPECT_EQ(list.List[0].GetMemberId(), B58String(a));
  EXPECT_EQ(list.List[0].GetGroupId(), "");  // as stored: the record carried none

  go_protos::IsGroupMembersReq empty = req;
  empty.MemberId.clear();
  auto bad = in(empty);
  EXPECT_EQ(bad.Code, 500u);
  EXPECT_EQ(bad.Msg, "参数错误");

  // The asker out of the group: refused unless it is a cluster node.
  TestGroup other;
  other.SaveProfile(other.Profile());
  other.AddChange({Member(a)});
  go_protos::IsGroupMembersReq foreign = req;
  foreign.GroupId = other.text;
  EXPECT_EQ(in(foreign).Code, 500u);
  imdb::SetOfficialIdAnnounceLinks(
      std::make_shared<FakeRaftNodes>(std::vector<imdb::RaftNode>{{AskerText(), imdb::RaftNodeState_Online}}));
  EXPECT_EQ(in(foreign).Code, 200u);
  imdb::SetOfficialIdAnnounceLinks(nullptr);
}

// The signed page request with the asker's key.
go_protos::GroupSignKeys SignKeys(char seed) {
  auto k = keystore::v1::crypto::Ed25519FromSeed(std::string(32, seed));
  EXPECT_TRUE(k);
  return {k->public_key, k->private_key};
}

TEST_F(GroupHandlers, MemberPage4024) {
  const auto member = SignKeys('\x41');
  const auto stranger = SignKeys('\x42');
  TestGroup g;
  g.SaveProfile(g.Profile());
  const std::string signer = rive2duraz::nodestore::BuildAddr(member.public_key);
  g.AddChange({Member(signer)});
  for (int score = 1; score <= 8; ++score) {
    const std::string field = "m" + std::to_string(score);
    const imdb::ScorePair pair{score, field};
    ASSERT_TRUE(g.db->ZAdd(imdb::GroupMemberListIndexKey(g.text), std::span(&pair, 1)));
    ASSERT_TRUE(g.db->HSet(imdb::GroupMemberListKey(g.text), field, Member(FreshAddress()).Marshal()));
  }
  auto request = [&](const go_protos::GroupSignKeys& keys, int64_t start) {
    go_protos::GroupMemberListReq r;
    r.GroupId = g.text;
    r.Start = start;
    r.Count = 10;
    EXPECT_TRUE(go_protos::SignGroupMemberListReq(r, keys));
    return r;
  };
  auto page = Ask(MSGID_IMNEW_get_group_member_list, request(member, 5).Marshal());
  ASSERT_TRUE(page);
  go_protos::GroupMemberList got;
  ASSERT_TRUE(got.Unmarshal(*page));
  EXPECT_EQ(got.List.size(), 3u);  // scores 6, 7, 8
  EXPECT_EQ(got.Version, 8);

  auto overSign = request(member, 5);
  {
    // Signed over the request with its own sign field in it.
    auto withSign = overSign;
    withSign.Sign = std::string(64, '\x01');
    auto sig = keystore::v1::crypto::Ed25519Sign(member.private_key, withSign.Marshal());
    ASSERT_TRUE(sig);
    overSign.Sign = *sig;
  }
  auto shortKey = request(member, 5);
  shortKey.EdPuk = shortKey.GetEdPuk().substr(0, 31);
  const struct {
    const char* name;
    go_protos::GroupMemberListReq req;
  } refused[] = {
      {"signature over its own sign", overSign},
      {"31-byte key", shortKey},
      {"signer not a member", request(stranger, 0)},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(Ask(MSGID_IMNEW_get_group_member_list, c.req.Marshal(), kNoReplyWait)) << c.name;
  }
}

TEST_F(GroupHandlers, OfficialGroups23011And23012) {
  auto ask = [&] {
    go_protos::RespBase r;
    auto got = Ask(MSGID_imnew_get_official_group_id, "");
    EXPECT_TRUE(got && r.Unmarshal(*got));
    return r;
  };
  auto none = ask();
  EXPECT_EQ(none.Code, 500u);
  EXPECT_EQ(none.Msg, "官方群不存在");

  auto announce = [&](const std::string& id) {
    ASSERT_TRUE(asker_->area->Sends().SendP2pMsg(MSGID_imnew_save_official_group_id, self_->raw, id).err);
  };
  // From a node the cluster manager does not list: nothing stored.
  announce("refused-id");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ask().Code, 500u);

  imdb::SetOfficialIdAnnounceLinks(
      std::make_shared<FakeRaftNodes>(std::vector<imdb::RaftNode>{{AskerText(), imdb::RaftNodeState_Online}}));
  announce("official-1");
  ASSERT_TRUE(rive2duraz::engine::testing::Eventually([&] { return ask().Code == 200; }));
  announce("official-2");
  ASSERT_TRUE(rive2duraz::engine::testing::Eventually([&] { return ask().GetBody() == "official-1,official-2"; }));
  imdb::SetOfficialIdAnnounceLinks(nullptr);
}

TEST_F(GroupHandlers, WakeUps4023And80881) {
  TestGroup a, b, c;
  for (TestGroup* g : {&a, &b, &c}) {
    g->SaveProfile(g->Profile());
    g->AddChange({Member(FreshAddress())});
  }
  ASSERT_TRUE(asker_->area->Sends()
                  .SendP2pMsg(MSGID_IMNEW_group_push_run, self_->raw, a.text + "|" + b.text + "|not*base58")
                  .err);
  ASSERT_TRUE(asker_->area->Sends().SendP2pMsg(MSGID_imnew_get_group_wake, self_->raw, c.text).err);
  EXPECT_TRUE(rive2duraz::engine::testing::Eventually([&] {
    return Registry().Find(a.text) && Registry().Find(b.text) && Registry().Find(c.text);
  }));
}

TEST_F(GroupHandlers, ReworkWakesOnlyGroupsThisNodePushes) {
  TestGroup g;
  g.SaveProfile(g.Profile());
  const std::string user = FreshAddress();
  g.AddChange({Member(user)});
  const std::string userText = B58String(user);
  ASSERT_TRUE(imdb::db::GetDB(userText)->HSet(std::string(imdb::kUserGroupStatePrefix) + userText, g.text,
                                             utils::Int64ToBytes(imdb::USER_GROUP_STATE_JOIN)));
  ASSERT_EQ(getMemGroupIdList(user).value().size(), 1u);
  EXPECT_TRUE(Rework(user));
  EXPECT_FALSE(Registry().Find(g.text));
  {
    imdb::testing::FakeClusterManager pusher(true);
    EXPECT_TRUE(Rework(user));
    EXPECT_TRUE(Registry().Find(g.text));
  }
}

}  // namespace
}  // namespace group_handler_test
}  // namespace zelbim::group::handler
