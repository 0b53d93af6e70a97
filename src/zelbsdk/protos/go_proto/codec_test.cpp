// Encodings and decodings of the client records: the worked examples of
// every record family, every record with all fields set (encodings made by
// python3-protobuf, go_proto_vectors.py), decoder errors and which file's
// error values they carry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protort/registry.h"
#include "protort/testing/record_tables.h"
#include "utils/hex.h"
#include "zelbsdk/protos/go_proto/group_operation.pb.h"
#include "zelbsdk/protos/go_proto/sdk_message.pb.h"
#include "zelbsdk/protos/go_proto/skip_routines.h"

namespace go_proto {
namespace {

using protort::testing::AllFieldsCase;
using protort::testing::DecodeCase;

constexpr std::string_view kPkg = "go_proto";

std::string Bytes(std::string_view hex) { return *utils::HexDecode(hex); }

const AllFieldsCase kAllFields[] = {
#include "all_fields.inc"
};

TEST(ClientRecords, EveryRecordWithAllFieldsRoundTrips) {
  EXPECT_EQ(std::size(kAllFields), 69u);
  protort::testing::CheckAllFieldsRoundTrip(kPkg, kAllFields);
}

TEST(ClientRecords, EmptyRecordsEncodeToNothing) {
  for (const auto& c : kAllFields) {
    SCOPED_TRACE(c.type);
    auto m = protort::testing::NewRecord(kPkg, c.type);
    EXPECT_EQ(m->Marshal(), "");
    EXPECT_EQ(m->Size(), 0u);
    ASSERT_TRUE(m->Unmarshal(""));
    EXPECT_EQ(m->ToJson(), "{}");
  }
}

// Worked examples: the JSON form of a record and its encoding, both ways.
const AllFieldsCase kExamples[] = {
    // domain bindings
    {"UserDomain", R"({"domain":"a","level":1,"version":2,"owner":"o","type":3,"bind_node":"n"})",
     "0a0161100118022201 6f280332016e"},
    {"BindDomainList", R"({"domain_list":[{"domain":"a"}],"nodeId":"n","cmd":1})", "0a030a016112016e1801"},
    {"BindDomainList", R"({"cmd":-1})", "18ffffffffffffffffff01"},
    {"UserDomain", R"({"level":-1})", "10ffffffffffffffffff01"},
    {"BatchBindDomain", R"({"nodeId":["","a"]})", "0a000a0161"},
    {"BatchBindDomainResp", R"({"list":[{}]})", "0a00"},
    {"FindDomainBindUser", R"({"content":"AQ==","nodeId":"n"})", "0a010112016e"},
    // groups
    {"GroupConfig", R"({"isRename":1,"num":500,"groupId":"g","version":2})", "080130f4034a01675002"},
    {"GroupInfo", R"({"group_id":"Zw==","groupConfig":{},"status":"1"})", "0a016782010092010131"},
    {"GroupInfo", R"({"domainList":{}})", "9a0100"},
    {"GroupMember", R"({"member_status":1,"not_disturb":true,"gIsEditNice":"1"})", "1801600182010131"},
    {"GroupMember", R"({"member_status":-1})", "18ffffffffffffffffff01"},
    {"GroupMember", R"({"member_status":7})", "1807"},
    {"GroupMemberList", R"({"list":[{},{}]})", "3a003a00"},
    {"GroupList", R"({"group_id":["a",""]})", "0a01610a00"},
    {"ApplyJoinGroupList", R"({"group_id":"g","join_group_list":[{"member_id":"bQ==","member_status":2}]})",
     "0a0167120512016d1802"},
    // command buffer and offline messages
    {"OfflineMsg", R"({"groupId":"g"})", "520167"},
    {"OfflineMsgList", R"({"list":[{}]})", "0a00"},
    {"MsgDelReq", R"({"del_ids":[1,300]})", "120301ac02"},
    {"MsgDelReq", R"({"type":4294967295})", "08ffffffff0f"},
    {"GetGroupMsgForPage", R"({"offset":-1})", "20ffffffffffffffffff01"},
    {"GetSingleMsgForPage", R"({"offset":-1})", "20ffffffffffffffffff01"},
    // group operations and changes
    {"GroupOperationContent", R"({"group_operation_types":1})", "1001"},
    {"GroupMemberChange", R"({"group_operation_types":1})", "1001"},
    {"GroupOperationContent", R"({"group_operation_types":-1})", "10ffffffffffffffffff01"},
    {"GroupMemberChange", R"({"group_operation_types":-1})", "10ffffffffffffffffff01"},
    {"GroupOperationContent", R"({"group_operation_types":40})", "1028"},
    {"GroupOperationContent", R"({"group_operation_types":0})", ""},
    {"GroupOperationContent", R"({"operationMember":{}})", "3200"},
    {"GroupOperationContent", R"({"group_member":[{}]})", "1a00"},
    {"GroupEntity", R"({"group_list":["","a"]})", "0a000a0161"},
    {"GroupEntity", R"({"message_list":[{}]})", "2200"},
    {"TransferGroup", R"({"create_time":1})", "2001"},
    {"ChangePermission", R"({"member_status":1})", "1801"},
    {"ChangePermission", R"({"member_status":0})", ""},
    {"GroupMemberChange", R"({"change_list":[{"member_id":"YQ=="},{"member_id":"Yg=="}]})", "32031201613203120162"},
    // friends and profiles
    {"AddFriendMsg", R"({"nic":"a","cps":"c"})", "0a01614a0163"},
    {"AddFriendMsg", R"({"pubKey":"k","pfpUrl":"u"})", "1a016b220175"},
    {"UserInfoMsg", R"({"pfpUrl":"u","pubKey":"k"})", "1a017522016b"},
    {"AddFriendReachMsg", R"({"state":true})", "0801"},
    {"UserInfoMsg", R"({"domainList":{}})", "4a00"},
    {"UserInfoMsg", R"({"nic":"a","domainList":{"nodeId":"n"}})", "0a01614a0312016e"},
    {"DeleteFriendMsg", R"({"remark":"r"})", "0a0172"},
    {"ReplyApplyMsg", R"({"raId":"1","updatedTime":"2"})", "0a01313a0132"},
    // contact, block and black lists
    {"ContactList", R"({"list":["","a"]})", "0a000a0161"},
    {"BlockList", R"({"version":-1})", "28ffffffffffffffffff01"},
    {"AddrData", R"({"type":"eA==","content":{"version":1}})", "1201781a022801"},
    {"AddrData", R"({"content":{}})", "1a00"},
    {"BlackItem", R"({"bid":"b1","black_state":1})", "0a0262313801"},
    // contact sync
    {"ContactGroupBlockParam", R"({"contactVersion":1,"TypeParam":2})", "08013002"},
    {"ContactGroupBlockParam", R"({"groupListVersion":[{"group_id":"AQI=","version":3}]})", "2a060a0201021003"},
    {"ContactGroupBlockParam", R"({"groupListVersion":[{}]})", "2a00"},
    {"ContactGroupBlockParam", R"({"TypeParam":-1})", "30ffffffffffffffffff01"},
    // media calls
    {"MediaRequestCandidate", R"({"from":{"addr":"a"},"candidate":"c","sdpMLineIndex":1})", "0a030a01611a01632801"},
    {"MediaRequestOffer", R"({"from":{}})", "0a00"},
    {"MediaNodeData", R"({"extra":["","a"]})", "320032016 1"},
    {"MediaNodeData", R"({"status":-1})", "20ffffffffffffffffff01"},
};

TEST(ClientRecords, WorkedExamples) { protort::testing::CheckAllFieldsRoundTrip(kPkg, kExamples); }

TEST(ClientRecords, PackedIdsOfManyElements) {
  MsgDelReq r;
  r.DelIds.assign(128, 1);
  EXPECT_EQ(r.Size(), 131u);
  std::string want = "128001";
  for (int i = 0; i < 128; ++i) want += "01";
  EXPECT_EQ(utils::HexEncode(r.Marshal()), want);
  MsgDelReq back;
  ASSERT_TRUE(back.Unmarshal(r.Marshal()));
  EXPECT_EQ(back.DelIds, r.DelIds);
}

const DecodeCase kDecodings[] = {
    // the codec's common rules, shown on the settings record
    {"GroupConfig", "02", nullptr, "proto: GroupConfig: illegal tag 0 (wire type 2)", nullptr},
    {"GroupConfig", "08ffffffffffffffffffff01", nullptr, "proto: integer overflow", nullptr},
    {"GroupConfig", "08ff", nullptr, "unexpected EOF", nullptr},
    {"GroupConfig", "4a05", nullptr, "unexpected EOF", nullptr},
    {"GroupConfig", "08ffffffffffffffffff01", R"({"isRename":-1})", nullptr, "08ffffffffffffffffff01"},
    {"GroupConfig", "088180808010", R"({"isRename":1})", nullptr, "0801"},
    // unknown fields of wire types 1 and 5 and an unknown group with a group inside, written after
    // the known fields
    {"GroupConfig", "610102030405060708" "6d01020304" "630b08010c64" "0801", R"({"isRename":1})", nullptr,
     "0801" "610102030405060708" "6d01020304" "630b08010c64"},
    {"GroupConfig", "66", nullptr, "proto: illegal wireType 6", nullptr},
    {"GroupConfig", "6301", nullptr, "unexpected EOF", nullptr},
    {"GroupConfig", "6205", nullptr, "unexpected EOF", nullptr},
    // texts are not checked for UTF-8
    {"GroupConfig", "4a02ff80", nullptr, nullptr, "4a02ff80"},
    // domain bindings
    {"UserDomain", "1200", nullptr, "proto: wrong wireType = 2 for field Level", nullptr},
    {"BindDomainList", "1a00", nullptr, "proto: wrong wireType = 2 for field Cmd", nullptr},
    {"BindDomainList", "188580808010", R"({"cmd":5})", nullptr, "1805"},
    {"BindDomainList", "0a00" "0a030a0161", R"({"domain_list":[{},{"domain":"a"}]})", nullptr, nullptr},
    {"BatchBindDomainResp", "0a000a0118", R"({"list":[{},{}]})", "unexpected EOF", nullptr},
    {"FindDomainBindUser", "0a00", R"({})", nullptr, ""},
    {"UserDomain", "04", nullptr, "proto: UserDomain: wiretype end group for non-group", nullptr},
    // groups
    {"GroupMember", "6002", R"({"not_disturb":true})", nullptr, "6001"},
    {"GroupMember", "188580808010", R"({"member_status":5})", nullptr, "1805"},
    {"GroupInfo", "78018a010131", R"({"timestamp":"1"})", nullptr, "8a0101317801"},
    {"GroupConfig", "5801", R"({})", nullptr, "5801"},
    {"GroupMemberList", "5005", R"({})", nullptr, "5005"},
    {"GroupMember", "880101", R"({})", nullptr, "880101"},
    {"ApplyJoinGroupList", "2a0178", R"({})", nullptr, "2a0178"},
    {"GroupInfo", "8201020801" "8201023005", R"({"groupConfig":{"isRename":1,"num":5}})", nullptr, "820104080130 05"},
    {"GroupInfo", "800100", nullptr, "proto: wrong wireType = 0 for field GroupConfig", nullptr},
    {"GroupInfo", "0c", nullptr, "proto: GroupInfo: wiretype end group for non-group", nullptr},
    {"GroupInfo", "02", nullptr, "proto: GroupInfo: illegal tag 0 (wire type 2)", nullptr},
    {"GroupMemberList", "0400", nullptr, "proto: GroupMemberList: wiretype end group for non-group", nullptr},
    {"ApplyJoinGroupList", "1000", nullptr, "proto: wrong wireType = 0 for field JoinGroupList", nullptr},
    // a field number negative as 32 bits: the field number and the wire type
    {"GroupMember", "faffffff7f00", nullptr, "proto: GroupMember: illegal tag -1 (wire type 2)", nullptr},
    {"GroupOperationContent", "f8ffffff7f00", nullptr, "proto: GroupOperationContent: illegal tag -1 (wire type 0)",
     nullptr},
    // offline messages and deletions
    {"MsgDelReq", "100110ac02", R"({"del_ids":[1,300]})", nullptr, "120301ac02"},
    {"MsgDelReq", "12020507" "1009", R"({"del_ids":[5,7,9]})", nullptr, "1203050709"},
    {"MsgDelReq", "1001" "1202ac02" "1003", R"({"del_ids":[1,300,3]})", nullptr, "120401ac0203"},
    {"MsgDelReq", "1200", R"({})", nullptr, ""},
    {"MsgDelReq", "12050102", nullptr, "unexpected EOF", nullptr},
    {"MsgDelReq", "120301", nullptr, "unexpected EOF", nullptr},
    {"MsgDelReq", "110102030405060708", nullptr, "proto: wrong wireType = 1 for field DelIds", nullptr},
    {"MsgDelReq", "088580808010", R"({"type":5})", nullptr, "0805"},
    {"MsgDelReq", "2201742a0178320179", R"({"to":"dA=="})", nullptr, "2201742a0178320179"},
    {"MsgDelReq", "04", nullptr, "proto: MsgDelReq: wiretype end group for non-group", nullptr},
    {"OfflineMsgList", "0a021000", R"({"list":[{}]})", "proto: wrong wireType = 0 for field Cmd", nullptr},
    {"OfflineMsgList", "02", nullptr, "proto: OfflineMsgList: illegal tag 0 (wire type 2)", nullptr},
    {"FavoriteProto", "4000", nullptr, "proto: wrong wireType = 0 for field OriginNdAdd", nullptr},
    // group operations and changes
    {"GroupOperationContent", "1028", R"({"group_operation_types":40})", nullptr, "1028"},
    {"GroupOperationContent", "108180808010", R"({"group_operation_types":1})", nullptr, "1001"},
    {"GroupOperationContent", "1200", nullptr, "proto: wrong wireType = 2 for field GroupOperationTypes", nullptr},
    {"GroupOperationContent", "1800", nullptr, "proto: wrong wireType = 0 for field GroupMember", nullptr},
    {"GroupOperationContent", "1a001a00", R"({"group_member":[{},{}]})", nullptr, "1a001a00"},
    {"GroupOperationContent", "32003200", R"({"operationMember":{}})", nullptr, "3200"},
    {"GroupOperationContent", "2a020a00", R"({"groupConfig":{}})", "proto: wrong wireType = 2 for field IsRename",
     nullptr},
    {"GroupOperationContent", "04", nullptr, "proto: GroupOperationContent: wiretype end group for non-group",
     nullptr},
    {"GroupMemberChange", "5a0107", R"({})", nullptr, "5a0107"},
    {"GroupMemberChange", "02", nullptr, "proto: GroupMemberChange: illegal tag 0 (wire type 2)", nullptr},
    {"GroupMemberChange", "3000", nullptr, "proto: wrong wireType = 0 for field ChangeList", nullptr},
    {"GroupMemberChange", "32021000", R"({"change_list":[{}]})", "proto: wrong wireType = 0 for field MemberId",
     nullptr},
    {"GroupEntity", "2000", nullptr, "proto: wrong wireType = 0 for field MessageList", nullptr},
    {"GroupEntity", "5000", nullptr, "proto: wrong wireType = 0 for field GroupMessageList", nullptr},
    {"TransferGroup", "02", nullptr, "proto: TransferGroup: illegal tag 0 (wire type 2)", nullptr},
    {"ChangePermission", "1807", R"({"member_status":7})", nullptr, "1807"},
    // friends and profiles
    {"AddFriendReachMsg", "0802", R"({"state":true})", nullptr, "0801"},
    {"AddFriendReachMsg", "0800", R"({})", nullptr, ""},
    {"AddFriendReachMsg", "0a00", nullptr, "proto: wrong wireType = 2 for field State", nullptr},
    {"UserInfoMsg", "4a0512016e1801" "4a0312016d", R"({"domainList":{"nodeId":"m","cmd":1}})", nullptr, nullptr},
    {"UserInfoMsg", "0a01615001" "6a0131", R"({"nic":"a"})", nullptr, "0a016150016a0131"},
    {"UserInfoMsg", "0a016150014a00", R"({"nic":"a","domainList":{}})", nullptr, "0a01614a005001"},
    {"UserInfoMsg", "4800", nullptr, "proto: wrong wireType = 0 for field DomainList", nullptr},
    {"UserInfoMsg", "4a021a00", R"({"domainList":{}})", "proto: wrong wireType = 2 for field Cmd", nullptr},
    {"UserInfoMsg", "4000", nullptr, "proto: wrong wireType = 0 for field MaxGpVcMbr", nullptr},
    {"AddFriendMsg", "02", nullptr, "proto: AddFriendMsg: illegal tag 0 (wire type 2)", nullptr},
    // contact, block and black lists
    {"BlockList", "288580808010", R"({"version":5})", nullptr, "2805"},
    {"AddrData", "0a0141120178", R"({"type":"eA=="})", nullptr, "1201780a0141"},
    {"AddrData", "1a0100", R"({"content":{}})", "proto: BlockList: illegal tag 0 (wire type 0)", nullptr},
    {"AddrData", "1a00", R"({"content":{}})", nullptr, "1a00"},
    {"AddBlackListData", "1a0408011200" "1a04080212 00", R"({"content":{"version":2,"list":[{},{}]}})", nullptr,
     "1a06080212001200"},
    {"AddBlackListData", "1a0408011200" "1a021200", R"({"content":{"version":1,"list":[{},{}]}})", nullptr,
     "1a06080112001200"},
    {"BlackListContent", "1000", nullptr, "proto: wrong wireType = 0 for field List", nullptr},
    {"BlackItem", "3a00", nullptr, "proto: wrong wireType = 2 for field BlackState", nullptr},
    {"BlackItem", "02", nullptr, "proto: BlackItem: illegal tag 0 (wire type 2)", nullptr},
    {"AddrData", "04", nullptr, "proto: AddrData: wiretype end group for non-group", nullptr},
    // contact sync
    {"ContactGroupBlockParam", "38050801", R"({"contactVersion":1})", nullptr, "08013805"},
    {"ContactGroupBlockParam", "2800", nullptr, "proto: wrong wireType = 0 for field GroupListVersion", nullptr},
    {"ContactGroupBlockParam", "04", nullptr, "proto: ContactGroupBlockParam: wiretype end group for non-group",
     nullptr},
    {"ContactGroupBlockParam", "2a00", R"({"groupListVersion":[{}]})", nullptr, "2a00"},
    // media calls
    {"MediaRequestAnswer", "0a060a01611a0173" "0a030a0162", R"({"from":{"addr":"b","sdp":"s"}})", nullptr, nullptr},
    {"MediaRequestAnswer", "4801", R"({})", nullptr, "4801"},
    {"MediaRequestCandidate", "320167" "3802" "420178", R"({})", nullptr, "32016738024201 78"},
    {"MediaRequestInnerRoom", "3001", R"({})", nullptr, "3001"},
    {"MediaNodeData", "2200", nullptr, "proto: wrong wireType = 2 for field Status", nullptr},
    {"MediaNodeData", "24", nullptr, "proto: MediaNodeData: wiretype end group for non-group", nullptr},
    {"MediaRequestCandidate", "288580808010", R"({"sdpMLineIndex":5})", nullptr, "2805"},
    {"MediaRequestCandidate", "2a00", nullptr, "proto: wrong wireType = 2 for field SdpMLineIndex", nullptr},
    {"MediaRequestCloseCall", "0a020801", R"({"from":{}})", "proto: wrong wireType = 0 for field Addr", nullptr},
    {"MediaRequestOffer", "02", nullptr, "proto: MediaRequestOffer: illegal tag 0 (wire type 2)", nullptr},
};

TEST(ClientRecords, Decodings) { protort::testing::CheckDecodings(kPkg, kDecodings); }

TEST(ClientRecords, DecodingMergesIntoWhatIsThere) {
  GroupEntity e;
  ASSERT_TRUE(e.Unmarshal(Bytes("0a0161" "12040a020102" "3801" "2200")));
  ASSERT_TRUE(e.Unmarshal(Bytes("0a0162" "12031a0103" "3802" "2200" "7801")));
  EXPECT_EQ(e.ToJson(), R"({"group_list":["a","b"],"group_info":{"group_id":"AQI=","owner":"Aw=="},)"
                        R"("message_list":[{},{}],"type":2})");
  EXPECT_EQ(utils::HexEncode(*e.XXX_unrecognized), "7801");
  e.XXX_DiscardUnknown();
  EXPECT_FALSE(e.XXX_unrecognized);
}

TEST(ClientRecords, DiscardUnknownReachesNestedRecords) {
  GroupMemberChange c;
  ASSERT_TRUE(c.Unmarshal(Bytes("5a0107" "1a03880101" "3203880101" "22027801")));
  c.XXX_DiscardUnknown();
  EXPECT_EQ(utils::HexEncode(c.Marshal()), "1a0022003200");
}

// A failure in a record of another file carries that file's error values.
TEST(ClientRecords, ErrorValuesNameTheFailingFile) {
  const std::string overflow = "60ffffffffffffffffffff01";  // GroupInfo.version, eleven bytes
  GroupOperationContent top;
  auto st = top.Unmarshal(Bytes("10ffffffffffffffffffff01"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrIntOverflowGroupOperation);
  EXPECT_NE(st.error(), ErrIntOverflowSdkMessage);

  GroupOperationContent nested;
  st = nested.Unmarshal(Bytes("220c" + overflow));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrIntOverflowSdkMessage);
  EXPECT_NE(st.error(), ErrIntOverflowGroupOperation);

  // A length that is negative as 64 bits, in the outer and in a nested record.
  const std::string negative = "ffffffffffffffffff01";
  GroupOperationContent outer_len;
  st = outer_len.Unmarshal(Bytes("0a" + negative));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrInvalidLengthGroupOperation);
  GroupOperationContent inner_len;
  st = inner_len.Unmarshal(Bytes("220b0a" + negative));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrInvalidLengthSdkMessage);
  EXPECT_EQ(st.error().message(), "proto: negative length found during unmarshaling");

