// The social-finance records' codec: worked encodings, decodings, every
// decoding failure with its text and identity, merges, the messaging
// package's longer records read here, and the JSON form both ways.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "protort/registry.h"
#include "protort/testing/record_tables.h"
#include "socialfi_server/protos/go_proto_server/socialfi_data.pb.h"
#include "socialfi_test_rows.h"
#include "utils/hex.h"
#include "zelbim/protos/common_data.pb.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/device.pb.h"
#include "zelbim/protos/usermessage.pb.h"

namespace go_proto_server {
namespace {

using protort::testing::Hex;

std::string Bytes(std::string_view spaced_hex) { return *utils::HexDecode(Hex(spaced_hex)); }

std::unique_ptr<protort::Message> New(std::string_view type) {
  RegisterSocialfiProtos();
  return protort::GlobalRegistry().New("go_proto_server." + std::string(type));
}

TEST(SocialfiRecords, WorkedEncodings) {
  RegisterSocialfiProtos();
  protort::testing::CheckAllFieldsRoundTrip("go_proto_server", socialfi_test::kWorked);
}

TEST(SocialfiRecords, Decodings) {
  for (const auto& c : socialfi_test::kDecoded) {
    SCOPED_TRACE(std::string(c.type) + " " + c.in);
    auto m = New(c.type);
    ASSERT_NE(m, nullptr);
    auto st = m->Unmarshal(Bytes(c.in));
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(m->ToJson(), c.json);
    EXPECT_EQ(utils::HexEncode(m->Marshal()), Hex(c.reencode));
    EXPECT_EQ(m->Size(), Hex(c.reencode).size() / 2);
  }
  // A key's field number is its low 32 bits.
  RespBase resp;
  ASSERT_TRUE(resp.Unmarshal(Bytes("88 80 80 80 80 01 07")));
  EXPECT_EQ(resp.Code, 7u);
  EXPECT_EQ(utils::HexEncode(resp.Marshal()), "0807");
}

// A failure, its text and, for the fixed values, its identity.
struct ErrorRow {
  const char* type;
  std::string in;
  const utils::Error* value;  // null: a text made on the spot
  const char* text;
};

constexpr const char* kEofText = "unexpected EOF";
constexpr const char* kOverflowText = "proto: integer overflow";
constexpr const char* kLengthText = "proto: negative length found during unmarshaling";
const std::string kMinusOne = "ff ff ff ff ff ff ff ff ff 01";
const std::string kTenContinuations = "80 80 80 80 80 80 80 80 80 80";

TEST(SocialfiRecords, DecodingFailures) {
  const utils::Error* eof = &protort::kErrUnexpectedEOF;
  const ErrorRow rows[] = {
      // End of group and field number 0, naming the record by its schema name.
      {"GlobalBusinessReq", "04", nullptr, "proto: GlobalBusinessReq: wiretype end group for non-group"},
      {"GlobalBusinessReq", "00", nullptr, "proto: GlobalBusinessReq: illegal tag 0 (wire type 0)"},
      {"GlobalBusinessReq", "02", nullptr, "proto: GlobalBusinessReq: illegal tag 0 (wire type 2)"},
      {"deviceProxy", "04", nullptr, "proto: deviceProxy: wiretype end group for non-group"},
      {"deviceProxyList", "0c", nullptr, "proto: deviceProxyList: wiretype end group for non-group"},
      {"bindDeviceProxy", "00", nullptr, "proto: bindDeviceProxy: illegal tag 0 (wire type 0)"},
      {"deviceData", "7c", nullptr, "proto: deviceData: wiretype end group for non-group"},
      {"deviceDataList", "05", nullptr, "proto: deviceDataList: illegal tag 0 (wire type 5)"},
      {"subTables", "00", nullptr, "proto: subTables: illegal tag 0 (wire type 0)"},
      {"S_User", "04", nullptr, "proto: S_User: wiretype end group for non-group"},
      {"FollowUser", "00", nullptr, "proto: FollowUser: illegal tag 0 (wire type 0)"},
      {"Tx", "04", nullptr, "proto: Tx: wiretype end group for non-group"},
      {"WalletDetail", "07", nullptr, "proto: WalletDetail: illegal tag 0 (wire type 7)"},
      // A key whose field number is negative as a 32-bit value.
      {"RespBase", "f8 ff ff ff 7f", nullptr, "proto: RespBase: illegal tag -1 (wire type 0)"},
      // Wrong wire types, one row per kind of field.
      {"SFiUser", "10 00", nullptr, "proto: wrong wireType = 0 for field UName"},
      {"TweetRead", "08 00", nullptr, "proto: wrong wireType = 0 for field UId"},
      {"GlobalBusinessReq", "0a 00", nullptr, "proto: wrong wireType = 2 for field MsgId"},
      {"GlobalBusinessReq", "2d 00 00 00 00", nullptr, "proto: wrong wireType = 5 for field Op"},
      {"GlobalBusinessReq", "10 01", nullptr, "proto: wrong wireType = 0 for field Data"},
      {"RespBase", "0f", nullptr, "proto: wrong wireType = 7 for field Code"},
      {"Like", "22 00", nullptr, "proto: wrong wireType = 2 for field IsLike"},
      {"FollowUser", "22 00", nullptr, "proto: wrong wireType = 2 for field IsFollow"},
      {"deviceProxy", "38 00", nullptr, "proto: wrong wireType = 0 for field EdPuk"},
      {"ForwardMsgData", "08 00", nullptr, "proto: wrong wireType = 0 for field Head"},
      {"ForwardMessageHead", "18 00", nullptr, "proto: wrong wireType = 0 for field SenderMachineID"},
      {"deviceProxyList", "18 00", nullptr, "proto: wrong wireType = 0 for field List"},
      {"deviceDataList", "10 00", nullptr, "proto: wrong wireType = 0 for field List"},
      {"GetData", "18 00", nullptr, "proto: wrong wireType = 0 for field Data"},
      {"MessageRecv", "11 00 00 00 00 00 00 00 00", nullptr, "proto: wrong wireType = 1 for field RecvIds"},
      {"MessageData", "1d 00 00 00 00", nullptr, "proto: wrong wireType = 5 for field MsgRecv"},
      {"Drafts", "85 01 00 00 00 00", nullptr, "proto: wrong wireType = 5 for field IsPay"},
      {"Comment", "50 00", nullptr, "proto: wrong wireType = 0 for field AttachFile"},
      {"Comment", "6a 00", nullptr, "proto: wrong wireType = 2 for field SecondComsCnt"},
      {"Relay", "10 00", nullptr, "proto: wrong wireType = 0 for field TwPub"},
      {"Tweet", "90 01 00", nullptr, "proto: wrong wireType = 0 for field RelayTw_Id"},
      {"Wallet", "22 00", nullptr, "proto: wrong wireType = 2 for field BalanceZelb"},
      {"SFiUser", "82 01 00", nullptr, "proto: wrong wireType = 2 for field Ver"},
      {"Report", "38 00", nullptr, "proto: wrong wireType = 0 for field Sign"},
      {"OriginalData", "50 00", nullptr, "proto: wrong wireType = 0 for field Keys"},
      {"GetPage", "3a 00 30 00", nullptr, "proto: wrong wireType = 0 for field Keys"},
      {"AuthWallet", "28 00", nullptr, "proto: wrong wireType = 0 for field MyInviteCode"},
      {"DisConnectProxyMsg", "12 00 6a 00", nullptr, "proto: wrong wireType = 2 for field OnlineTime"},
      // Cross-decodes of Tweet and Drafts, whose numbers 18 and 19 differ.
      {"Tweet", "90 01 07", nullptr, "proto: wrong wireType = 0 for field RelayTw_Id"},
      {"Drafts", "92 01 01 78", nullptr, "proto: wrong wireType = 2 for field UpTime"},
      // Varints, lengths and the end of the input.
      {"SDKData", "ff ff ff ff ff ff ff ff ff ff 01", &ErrIntOverflowSocialfiData, kOverflowText},
      {"SDKData", kTenContinuations, &ErrIntOverflowSocialfiData, kOverflowText},
      {"RespBase", "08 " + kTenContinuations, &ErrIntOverflowSocialfiData, kOverflowText},
      {"RespBase", "12 " + kMinusOne, &ErrInvalidLengthSocialfiData, kLengthText},
      {"RespBase", "12 80 80 80 80 80 80 80 80 80 01", &ErrInvalidLengthSocialfiData, kLengthText},
      {"RespBase", "7a " + kMinusOne, &ErrInvalidLengthSocialfiData, kLengthText},
      {"RespBase", "12 05 01", eof, kEofText},
      {"RespBase", "7a 05 01", eof, kEofText},
      {"RespBase", "08", eof, kEofText},
      {"RespBase", "08 80", eof, kEofText},
      {"RespBase", "80", eof, kEofText},
      {"RespBase", "79 01 02", eof, kEofText},
      {"RespBase", "7d 01", eof, kEofText},
      {"RespBase", "7b 08 01", eof, kEofText},
      {"RespBase", "7b 7b 7c", eof, kEofText},
      // Undeclared fields with wire types 6 and 7.
      {"RespBase", "7e", nullptr, "proto: illegal wireType 6"},
      {"RespBase", "7f", nullptr, "proto: illegal wireType 7"},
      {"RespBase", "7b 7f 7c", nullptr, "proto: illegal wireType 7"},
      // A nested record's own error, unchanged.
      {"ForwardMsgData", "0a 02 18 00", nullptr, "proto: wrong wireType = 0 for field SenderMachineID"},
      {"ForwardMsgData", "0a 01 04", nullptr, "proto: ForwardMessageHead: wiretype end group for non-group"},
      {"ForwardMsgData", "12 01 00", nullptr, "proto: ForwardMessageBody: illegal tag 0 (wire type 0)"},
      {"ForwardMsgData", "0a 0a " + kTenContinuations, &ErrIntOverflowSocialfiData, kOverflowText},
      {"UserTweets", "12 02 52 00 12 03 52 01 04", nullptr, "proto: Topic: wiretype end group for non-group"},
      {"CommentList", "12 02 50 00", nullptr, "proto: wrong wireType = 0 for field AttachFile"},
      {"Search", "22 02 08 00", nullptr, "proto: wrong wireType = 0 for field Edpuk"},
      {"bindDeviceProxy", "12 01 04", nullptr, "proto: deviceProxy: wiretype end group for non-group"},
      {"ReportSub", "12 01 00", nullptr, "proto: subTables: illegal tag 0 (wire type 0)"},
      {"SDKData", "0a 02 52 05", eof, kEofText},
      {"MessageData", "2a 02 08 " , eof, kEofText},
      {"MessageData", "12 0b 0a " + kMinusOne, &ErrInvalidLengthSocialfiData, kLengthText},
      // A packed run whose last varint reaches past the run.
      {"MessageRecv", "12 01 80 01", eof, kEofText},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(std::string(c.type) + " " + c.in);
    auto m = New(c.type);
    ASSERT_NE(m, nullptr);
    auto st = m->Unmarshal(Bytes(c.in));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.text);
    if (c.value != nullptr) EXPECT_EQ(st.error(), *c.value);
  }
}

// Three values of their own: the texts every file shares, identities equal
// to no messaging file's and not the shared end-of-input value.
TEST(SocialfiRecords, ErrorValues) {
  EXPECT_EQ(ErrInvalidLengthSocialfiData.message(), kLengthText);
  EXPECT_EQ(ErrIntOverflowSocialfiData.message(), kOverflowText);
  EXPECT_EQ(ErrUnexpectedEndOfGroupSocialfiData.message(), "proto: unexpected end of group");
  const utils::Error* ours[] = {&ErrInvalidLengthSocialfiData, &ErrIntOverflowSocialfiData,
                                &ErrUnexpectedEndOfGroupSocialfiData};
  const utils::Error* others[] = {
      &go_protos::ErrInvalidLengthCommonData, &go_protos::ErrIntOverflowCommonData,
      &go_protos::ErrUnexpectedEndOfGroupCommonData, &go_protos::ErrInvalidLengthData,
      &go_protos::ErrIntOverflowData, &go_protos::ErrUnexpectedEndOfGroupData,
      &go_protos::ErrInvalidLengthDevice, &go_protos::ErrIntOverflowDevice,
      &go_protos::ErrUnexpectedEndOfGroupDevice, &go_protos::ErrInvalidLengthUsermessage,
      &go_protos::ErrIntOverflowUsermessage, &go_protos::ErrUnexpectedEndOfGroupUsermessage,
      &protort::kErrUnexpectedEOF};
  for (size_t i = 0; i < 3; ++i) {
    for (size_t j = i + 1; j < 3; ++j) EXPECT_NE(*ours[i], *ours[j]);
    for (const auto* o : others) EXPECT_NE(*ours[i], *o);
  }
  EXPECT_TRUE(ErrIntOverflowSocialfiData.SameText(go_protos::ErrIntOverflowCommonData));

  // The same bytes fail with each package's own value.
  const std::string overflow = Bytes("ff ff ff ff ff ff ff ff ff ff 01");
  SDKData ours_sdk;
  go_protos::SDKData theirs_sdk;
  EXPECT_EQ(ours_sdk.Unmarshal(overflow).error(), ErrIntOverflowSocialfiData);
  EXPECT_EQ(theirs_sdk.Unmarshal(overflow).error(), go_protos::ErrIntOverflowCommonData);

  // The skip routine alone meets an end of group with none open; it counts
  // nested groups and does not compare their numbers.
  const std::string end_group = Bytes("0c");
  auto r = protort::Skip(protort::Bytes(end_group), end_group.size(), kErrorsSocialfiData);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrUnexpectedEndOfGroupSocialfiData);
  const std::string groups = Bytes("0b 13 08 01 1c 0c 08");
  r = protort::Skip(protort::Bytes(groups), groups.size(), kErrorsSocialfiData);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 6);
}

