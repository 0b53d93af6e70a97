#include "zelbim/imdb/group_records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rive2duraz/config/config.h"
#include "rive2duraz/engine/testing/fake_clock.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/codec.h"
#include "zelbim/imdb/testing/faulty_db.h"

namespace zelbim::imdb {
namespace {

using namespace std::chrono_literals;
using rive2duraz::nodestore::address::B58String;
using testing::FaultyDB;
using testing::UseTestRegistry;

AddressNet NewAddr() { return testing::NewTestAddr(); }

class GroupRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { UseTestRegistry(); }
};

TEST_F(GroupRecordsTest, SeenHashes) {
  EXPECT_FALSE(IsDelMsgAndStore("hash-1"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(IsDelMsgAndStore("hash-1"));

  // Of many tasks offering one new hash, exactly one sees it as new.
  std::atomic<int> fresh{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i) ts.emplace_back([&] { fresh += !IsDelMsgAndStore("raced"); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(fresh.load(), 1);
}

TEST_F(GroupRecordsTest, SeenHashesExpire) {
  rive2duraz::engine::testing::FakeClock clock;
  // Later than every hash the real clock recorded, as time goes.
  clock.Advance(std::chrono::system_clock::now() - clock.Now() + 24h);
  SetSeenHashClock(&clock);
  EXPECT_FALSE(IsDelMsgAndStore("old"));
  clock.Advance(kSeenHashRetention - 1s);
  EXPECT_TRUE(IsDelMsgAndStore("old"));  // recent life: still seen
  EXPECT_FALSE(IsDelMsgAndStore("newer"));
  clock.Advance(1s);
  const size_t before = SeenHashCount();
  EXPECT_FALSE(IsDelMsgAndStore("old"));  // forgotten, then recorded anew
  EXPECT_EQ(SeenHashCount(), before);     // one dropped, one added
  EXPECT_TRUE(IsDelMsgAndStore("newer"));
  SetSeenHashClock(&utils::RealClock());
}

TEST_F(GroupRecordsTest, Dissolve) {
  const AddressNet g = NewAddr();
  auto dbConn = db::GetDB(B58String(g));
  ASSERT_TRUE(dbConn);
  ASSERT_TRUE(DissolveGroupDB(dbConn, g));
  go_protos::GroupInfo info;
  ASSERT_TRUE(info.Unmarshal(*GetGroupInfo_DB(g)));
  go_protos::GroupInfo want;
  want.Version = 1;
  want.Status = "3";
  EXPECT_EQ(info, want);
  ASSERT_TRUE(DissolveGroupDB(dbConn, g));
  go_protos::GroupInfo twice;
  ASSERT_TRUE(twice.Unmarshal(*GetGroupInfo_DB(g)));
  EXPECT_EQ(twice.Version, 2);
  EXPECT_EQ(twice.Status, "3");

  // A stored profile keeps its other fields.
  const AddressNet h = NewAddr();
  go_protos::GroupInfo stored;
  stored.NickName = "club";
  stored.Version = 5;
  ASSERT_TRUE(db::GetDB(B58String(h))->Set(GroupInfoKey(h), stored.Marshal()));
  ASSERT_TRUE(DissolveGroupDB(db::GetDB(B58String(h)), h));
  go_protos::GroupInfo after;
  ASSERT_TRUE(after.Unmarshal(*GetGroupInfo_DB(h)));
  EXPECT_EQ(after.GetNickName(), "club");
  EXPECT_EQ(after.Version, 6);

  // An unreadable profile stores nothing.
  const AddressNet bad = NewAddr();
  auto bad_db = db::GetDB(B58String(bad));
  ASSERT_TRUE(bad_db->Set(GroupInfoKey(bad), std::string("\x0a\x09", 2)));
  EXPECT_FALSE(DissolveGroupDB(bad_db, bad));
  EXPECT_EQ(*GetGroupInfo_DB(bad), std::string("\x0a\x09", 2));
  EXPECT_EQ(GetGroupInfo_DB(NewAddr()).value(), "");
}

TEST_F(GroupRecordsTest, OfficialIds) {
  auto empty = GetOfficialGroupId();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The empty list is cached: a record written behind the registry's back
  // is not seen until the next add.
  ASSERT_TRUE(db::GetDB(kAllNodesDB)->HSet(OfficialGroupIdKey, "behind", "1"));
  EXPECT_TRUE(GetOfficialGroupId()->empty());
  auto r = SetOfficialGroupId("group-a");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1);
  auto list = GetOfficialGroupId();
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"behind", "group-a"}));
  auto v = db::GetDB(kAllNodesDB)->HGet(OfficialGroupIdKey, "group-a");
  EXPECT_EQ(v.value(), std::optional<std::string>("1"));
}

struct FakeLinks : OfficialIdAnnounceLinks {
  std::optional<std::vector<RaftNode>> nodes;
  utils::Result<std::optional<std::string>> answer = std::optional<std::string>("ok");
  struct Call {
    uint64_t id;
    AddressNet to;
    std::optional<AddressNet> to_proxy;
    AddressNet from_proxy;
    std::string content;
    std::chrono::milliseconds timeout;
  };
  std::vector<Call> calls;

