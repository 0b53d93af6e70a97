#include "zelbsdk/exp/funcs/handler/group_records.h"

#include <gtest/gtest.h>

namespace zelbsdk::exp::funcs::handler {
namespace {

TEST(GroupInfoUnMarshalTest, TextsCarriedKeysInHex) {
  go_proto::GroupInfo in;
  in.GroupId = "gid";
  in.Sender = "s";
  in.Owner = "o";
  in.NickName = "nick";
  in.Img = "i";
  in.Announcement = "a";
  in.Notices = "n";
  in.QrCode = "q";
  in.Edpuk = std::string("\x00\xab\xff", 3) + std::string(29, '\x10');
  in.CurPuk = "\x01\x02";
  in.Sign = "sig";
  in.Version = 4;
  in.Content = "c";
  in.CreateTime = 1700000000000;
  in.GroupConfig.Mutable().Num = 5;  // not carried
  in.Timestamp = "t";
  in.Status = "st";
  auto out = GroupInfoUnMarshal(in);
  ASSERT_EQ(out.Edpuk.size(), 64u);
  std::string tail;
  for (int i = 0; i < 29; ++i) tail += "10";
  EXPECT_EQ(out.Edpuk, "00abff" + tail);
  EXPECT_EQ(out.Json(),
            R"({"group_id":"gid","sender":"s","owner":"o","nick_name":"nick","img":"i","announcement":"a",)"
            R"("notices":"n","qr_code":"q","edpuk":")" + out.Edpuk +
                R"(","cur_puk":"0102","sign":"sig","version":4,"content":"c","create_time":1700000000000})");

  // Empty byte strings leave their keys out.
  EXPECT_EQ(GroupInfoUnMarshal(go_proto::GroupInfo{}).Json(), "{}");
}

TEST(ApplyJoinGroupUnmarshalTest, OneMemberAndDomainPerClientEntry) {
  go_proto::ApplyJoinGroupList in;
  in.GroupId = "g";
  in.ApplyType = 2;
  in.Version = 9;
  for (const char* id : {"m1", "m2", "m3"}) {
    auto& m = in.JoinGroupList.emplace_back();
    m.GroupId = "dropped";
    m.MemberId = id;
  }
  auto& first = in.JoinGroupList[0];
  first.MemberStatus = go_proto::MemberStatus{1};
  first.MemberImg = "img";
  first.NickName = "nick";
  first.MemberEdpuk = "ed";
  first.EncryptToken = "tok";
  first.CreateTime = 17;
  first.CurPuk = "cur";
  first.MsgContent = "msg";
  first.AddrDataContent = "addr";
  first.NotDisturb = true;
  first.Topping = true;
  first.InviteId = "inv";
  first.GIsEditNice = "1";
  first.DomainList.push_back(go_proto::UserDomain{});
  first.DomainList[0].Domain = "d1";
  first.DomainList[0].Level = 1;
  first.DomainList[0].Version = 2;
  first.DomainList[0].Owner = "o";
  first.DomainList[0].Type = 3;
  first.DomainList[0].BindNode = "b";
  first.DomainList.emplace_back().Domain = "d2";

  auto out = ApplyJoinGroupUnmarshal(in);
  ASSERT_EQ(out.JoinGroupList.size(), 3u);
  ASSERT_EQ(out.JoinGroupList[0].DomainList.size(), 2u);
  EXPECT_TRUE(out.RawContent.empty());
  EXPECT_EQ(out.Json(),
            R"({"group_id":"g","join_group_list":[{"member_id":"m1","member_status":1,"member_img":"img",)"
            R"("nick_name":"nick","member_edpuk":"ed","encrypt_token":"tok","create_time":17,"cur_puk":"cur",)"
            R"("msg_content":"msg","addr_data_content":"addr","not_disturb":true,"topping":true,)"
            R"("domain_list":[{"domain":"d1","level":1,"version":2,"owner":"o","type":3,"bind_node":"b"},)"
            R"({"domain":"d2"}],"inviteId":"inv","gIsEditNice":"1"},{"member_id":"m2"},{"member_id":"m3"}],)"
            R"("apply_type":2,"version":9})");
}

