#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "protort/registry.h"
#include "utils/hex.h"
#include "zelbim/protos/testing/all_fields.h"
#include "zelbim/protos/usermessage.pb.h"

namespace go_protos {
namespace {

using test_support::Unhex;
using test_support::Hex;

std::unique_ptr<protort::Message> NewUserRecord(std::string_view name) {
  return protort::GlobalRegistry().New("go_protos." + std::string(name));
}

// Every record with every field set (nested records two levels deep, lists
// of two), built and encoded by python3-protobuf from the same schema
// (golden_vectors.py): reading the JSON form by schema names and encoding
// must give those bytes, and decoding them must give them back.
TEST(UserMessageSchema, AllFieldsRoundTrip) {
  const test_support::AllFieldsCase cases[] = {
#include "usermessage_all_fields.inc"
#include "zelbim/protos/testing/hex_text.h"
  };
  EXPECT_EQ(std::size(cases), 64u);
  test_support::CheckAllFieldsRoundTrip(cases);
}

TEST(UserMessageSchema, RegisteredInDeclarationOrder) {
  const char* names[] = {
      "UserMessage", "Extend", "GsModel", "GsMember", "UserDomain", "UpdateUserAllDataBase",
      "UpdateUserAllDataInfoList", "SingleMessageRecv", "UserMessageList", "AddrData", "PushMsg",
      "DisConnectProxyMsg", "GetNodeMsg", "Ids", "GroupMsgId", "GetGroupMsgForPage", "GetSingleMsgForPage",
      "CompareSingleMsgReq", "CompareSingle", "ToSdkOnlineMsg", "CmdPullGetMsgBody", "ToSdkOnlineMsgInfo",
      "MsgDelReq", "NewAddressData", "NewAddressDataList", "NewUserMessageBase", "NewUserMessageListBase",
      "RespBase", "MsgSingleReply", "MsgSingleReplyList", "HashSetAddReq", "PushSyncReplyData", "ScanLogin",
      "ChamberDataList", "ChamberData", "ChamberMemberData", "ChamberOperate", "NodeMachineByVersion",
      "P2pFriendInfo", "P2pSyncFriendInfo", "P2pFriendInfoList", "FriendInfoEntity", "UserInfoMsg",
      "BindDomainReq", "BindDomainList", "BatchBindDomain", "BatchBindDomainReq", "BatchBindDomainResp",
      "FindDomainBindUser", "DomainBindAddr", "ImageRepairList", "ImageRepair", "BatchGetUserInfo",
      "BatchGetUserInfoResp", "BlackAddrDataList", "BlackAddrData", "AddFriendMsg", "ChatMsgReadOrCancel",
      "OnlineMachine", "GetAllOnlineClient", "OffLine", "OnlineMachineRcv", "CloseMachine", "BackupFile",
  };
  const auto& reg = protort::GlobalRegistry();
  std::vector<std::string> ours;
  for (const auto& n : reg.TypeNames()) {
    const auto* info = reg.FindMessage(n);
    if (info != nullptr && info->file == "usermessage.proto") ours.push_back(n);
  }
  ASSERT_EQ(ours.size(), std::size(names));
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i], "go_protos." + std::string(names[i]));
    auto m = NewUserRecord(names[i]);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Descriptor().second, std::vector<int>{static_cast<int>(i)}) << names[i];
  }
  EXPECT_NE(reg.FindFile("usermessage.proto"), nullptr);
  // Names in code differ from the schema names for the contact records.
  EXPECT_EQ(P2PFriendInfo().TypeName(), "go_protos.P2pFriendInfo");
}