  std::optional<std::vector<RaftNode>> RaftNodes() override { return nodes; }
  AddressNet OwnProxyId() override { return "own proxy"; }
  utils::Result<std::optional<std::string>> SendP2pMsgProxyWaitRequest(uint64_t msgId, const AddressNet& to,
                                                                       const std::optional<AddressNet>& toProxy,
                                                                       const AddressNet& fromProxy,
                                                                       std::string_view content,
                                                                       std::chrono::milliseconds timeout) override {
    calls.push_back({msgId, to, toProxy, fromProxy, std::string(content), timeout});
    return answer;
  }
};

TEST_F(GroupRecordsTest, OfficialIdAnnounce) {
  const AddressNet b = NewAddr();
  struct Case {
    const char* name;
    std::optional<std::vector<RaftNode>> nodes;
    AddressNet want_to;
  };
  const Case cases[] = {
      {"first node not offline",
       std::vector<RaftNode>{{B58String(NewAddr()), RaftNodeState_Offline},
                             {B58String(b), RaftNodeState_AllReady},
                             {B58String(NewAddr()), RaftNodeState_Online}},
       b},
      {"every node offline", std::vector<RaftNode>{{B58String(NewAddr()), RaftNodeState_Offline}}, ""},
      {"no cluster manager", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto links = std::make_shared<FakeLinks>();
    links->nodes = c.nodes;
    SetOfficialIdAnnounceLinks(links);
    PushOfficialGroupId("group-x");
    ASSERT_EQ(links->calls.size(), 1u);
    const auto& call = links->calls[0];
    EXPECT_EQ(call.id, 23011u);
    EXPECT_EQ(call.to, c.want_to);
    EXPECT_EQ(call.to_proxy, std::nullopt);
    EXPECT_EQ(call.from_proxy, "own proxy");
    EXPECT_EQ(call.content, "group-x");
    EXPECT_EQ(call.timeout, 10s);
  }

  // No answer within the wait: only logged.
  rive2duraz::engine::testing::LogCapture logs;
  auto links = std::make_shared<FakeLinks>();
  links->answer = utils::Fail(rive2duraz::config::ERROR_wait_msg_timeout);
  SetOfficialIdAnnounceLinks(links);
  PushOfficialGroupId("group-y");
  EXPECT_EQ(logs.Count("SyncOfficialGroupId err: wait message timeout"), 1);
  SetOfficialIdAnnounceLinks(nullptr);
  PushOfficialGroupId("group-z");
  EXPECT_EQ(logs.Count("SyncOfficialGroupId err: node offline"), 1);
}

TEST_F(GroupRecordsTest, TalkLists) {
  const std::string g = B58String(NewAddr());
  auto dbConn = db::GetDB(g);
  go_protos::GroupTalk t;
  t.MemberId = "m1";
  t.GTalkType = 2;
  ASSERT_TRUE(dbConn->HSet(g + "_forbidden", "a", t.Marshal()));
  ASSERT_TRUE(dbConn->HSet(g + "_forbidden", "b", std::string("\x0a\x09", 2)));
  t.MemberId = "m2";
  ASSERT_TRUE(dbConn->HSet(g, "a", t.Marshal()));
  rive2duraz::engine::testing::LogCapture logs;
  auto banned = GetGroupForbiddenMemberList(g);
  ASSERT_EQ(banned.size(), 1u);
  EXPECT_EQ(banned[0].GetMemberId(), "m1");
  EXPECT_EQ(logs.Count("GetGroupForbiddenMemberList GroupTalk Unmarshal err:"), 1);
  auto restricted = GetGroupDisableSendMsgMemberList(g);
  ASSERT_EQ(restricted.size(), 1u);
  EXPECT_EQ(restricted[0].GetMemberId(), "m2");
  EXPECT_TRUE(GetGroupDisableSendMsgMemberList(B58String(NewAddr())).empty());
}

TEST_F(GroupRecordsTest, DeviceGroupVersionRecord) {
  const AddressNet g = NewAddr(), m = NewAddr();
  auto inner = db::GetDB(B58String(g));
  auto dbConn = std::make_shared<FaultyDB>(inner);
  EXPECT_EQ(GetGroupMemRec(dbConn, std::nullopt, m, "mid").error(), Err_Rec_Param_Invalid);
  EXPECT_EQ(GetGroupMemRec(dbConn, g, AddressNet(), "mid").error(), Err_Rec_Param_Invalid);
  EXPECT_EQ(GetGroupMemRec(dbConn, g, m, "mid").error(), Err_Rec_Not_Exist);

  go_protos::GroupMemDevRec rec;
  rec.Key = "k";
  rec.GroupMemVer = 3;
  rec.GroupMsgVer = 9;
  const std::string key = B58String(g) + "|" + B58String(m) + "|mid";
  ASSERT_TRUE(inner->Set(key, rec.Marshal()));
  const int before = dbConn->Calls("Get");
  for (int i = 0; i < 3; ++i) {
    auto got = GetGroupMemRec(dbConn, g, m, "mid");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, rec);
  }
  EXPECT_EQ(dbConn->Calls("Get") - before, 1);  // then from the 30-minute cache

  // Database and decode errors are returned; an undecodable record is not cached.
  const AddressNet m2 = NewAddr();
  dbConn->FailWhen([](std::string_view op, std::string_view) { return op == "Get"; });
  EXPECT_EQ(GetGroupMemRec(dbConn, g, m2, "mid").error(), testing::kInjected);
  dbConn->FailWhen(nullptr);
  ASSERT_TRUE(inner->Set(B58String(g) + "|" + B58String(m2) + "|mid", std::string("\x0a\x09", 2)));
  EXPECT_FALSE(GetGroupMemRec(dbConn, g, m2, "mid"));
  ASSERT_TRUE(inner->Set(B58String(g) + "|" + B58String(m2) + "|mid", rec.Marshal()));
  EXPECT_TRUE(GetGroupMemRec(dbConn, g, m2, "mid"));
}

TEST_F(GroupRecordsTest, UserGroupStates) {
  const AddressNet u = NewAddr(), g1 = NewAddr(), g2 = NewAddr();
  auto dbConn = db::GetDB(B58String(u));
  const std::string hash = std::string(kUserGroupStatePrefix) + B58String(u);

  EXPECT_EQ(GetUserGroupState(dbConn, std::nullopt).error(), Err_UGS_User_Id_Invalid);
  EXPECT_EQ(GetUserGroupState(dbConn, u).error(), Err_UGS_No_Rec);
  EXPECT_NE(Err_UGS_No_Rec, Err_Rec_Not_Exist);
  EXPECT_TRUE(Err_UGS_No_Rec.SameText(Err_Rec_Not_Exist));

  ASSERT_TRUE(dbConn->HSet(hash, B58String(g1), ""));
  auto only_empty = GetUserGroupState(dbConn, u);
  ASSERT_TRUE(only_empty);
  EXPECT_TRUE(only_empty->empty());

  ASSERT_TRUE(dbConn->HSet(hash, B58String(g2), utils::Int64ToBytes(USER_GROUP_STATE_LEAVE)));
  ASSERT_TRUE(dbConn->HSet(hash, "short", "\x01"));
  auto states = GetUserGroupState(dbConn, u);
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 2u);
  for (const auto& s : *states) {
    if (s.GroupId == g2) EXPECT_EQ(s.State, USER_GROUP_STATE_LEAVE);
    else EXPECT_EQ(s.State, 0);  // fewer than 8 bytes
  }
}