TEST(FrontRecordsTest, ReadWithKeysInAnyCase) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"GROUP_ID":"g","Group_Operation_Types":26,"OPERATIONMEMBER":{"Member_Id":"m","NOT_DISTURB":true},)"
       R"("group_info":{"Nick_Name":"n","groupconfig":{"NUM":3}},"group_member_list":{"LIST":[{"member_id":"a"}],)"
       R"("passwd":"p"},"change_list":[{"member_id":"c","domain_list":[{"DOMAIN":"d"}]}],"raw_content":"AAE=",)"
       R"("unknown":1,"types":null})",
       true},
      {R"({"group_id":5})", false},
      {R"({"change_list":{}})", false},
      {R"({"raw_content":"%%"})", false},
      {R"({"group_operation_types":"1"})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    GroupMemberChange r;
    auto st = r.ReadJson(protort::Json::parse(c.json), 0);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r.GroupId, "g");
    EXPECT_EQ(r.GroupOperationTypes, 26);
    ASSERT_TRUE(r.OperationMember);
    EXPECT_EQ(r.OperationMember->MemberId, "m");
    EXPECT_TRUE(r.OperationMember->NotDisturb);
    ASSERT_TRUE(r.GroupInfo && r.GroupInfo->GroupConfig);
    EXPECT_EQ(r.GroupInfo->NickName, "n");
    EXPECT_EQ(r.GroupInfo->GroupConfig->Num, 3);
    ASSERT_TRUE(r.GroupMemberList);
    ASSERT_EQ(r.GroupMemberList->List.size(), 1u);
    EXPECT_EQ(r.GroupMemberList->Passwd, "p");
    ASSERT_EQ(r.ChangeList.size(), 1u);
    ASSERT_EQ(r.ChangeList[0].DomainList.size(), 1u);
    EXPECT_EQ(r.ChangeList[0].DomainList[0].Domain, "d");
    EXPECT_EQ(r.RawContent, std::string("\x00\x01", 2));
    // Written back with the declared keys; read again it is the same record.
    GroupMemberChange again;
    ASSERT_TRUE(again.ReadJson(protort::Json::parse(r.Json()), 0));
    EXPECT_EQ(again, r);
    EXPECT_NE(r.Json().find(R"("raw_content":"AAE=")"), std::string::npos);
  }
}

TEST(FrontRecordsTest, EmptyValuesAreLeftOut) {
  EXPECT_EQ(GroupMemberChange{}.Json(), "{}");
  EXPECT_EQ(ApplyJoinGroupParam{}.Json(), "{}");
  EXPECT_EQ(GroupMemberList{}.Json(), "{}");
  GroupInfo info;
  info.GroupConfig.emplace();
  EXPECT_EQ(info.Json(), R"({"groupConfig":{}})");
  GroupConfig cfg{1, 2, 3, 4, 5, 6, 7, 8, "g", 9};
  EXPECT_EQ(cfg.Json(),
            R"({"isRename":1,"isAstrict":2,"isAllChat":3,"isQrAllow":4,"isApplied":5,"num":6,"adminNum":7,)"
            R"("mbrChat":8,"groupId":"g","version":9})");
}

TEST(FrontRecordsTest, GroupProfileAndItsAnswerForm) {
  GroupInfo info{"o", "n", "i", "a", "no", "q", "e", "c", "s", 3, 4, GroupConfig{}, "t", "st"};
  info.GroupConfig->Num = 2;
  const std::string infoJson =
      R"({"owner":"o","nick_name":"n","img":"i","announcement":"a","notices":"no","qr_code":"q","edpuk":"e",)"
      R"("cur_puk":"c","sign":"s","version":3,"create_time":4,"groupConfig":{"num":2},"timestamp":"t","status":"st"})";
  EXPECT_EQ(info.Json(), infoJson);
  GroupInfo back;
  ASSERT_TRUE(back.ReadJson(protort::Json::parse(infoJson), 0));
  EXPECT_EQ(back, info);

  GroupInfoApi api{"g", "se", "o", "n", "i", "a", "no", "q", "e", "c", "s", 3, "co", 4, GroupConfig{}};
  const std::string apiJson =
      R"({"group_id":"g","sender":"se","owner":"o","nick_name":"n","img":"i","announcement":"a","notices":"no",)"
      R"("qr_code":"q","edpuk":"e","cur_puk":"c","sign":"s","version":3,"content":"co","create_time":4,)"
      R"("groupConfig":{}})";
  EXPECT_EQ(api.Json(), apiJson);
  GroupInfoApi apiBack;
  ASSERT_TRUE(apiBack.ReadJson(protort::Json::parse(apiJson), 0));
  EXPECT_EQ(apiBack, api);

  // Keys of the other form are not read; errors name the record read.
  GroupInfo fromApi;
  ASSERT_TRUE(fromApi.ReadJson(protort::Json::parse(apiJson), 0));
  EXPECT_EQ(fromApi.Timestamp, "");
  EXPECT_EQ(fromApi.Owner, "o");
  GroupInfoApi fromInfo;
  ASSERT_TRUE(fromInfo.ReadJson(protort::Json::parse(infoJson), 0));
  EXPECT_EQ(fromInfo.GroupId, "");
  EXPECT_EQ(fromInfo.GroupConfig->Num, 2);
  EXPECT_EQ(GroupInfo().ReadJson(protort::Json::parse(R"({"OWNER":1})"), 0).error().message(),
            "json: cannot unmarshal number into field GroupInfo.owner");
  EXPECT_EQ(GroupInfoApi().ReadJson(protort::Json::parse(R"({"sign":true})"), 0).error().message(),
            "json: cannot unmarshal boolean into field GroupInfoApi.sign");
  EXPECT_EQ(GroupInfoApi().ReadJson(protort::Json::parse(R"({"content":[]})"), 0).error().message(),
            "json: cannot unmarshal array into field GroupInfoApi.content");
}

}  // namespace
}  // namespace zelbsdk::exp::funcs::handler