  // Same texts, distinct values.
  const utils::Error* all[] = {&ErrInvalidLengthGroupOperation, &ErrIntOverflowGroupOperation,
                               &ErrUnexpectedEndOfGroupGroupOperation, &ErrInvalidLengthSdkMessage,
                               &ErrIntOverflowSdkMessage, &ErrUnexpectedEndOfGroupSdkMessage};
  for (size_t i = 0; i < std::size(all); ++i) {
    for (size_t j = i + 1; j < std::size(all); ++j) EXPECT_NE(*all[i], *all[j]) << i << " " << j;
  }
  EXPECT_EQ(ErrUnexpectedEndOfGroupSdkMessage.message(), ErrUnexpectedEndOfGroupGroupOperation.message());
  EXPECT_EQ(ErrIntOverflowSdkMessage.message(), "proto: integer overflow");
}

TEST(ClientRecords, EnumValuesCarryUnknownNumbers) {
  EXPECT_EQ(String(GroupOperationTypes::REMOVE), "REMOVE");
  EXPECT_EQ(String(GroupOperationTypes::UPDATE_GROUP_DOMAIN), "UPDATE_GROUP_DOMAIN");
  EXPECT_EQ(String(static_cast<GroupOperationTypes>(32)), "32");
  EXPECT_EQ(String(static_cast<GroupOperationTypes>(-1)), "-1");
  EXPECT_EQ(String(MemberStatus::Remove), "Remove");
  EXPECT_EQ(String(static_cast<MemberStatus>(5)), "5");
  EXPECT_EQ(GroupOperationTypes_name.size(), 32u);
  EXPECT_EQ(GroupOperationTypes_value.size(), 32u);
  EXPECT_EQ(GroupOperationTypes_name.at(8), "UPDATE_QUITE");
  EXPECT_EQ(GroupOperationTypes_value.at("NOT_DISTURB"), 28);
  EXPECT_EQ(MemberStatus_name.size(), 5u);
  EXPECT_EQ(MemberStatus_value.at("MASSES"), 2);
  EXPECT_EQ(MemberStatus_name.at(3), "DEL");
  EXPECT_EQ(EnumDescriptor(GroupOperationTypes{}).first, FileDescriptorGroupOperation());
  EXPECT_EQ(EnumDescriptor(GroupOperationTypes{}).second, std::vector<int>{0});
  EXPECT_EQ(EnumDescriptor(MemberStatus{}).first, FileDescriptorSdkMessage());

  GroupOperationContent c;
  ASSERT_TRUE(c.Unmarshal(Bytes("1028")));
  EXPECT_EQ(static_cast<int32_t>(c.GetGroupOperationTypes()), 40);
  EXPECT_EQ(utils::HexEncode(c.Marshal()), "1028");
}

