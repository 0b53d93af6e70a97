#include "zelbim/bean/group.h"

#include <gtest/gtest.h>

#include "utils/hex.h"

namespace zelbim::bean {
namespace {

struct Vector {
  const char* name;
  const char* full;  // every field set
  const char* want;  // after the two conversions
};
constexpr Vector kVectors[] = {
#include "zelbim/bean/group_vectors.inc"
};

std::string Unhex(const char* h) { return *utils::HexDecode(h); }

TEST(GroupRecords, IndependentVectors) {
  ASSERT_EQ(std::size(kVectors), 3u);
  {
    const Vector& v = kVectors[0];
    auto g = ParseGroupInfo(Unhex(v.full));
    ASSERT_TRUE(g);
    EXPECT_EQ(utils::HexEncode(*g->Proto()), v.want) << v.name;
  }
  {
    const Vector& v = kVectors[1];
    auto tx = ParseGroupTransactions(Unhex(v.full));
    ASSERT_TRUE(tx);
    EXPECT_EQ(utils::HexEncode(*tx->Proto()), v.want) << v.name;
  }
  {
    const Vector& v = kVectors[2];
    auto l = ParseGroupMemberList(Unhex(v.full));
    ASSERT_TRUE(l && *l);
    GroupTransactions tx;
    tx.GroupId = "tx";
    tx.GroupInfo = std::make_shared<GroupInfo>();
    tx.GroupMemberList = std::make_shared<GroupMemberList>(**l);
    EXPECT_EQ(utils::HexEncode(*tx.Proto()), v.want) << v.name;
  }
}

GroupInfo Profile() {
  GroupInfo g;
  g.GroupId = "profile's own";
  g.NickName = "name";
  g.Version = 7;
  g.Timestamp = "2026-12-15";
  g.Status = "3";
  g.GroupConfig.Num = 9;
  g.GroupConfig.GroupId = "cfg";
  g.TopMessage = "top";
  g.IsOfficial = true;
  g.DomainList = std::make_shared<go_protos::BindDomainList>();
  g.DomainList->NodeId = "node";
  return g;
}

TEST(GroupRecords, ProfileRoads) {
  const GroupInfo g = Profile();
  // Through its own road the profile keeps timestamp, status and settings.
  auto back = ParseGroupInfo(*g.Proto());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Timestamp, g.Timestamp);
  EXPECT_EQ(back->Status, "3");
  EXPECT_EQ(back->GroupConfig, g.GroupConfig);
  EXPECT_EQ(back->GroupId, g.GroupId);
  ASSERT_TRUE(back->DomainList);
  EXPECT_EQ(back->DomainList->NodeId, "node");

  // Through a transaction it loses them and takes the transaction's id.
  GroupTransactions tx;
  tx.GroupId = "the transaction's";
  tx.GroupInfo = std::make_shared<GroupInfo>(g);
  tx.GroupMemberList = std::make_shared<GroupMemberList>();
  auto bytes = tx.Proto();
  ASSERT_TRUE(bytes);
  go_protos::GroupTransactions wire;
  ASSERT_TRUE(wire.Unmarshal(*bytes));
  EXPECT_EQ(wire.GetGroupInfo().GetGroupId(), "the transaction's");
  ASSERT_TRUE(wire.GroupInfo->GroupConfig);  // written, but empty
  EXPECT_EQ(*wire.GroupInfo->GroupConfig, go_protos::GroupConfig{});
  EXPECT_TRUE(wire.GroupMemberList);
  auto dec = ParseGroupTransactions(*bytes);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->GroupInfo->Timestamp, "");
  EXPECT_EQ(dec->GroupInfo->Status, "");
  EXPECT_EQ(dec->GroupInfo->GroupConfig, GroupConfig{});
  EXPECT_EQ(dec->GroupInfo->GroupId, "the transaction's");
  EXPECT_EQ(dec->GroupInfo->NickName, "name");
  EXPECT_EQ(dec->GroupInfo->TopMessage, "top");
  EXPECT_TRUE(dec->GroupInfo->IsOfficial);

  // Decoding: the profile's own id on the wire gives way too.
  wire.GroupInfo->GroupId = "own";
  auto dec2 = ParseGroupTransactions(wire.Marshal());
  ASSERT_TRUE(dec2);
  EXPECT_EQ(dec2->GroupInfo->GroupId, "the transaction's");
}

