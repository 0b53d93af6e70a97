#include "zelbim/imdb/group_members.h"

#include <gtest/gtest.h>

#include "rive2duraz/engine/testing/fake_clock.h"
#include "utils/codec.h"
#include "zelbim/imdb/testing/faulty_db.h"

namespace zelbim::imdb {
namespace {

using namespace std::chrono_literals;
using rive2duraz::nodestore::address::B58String;
using testing::FaultyDB;
using testing::NewTestAddr;

go_protos::GroupMember Member(const std::string& id, const std::string& nick = "") {
  go_protos::GroupMember m;
  m.MemberId = id;
  if (!nick.empty()) m.NickName = nick;
  return m;
}

class GroupMembersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseTestRegistry();
    group = NewTestAddr();
    text = B58String(group);
    dbConn = db::GetDB(text);
    ASSERT_TRUE(dbConn);
  }
  void PutChange(int64_t n, std::vector<go_protos::GroupMember> members, int64_t gsVer = 0) {
    go_protos::GroupMemberList rec;
    rec.List = std::move(members);
    rec.GsVer = gsVer;
    ASSERT_TRUE(dbConn->HSet(GroupMemChangeRecKey(text), utils::Int64ToBytes(n), rec.Marshal()));
  }
  void SetMax(int64_t n) { ASSERT_TRUE(SetGroupMemChangeMaxVer(dbConn, group, n)); }

  AddressNet group;
  std::string text;
  IDBPtr dbConn;
};

