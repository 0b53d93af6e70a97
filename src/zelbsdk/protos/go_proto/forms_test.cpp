// The text and JSON forms of the client records, and the redacted text form
// that logs and standard output print.
#include <gtest/gtest.h>

#include <string>

#include "protort/registry.h"
#include "utils/hex.h"
#include "zelbim/protos/group_info.pb.h"
#include "zelbsdk/protos/go_proto/group_operation.pb.h"
#include "zelbsdk/protos/go_proto/sdk_message.pb.h"

namespace go_proto {
namespace {

struct FormCase {
  const char* type;
  const char* in_hex;  // the record, decoded from these bytes
  const char* text;
  const char* json;
};

const FormCase kForms[] = {
    {"GroupInfo", "", "", "{}"},
    {"GroupMember", "1801", "member_status:ADMIN ", R"({"member_status":1})"},
    {"GroupMember", "1807", "member_status:7 ", R"({"member_status":7})"},
    {"GroupOperationContent", "1001", "group_operation_types:REMOVE ", R"({"group_operation_types":1})"},
    {"GroupOperationContent", "1028", "group_operation_types:40 ", R"({"group_operation_types":40})"},
    {"GroupMemberChange", "1001", "group_operation_types:1 ", R"({"group_operation_types":1})"},
    {"ChangePermission", "1804", "member_status:Remove ", R"({"member_status":4})"},
    {"GroupOperationContent", "10ffffffffffffffffff01", "group_operation_types:-1 ",
     R"({"group_operation_types":-1})"},
    // byte strings: quoted with escapes in text, padded Base64 in JSON
    {"GroupInfo", "0a020102", R"(group_id:"\001\002" )", R"({"group_id":"AQI="})"},
    {"GroupInfo", "0a0a610a225c090d01ff7f20", R"(group_id:"a\n\"\\\t\r\001\377\177 " )",
     R"({"group_id":"YQoiXAkNAf9/IA=="})"},
    // integers above 2^53 with all their digits; negative 64-bit numbers
    {"GroupConfig", "508180808080808010", "version:9007199254740993 ", R"({"version":9007199254740993})"},
    {"UserDomain", "10ffffffffffffffffff01", "level:-1 ", R"({"level":-1})"},
    {"MsgDelReq", "120affffffffffffffffff01", "del_ids:18446744073709551615 ",
     R"({"del_ids":[18446744073709551615]})"},
    // nested records, present-empty ones included, and lists
    {"GroupInfo", "0a01678201020801", R"(group_id:"g" groupConfig:<isRename:1 > )",
     R"({"group_id":"Zw==","groupConfig":{"isRename":1}})"},
    {"GroupInfo", "820100", "groupConfig:<> ", R"({"groupConfig":{}})"},
    {"GroupList", "0a01610a00", R"(group_id:"a" group_id:"" )", R"({"group_id":["a",""]})"},
    {"AddFriendReachMsg", "0801", "state:true ", R"({"state":true})"},
    // the schema's names as keys, a capital included
    {"ContactGroupBlockParam", "3002", "TypeParam:2 ", R"({"TypeParam":2})"},
    {"GroupMemberList", "4a0178", R"(passwd:"x" )", R"({"passwd":"eA=="})"},
    // kept unknown bytes: last in the text form, never in JSON
    {"GroupInfo", "78018a010131", R"(timestamp:"1" 15:1 )", R"({"timestamp":"1"})"},
    {"GroupConfig", "5a0178", R"(11:"x" )", "{}"},
};

TEST(ClientForms, TextAndJson) {
  for (const auto& c : kForms) {
    SCOPED_TRACE(std::string(c.type) + " " + c.in_hex);
    auto m = protort::GlobalRegistry().New(std::string("go_proto.") + c.type);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->Unmarshal(*utils::HexDecode(c.in_hex)));
    EXPECT_EQ(m->String(), c.text);
    EXPECT_EQ(m->ToJson(), c.json);
    // The JSON form reads back to the same known fields.
    auto back = m->New();
    ASSERT_TRUE(back->FromJson(c.json));
    m->XXX_DiscardUnknown();
    EXPECT_EQ(back->Marshal(), m->Marshal());
  }
  EXPECT_EQ(protort::CompactText(nullptr), "<nil>");
}

