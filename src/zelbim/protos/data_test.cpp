#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "protort/registry.h"
#include "protort/testing/gunzip.h"
#include "utils/hex.h"
#include "zelbim/protos/testing/all_fields.h"
#include "zelbim/protos/common_data.pb.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/data_codes.h"
#include "zelbim/protos/device.pb.h"
#include "zelbim/protos/msg_ids.h"

namespace go_protos {
namespace {

using protort::test_support::Gunzip;

using test_support::Unhex;
using test_support::Hex;

std::unique_ptr<protort::Message> NewData(std::string_view name) {
  return protort::GlobalRegistry().New("go_protos." + std::string(name));
}

// One record's fields as "number name [repeated ]type" joined by "; ", the
// type being the scalar type's name or the nested record's full name.
std::string Fields(const google::protobuf::DescriptorProto& m) {
  std::string out;
  for (const auto& f : m.field()) {
    if (!out.empty()) out += "; ";
    out += std::to_string(f.number()) + " " + f.name() + " ";
    if (f.label() == google::protobuf::FieldDescriptorProto::LABEL_REPEATED) out += "repeated ";
    out += f.has_type_name()
               ? f.type_name()
               : google::protobuf::FieldDescriptor::TypeName(static_cast<google::protobuf::FieldDescriptor::Type>(f.type()));
  }
  return out;
}

// Every record with every field set (nested records two levels deep, lists
// of two), built and encoded by python3-protobuf from the same schemas
// (data_vectors.py).
TEST(DataSchema, AllFieldsRoundTrip) {
  const test_support::AllFieldsCase cases[] = {
#include "data_all_fields.inc"
#include "zelbim/protos/testing/hex_text.h"
  };
  EXPECT_EQ(std::size(cases), 48u);
  test_support::CheckAllFieldsRoundTrip(cases);
}

TEST(DataSchema, RegisteredInDeclarationOrder) {
  struct File {
    const char* name;
    std::vector<const char*> records;
  } files[] = {
      {"common_data.proto", {"SDKData", "OriginalData", "Key", "ReportSub", "subTables", "MessageRecv"}},
      {"data.proto",
       {"ContactGroupBlockParam", "ContactGroupBlockResult", "MessageData", "ChatMsgState", "GroupMsgState",
        "ToBeUploadData", "ToBeUploadDataList", "MessageDataRecv", "GroupMessageRecv", "UserMessageRecv",
        "ReadMsgDelVersion", "RecvVer", "LoadDataRequest", "GlobalBusinessReq", "AddrMidRec", "GroupMemDevRec",
        "StringSlice", "ForwardMessageHead", "ForwardMessageBody", "ForwardMsgData", "UserFriendMsgAwake",
        "LoginPwd", "LoginInfo", "DelFileMsg", "P2PMessageNotice", "P2PMessageNoticeRecv", "BlockStrangerRequest",
        "BlockStrangerList", "ActionMachine", "AuthorizedLogin", "P2pMsgData", "GroupMemberModel",
        "GroupPwdModel", "CloudMessage", "commonData", "reportData"}},
      {"device.proto",
       {"deviceProxy", "deviceProxyList", "bindDeviceProxy", "deviceData", "deviceDataList", "deviceNoticeConfig"}},
  };
  for (const auto& f : files) test_support::CheckRegisteredInOrder(f.name, f.records);
}

// The registered descriptors: name, package, syntax, imports, the records in
// registration order, each record's Descriptor() giving the same bytes.
// Their lengths are not fixed by anything peers read.
TEST(DataSchema, Descriptors) {
  struct Case {
    const char* file;
    std::set<std::string> imports;
  } cases[] = {
      {"common_data.proto", {}},
      {"data.proto", {"group_info.proto", "usermessage.proto"}},
      {"device.proto", {}},
  };
  const auto& reg = protort::GlobalRegistry();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const protort::FileInfo* file = reg.FindFile(c.file);
    ASSERT_NE(file, nullptr);
    google::protobuf::FileDescriptorProto proto;
    ASSERT_TRUE(proto.ParseFromString(Gunzip(file->gz_descriptor).value()));
    EXPECT_EQ(proto.name(), c.file);
    EXPECT_EQ(proto.package(), "go_protos");
    EXPECT_EQ(proto.syntax(), "proto3");
    EXPECT_EQ(std::set<std::string>(proto.dependency().begin(), proto.dependency().end()), c.imports);
    std::vector<std::string> records;
    for (const auto& n : reg.TypeNames()) {
      const auto* info = reg.FindMessage(n);
      if (info != nullptr && info->file == c.file) records.push_back(n);
    }
    ASSERT_EQ(proto.message_type_size(), static_cast<int>(records.size()));
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ("go_protos." + proto.message_type(static_cast<int>(i)).name(), records[i]);
      EXPECT_EQ(reg.New(records[i])->Descriptor().first, file->gz_descriptor) << records[i];
    }
  }
}