// Records built from their JSON form (schema names; a present empty record
// is {}), then encoded.
TEST(UserMessageSchema, Encodings) {
  struct Case {
    const char* type;
    const char* json;
    const char* hex;
  } cases[] = {
      {"RespBase", R"({"msg":"ok"})", "1a026f6b"},
      {"RespBase", R"({"code":500})", "08f403"},
      {"UserMessage", R"({})", ""},
      {"UserMessage", R"({"Version":1,"is_not_sign":true})", "3001900101"},
      {"UserMessage", R"({"msg_type":-1})", "58ffffffffffffffffff01"},
      {"UserMessage", R"({"raw_content":"YWJj"})", "8201036162" "63"},
      {"UserMessage", R"({"ext":{}})", "d20100"},
      {"UserMessage", R"({"group_version":300})", "d801ac02"},
      {"UserMessage", R"({"is_not_sign":false,"cmd":""})", ""},
      {"Extend", R"({"backupType":-2})", "20feffffffffffffffff01"},
      {"ToSdkOnlineMsg", R"({"cmd":82})", "0852"},
      {"NewUserMessageBase", R"({"version":5,"To":"AQ=="})", "3201014005"},
      {"NewAddressData", R"({"type":"2","inner_key":"A_B","version":7,"isAsync":true})", "0a013212" "03415f42" "20075001"},
      {"NewAddressData", R"({"tagType":-1})", "48ffffffffffffffffff01"},
      {"NewAddressData", R"({"isDelReadMsg":true})", "5801"},
      {"NewAddressDataList", R"({"op_type":3,"list":[{"type":"2","inner_key":"A_B","version":7,"isAsync":true}]})",
       "0803120c0a01321203415f4220075001"},
      {"NewAddressDataList", R"({"chamber":{}})", "4200"},
      {"NewAddressDataList", R"({"to_addr":""})", ""},
      {"AddrData", R"({})", ""},
      {"ChamberOperate", R"({"cmd":"1","uid":"u","id":"c","timestamp":5})", "0a013112017" "51a01632005"},
      {"ChamberData", R"({"id":"c","version":2,"operates":[{"cmd":"1","uid":"u","id":"c","timestamp":5}]})",
       "0a016318" "02420b0a013112017" "51a01632005"},
      {"ChamberDataList",
       R"({"list":[{"id":"c","version":2,"operates":[{"cmd":"1","uid":"u","id":"c","timestamp":5}]}],"version":2})",
       "0a120a01631802420b0a0131120175" "1a016320051002"},
      {"P2pFriendInfo", R"({"c_is_disturb":1})", "a00101"},
      {"P2pFriendInfo", R"({"b_id":"x"})", "82010178"},
      {"P2pFriendInfo", R"({"c_pfp_id":-1})", "20ffffffffffffffffff01"},
      {"P2pSyncFriendInfo", R"({"to":{},"from":{"c_id":"a"}})", "0a0012030a0161"},
      {"P2pSyncFriendInfo", R"({})", ""},
      {"BlackAddrData", R"({"From":"a","To":"b","IsBlack":true,"Time":5})", "0a016112016218012005"},
      {"BlackAddrData", R"({"From":"a","To":"b","Time":5})", "0a01611201622005"},
      {"AddFriendMsg", R"({"nic":"n","cId":"B"})", "0a016e3a0142"},
      {"FriendInfoEntity", R"({"raw_content":"r"})", "220172"},
      {"UserInfoMsg",
       R"({"nic":"abcdef","pfpId":"1","pubKey":"0000000000000000000000000000000000000000000000000000000000000000",)"
       R"("pubCurve":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff","version":"1",)"
       R"("listVersion":"1","maxGpVcMbr":"1"})",
       "0a06616263646566120131224030303030303030303030303030303030303030303030303030303030303030303030303030"
       "3030303030303030303030303030303030303030303030303030302a40666666666666666666666666666666666666666666"
       "666666666666666666666666666666666666666666666666666666666666666666666666666666666666663201313a0131420131"},
      {"UserInfoMsg", R"({"domainList":{}})", "4a00"},
      {"UserInfoMsg", R"({"openPrivateMsg":true})", "5001"},
      {"BatchGetUserInfo", R"({"node_ids":["","a"]})", "0a000a0161"},
      {"BatchGetUserInfoResp", R"({"userinfo_list":[]})", ""},
      {"BindDomainList", R"({"domain_list":[{}]})", "0a00"},
      {"BindDomainList", R"({"cmd":-1})", "18ffffffffffffffffff01"},
      {"BindDomainList", R"({"cmd":1})", "1801"},
      {"BindDomainReq", R"({"bind_type":-1})", "10ffffffffffffffffff01"},
      {"BatchBindDomainResp", R"({"list":[{"nodeId":"a"},{}]})", "0a031201610a00"},
      {"OnlineMachine", R"({"in_online":true})", "1801"},
      {"DisConnectProxyMsg", R"({"version":-1})", "18ffffffffffffffffff01"},
      {"GetAllOnlineClient", R"({"addr":"a","hash":"h","timestamp":3})", "0a01611201681803"},
      {"OffLine", R"({"hash":"000000000000000000000000000000000000"})",
       "0a24303030303030303030303030303030303030303030303030303030303030303030303030"},
      {"SingleMessageRecv", R"({"From":"AQI=","hash":"CgAAAA==","cmd":"1","version":300})",
       "0a0201021a040a00000022013128ac02"},
      {"CompareSingle", R"({"start":1,"hashes":[1,300]})", "1001220301ac02"},
      {"CompareSingle", R"({"hashes":[0]})", "220100"},
      {"GetGroupMsgForPage", R"({"offset":-1})", "20ffffffffffffffffff01"},
      {"CompareSingleMsgReq", R"({"boo":[{"start":1}]})", "12021001"},
      {"Ids", R"({"ids":[{}]})", "0a00"},
      {"PushMsg", R"({"hash":4294967295})", "20ffffffff0f"},
      {"PushMsg", R"({"count":-1})", "10ffffffffffffffffff01"},
      {"PushMsg", R"({"addrList":["a",""]})", "2a01612a00"},
      {"PushMsg", R"({"addr":"a","count":1,"msg_type":2,"hash":3})", "0a0161100118022003"},
      {"MsgDelReq", R"({"type":2,"del_ids":[0,128]})", "0802120300" "8001"},
      {"MsgDelReq", R"({"del_ids":[1,300,18446744073709551615]})", "120d01ac02ffffffffffffffffff01"},
      {"MsgSingleReply", R"({"meb_list":["","AQ=="]})", "2200220101"},
      {"ChatMsgReadOrCancel", R"({"msgIds":["a",""]})", "0a01610a00"},
      {"MsgSingleReplyList", R"({"list":[{}]})", "0a00"},
      {"ImageRepairList", R"({"isSave":true})", "1001"},
      {"ImageRepairList", R"({"nodeId":"a"})", "1a0161"},
      {"ImageRepairList", R"({"list":[{"nodeId":"a","fileHash":"b"}]})", "0a060a0161120162"},
      {"BackupFile", R"({"userId":"a","backupType":1,"version":2})", "0a016110011802"},
      {"BackupFile", R"({"backupType":-1})", "10ffffffffffffffffff01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.json);
    auto m = NewUserRecord(c.type);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->FromJson(c.json));
    EXPECT_EQ(Hex(m->Marshal()), c.hex);
    EXPECT_EQ(m->Size(), std::string_view(c.hex).size() / 2);
  }
}