TEST(GroupRecords, MemberRoads) {
  GroupMember m;
  m.MemberId = "m";
  m.NotDisturb = true;
  m.Topping = true;
  m.GIsEditNice = "nice";
  m.MsgContent = "msg";
  m.DomainList.push_back({"d", 1});
  go_protos::GroupMemberList wl;
  go_protos::GroupMember& wm = wl.List.emplace_back();
  wm.MemberId = "m";
  wm.NotDisturb = true;
  wm.Topping = true;
  wm.GIsEditNice = "nice";
  wm.MsgContent = "msg";
  wm.DomainList.emplace_back().Domain = "d";

  struct Case {
    const char* road;
    std::shared_ptr<GroupMember> got;
    bool not_disturb, edit_nice, content;
  };
  auto list = ParseGroupMemberList(wl.Marshal());
  ASSERT_TRUE(list && *list);

  GroupTransactions tx;
  tx.GroupInfo = std::make_shared<GroupInfo>();
  tx.GroupMemberList = std::make_shared<GroupMemberList>();
  tx.GroupMemberList->List.push_back(std::make_shared<GroupMember>(m));
  go_protos::GroupTransactions proto_side;
  ASSERT_TRUE(proto_side.Unmarshal(*tx.Proto()));
  const go_protos::GroupMember& sent = proto_side.GetGroupMemberList().List.at(0);
  auto as_bean = std::make_shared<GroupMember>();
  as_bean->NotDisturb = sent.NotDisturb;
  as_bean->GIsEditNice = sent.GIsEditNice;
  as_bean->MsgContent = sent.GetMsgContent();

  go_protos::GroupTransactions wtx;
  wtx.GroupMemberList = wl;
  auto parsed = ParseGroupTransactions(wtx.Marshal());
  ASSERT_TRUE(parsed);

  const Case cases[] = {
      {"ParseGroupMemberList", (*list)->List.at(0), true, false, false},
      {"Proto of a transaction", as_bean, true, false, true},
      {"ParseGroupTransactions", parsed->GroupMemberList->List.at(0), false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    EXPECT_EQ(c.got->NotDisturb, c.not_disturb);
    EXPECT_EQ(c.got->GIsEditNice.empty(), !c.edit_nice);
    EXPECT_EQ(c.got->MsgContent.empty(), !c.content);
    EXPECT_TRUE(c.got->DomainList.empty());
  }
  EXPECT_TRUE(sent.DomainList.empty());
}

TEST(GroupRecords, AbsentAndBadInput) {
  EXPECT_EQ(ParseGroupInfo(std::nullopt).error(), kErrParseGroupInfoNil);
  EXPECT_EQ(kErrParseGroupInfoNil.message(), " group info is nil");
  EXPECT_EQ(ParseGroupTransactions(std::nullopt).error(), kErrParseGroupTransactionsNil);
  EXPECT_EQ(kErrParseGroupTransactionsNil.message(), " ParseGroupTransactions is nil");
  EXPECT_EQ(Proto(static_cast<const GroupInfo*>(nullptr)).error(), kErrGroupInfoNil);
  EXPECT_EQ(Proto(static_cast<const GroupTransactions*>(nullptr)).error(), kErrGroupTransactionsNil);
  auto none = ParseGroupMemberList(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // Empty bytes: records with every field empty.
  auto empty = ParseGroupInfo(std::string_view());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Version, 0);
  EXPECT_FALSE(empty->DomainList);
  auto empty_list = ParseGroupMemberList(std::string_view());
  ASSERT_TRUE(empty_list && *empty_list);
  EXPECT_TRUE((*empty_list)->List.empty());

  // A truncated field fails every parser with the decoder's error.
  const std::string bad("\x0a\x05\x01", 3);
  EXPECT_FALSE(ParseGroupInfo(bad));
  EXPECT_FALSE(ParseGroupMemberList(bad));
  EXPECT_FALSE(ParseGroupTransactions(bad));

  // A transaction without profile or list is written and read with empty
  // ones in their place.
  GroupTransactions bare;
  bare.GroupId = "g";
  auto bytes = bare.Proto();
  ASSERT_TRUE(bytes);
  go_protos::GroupTransactions w;
  ASSERT_TRUE(w.Unmarshal(*bytes));
  EXPECT_TRUE(w.GroupInfo && w.GroupMemberList);
  go_protos::GroupTransactions only_id;
  only_id.GroupId = "g";
  auto dec = ParseGroupTransactions(only_id.Marshal());
  ASSERT_TRUE(dec && dec->GroupInfo && dec->GroupMemberList);
  EXPECT_EQ(dec->GroupInfo->GroupId, "g");
}

}  // namespace
}  // namespace zelbim::bean