TEST(ClientRecords, GettersOfAbsentRecordsGiveZeroValues) {
  const GroupMemberChange* none = nullptr;
  const GroupMemberChange& c = protort::Or(none);
  EXPECT_EQ(c.GetGroupOperationTypes(), 0);
  EXPECT_FALSE(c.GroupInfo);
  EXPECT_EQ(c.GetGroupInfo().GetGroupConfig().GetNum(), 0);
  EXPECT_TRUE(c.GetChangeList().empty());
  EXPECT_EQ(c.GetRawContent(), "");
  EXPECT_EQ(protort::Or<GroupMember>(nullptr).GetMemberStatus(), MemberStatus::OWNER);
  BlockList b;
  b.BlockList_ = {"x"};
  EXPECT_EQ(b.GetBlockList(), std::vector<std::string>{"x"});
  ContactGroupBlockParam p;
  p.GroupVersion = 7;
  EXPECT_EQ(p.GetGroupVersion(), 7);
}

TEST(ClientRecords, DescriptorPositions) {
  EXPECT_EQ(BufferMsg().Descriptor().second, std::vector<int>{0});
  EXPECT_EQ(UserDomain().Descriptor().second, std::vector<int>{8});
  EXPECT_EQ(GroupInfo().Descriptor().second, std::vector<int>{13});
  EXPECT_EQ(GroupMemberChange().Descriptor().second, std::vector<int>{21});
  EXPECT_EQ(BlackItem().Descriptor().second, std::vector<int>{30});
  EXPECT_EQ(MsgDelReq().Descriptor().second, std::vector<int>{38});
  EXPECT_EQ(GroupVersion().Descriptor().second, std::vector<int>{40});
  EXPECT_EQ(GroupVersion().Descriptor().first, FileDescriptorSdkMessage());
  EXPECT_EQ(ChangePermission().Descriptor().second, std::vector<int>{2});
  EXPECT_EQ(ChangePermission().Descriptor().first, FileDescriptorGroupOperation());
}