TEST(ClientForms, JsonKeysMatchWithoutCaseAndUnknownKeysAreIgnored) {
  GroupMember m;
  ASSERT_TRUE(m.FromJson(R"({"memberId":"eA==","MEMBER_ID":"eQ==","Member_Status":2,"gisEditNice":"1","x":5})"));
  EXPECT_EQ(m.GetMemberId(), "y");
  EXPECT_EQ(m.GetMemberStatus(), MemberStatus::MASSES);
  EXPECT_EQ(m.GetGIsEditNice(), "1");
  EXPECT_EQ(m.ToJson(), R"({"member_id":"eQ==","member_status":2,"gIsEditNice":"1"})");

  ContactGroupBlockParam p;
  ASSERT_TRUE(p.FromJson(R"({"typeparam":3,"contactversion":9007199254740993})"));
  EXPECT_EQ(p.TypeParam, 3);
  EXPECT_EQ(p.ContactVersion, 9007199254740993);
}

TEST(ClientForms, JsonNullLeavesMembersEmpty) {
  GroupInfo g;
  ASSERT_TRUE(g.FromJson(R"({"groupConfig":null,"nick_name":null,"version":null,"domainList":{}})"));
  EXPECT_FALSE(g.GroupConfig);
  EXPECT_FALSE(g.NickName);
  EXPECT_TRUE(g.DomainList);
  EXPECT_EQ(utils::HexEncode(g.Marshal()), "9a0100");
  GroupMemberList l;
  ASSERT_TRUE(l.FromJson(R"({"list":[null,{"version":1}]})"));
  EXPECT_EQ(l.GetList().size(), 2u);
}

TEST(ClientForms, PasswordKeyDiffersFromTheTwins) {
  GroupMemberList c;
  c.Passwd = std::string("p");
  EXPECT_EQ(c.ToJson(), R"({"passwd":"cA=="})");
  go_protos::GroupMemberList t;
  t.Passwd = std::string("p");
  EXPECT_EQ(t.ToJson(), R"({"Passwd":"cA=="})");
  // Either reads the other's key, letter case aside.
  GroupMemberList from_twin;
  ASSERT_TRUE(from_twin.FromJson(t.ToJson()));
  EXPECT_EQ(from_twin.GetPasswd(), "p");
}

TEST(ClientForms, RedactedTextShowsSecretsByLength) {
  GroupMemberChange c;
  c.GroupId = "g";
  auto& list = c.GroupMemberList.Mutable();
  list.Passwd = std::string("hunter22");
  list.List.emplace_back().MemberId = std::string("m");
  EXPECT_EQ(c.String(), R"(group_id:"g" group_member_list:<list:<member_id:"m" > passwd:"hunter22" > )");
  EXPECT_EQ(c.RedactedString(), R"(group_id:"g" group_member_list:<list:<member_id:"m" > passwd:[redacted 8 bytes] > )");

  GroupEntity e;
  e.GroupMemberList.Mutable().Passwd = std::string("pw");
  EXPECT_EQ(protort::RedactedText(&e), "group_member_list:<passwd:[redacted 2 bytes] > ");
  EXPECT_EQ(protort::RedactedText(nullptr), "<nil>");

  MediaRequestOffer o;
  auto& room = o.RoomInfo.Mutable();
  room.TurnUserName = "u";
  room.TurnPassword = "secret";
  EXPECT_EQ(o.RedactedString(), R"(roomInfo:<turnUserName:"u" turnPassword:[redacted 6 bytes] > )");
  EXPECT_EQ(o.String(), R"(roomInfo:<turnUserName:"u" turnPassword:"secret" > )");

  // Through a record of the other file, and with nothing secret set.
  GroupOperationContent op;
  op.GroupInfo.Mutable().NickName = std::string("n");
  EXPECT_EQ(op.RedactedString(), op.String());
  GroupMemberList empty_secret;
  empty_secret.Passwd = std::string();
  EXPECT_EQ(empty_secret.RedactedString(), "");
  // Through the runtime's interface, as a logger holding any record sees it.
  const protort::Message& any = c;
  EXPECT_EQ(any.RedactedString(), c.RedactedString());
}

}  // namespace
}  // namespace go_proto