TEST(UserMessageSchema, JsonForm) {
  AddFriendMsg a;
  a.Nic = "n";
  a.CId = "B";
  EXPECT_EQ(a.ToJson(), R"({"nic":"n","cId":"B"})");
}

// Decoding: the record read back as JSON, or the error text, and where the
// input carries unknown fields the re-encoding (known fields first).
TEST(UserMessageSchema, Decodings) {
  const test_support::DecodeCase cases[] = {
      {"UserMessage", "", "{}", nullptr, ""},
      {"UserMessage", "0a02aabb3005900101", R"({"From":"qrs=","Version":5,"is_not_sign":true})", nullptr, nullptr},
      {"UserMessage", "da01", nullptr, "proto: wrong wireType = 2 for field GroupVersion", nullptr},
      {"UserMessage", "d201020803d201021004", R"({"ext":{"groupMemberTotal":3,"groupMemberVersion":4}})", nullptr,
       "d2010408031004"},
      {"UserMessage", "d20100", R"({"ext":{}})", nullptr, "d20100"},
      {"UserMessage", "e201010030" "01", R"({"Version":1})", nullptr, "3001e2010100"},
      {"UserMessage", "0c", nullptr, "proto: UserMessage: wiretype end group for non-group", nullptr},
      {"Extend", "20ffffffffffffffffff01", R"({"backupType":-1})", nullptr, nullptr},
      {"PushMsg", "208580808010", R"({"hash":5})", nullptr, "2005"},
      {"PushMsg", "2a01612a01622a0161", R"({"addrList":["a","b","a"]})", nullptr, nullptr},
      {"DisConnectProxyMsg", "60feffffffffffffffff01", R"({"msgCount":-2})", nullptr, nullptr},
      {"DisConnectProxyMsg", "2802", R"({"is_not_online":true})", nullptr, "2801"},
      {"DisConnectProxyMsg", "28022800", "{}", nullptr, ""},
      {"DisConnectProxyMsg", "02", nullptr, "proto: DisConnectProxyMsg: illegal tag 0 (wire type 2)", nullptr},
      {"GsModel", "0a00", R"({"updates":[{}]})", nullptr, "0a00"},
      {"UpdateUserAllDataBase", "1202da01", nullptr, "proto: wrong wireType = 2 for field GroupVersion", nullptr},
      {"GsMember", "0a02ff61", R"({"addr":"\ufffda"})", nullptr, "0a02ff61"},
      {"RespBase", "08c80112001a026f6b", R"({"code":200,"msg":"ok"})", nullptr, "08c8011a026f6b"},
      {"RespBase", "08ffffffffffffffffff01", R"({"code":4294967295})", nullptr, "08ffffffff0f"},
      {"RespBase", "0a", nullptr, "proto: wrong wireType = 2 for field Code", nullptr},
      {"RespBase", "02", nullptr, "proto: RespBase: illegal tag 0 (wire type 2)", nullptr},
      {"RespBase", "0c", nullptr, "proto: RespBase: wiretype end group for non-group", nullptr},
      {"ToSdkOnlineMsg", "08ffffffffffffffffff01", R"({"cmd":18446744073709551615})", nullptr, nullptr},
      {"NewAddressData", "3201722005", R"({"version":5})", nullptr, "2005320172"},
      {"NewAddressData", "3005", "{}", nullptr, "3005"},
      {"NewAddressData", "5002", R"({"isAsync":true})", nullptr, "5001"},
      {"NewAddressData", "50025000", "{}", nullptr, ""},
      {"NewAddressDataList", "2805", "{}", nullptr, "2805"},
      {"NewAddressDataList", "420210024203" "1a0161", R"({"chamber":{"version":2,"rawContent":"YQ=="}})", nullptr,
       "420510021a0161"},
      {"NewAddressDataList", "1200", R"({"list":[{}]})", nullptr, "1200"},
      {"NewUserMessageListBase", "1a00", R"({"list":[{}]})", nullptr, "1a00"},
      {"NewUserMessageBase", "3a0161" "4005", R"({"version":5})", nullptr, "40053a0161"},
      {"NewUserMessageBase", "3805", "{}", nullptr, "3805"},
      {"MsgSingleReply", "2200", nullptr, nullptr, "2200"},
      {"CompareSingle", "2203010203", R"({"hashes":[1,2,3]})", nullptr, nullptr},
      {"CompareSingle", "2005220206" "07", R"({"hashes":[5,6,7]})", nullptr, "2203050607"},
      {"CompareSingle", "2200", "{}", nullptr, ""},
      {"CompareSingle", "23", nullptr, "proto: wrong wireType = 3 for field Hashes", nullptr},
      {"MsgDelReq", "12028001", R"({"del_ids":[128]})", nullptr, nullptr},
      {"MsgDelReq", "120501", nullptr, "unexpected EOF", nullptr},
      {"P2pFriendInfo", "208580808010", R"({"c_pfp_id":5})", nullptr, "2005"},
      {"P2pFriendInfo", "20ffffffffffffffffff01", R"({"c_pfp_id":-1})", nullptr, nullptr},
      {"P2pFriendInfo", "82010178a00101", R"({"b_id":"x","c_is_disturb":1})", nullptr, nullptr},
      {"P2pFriendInfo", "aa010178" "0a0161", R"({"c_id":"a"})", nullptr, "0a0161aa010178"},
      {"P2pFriendInfo", "22", nullptr, "proto: wrong wireType = 2 for field CPfpId", nullptr},
      {"P2pFriendInfo", "02", nullptr, "proto: P2pFriendInfo: illegal tag 0 (wire type 2)", nullptr},
      {"P2pSyncFriendInfo", "0a030a01610a031a0162", R"({"to":{"c_id":"a","c_nic":"b"}})", nullptr, nullptr},
      {"P2pSyncFriendInfo", "0c", nullptr, "proto: P2pSyncFriendInfo: wiretype end group for non-group", nullptr},
      {"UserInfoMsg", "5002", R"({"openPrivateMsg":true})", nullptr, "5001"},
      {"UserInfoMsg", "3001", nullptr, "proto: wrong wireType = 0 for field Version", nullptr},
      {"UserInfoMsg", "0c", nullptr, "proto: UserInfoMsg: wiretype end group for non-group", nullptr},
      {"ChamberOperate", "02", nullptr, "proto: ChamberOperate: illegal tag 0 (wire type 2)", nullptr},
      {"DomainBindAddr", "088780808010", R"({"type":7})", nullptr, "0807"},
      {"OnlineMachine", "28ffffffffffffffffff01", R"({"dev_type":-1})", nullptr, nullptr},
      {"ImageRepairList", "1080808080808020", R"({"isSave":true})", nullptr, "1001"},
      {"BatchBindDomainResp", "0a000a000a00", R"({"list":[{},{},{}]})", nullptr, nullptr},
      {"BatchBindDomain", "0a000a01610a00", R"({"nodeId":["","a",""]})", nullptr, nullptr},
      {"GetAllOnlineClient", "20", nullptr, "proto: wrong wireType = 0 for field List", nullptr},
      {"OffLine", "12", nullptr, "proto: wrong wireType = 2 for field IsDel", nullptr},
      {"BackupFile", "26", nullptr, "proto: illegal wireType 6", nullptr},
      {"BackupFile", "0e", nullptr, "proto: wrong wireType = 6 for field UserId", nullptr},
      {"BlackAddrData", "20ffffffffffffffff7f", R"({"Time":9223372036854775807})", nullptr, nullptr},
      {"ImageRepairList", "02", nullptr, "proto: ImageRepairList: illegal tag 0 (wire type 2)", nullptr},
      {"GetSingleMsgForPage", "0c", nullptr, "proto: GetSingleMsgForPage: wiretype end group for non-group", nullptr},
      {"MsgDelReq", "1a", nullptr, "proto: wrong wireType = 2 for field DelRangeEndId", nullptr},
      {"PushMsg", "38", nullptr, "proto: wrong wireType = 0 for field P2PMsg", nullptr},
      {"NewUserMessageBase", "28", nullptr, "proto: wrong wireType = 0 for field From", nullptr},
  };
  test_support::CheckDecodings(cases);
}