TEST_F(GroupMembersTest, ChangeRangeChecks) {
  struct Case {
    const char* name;
    IDBPtr db;
    std::optional<AddressNet> group;
    int64_t start, end;
    utils::Error want;
  };
  const AddressNet empty_group = NewTestAddr();  // highest change number 0
  SetMax(3);
  const Case cases[] = {
      {"no handle", nullptr, group, 1, 1, Err_Group_Mem_DB_Invalid},
      {"no group", dbConn, std::nullopt, 1, 1, Err_Group_Mem_Change_Key_Invalid},
      {"empty group", dbConn, AddressNet(), 1, 1, Err_Group_Mem_Change_Key_Invalid},
      {"start below 0", dbConn, group, -1, 1, Err_Group_Mem_Change_Start_Invalid},
      {"end below 0", dbConn, group, 0, -1, Err_Group_Mem_Change_End_Invalid},
      {"end below start", dbConn, group, 2, 1, Err_Group_Mem_Change_End_Invalid},
      {"no change record", dbConn, empty_group, 0, 0, Err_Group_Mem_Change_No_Rec},
      {"start above highest", dbConn, group, 4, 5, Err_Group_Mem_Change_Start_Invalid},
      {"end above highest", dbConn, group, 1, 4, Err_Group_Mem_Change_End_Invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = GetGroupMemChangeRecs(c.db, c.group, c.start, c.end, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
  EXPECT_NE(Err_Group_Mem_Change_No_Rec, Err_Rec_Not_Exist);
}

TEST_F(GroupMembersTest, MergeRanges) {
  const std::string a = NewTestAddr(), b = NewTestAddr(), c = NewTestAddr();
  PutChange(1, {Member(a, "a1"), Member(b, "b1")}, 7);
  PutChange(3, {Member(a, "a3"), Member("")}, 5);
  PutChange(4, {Member(c, "c4")}, 9);
  PutChange(5, {Member("")}, 50);  // no member: adds no group-key version
  ASSERT_TRUE(dbConn->HSet(GroupMemChangeRecKey(text), utils::Int64ToBytes(6), "\x0a\x09"));
  SetMax(6);

  struct Case {
    const char* name;
    int64_t start, end, limit;
    std::map<std::string, std::string> want;  // member -> nick
    int64_t last, gs;
  };
  const Case cases[] = {
      {"a missing number is skipped; the later entry wins", 1, 3, 0, {{a, "a3"}, {b, "b1"}}, 3, 7},
      {"limit filled by the first record, the next stops", 1, 4, 2, {{a, "a1"}, {b, "b1"}}, 1, 7},
      {"limit reached exactly (entries without id count)", 3, 4, 3, {{a, "a3"}, {c, "c4"}}, 4, 9},
      {"records without members", 5, 6, 0, {}, 5, 0},
      {"nothing readable", 2, 2, 0, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = GetGroupMemChangeRecs(dbConn, group, c.start, c.end, c.limit);
    ASSERT_TRUE(r) << r.error();
    std::map<std::string, std::string> got;
    for (const auto& m : r->res) got[m.GetMemberId()] = m.GetNickName();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(r->res.size(), c.want.size());
    EXPECT_EQ(r->lastIndex, c.last);
    EXPECT_EQ(r->maxGsVer, c.gs);
  }
}

TEST_F(GroupMembersTest, MergedMembersTakeTheirState) {
  const std::string joined = NewTestAddr(), absent = NewTestAddr();
  go_protos::GroupMember m = Member(joined);
  m.MemberStatus = go_protos::Member_Status::MASSES;
  go_protos::GroupMember n = Member(B58String(absent));  // stored as text
  n.MemberStatus = go_protos::Member_Status::ADMIN;
  PutChange(1, {m, n});
  SetMax(1);
  ASSERT_TRUE(db::GetDB(B58String(joined))
                  ->HSet(std::string(kUserGroupStatePrefix) + B58String(joined), text,
                         utils::Int64ToBytes(USER_GROUP_STATE_LEAVE)));
  auto r = GetGroupMemChangeRecs(dbConn, group, 1, 1, 0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->res.size(), 2u);
  for (const auto& x : r->res) {
    const int want = x.GetMemberId() == joined ? USER_GROUP_STATE_LEAVE : 0;  // absent reads as 0
    EXPECT_EQ(static_cast<int>(x.MemberStatus), want);
  }
}

TEST_F(GroupMembersTest, HighestChangeNumberStaysFresh) {
  rive2duraz::engine::testing::FakeClock clock;
  SetGroupMemClock(&clock);
  auto fdb = std::make_shared<FaultyDB>(dbConn);
  EXPECT_EQ(GetGroupMemChangeMaxVer(fdb, std::nullopt).error(), Err_Group_Mem_Change_Key_Invalid);
  EXPECT_EQ(GetGroupMemChangeMaxVer(fdb, group).value(), 0);
  // Written through this process: seen at once.
  ASSERT_TRUE(SetGroupMemChangeMaxVer(fdb, group, 4));
  const int reads = fdb->Calls("Get");
  EXPECT_EQ(GetGroupMemChangeMaxVer(fdb, group).value(), 4);
  EXPECT_EQ(fdb->Calls("Get"), reads);  // from the cache
  // Written by someone else: seen once the cached number's life is over.
  ASSERT_TRUE(dbConn->Set(GroupMemChangeMaxVerKey(text), utils::Int64ToBytes(9)));
  clock.Advance(kGroupMemChangeMaxVerLife - 1s);
  EXPECT_EQ(GetGroupMemChangeMaxVer(fdb, group).value(), 4);
  clock.Advance(1s);
  EXPECT_EQ(GetGroupMemChangeMaxVer(fdb, group).value(), 9);
  // A read error is returned and caches nothing.
  const AddressNet other = NewTestAddr();
  fdb->FailWhen([](std::string_view op, std::string_view) { return op == "Get"; });
  EXPECT_EQ(GetGroupMemChangeMaxVer(fdb, other).error(), testing::kInjected);
  fdb->FailWhen(nullptr);
  EXPECT_EQ(GetGroupMemChangeMaxVer(fdb, other).value(), 0);
  SetGroupMemClock(&utils::RealClock());
}

TEST_F(GroupMembersTest, MemberLists) {
  std::string as_text(32, '\xff');
  as_text[31] = static_cast<char>(std::rand());
  const std::string raw = NewTestAddr(), asker1 = NewTestAddr(), asker2 = NewTestAddr();
  // One id stored as 32 raw bytes, one as its 44-character Base58 text.
  ASSERT_EQ(B58String(as_text).size(), 44u);
  go_protos::GroupMember p1 = Member(raw, "raw");
  p1.GroupId = group;
  go_protos::GroupMember p2 = Member(B58String(as_text), "text");
  ASSERT_TRUE(dbConn->HSet(PushGroupMemberListKey(text), "1", p1.Marshal()));
  ASSERT_TRUE(dbConn->HSet(PushGroupMemberListKey(text), "2", p2.Marshal()));
  ASSERT_TRUE(dbConn->HSet(PushGroupMemberListKey(text), "3", "\x0a\x09"));
  for (const auto& a : {raw, as_text, asker1, asker2}) {
    ASSERT_TRUE(dbConn->HSet(GroupMemberListKey(text), a, Member(a, "full").Marshal()));
  }
  ASSERT_TRUE(dbConn->Set(PushGroupMemberListMaxVerKey(text), utils::Int64ToBytes(12)));

  auto ids = [](const go_protos::GroupMemberList& l) {
    std::set<std::string> s;
    for (const auto& m : l.List) s.insert(m.GetMemberId());
    return s;
  };
  auto first = GetGroupMember(text, true, B58String(asker1));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Version, 12);
  EXPECT_EQ(first->GetGroupId(), text);
  EXPECT_EQ(ids(*first), (std::set<std::string>{B58String(raw), B58String(as_text), B58String(asker1)}));
  for (const auto& m : first->List) {
    if (m.GetNickName() == "raw") {
      EXPECT_EQ(m.GetGroupId(), text);
    }
  }

  // The fault: the second asker was handed the first one's entry.
  ASSERT_TRUE(dbConn->HSet(PushGroupMemberListKey(text), "4", Member(NewTestAddr()).Marshal()));
  auto second = GetGroupMember(text, true, B58String(asker2));
  ASSERT_TRUE(second);
  EXPECT_EQ(ids(*second), (std::set<std::string>{B58String(raw), B58String(as_text), B58String(asker2)}));
  // A listed asker gets the list as it is; the added push member stays
  // unseen while the list is cached.
  auto third = GetGroupMember(text, true, B58String(raw));
  EXPECT_EQ(third->List.size(), 2u);

  auto full = GetGroupMember(text, false, "");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->List.size(), 4u);
  EXPECT_EQ(GroupMemberCount(text), 4 + 4);
}

TEST_F(GroupMembersTest, Count) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(dbConn->HSet(PushGroupMemberListKey(text), std::to_string(i), "x"));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(dbConn->HSet(GroupMemberListKey(text), std::to_string(i), "x"));
  EXPECT_EQ(GroupMemberCount(text), 13);
  EXPECT_EQ(GroupMemberCount(B58String(NewTestAddr())), 0);
  EXPECT_EQ(PushMemberMaxVer(B58String(NewTestAddr())).value(), 0);
}

TEST_F(GroupMembersTest, IndexPage) {
  const std::string a = NewTestAddr(), b = NewTestAddr(), c = NewTestAddr();
  const db::ScorePair idx[] = {{5, a}, {7, b}, {9, c}, {11, "bad"}};
  ASSERT_TRUE(dbConn->ZAdd(GroupMemberListIndexKey(text), idx));
  ASSERT_TRUE(dbConn->HSet(GroupMemberListKey(text), a, Member(a, "a").Marshal()));
  ASSERT_TRUE(dbConn->HSet(GroupMemberListKey(text), c, Member(B58String(c), "c").Marshal()));
  ASSERT_TRUE(dbConn->HSet(GroupMemberListKey(text), "bad", "\x0a\x09"));
  auto page = GetGroupMemberByScore(text, 6, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->List.size(), 2u);
  EXPECT_EQ(page->List[0].GetMemberId(), "");  // b's record is missing: an empty member
  EXPECT_EQ(page->List[1].GetMemberId(), B58String(c));
  EXPECT_EQ(page->Version, 9);
  auto one = GetGroupMemberByScore(text, 0, 1);
  ASSERT_EQ(one->List.size(), 1u);
  EXPECT_EQ(one->List[0].GetNickName(), "a");
  EXPECT_EQ(one->Version, 5);
}

}  // namespace
}  // namespace zelbim::imdb