TEST(ClientRecords, MarshalIntoBuffers) {
  GroupConfig g;
  g.IsRename = 1;
  g.GroupId = "g";
  std::string buf(8, 'x');
  auto n = g.MarshalToSizedBuffer(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(utils::HexEncode(buf), "787878" "08014a0167");
  std::string small(4, 'x');
  EXPECT_FALSE(g.MarshalTo(small));
  std::string out;
  g.XXX_Marshal(out, true);
  EXPECT_EQ(out, g.Marshal());
  GroupConfig merged;
  merged.Num = 3;
  merged.XXX_Merge(g);
  EXPECT_EQ(utils::HexEncode(merged.Marshal()), "080130034a0167");
}

}  // namespace
}  // namespace go_proto

namespace go_proto {
namespace {

TEST(ClientRecords, SkipRoutinesMeasureOneFieldWithTheFilesErrors) {
  struct Case {
    const char* in;
    int64_t n;
  } ok[] = {{"0801ff", 2}, {"0a03616263", 5}, {"0b08010b0c0c0a", 6}, {"1101020304050607", 9}, {"150102", 5}};
  for (const auto& c : ok) {
    SCOPED_TRACE(c.in);
    auto n = skipSdkMessage(*utils::HexDecode(c.in));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.n);  // fixed widths may run past the input
  }
  EXPECT_EQ(skipSdkMessage(*utils::HexDecode("0c")).error(), ErrUnexpectedEndOfGroupSdkMessage);
  EXPECT_EQ(skipGroupOperation(*utils::HexDecode("0c")).error(), ErrUnexpectedEndOfGroupGroupOperation);
  EXPECT_EQ(skipGroupOperation(*utils::HexDecode("0affffffffffffffffff01")).error(), ErrInvalidLengthGroupOperation);
  EXPECT_EQ(skipSdkMessage(*utils::HexDecode("08ffffffffffffffffffff01")).error(), ErrIntOverflowSdkMessage);
  EXPECT_EQ(skipSdkMessage(*utils::HexDecode("0b0801")).error().message(), "unexpected EOF");
  EXPECT_EQ(skipSdkMessage(*utils::HexDecode("0e")).error().message(), "proto: illegal wireType 6");
}

}  // namespace
}  // namespace go_proto