// Byte fields keep presence: a field read with length 0 is present and empty.
TEST(UserMessageSchema, EmptyBytesPresent) {
  UserMessage u;
  ASSERT_TRUE(u.Unmarshal(Unhex("2a00")));
  ASSERT_TRUE(u.Sign.has_value());
  EXPECT_TRUE(u.Sign->empty());
  PushMsg p;
  ASSERT_TRUE(p.Unmarshal(Unhex("3a00")));
  EXPECT_TRUE(p.P2PMsg.has_value());
  PushMsg none;
  ASSERT_TRUE(none.Unmarshal(Unhex("0a0161")));
  EXPECT_FALSE(none.P2PMsg.has_value());
  RespBase r;
  ASSERT_TRUE(r.Unmarshal(Unhex("1200")));
  EXPECT_TRUE(r.Body.has_value());
  ScanLogin s;
  ASSERT_TRUE(s.Unmarshal(Unhex("1200")));
  EXPECT_TRUE(s.Qr.has_value());
  FindDomainBindUser f;
  ASSERT_TRUE(f.Unmarshal(Unhex("1201" "61")));
  EXPECT_FALSE(f.Content.has_value());
  MsgSingleReply rep;
  ASSERT_TRUE(rep.Unmarshal(Unhex("2200")));
  ASSERT_EQ(rep.MebList.size(), 1u);
  // An empty present field is still not written.
  EXPECT_EQ(u.Marshal(), "");
}