// The descriptors carry the fields as the records' tables give them.
TEST(DataSchema, DescriptorFields) {
  struct Case {
    const char* file;
    const char* record;
    const char* fields;
  } cases[] = {
      {"common_data.proto", "SDKData",
       "1 data repeated .go_protos.OriginalData; 2 time int64; 3 from string; 4 to string; 5 token string"},
      {"common_data.proto", "OriginalData",
       "1 index string; 2 data64 string; 3 sign_data string; 4 ver int64; 5 edpuk string; 6 op uint32; "
       "7 time int64; 8 tx_hash string; 9 db_method string; 10 keys .go_protos.Key; 11 crud string; "
       "12 search_type string"},
      {"common_data.proto", "Key", "1 key string; 2 key2 string; 3 limit string"},
      {"common_data.proto", "ReportSub", "1 u_id string; 2 sub_table repeated .go_protos.subTables; 3 mid string"},
      {"common_data.proto", "subTables",
       "1 db_method string; 2 tables .go_protos.Key; 3 page_size int32; 4 start_index int32; 5 asc int32"},
      {"common_data.proto", "MessageRecv", "1 addr string; 2 recvIds repeated int64"},
      {"device.proto", "deviceProxy",
       "1 addr string; 2 machine_id string; 3 proxy_id string; 4 is_online bool; 5 version int64; 6 sign string; "
       "7 edPuk bytes; 8 checkOnline bool; 9 ip string; 10 countryCode string; 11 web_sign string; "
       "12 updatetime int64"},
      {"device.proto", "deviceProxyList",
       "1 addr string; 2 machine_id string; 3 list repeated .go_protos.deviceProxy; 4 officialGroupManager string; "
       "5 officialGroupId repeated string; 6 updatetime int64"},
      {"device.proto", "bindDeviceProxy", "1 addr string; 2 proxy .go_protos.deviceProxy"},
      {"device.proto", "deviceData",
       "1 addr string; 2 machine_id string; 3 data bytes; 4 sign string; 5 version int64; 6 edPuk bytes; "
       "7 op int32; 8 web_sign string; 9 is_online bool"},
      {"device.proto", "deviceDataList",
       "1 addr string; 2 list repeated .go_protos.deviceData; 3 version int64; 4 ver int64"},
      {"device.proto", "deviceNoticeConfig",
       "1 addr string; 2 machine_id string; 3 msg_notice bool; 4 call_notice bool; 5 msg_vibrate bool; "
       "6 msg_voice bool; 7 call_vibrate bool; 8 call_voice bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    const protort::FileInfo* file = protort::GlobalRegistry().FindFile(c.file);
    ASSERT_NE(file, nullptr);
    google::protobuf::FileDescriptorProto proto;
    ASSERT_TRUE(proto.ParseFromString(Gunzip(file->gz_descriptor).value()));
    auto m = NewData(c.record);
    ASSERT_NE(m, nullptr);
    int index = m->Descriptor().second.at(0);
    ASSERT_LT(index, proto.message_type_size());
    EXPECT_EQ(proto.message_type(index).name(), c.record);
    EXPECT_EQ(Fields(proto.message_type(index)), c.fields);
  }
}

constexpr const char* kAddr = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kAddrHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Worked encodings: the JSON form encodes to the bytes, and the bytes decode
// back to the same record.
TEST(DataSchema, WorkedEncodings) {
  struct Case {
    const char* type;
    std::string json;
    std::string hex;
  } cases[] = {
      {"GlobalBusinessReq", R"({"msg_id":700})", "08bc05"},
      {"GlobalBusinessReq", std::string(R"({"from":")") + kAddr + R"(","to":")" + kAddr + R"(","data":"YWI=","msg_id":706})",
       std::string("08c20512026162") + "1a20" + kAddrHex + "2220" + kAddrHex},
      {"MessageRecv", R"({"addr":"a","recvIds":[1,-1]})", "0a0161120b01ffffffffffffffffff01"},
      {"OriginalData", R"({"keys":{}})", "5200"},
      {"ReportSub", R"({"sub_table":[{}]})", "1200"},
      {"subTables", R"({"page_size":-1})", "18ffffffffffffffffff01"},
      {"MessageData", R"({"Addr":"2"})", "520132"},
      {"MessageData", R"({"userMessageListV2":[""]})", "9a0100"},
      {"MessageData", R"({"groupSysMsgV2":["YWI="]})", "8a01026162"},
      {"MessageData", R"({"groupSysMsgV2":["","YWI="]})", "8a01008a01026162"},
      {"ContactGroupBlockParam", R"({"TypeParam":-1})", "30ffffffffffffffffff01"},
      {"ContactGroupBlockParam", "{}", ""},
      {"LoadDataRequest", R"({"param":{}})", "0a00"},
      {"LoadDataRequest", std::string(R"({"param":{"TypeParam":3},"From":")") + kAddr + R"(","MachineId":"m","cmd":1})",
       std::string("0a0230032220") + kAddrHex + "2a016d3001"},
      {"ReadMsgDelVersion", R"({"from":"a","version":5})", "0a01612005"},
      {"ReadMsgDelVersion", R"({"begin_version":1})", "2801"},
      {"ChatMsgState", R"({"userId":"A","friendId":"B","min":5,"max":9,"state":1})", "0a01411a0142200528093001"},
      {"ChatMsgState", R"({"state":-1})", "30ffffffffffffffffff01"},
      {"RecvVer", R"({"verKey":"k"})", "0a016b"},
      {"GroupMessageRecv", R"({"messageVersion":[1,300,-1]})", "220d01ac02ffffffffffffffffff01"},
      {"GroupMsgState", R"({"isSys":true})", "4001"},
      {"ToBeUploadData", R"({"isDel":true})", "2001"},
      {"GroupMessageRecv", "{}", ""},
      {"UserMessageRecv", "{}", ""},
      {"GroupMessageRecv", R"({"ToBeUploadDataList":{}})", "3a00"},
      {"UserMessageRecv", R"({"ToBeUploadDataList":{}})", "3a00"},
      {"AddrMidRec", "{}", ""},
      {"ActionMachine", R"({"op":-1,"machine_id":"m"})", "08ffffffffffffffffff0112016d"},
      {"ActionMachine", R"({"Machine":{}})", "2200"},
      {"AuthorizedLogin", R"({"ActionMachine":[{},{}]})", "5a005a00"},
      {"P2PMessageNoticeRecv", R"({"keys":["","a"]})", "1a001a0161"},
      {"LoginInfo", R"({"is_anon_login":true,"is_set_wallet":true})", "28013001"},
      {"commonData", R"({"key":"k","opType":-1})", "0a016b10ffffffffffffffffff01"},
      {"GroupMemberModel", R"({"delCurPubKeys":["",""]})", "2a002a00"},
      {"CloudMessage", R"({"msgType":2,"msgList":[""]})", "08021200"},
      {"ForwardMsgData", R"({"head":{}})", "0a00"},
      {"StringSlice", "{}", ""},
      {"BlockStrangerList", "{}", ""},
      {"reportData", R"({"messageId":1})", "0801"},
      {"deviceProxy", R"({"addr":"A","is_online":true,"version":3})", "0a014120012803"},
      {"deviceProxy", R"({"addr":"A","is_online":true,"version":-1})", "0a0141200128ffffffffffffffffff01"},
      {"deviceProxy", "{}", ""},
      {"deviceNoticeConfig", R"({"msg_notice":true,"call_voice":true})", "18014001"},
      {"bindDeviceProxy", R"({"proxy":{}})", "1200"},
      {"deviceProxyList", R"({"list":[{}]})", "1a00"},
      {"deviceDataList", R"({"list":[{}]})", "1200"},
      {"deviceData", R"({"op":-1})", "38ffffffffffffffffff01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + (" " + c.json));
    auto m = NewData(c.type);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->FromJson(c.json));
    EXPECT_EQ(Hex(m->Marshal()), c.hex);
    EXPECT_EQ(m->Size(), c.hex.size() / 2);
    auto back = NewData(c.type);
    ASSERT_TRUE(back->Unmarshal(Unhex(c.hex)));
    EXPECT_EQ(Hex(back->Marshal()), c.hex);
    EXPECT_EQ(back->ToJson(), m->ToJson());
  }
}

// Decoding: the record read back as JSON, or the error text, and where the
// input carries unknown fields the re-encoding (known fields first). The
// re-encodings of merged, repeated and unknown fields are python3-protobuf's
// (data_vectors.py).
TEST(DataSchema, Decodings) {
  const test_support::DecodeCase cases[] = {
      // Packed and unpacked versions, mixed, empty and short blocks.
      {"GroupMessageRecv", "200120ac0220ffffffffffffffffff01", R"({"messageVersion":[1,300,-1]})", nullptr,
       "220d01ac02ffffffffffffffffff01"},
      {"GroupMessageRecv", "2202010220" "03", R"({"messageVersion":[1,2,3]})", nullptr, "2203010203"},
      {"GroupMessageRecv", "2200", "{}", nullptr, ""},
      {"GroupMessageRecv", "220501", nullptr, "unexpected EOF", nullptr},
      {"MessageRecv", "1001" "120102", R"({"recvIds":[1,2]})", nullptr, "12020102"},
      // A group receipt in the client layout (one upload item in field 7)
      // is refused with the error, not dropped.
      {"GroupMessageRecv", "3a020801", nullptr, "proto: wrong wireType = 0 for field Addr", nullptr},
      {"GroupMessageRecv", "3a021001", nullptr, "proto: wrong wireType = 0 for field List", nullptr},
      // Unknown fields survive at every depth of the bundle.
      {"MessageData", "b20100" "3203e00101" "3a061a0278014801" "7a022001",
       R"({"userMessageList":[{}],"RecvData":{"ToBeUploadDataList":[{}]},"noticeData":[{}]})", nullptr,
       "3203e001013a061a02780148017a022001b20100"},
      {"MessageData", "b20100520132", R"({"Addr":"2"})", nullptr, "520132b20100"},
      {"MessageData", "880100", nullptr, "proto: wrong wireType = 0 for field GroupSysMsgV2", nullptr},
      {"MessageData", "00", nullptr, "proto: MessageData: illegal tag 0 (wire type 0)", nullptr},
      {"MessageData", "0c", nullptr, "proto: MessageData: wiretype end group for non-group", nullptr},
      {"MessageData", "9a01009a0100", R"({"userMessageListV2":["",""]})", nullptr, "9a01009a0100"},
      {"ContactGroupBlockParam", "2a050a01", nullptr, "unexpected EOF", nullptr},
      {"ContactGroupBlockParam", "30ffffffff0f", R"({"TypeParam":-1})", nullptr, "30ffffffffffffffffff01"},
      {"LoadDataRequest", "0a00", R"({"param":{}})", nullptr, "0a00"},
      {"commonData", "00", nullptr, "proto: commonData: illegal tag 0 (wire type 0)", nullptr},
      {"commonData", "1200", nullptr, "proto: wrong wireType = 2 for field OpType", nullptr},
      {"reportData", "0c", nullptr, "proto: reportData: wiretype end group for non-group", nullptr},
      {"reportData", "20", nullptr, "proto: wrong wireType = 0 for field EdPuk", nullptr},
      {"P2pMsgData", "0800", nullptr, "proto: wrong wireType = 0 for field ToAddr", nullptr},
      {"GlobalBusinessReq", "0a", nullptr, "proto: wrong wireType = 2 for field MsgId", nullptr},
      {"GlobalBusinessReq", "02", nullptr, "proto: GlobalBusinessReq: illegal tag 0 (wire type 2)", nullptr},
      {"GlobalBusinessReq", "0c", nullptr, "proto: GlobalBusinessReq: wiretype end group for non-group", nullptr},
      {"GlobalBusinessReq", "2200", nullptr, nullptr, ""},
      {"CloudMessage", "1200", R"({"msgList":[""]})", nullptr, "1200"},
      {"AuthorizedLogin", "5a005a00", R"({"ActionMachine":[{},{}]})", nullptr, "5a005a00"},
      {"deviceProxy", "38", nullptr, "proto: wrong wireType = 0 for field EdPuk", nullptr},
      {"deviceProxyList", "02", nullptr, "proto: deviceProxyList: illegal tag 0 (wire type 2)", nullptr},
      {"deviceProxy", "0a0141" "e00101", R"({"addr":"A"})", nullptr, "0a0141e00101"},
      {"deviceData", "38ffffffff0f", R"({"op":-1})", nullptr, "38ffffffffffffffffff01"},
      {"ChatMsgState", "30ffffffff0f", R"({"state":-1})", nullptr, "30ffffffffffffffffff01"},
      // Two entries of one nested record merge: the second's fields win.
      {"MessageData", "5a060a0141120142" "5a030a0143", nullptr, nullptr, "5a060a0143120142"},
      {"UserMessageRecv", "3a021200" "3a0412020801", nullptr, nullptr, "3a06120012020801"},
      {"ActionMachine", "22050a01411803" "22030a0142", nullptr, nullptr, "22050a01421803"},
      // A scalar met twice keeps the last value.
      {"AuthorizedLogin", "0a01612001" "0a01622002", R"({"from_addr":"b","method":2})", nullptr, "0a01622002"},
      {"commonData", "10ffffffffffffffffff01", R"({"opType":-1})", nullptr, "10ffffffffffffffffff01"},
      {"commonData", "108280808010", R"({"opType":2})", nullptr, "1002"},
      {"CloudMessage", "120161" "1200", R"({"msgList":["YQ==",""]})", nullptr, "1201611200"},
      // Unknown fields keep their input order, after the known ones; an
      // unknown group is kept whole with the groups inside it.
      {"AuthorizedLogin", "620161" "0a0161" "f80701", R"({"from_addr":"a"})", nullptr, "0a0161620161f80701"},
      {"AuthorizedLogin", "6b7308017408016c" "0a0161", R"({"from_addr":"a"})", nullptr, "0a01616b7308017408016c"},
      {"AuthorizedLogin", "6b0801", nullptr, "unexpected EOF", nullptr},
      {"AuthorizedLogin", "69010203", nullptr, "unexpected EOF", nullptr},
      {"AuthorizedLogin", "0a0561", nullptr, "unexpected EOF", nullptr},
      {"AuthorizedLogin", "0affffffffffffffffffff01", nullptr, "proto: integer overflow", nullptr},
      {"AuthorizedLogin", "0800", nullptr, "proto: wrong wireType = 0 for field FromAddr", nullptr},
      {"AuthorizedLogin", "0b", nullptr, "proto: wrong wireType = 3 for field FromAddr", nullptr},
      {"AuthorizedLogin", "a406", nullptr, "proto: AuthorizedLogin: wiretype end group for non-group", nullptr},
      {"P2pMsgData", "00", nullptr, "proto: P2pMsgData: illegal tag 0 (wire type 0)", nullptr},
      {"OriginalData", "30ffffffffffffffffff01", R"({"op":4294967295})", nullptr, "30ffffffff0f"},
      {"AuthorizedLogin", "0a80808080808080808001", nullptr, "proto: negative length found during unmarshaling",
       nullptr},
  };
  test_support::CheckDecodings(cases);
}

// A bytes entry of length 0 is present and empty.
TEST(DataSchema, EmptyBytesPresent) {
  GlobalBusinessReq r;
  ASSERT_TRUE(r.Unmarshal(Unhex("2200")));
  ASSERT_TRUE(r.From.has_value());
  EXPECT_TRUE(r.From->empty());
  EXPECT_FALSE(r.To.has_value());
  EXPECT_EQ(r.Size(), 0u);
}

// The wrapper's byte strings tell absent from empty; a group request has no
// from at all.
TEST(DataSchema, WrapperPresence) {
  GlobalBusinessReq empty;
  ASSERT_TRUE(empty.Unmarshal(""));
  EXPECT_EQ(empty.GetMsgId(), 0u);
  EXPECT_FALSE(empty.Data.has_value());
  EXPECT_FALSE(empty.To.has_value());
  EXPECT_FALSE(empty.From.has_value());

  GlobalBusinessReq group;
  ASSERT_TRUE(group.Unmarshal(Unhex("088240" "12026162" "1a026768")));
  EXPECT_EQ(group.GetMsgId(), zelbim::msgid::MSGID_IMNEW_send_group_msg_v3);
  EXPECT_EQ(group.GetTo(), "gh");
  EXPECT_FALSE(group.From.has_value());
}

// Decoding merges into what the record holds: lists grow, an empty input
// changes nothing, a present empty Sign stays present.
TEST(DataSchema, AuthorizedLoginMerges) {
  const std::string two = Unhex("5a020801" "5a020802");
  AuthorizedLogin m;
  ASSERT_TRUE(m.Unmarshal(two));
  ASSERT_EQ(m.ActionMachine.size(), 2u);
  EXPECT_EQ(m.ActionMachine[0].Op, action_machine::AddMachine);
  ASSERT_TRUE(m.Unmarshal(two));
  ASSERT_EQ(m.ActionMachine.size(), 4u);
  EXPECT_EQ(m.ActionMachine[3].Op, action_machine::UpdateMachine);
  const std::string before = m.Marshal();
  ASSERT_TRUE(m.Unmarshal(""));
  EXPECT_EQ(m.Marshal(), before);

  AuthorizedLogin s;
  ASSERT_TRUE(s.Unmarshal(Unhex("4a00")));
  ASSERT_TRUE(s.Sign.has_value());
  EXPECT_TRUE(s.Sign->empty());
}

// A broken machine record inside a login fails with the error value of its
// own file, and the partly decoded entry stays in the list.
TEST(DataSchema, NestedErrorKeepsEntry) {
  AuthorizedLogin m;
  auto st = m.Unmarshal(Unhex("5a0e" "220c" "18ffffffffffffffffffff01"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error() == ErrIntOverflowUsermessage);
  EXPECT_FALSE(st.error() == ErrIntOverflowData);
  ASSERT_EQ(m.ActionMachine.size(), 1u);
  EXPECT_NE(m.ActionMachine[0].Machine.get(), nullptr);

  AuthorizedLogin top;
  st = top.Unmarshal(Unhex("0affffffffffffffffffff01"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error() == ErrIntOverflowData);
}

// Present, empty bytes; the entries decoded before a failing one are kept.
TEST(DataSchema, DeviceRecordsTyped) {
  DeviceProxy p;
  ASSERT_TRUE(p.Unmarshal(Unhex("3a00")));
  ASSERT_TRUE(p.EdPuk.has_value());
  EXPECT_TRUE(p.EdPuk->empty());
  DeviceData d;
  ASSERT_TRUE(d.Unmarshal(Unhex("1a00")));
  ASSERT_TRUE(d.Data.has_value());
  EXPECT_TRUE(d.Data->empty());
  EXPECT_EQ(d.Size(), 0u);
  DeviceDataList l;
  auto st = l.Unmarshal(Unhex("12030a0141" "12014a"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "proto: wrong wireType = 2 for field IsOnline");
  EXPECT_EQ(l.List.size(), 2u);
}

// The packed list as typed values (this also links the common records in).
TEST(DataSchema, RecvIdsTyped) {
  MessageRecv m;
  ASSERT_TRUE(m.Unmarshal(Unhex("120b01ffffffffffffffffff01" "1002")));
  EXPECT_EQ(m.RecvIds, (std::vector<int64_t>{1, -1, 2}));
}

}  // namespace
}  // namespace go_protos