// Groups nested far deeper than any record are skipped without recursion
// and kept whole.
TEST(SocialfiRecords, DeepUnknownGroupsKept) {
  std::string in(100000, '\x7b');
  in.append(100000, '\x7c');
  RespBase r;
  ASSERT_TRUE(r.Unmarshal(in));
  EXPECT_EQ(r.Marshal(), in);
  in.pop_back();
  RespBase cut;
  EXPECT_EQ(cut.Unmarshal(in).error(), protort::kErrUnexpectedEOF);
}

// Decoding never clears: scalars are replaced, lists and unknown bytes
// doubled, nested records merged; a failure keeps what came before.
TEST(SocialfiRecords, DecodingTwiceMerges) {
  const std::string in = Bytes("0a 03 0a 01 61 10 05 1a 01 66 7a 01 7a 0a 00");
  SDKData batch;
  ASSERT_TRUE(batch.Unmarshal(in));
  ASSERT_TRUE(batch.Unmarshal(in));
  ASSERT_EQ(batch.Data.size(), 4u);
  EXPECT_EQ(batch.Data[0].Index, "a");
  EXPECT_EQ(batch.Data[2].Index, "a");
  EXPECT_EQ(batch.Time, 5);
  EXPECT_EQ(batch.From, "f");
  EXPECT_EQ(utils::HexEncode(batch.XXX_unrecognized.value_or("")), "7a017a7a017a");
  EXPECT_EQ(utils::HexEncode(batch.Marshal()),
            Hex("0a 03 0a 01 61 0a 00 0a 03 0a 01 61 0a 00 10 05 1a 01 66 7a 01 7a 7a 01 7a"));

  OriginalData item;
  ASSERT_TRUE(item.Unmarshal(Bytes("52 03 0a 01 6b 20 01")));
  ASSERT_TRUE(item.Unmarshal(Bytes("52 03 12 01 6c")));
  ASSERT_TRUE(item.Keys);
  EXPECT_EQ(item.Keys->Key_, "k");
  EXPECT_EQ(item.Keys->Key2, "l");
  EXPECT_EQ(item.Ver, 1);

  MessageRecv recv;
  ASSERT_TRUE(recv.Unmarshal(Bytes("12 02 01 02")));
  ASSERT_TRUE(recv.Unmarshal(Bytes("12 02 01 02")));
  EXPECT_EQ(recv.RecvIds, (std::vector<int64_t>{1, 2, 1, 2}));

  // The failed element stays at the end of its list, filled as far as it got.
  Comment com;
  auto st = com.Unmarshal(Bytes("0a 01 61 52 03 0a 01 75 52 04 12 01 68 04"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "proto: File: wiretype end group for non-group");
  EXPECT_EQ(com.ComId, "a");
  ASSERT_EQ(com.AttachFile.size(), 2u);
  EXPECT_EQ(com.AttachFile[1].FileHash, "h");
}

// Texts are never checked for UTF-8, and decoded bytes are copies.
TEST(SocialfiRecords, TextsAreBytesAndCopies) {
  std::string in = Bytes("0a 02 ff fe 12 01 80");
  Key key;
  ASSERT_TRUE(key.Unmarshal(in));
  in.assign(in.size(), '\0');
  EXPECT_EQ(key.Key_, "\xff\xfe");
  EXPECT_EQ(key.Key2, "\x80");
  EXPECT_EQ(utils::HexEncode(key.Marshal()), "0a02fffe120180");
}

// Records of the messaging package with more fields: their encodings decode
// here and come out again byte for byte.
TEST(SocialfiRecords, MessagingEncodingsReadHere) {
  go_protos::DeviceProxy theirs;
  theirs.Addr = "a";
  theirs.MachineId = "m";
  theirs.Version = 2;
  theirs.EdPuk = std::string(32, '\x01');
  theirs.CheckOnline = true;
  theirs.Ip = "1.2.3.4";
  theirs.CountryCode = "cc";
  theirs.WebSign = "w";
  theirs.Updatetime = 9;
  DeviceProxy ours;
  ASSERT_TRUE(ours.Unmarshal(theirs.Marshal()));
  EXPECT_EQ(ours.Marshal(), theirs.Marshal());
  // With the signature emptied both give the signed bytes.
  theirs.Sign = "sig";
  ours.Sign.clear();
  go_protos::DeviceProxy unsigned_theirs = theirs;
  unsigned_theirs.Sign.clear();
  EXPECT_EQ(ours.Marshal(), unsigned_theirs.Marshal());

  go_protos::DisConnectProxyMsg machine;
  machine.Addr = "a";
  machine.DevType = -1;
  machine.OnlineTime = 4;
  machine.AutoLogin = true;
  machine.IsDel = true;
  DisConnectProxyMsg our_machine;
  ASSERT_TRUE(our_machine.Unmarshal(machine.Marshal()));
  EXPECT_EQ(our_machine.DevType, -1);
  EXPECT_EQ(our_machine.Marshal(), machine.Marshal());

  go_protos::SubTables table;
  table.DbMethod = "ZSET";
  table.PageSize = -3;
  table.StartIndex = 7;
  table.Asc = 1;
  SubTables our_table;
  ASSERT_TRUE(our_table.Unmarshal(table.Marshal()));
  EXPECT_EQ(our_table.PageSize, -3);
  EXPECT_EQ(our_table.StartIndex, 7);
  EXPECT_EQ(our_table.Marshal(), table.Marshal());

  go_protos::GlobalBusinessReq req;
  req.MsgId = 706;
  req.Data = std::string("\x01\x02", 2);
  req.To = std::string(32, 't');
  req.From = std::string(32, 'f');
  GlobalBusinessReq our_req;
  ASSERT_TRUE(our_req.Unmarshal(req.Marshal()));
  EXPECT_EQ(our_req.Op, 0u);
  EXPECT_TRUE(our_req.Token.empty());
  EXPECT_FALSE(our_req.XXX_unrecognized);
  EXPECT_EQ(our_req.Marshal(), req.Marshal());

  go_protos::DeviceProxyList list;
  list.Addr = "a";
  list.List.emplace_back().Ip = "x";
  list.OfficialGroupId = {"g1", "g2"};
  list.Updatetime = 3;
  DeviceProxyList our_list;
  ASSERT_TRUE(our_list.Unmarshal(list.Marshal()));
  EXPECT_EQ(our_list.Marshal(), list.Marshal());

  go_protos::DeviceDataList data;
  data.List.emplace_back().WebSign = "w";
  data.Ver = 8;
  DeviceDataList our_data;
  ASSERT_TRUE(our_data.Unmarshal(data.Marshal()));
  EXPECT_EQ(our_data.Marshal(), data.Marshal());
}

// The JSON form: schema names as keys, declaration order, empty fields left
// out, 64-bit numbers as numbers, byte strings as standard Base64, unknown
// bytes never shown; the same text reads back into the same record.
TEST(SocialfiRecords, JsonBothWays) {
  struct Row {
    const char* type;
    const char* hex;
    const char* json;
  };
  const Row rows[] = {
      {"FollowUser", "20 01", R"({"isFollow":true})"},
      {"MessageRecv", "12 03 01 ac 02", R"({"recvIds":[1,300]})"},
      {"GetData", "1a 03 fb ff fe", R"({"Data":"+//+"})"},
      {"Tweet", "92 01 01 72", R"({"relay_tw_Id":"r"})"},
      {"Like", "0a 01 61 1a 01 63 20 01 2a 01 75", R"({"tw_id":"a","isLike":true,"u_id":"u","com_id":"c"})"},
      {"ForwardMessageHead", "1a 01 6d", R"({"SenderMachineID":"m"})"},
      {"deviceProxy", "3a 01 01", R"({"edPuk":"AQ=="})"},
      {"SDKData", "10 ff ff ff ff ff ff ff ff 7f 32 01 72 7a 01 7a",
       R"({"time":9223372036854775807,"real_token":"r"})"},
      {"GlobalBusinessReq", "08 ff ff ff ff ff ff ff ff ff 01", R"({"msg_id":18446744073709551615})"},
      {"OriginalData", "52 00 20 " "ff ff ff ff ff ff ff ff ff 01", R"({"ver":-1,"keys":{}})"},
      {"CommentList", "12 00 0a 00", R"({"parent_com":{},"second_com":[{}]})"},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.type);
    auto m = New(c.type);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->Unmarshal(Bytes(c.hex)));
    EXPECT_EQ(m->ToJson(), c.json);
    auto back = New(c.type);
    ASSERT_TRUE(back->FromJson(c.json));
    EXPECT_EQ(back->ToJson(), c.json);
    m->XXX_DiscardUnknown();
    EXPECT_EQ(back->Marshal(), m->Marshal());
  }
  // A queued batch as the task queue writes and reads it.
  SDKData batch;
  auto& item = batch.Data.emplace_back();
  item.Index = "data";
  item.SignData = "ab";
  item.Keys.Mutable().Key_ = "k";
  batch.Time = -2;
  batch.From = "f";
  SDKData read;
  ASSERT_TRUE(read.FromJson(batch.ToJson()));
  EXPECT_EQ(read, batch);
  EXPECT_EQ(batch.ToJson(), R"({"data":[{"index":"data","sign_data":"ab","keys":{"key":"k"}}],"time":-2,"from":"f"})");
}

TEST(SocialfiRecords, GettersAndNames) {
  Tx tx;
  tx.Tx_ = "t";
  EXPECT_EQ(tx.GetTx(), "t");
  GetData gd;
  gd.Data = "d";
  EXPECT_EQ(gd.GetData_(), "d");
  EXPECT_EQ(GetData().GetData_(), "");
  Key key;
  key.Key_ = "k";
  EXPECT_EQ(key.GetKey(), "k");
  OriginalData item;
  EXPECT_FALSE(item.Keys);
  EXPECT_EQ(item.GetKeys().GetKey(), "");
  Tweet tw;
  tw.RelayTw_Id = "r";
  EXPECT_EQ(tw.GetRelayTw_Id(), "r");
  SubTables table;
  EXPECT_EQ(table.TypeName(), "go_proto_server.subTables");
  EXPECT_EQ(DeviceProxy().TypeName(), "go_proto_server.deviceProxy");
  EXPECT_EQ(S_User().TypeName(), "go_proto_server.S_User");
  Like like;
  like.TwId = "a";
  like.ComId = "c";
  like.IsLike = true;
  EXPECT_EQ(like.String(), R"(tw_id:"a" isLike:true com_id:"c" )");
}

}  // namespace
}  // namespace go_proto_server