TEST(UserMessageSchema, PartialDecodeKeepsWhatWasRead) {
  // The second chamber is malformed: the list holds the first and the
  // partly filled second one.
  ChamberDataList l;
  auto st = l.Unmarshal(Unhex("0a030a0161" "0a040a016302"));
  ASSERT_FALSE(st);
  ASSERT_EQ(l.List.size(), 2u);
  EXPECT_EQ(l.List[0].Id, "a");
  EXPECT_EQ(l.List[1].Id, "c");
  // A nested record whose length runs past the end is not created.
  P2PSyncFriendInfo p;
  EXPECT_FALSE(p.Unmarshal(Unhex("0a05")));
  EXPECT_FALSE(p.To);
  // UpdateUserAllDataBase keeps the nested record made for the failed field.
  UpdateUserAllDataBase b;
  EXPECT_FALSE(b.Unmarshal(Unhex("1202da01")));
  EXPECT_TRUE(b.Ui);
  // Decoding twice merges: lists and unknown bytes doubled.
  ChamberData c;
  const std::string in = Unhex("0a0163" "4200" "7201" "00");
  ASSERT_TRUE(c.Unmarshal(in));
  ASSERT_TRUE(c.Unmarshal(in));
  EXPECT_EQ(c.Operates.size(), 2u);
  EXPECT_EQ(Hex(c.Marshal()), "0a0163420042007201007201" "00");
}

TEST(UserMessageSchema, GettersThroughAbsent) {
  UserMessage u;
  EXPECT_EQ(u.GetExt().GetBackupType(), 0);
  EXPECT_TRUE(u.GetGsModel().GetUpdates().empty());
  EXPECT_EQ(u.GetDomainList().GetNodeId(), "");
}

}  // namespace
}  // namespace go_protos