TEST_F(GroupRecordsTest, SingleUserGroupState) {
  const std::string u = B58String(NewAddr()), g = B58String(NewAddr());
  auto inner = db::GetDB(u);
  auto dbConn = std::make_shared<FaultyDB>(inner);
  const std::string hash = std::string(kUserGroupStatePrefix) + u;

  EXPECT_EQ(GetSingleUserGroupState(nullptr, u, g).error(), Err_Group_Mem_DB_Invalid);
  EXPECT_EQ(GetSingleUserGroupState(dbConn, "", g).error(), Err_UGS_User_Id_Invalid);
  EXPECT_EQ(GetSingleUserGroupState(dbConn, u, "").error(), Err_UGS_User_Id_Invalid);

  // The fault: an absent state was cached as 0 for 30 days.
  EXPECT_EQ(GetSingleUserGroupState(dbConn, u, g).value(), 0);
  ASSERT_TRUE(inner->HSet(hash, g, utils::Int64ToBytes(USER_GROUP_STATE_JOIN)));
  EXPECT_EQ(GetSingleUserGroupState(dbConn, u, g).value(), USER_GROUP_STATE_JOIN);

  // A stored state is kept in the cache.
  const int before = dbConn->Calls("HGet");
  ASSERT_TRUE(inner->HSet(hash, g, utils::Int64ToBytes(USER_GROUP_STATE_LEAVE)));
  EXPECT_EQ(GetSingleUserGroupState(dbConn, u, g).value(), USER_GROUP_STATE_JOIN);
  EXPECT_EQ(dbConn->Calls("HGet"), before);

  dbConn->FailWhen([](std::string_view, std::string_view) { return true; });
  EXPECT_EQ(GetSingleUserGroupState(dbConn, u, B58String(NewAddr())).error(), testing::kInjected);
}

}  // namespace
}  // namespace zelbim::imdb
