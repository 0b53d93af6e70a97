// Encodings and decodings of the chamber, block, address-book, blacklist,
// friend, login and summary records: worked examples, decoder errors, and
// which file's error values a nested failure carries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protort/testing/record_tables.h"
#include "utils/hex.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/usermessage.pb.h"
#include "zelbsdk/protos/go_proto/address_data.pb.h"
#include "zelbsdk/protos/go_proto/blocks.pb.h"
#include "zelbsdk/protos/go_proto/contact_group_block_result.pb.h"
#include "zelbsdk/protos/go_proto/friends.pb.h"
#include "zelbsdk/protos/go_proto/login_pwd.pb.h"
#include "zelbsdk/protos/go_proto/summary_message.pb.h"
#include "zelbsdk/protos/go_proto/skip_routines.h"

namespace go_proto {
namespace {

using protort::testing::AllFieldsCase;
using protort::testing::DecodeCase;

constexpr std::string_view kContactsPkg = "go_proto";

std::string ContactBytes(std::string_view hex) { return *utils::HexDecode(hex); }

const AllFieldsCase kContactExamples[] = {
    // chambers and blocks
    {"ChamberData", R"({"id":"a","version":1})", "0a01611801"},
    {"ChamberData", R"({"version":-1})", "18ffffffffffffffffff01"},
    {"ChamberDataList", R"({"list":[{}]})", "0a00"},
    {"ChamberDataList", R"({"list":[{"body":"CgA=","members":[{},{"uID":"u"}],"operates":[{"cmd":"c"}]}]})",
     "0a10 22020a00 2a00 2a031a0175 42030a0163"},
    {"P2pBlockItemInfo", R"({"block":{},"config":{}})", "0a001200"},
    {"P2pBlockInfo", R"({"b_id":"b1","b_state":2})", "0a0262316002"},
    {"P2pBlockInfo", R"({"b_state":-1})", "60ffffffffffffffffff01"},
    {"P2pBlockItemInfo", R"({"notices":[{"id":"1"},{"id":"2"},{"id":"3"}]})", "1a030a01311a030a01321a030a0133"},
    // address book and blacklist
    {"P2pAddressData", R"({"isAsync":true})", "5001"},
    {"P2pAddressData", R"({"tagType":-1})", "48ffffffffffffffffff01"},
    {"P2pAddressDataList", R"({"list":[{}]})", "1200"},
    {"P2pAddressDataList", R"({"chamber":{}})", "4200"},
    {"P2pBlackInfo", R"({"bid":"b1","black_state":1})", "0a0262313801"},
    // friends and login
    {"P2pFriendInfo", R"({"c_id":"abc","c_pfp_id":-1,"c_is_top":1})", "0a03616263 20ffffffffffffffffff01 980101"},
    {"P2pSyncFriendInfo", R"({"to":{}})", "0a00"},
    {"LoginInfo", R"({"is_anon_login":true})", "2801"},
    {"LoginInfo", R"({"login_pwd":{"curType":2}})", "22020802"},
    // summary records
    {"MessageData", R"({"Addr":"1"})", "520131"},
    {"MessageData", R"({"RecvData":{}})", "3a00"},
    {"UserMessage", R"({"is_not_sign":true})", "900101"},
    {"UserMessage", R"({"domainList":{}})", "ba0100"},
    {"GroupMessageRecv", R"({"messageVersion":[1,300]})", "220301ac02"},
    {"GroupMessageRecv", R"({"messageVersion":[-1]})", "220affffffffffffffffff01"},
    {"ToBeUploadData", R"({"cmd":-1})", "08ffffffffffffffffff01"},
    {"GroupMessageRecv", R"({"ToBeUploadDataList":{"cmd":1}})", "3a020801"},
    // contact sync result
    {"ContactGroupBlockResult", R"({"friendList":{}})", "0a00"},
    {"ContactGroupBlockResult", R"({"groupList":[{},{}]})", "12001200"},
};

TEST(ContactRecords, WorkedExamples) { protort::testing::CheckAllFieldsRoundTrip(kContactsPkg, kContactExamples); }

const DecodeCase kContactDecodings[] = {
    // chambers and blocks
    {"ChamberData", "0a0161" "1801" "1805", R"({"id":"a","version":5})", nullptr, "0a01611805"},
    {"ChamberData", "720178" "0a0161", R"({"id":"a"})", nullptr, "0a0161720178"},
    {"ChamberDataList", "3801" "1002", R"({"version":2})", nullptr, "10023801"},
    {"ChamberOperate", "2200", nullptr, "proto: wrong wireType = 2 for field Timestamp", nullptr},
    {"ChamberData", "0c", nullptr, "proto: ChamberData: wiretype end group for non-group", nullptr},
    {"ChamberData", "02", nullptr, "proto: ChamberData: illegal tag 0 (wire type 2)", nullptr},
    {"ChamberDataList", "1a00 2200", nullptr, nullptr, ""},
    {"ChamberDataList", "1800", nullptr, "proto: wrong wireType = 0 for field RawContent", nullptr},
    {"ChamberDataList", "0a000a050a01", R"({"list":[{}]})", "unexpected EOF", nullptr},
    {"ChamberDataList", "04", nullptr, "proto: ChamberDataList: wiretype end group for non-group", nullptr},
    {"P2pBlockConfigInfo", "188580808010", R"({"b_num":5})", nullptr, "1805"},
    {"P2pBlockConfigInfo", "2800", R"({})", nullptr, ""},
    {"P2pBlockConfigInfo", "2a00", nullptr, "proto: wrong wireType = 2 for field BEnableMsg", nullptr},
    {"P2pBlockItemInfo", "1205120178 1801" "12021802", R"({"config":{"b_id":"x","b_num":2}})", nullptr,
     "120512017818 02"},
    {"P2pBlockInfo", "6a0178", R"({})", nullptr, "6a0178"},
    {"P2pBlockItemInfo", "220178" "0a00", R"({"block":{}})", nullptr, "0a00220178"},
    {"P2pBlockInfo", "0800", nullptr, "proto: wrong wireType = 0 for field BId", nullptr},
    {"P2pBlockInfo", "00", nullptr, "proto: P2pBlockInfo: illegal tag 0 (wire type 0)", nullptr},
    {"P2pBlockItemInfo", "0c", nullptr, "proto: P2pBlockItemInfo: wiretype end group for non-group", nullptr},
    {"ChamberMemberData", "1800", nullptr, "proto: wrong wireType = 0 for field UID", nullptr},
    {"NodeMachineByVersion", "2a00", nullptr, "proto: wrong wireType = 2 for field TType", nullptr},
    // address book and blacklist
    {"P2pAddressDataList", "2807" "4801", R"({"changeLocalVersion":1})", nullptr, "48012807"},
    {"P2pAddressDataList", "1200" "1202 0801", R"({"list":[{},{}]})",
     "proto: wrong wireType = 0 for field Type", nullptr},
    {"P2pAddressDataList", "4202 1002" "4202 1a00", R"({"chamber":{"version":2}})", nullptr, "42021002"},
    {"P2pAddressData", "5801" "0a0178", R"({"type":"x"})", nullptr, "0a01785801"},
    {"P2pRespBase", "088180808010", R"({"code":1})", nullptr, "0801"},
    {"P2pRespBase", "0a00", nullptr, "proto: wrong wireType = 2 for field Code", nullptr},
    {"P2pRespBase", "02", nullptr, "proto: P2pRespBase: illegal tag 0 (wire type 2)", nullptr},
    {"P2pAddressData", "0c", nullptr, "proto: P2pAddressData: wiretype end group for non-group", nullptr},
    {"P2pAddressData", "1000", nullptr, "proto: wrong wireType = 0 for field InnerKey", nullptr},
    {"P2pBlackInfo", "2a00", nullptr, "proto: wrong wireType = 2 for field PfpId", nullptr},
    // a field number negative as 32 bits: the field number and the wire type
    {"P2pFriendInfo", "faffffff7f00", nullptr, "proto: P2pFriendInfo: illegal tag -1 (wire type 2)", nullptr},
    {"MessageData", "f8ffffff7f00", nullptr, "proto: MessageData: illegal tag -1 (wire type 0)", nullptr},
    // friends and login
    {"P2pFriendInfo", "0a03616263" "0a0164", R"({"c_id":"d"})", nullptr, "0a0164"},
    {"P2pFriendInfo", "208580808010", R"({"c_pfp_id":5})", nullptr, "2005"},
    {"P2pFriendInfo", "f00107" "0a0161", R"({"c_id":"a"})", nullptr, "0a0161f00107"},
    {"P2pFriendInfo", "f3010801f401", R"({})", nullptr, "f3010801f401"},
    {"P2pFriendInfo", "f301", nullptr, "unexpected EOF", nullptr},
    {"P2pFriendInfo", "00", nullptr, "proto: P2pFriendInfo: illegal tag 0 (wire type 0)", nullptr},
    {"P2pFriendInfo", "0800", nullptr, "proto: wrong wireType = 0 for field CId", nullptr},
    {"P2pFriendInfo", "0c", nullptr, "proto: P2pFriendInfo: wiretype end group for non-group", nullptr},
    {"P2pFriendInfo", "f601", nullptr, "proto: illegal wireType 6", nullptr},
    {"P2pFriendInfo", "0a056162", nullptr, "unexpected EOF", nullptr},
    {"P2pFriendInfo", "ffffffffffffffffffff01", nullptr, "proto: integer overflow", nullptr},
    {"P2pFriendInfo", "0affffffffffffffffff01", nullptr, "proto: negative length found during unmarshaling", nullptr},
    {"P2pFriendInfo", "0a02ff80", nullptr, nullptr, "0a02ff80"},
    {"P2pFriendInfo", "aa010178", R"({"c_domain":"x"})", nullptr, "aa010178"},
    {"P2pSyncFriendInfo", "0a030a0161" "0a031a016e", R"({"to":{"c_id":"a","c_nic":"n"}})", nullptr, "0a060a01611a016e"},
    {"P2pFriendsList", "0a000a030a0161", R"({"list":[{},{"c_id":"a"}]})", nullptr, nullptr},
    {"LoginInfo", "2802", R"({"is_anon_login":true})", nullptr, "2801"},
    {"LoginInfo", "2200", R"({"login_pwd":{}})", nullptr, "2200"},
    {"LoginInfo", "2000", nullptr, "proto: wrong wireType = 0 for field LoginPwd", nullptr},
    {"LoginPwd", "1000", nullptr, "proto: wrong wireType = 0 for field EditText", nullptr},
    {"LoginPwd", "0c", nullptr, "proto: LoginPwd: wiretype end group for non-group", nullptr},
    // summary records
    {"MessageDataRecv", "00", nullptr, "proto: MessageDataRecv: illegal tag 0 (wire type 0)", nullptr},
    {"MessageDataRecv", "0c", nullptr, "proto: MessageDataRecv: wiretype end group for non-group", nullptr},
    {"MessageDataRecv", "220178", R"({})", nullptr, "220178"},
    {"ToBeUploadData", "0a00", nullptr, "proto: wrong wireType = 2 for field Cmd", nullptr},
    {"MessageData", "6a0141", R"({})", nullptr, "6a0141"},
    {"MessageData", "6a0141" "520131", R"({"Addr":"1"})", nullptr, "5201316a0141"},
    {"MessageData", "6b08016c", R"({})", nullptr, "6b08016c"},
    {"MessageData", "6e", nullptr, "proto: illegal wireType 6", nullptr},
    {"MessageData", "520531", nullptr, "unexpected EOF", nullptr},
    {"MessageData", "0800", nullptr, "proto: wrong wireType = 0 for field BlockList", nullptr},
    {"MessageData", "1a021000", R"({"groupEntityList":[{}]})", "proto: wrong wireType = 0 for field GroupInfo",
     nullptr},
    {"UserMessage", "b20101 78 b20100", R"({"member_list":["x",""]})", nullptr, "b2010178b20100"},
    {"UserMessage", "3000" "c00101", R"({})", nullptr, "c00101"},
    {"GroupMessageRecv", "2001" "2202ac02" "2003", R"({"messageVersion":[1,300,3]})", nullptr, "220401ac0203"},
    {"GroupMessageRecv", "3a020a00", R"({"ToBeUploadDataList":{}})", "proto: wrong wireType = 2 for field Cmd",
     nullptr},
    {"GroupMessageRecv", "1800", nullptr, "proto: wrong wireType = 0 for field ClientMachineId", nullptr},
    // contact sync result
    {"ContactGroupBlockResult", "0a021200" "0a021200", R"({"friendList":{"list":[{},{}]}})", nullptr, "0a0412001200"},
    {"ContactGroupBlockResult", "2a0178", R"({})", nullptr, "2a0178"},
    {"ContactGroupBlockResult", "1000", nullptr, "proto: wrong wireType = 0 for field GroupList", nullptr},
    {"ContactGroupBlockResult", "02", nullptr, "proto: ContactGroupBlockResult: illegal tag 0 (wire type 2)", nullptr},
};

TEST(ContactRecords, Decodings) { protort::testing::CheckDecodings(kContactsPkg, kContactDecodings); }

TEST(ContactRecords, PackedVersionsAppendAcrossDecodes) {
  GroupMessageRecv r;
  ASSERT_TRUE(r.Unmarshal(ContactBytes("2005220107")));
  ASSERT_TRUE(r.Unmarshal(ContactBytes("2005220107")));
  EXPECT_EQ(r.GetMessageVersion(), (std::vector<int64_t>{5, 7, 5, 7}));
  EXPECT_TRUE(protort::Or<GroupMessageRecv>(nullptr).GetMessageVersion().empty());
  EXPECT_EQ(protort::Or<MessageData>(nullptr).GetAddr(), "");
}

TEST(ContactRecords, ListsMergeAcrossDecodes) {
  P2PAddressDataList l;
  ASSERT_TRUE(l.Unmarshal(ContactBytes("12030a0161")));
  ASSERT_TRUE(l.Unmarshal(ContactBytes("12030a0162")));
  EXPECT_EQ(l.ToJson(), R"({"list":[{"type":"a"},{"type":"b"}]})");
}

// A damaged record of another file fails with that file's error values.
TEST(ContactRecords, NestedFailuresCarryTheirFilesValues) {
  const std::string overflow = "08ffffffffffffffffffff01";  // op_type, eleven bytes
  ContactGroupBlockResult r;
  auto st = r.Unmarshal(ContactBytes("0a0c" + overflow));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrIntOverflowAddressData);
  EXPECT_NE(st.error(), ErrIntOverflowContactGroupBlockResult);
  ContactGroupBlockResult top;
  st = top.Unmarshal(ContactBytes("2a" "ffffffffffffffffff01"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrInvalidLengthContactGroupBlockResult);
  // chambers inside the address-book list: the blocks file's values
  P2PAddressDataList l;
  st = l.Unmarshal(ContactBytes("420c" "10ffffffffffffffffffff01"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrIntOverflowBlocks);
  MessageData m;
  st = m.Unmarshal(ContactBytes("3a0c" "08ffffffffffffffffffff01"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrIntOverflowSummaryMessage);
  P2PSyncFriendInfo f;
  st = f.Unmarshal(ContactBytes("0a0c" "20ffffffffffffffffffff01"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrIntOverflowFriends);
  LoginInfo li;
  st = li.Unmarshal(ContactBytes("220c" "08ffffffffffffffffffff01"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrIntOverflowLoginPwd);
}

// All 27 error values of the package are distinct, with three shared texts.
TEST(ContactRecords, TwentySevenDistinctErrorValues) {
  const utils::Error* all[] = {
      &ErrInvalidLengthAddressData, &ErrIntOverflowAddressData, &ErrUnexpectedEndOfGroupAddressData,
      &ErrInvalidLengthBlacks, &ErrIntOverflowBlacks, &ErrUnexpectedEndOfGroupBlacks,
      &ErrInvalidLengthBlocks, &ErrIntOverflowBlocks, &ErrUnexpectedEndOfGroupBlocks,
      &ErrInvalidLengthContactGroupBlockResult, &ErrIntOverflowContactGroupBlockResult,
      &ErrUnexpectedEndOfGroupContactGroupBlockResult,
      &ErrInvalidLengthFriends, &ErrIntOverflowFriends, &ErrUnexpectedEndOfGroupFriends,
      &ErrInvalidLengthGroupOperation, &ErrIntOverflowGroupOperation, &ErrUnexpectedEndOfGroupGroupOperation,
      &ErrInvalidLengthLoginPwd, &ErrIntOverflowLoginPwd, &ErrUnexpectedEndOfGroupLoginPwd,
      &ErrInvalidLengthSdkMessage, &ErrIntOverflowSdkMessage, &ErrUnexpectedEndOfGroupSdkMessage,
      &ErrInvalidLengthSummaryMessage, &ErrIntOverflowSummaryMessage, &ErrUnexpectedEndOfGroupSummaryMessage,
  };
  static_assert(std::size(all) == 27);
  const char* texts[] = {"proto: negative length found during unmarshaling", "proto: integer overflow",
                         "proto: unexpected end of group"};
  for (size_t i = 0; i < std::size(all); ++i) {
    EXPECT_EQ(all[i]->message(), texts[i % 3]) << i;
    for (size_t j = i + 1; j < std::size(all); ++j) EXPECT_NE(*all[i], *all[j]) << i << " " << j;
  }
}

TEST(ContactRecords, MessagingRecordsCrossOver) {
  // A messaging user message's single text reads as a one-entry member list;
  // its fields 24 to 27 come back when the client record is written again.
  go_protos::UserMessage t;
  t.Data = "x";
  t.GsVer = 5;
  t.GroupVersion = 6;
  UserMessage c;
  ASSERT_TRUE(c.Unmarshal(t.Marshal()));
  EXPECT_EQ(c.GetMemberList(), std::vector<std::string>{"x"});
  EXPECT_EQ(utils::HexEncode(c.Marshal()), "b2010178c00105d80106");
  go_protos::UserMessage back;
  ASSERT_TRUE(back.Unmarshal(c.Marshal()));
  EXPECT_EQ(back.Marshal(), t.Marshal());

  // The messaging item's isDelReadMsg survives the client's decode and
  // re-encode, written after isAsync.
  go_protos::NewAddressData n;
  n.Type = "t";
  n.IsAsync = true;
  n.IsDelReadMsg = true;
  P2PAddressData a;
  ASSERT_TRUE(a.Unmarshal(n.Marshal()));
  a.IsAsync = false;
  EXPECT_EQ(utils::HexEncode(a.Marshal()), "0a01745801");

  // Messaging chamber bytes leave nothing unknown.
  go_protos::ChamberDataList ct;
  auto& ch = ct.List.emplace_back();
  ch.Id = "b";
  ch.Pwd = "p";
  ch.Txt = "t";
  ch.Members.emplace_back().UID = "u";
  ct.Sign = std::string("s");
  ChamberDataList cc;
  ASSERT_TRUE(cc.Unmarshal(ct.Marshal()));
  EXPECT_FALSE(cc.XXX_unrecognized);
  EXPECT_FALSE(cc.GetList()[0].XXX_unrecognized);
  EXPECT_EQ(cc.Marshal(), ct.Marshal());

  // A messaging upload list in field 7 of the group receipt does not read.
  go_protos::ToBeUploadDataList up;
  up.Addr = std::string("a");
  go_protos::GroupMessageRecv gr;
  gr.ToBeUploadDataList = up;
  GroupMessageRecv cg;
  auto st = cg.Unmarshal(gr.Marshal());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "proto: wrong wireType = 2 for field Cmd");

  // The messaging bundle's field 13 is kept, written after the known
  // fields, absent from JSON.
  MessageData md;
  ASSERT_TRUE(md.Unmarshal(ContactBytes("6a0141" "520131")));
  EXPECT_EQ(md.ToJson(), R"({"Addr":"1"})");
  EXPECT_EQ(utils::HexEncode(md.Marshal()), "5201316a0141");
}

TEST(ContactRecords, RedactedTextHidesTheCredentials) {
  P2PBlockInfo b;
  b.BId = "b1";
  b.BLoginPwd = "digest";
  b.BClrPwd = "cipher";
  b.BWalletPwd = "wallet";
  b.BOldPwd = "old";
  EXPECT_EQ(b.RedactedString(), R"(b_id:"b1" b_clr_pwd:[redacted 6 bytes] b_login_pwd:[redacted 6 bytes] )"
                                R"(b_wallet_pwd:[redacted 6 bytes] b_old_pwd:[redacted 3 bytes] )");
  P2PBlockItemInfo item;
  item.Block = b;
  EXPECT_EQ(item.RedactedString(), "block:<" + b.RedactedString() + "> ");

  MessageData md;
  auto& chamber = md.BlockList.Mutable().List.emplace_back();
  chamber.Id = "c";
  chamber.Pwd = "pw";
  chamber.OldPwd = "old";
  auto& login = md.LoginInfo.Mutable();
  (void)login;
  EXPECT_EQ(md.RedactedString(),
            R"(blockList:<list:<id:"c" pwd:[redacted 2 bytes] oldPwd:[redacted 3 bytes] > > LoginInfo:<> )");

  LoginInfo li;
  li.Wallet = "w";
  li.WalletImPwd = "secret";
  auto& pwd = li.LoginPwd.Mutable();
  pwd.CurType = 1;
  pwd.EditText = "1234";
  pwd.Gesture = "g";
  pwd.Fingerprint = "f";
  pwd.Face = "fa";
  pwd.Voice = "v";
  EXPECT_EQ(li.RedactedString(),
            R"(wallet:"w" wallet_im_pwd:[redacted 6 bytes] login_pwd:<curType:1 editText:[redacted 4 bytes] )"
            R"(gesture:[redacted 1 bytes] fingerprint:[redacted 1 bytes] face:[redacted 2 bytes] )"
            R"(voice:[redacted 1 bytes] > )");
  EXPECT_NE(li.String().find("\"1234\""), std::string::npos);
}

}  // namespace
}  // namespace go_proto
