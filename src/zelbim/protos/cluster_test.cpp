// Cluster state, cluster task and sync records: encodings, decoding errors
// and their identities, merging, registration, descriptors, nesting limits.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>

#include "protort/registry.h"
#include "protort/testing/gunzip.h"
#include "utils/hex.h"
#include "zelbim/protos/cluster_info.pb.h"
#include "zelbim/protos/common_data.pb.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/device.pb.h"
#include "zelbim/protos/group_info.pb.h"
#include "zelbim/protos/group_raft.pb.h"
#include "zelbim/protos/media.pb.h"
#include "zelbim/protos/sync_data.pb.h"
#include "zelbim/protos/task_info.pb.h"
#include "zelbim/protos/testing/all_fields.h"
#include "zelbim/protos/usermessage.pb.h"

namespace go_protos {
namespace {

using protort::test_support::Gunzip;

using test_support::NewRecord;

using test_support::Unhex;
using test_support::Hex;

// The package's three error values per file, in file-name order.
struct FileErrorValues {
  // ErrorsOf finds a row by this name, which comes from a CheckErrors call or from
  // ErrorCase::owner.
  const char* token;
  // Held as pointers to the package's own values: the texts are the same in each file, so only
  // comparing the values themselves tells which file reported an error.
  const utils::Error* invalid_length;
  const utils::Error* int_overflow;
  const utils::Error* unexpected_end_of_group;
};

const FileErrorValues kFileErrors[] = {
    {"ClusterInfo", &ErrInvalidLengthClusterInfo, &ErrIntOverflowClusterInfo, &ErrUnexpectedEndOfGroupClusterInfo},
    {"CommonData", &ErrInvalidLengthCommonData, &ErrIntOverflowCommonData, &ErrUnexpectedEndOfGroupCommonData},
    {"Data", &ErrInvalidLengthData, &ErrIntOverflowData, &ErrUnexpectedEndOfGroupData},
    {"Device", &ErrInvalidLengthDevice, &ErrIntOverflowDevice, &ErrUnexpectedEndOfGroupDevice},
    {"GroupInfo", &ErrInvalidLengthGroupInfo, &ErrIntOverflowGroupInfo, &ErrUnexpectedEndOfGroupGroupInfo},
    {"GroupRaft", &ErrInvalidLengthGroupRaft, &ErrIntOverflowGroupRaft, &ErrUnexpectedEndOfGroupGroupRaft},
    {"Media", &ErrInvalidLengthMedia, &ErrIntOverflowMedia, &ErrUnexpectedEndOfGroupMedia},
    {"SyncData", &ErrInvalidLengthSyncData, &ErrIntOverflowSyncData, &ErrUnexpectedEndOfGroupSyncData},
    {"TaskInfo", &ErrInvalidLengthTaskInfo, &ErrIntOverflowTaskInfo, &ErrUnexpectedEndOfGroupTaskInfo},
    {"Usermessage", &ErrInvalidLengthUsermessage, &ErrIntOverflowUsermessage, &ErrUnexpectedEndOfGroupUsermessage},
};

// An unknown name fails the test but still returns a row, because the caller needs a valid
// reference to go on.
const FileErrorValues& ErrorsOf(std::string_view token) {
  for (const auto& f : kFileErrors) {
    if (token == f.token) return f;
  }
  ADD_FAILURE() << "no file " << token;
  return kFileErrors[0];
}

// The package start: 30 distinct values with the three shared texts, and the
// member status maps the group records register with their enumeration.
TEST(ClusterPackage, ErrorValuesAndStatusMaps) {
  std::vector<const utils::Error*> all;
  for (const auto& f : kFileErrors) {
    SCOPED_TRACE(f.token);
    EXPECT_EQ(f.invalid_length->message(), "proto: negative length found during unmarshaling");
    EXPECT_EQ(f.int_overflow->message(), "proto: integer overflow");
    EXPECT_EQ(f.unexpected_end_of_group->message(), "proto: unexpected end of group");
    all.insert(all.end(), {f.invalid_length, f.int_overflow, f.unexpected_end_of_group});
  }
  // Ten files with three values each. A file added to the table changes this count.
  ASSERT_EQ(all.size(), 30u);
  for (size_t i = 0; i < all.size(); ++i) {
    // Values of the same kind must differ between files although their texts are equal; the
    // identity checks in CheckErrors depend on that.
    for (size_t j = i + 1; j < all.size(); ++j) EXPECT_FALSE(*all[i] == *all[j]) << i << " " << j;
  }

  const std::map<int32_t, std::string> names = {{0, "OWNER"}, {1, "ADMIN"}, {2, "MASSES"}, {3, "DEL"}, {4, "Remove"}};
  EXPECT_EQ(Member_Status_name, names);
  // With the size fixed at five, finding each name in the loop below proves that the two maps are
  // exact inverses.
  ASSERT_EQ(Member_Status_value.size(), 5u);
  for (const auto& [n, s] : names) EXPECT_EQ(Member_Status_value.at(s), n);
  const auto* e = protort::GlobalRegistry().FindEnum("go_protos.Member_Status");
  ASSERT_NE(e, nullptr);
  // Addresses are compared, not contents: the registry must refer to these very maps and not to
  // copies.
  EXPECT_EQ(e->names, &Member_Status_name);
  EXPECT_EQ(e->values, &Member_Status_value);
}

// Every record with every field set (nested records two levels deep, lists
// of two), built and encoded by python3-protobuf (cluster_vectors.py).
TEST(ClusterSchema, AllFieldsRoundTrip) {
  const test_support::AllFieldsCase cases[] = {
#include "cluster_all_fields.inc"
  };
  // The count guards against a record being left out of the included rows: 8 cluster, 22 sync and
  // 10 task records, as listed in RegisteredInDeclarationOrder.
  EXPECT_EQ(std::size(cases), 40u);
  test_support::CheckAllFieldsRoundTrip(cases);
}

// Worked encodings (checked against python3-protobuf by cluster_vectors.py):
// the JSON form encodes to the bytes, and the bytes decode back to it.
TEST(ClusterSchema, WorkedEncodings) {
  // In the first row, 08 03 is field 1 with the value 3, 10 01 is field 2 with 1, and 18 ac02 is
  // field 3 with 0x2c + 2 * 128 = 300. A negative number takes ten bytes, so the packed list
  // [1,-1] has the length 0b, which is 11. Zero scalars are not written, but a zero inside a
  // packed list is, as are empty strings in a list. A nested record that is present but empty is
  // written as 1a00, while an absent one leaves nothing.
  const test_support::AllFieldsCase cases[] = {
      {"ClusterMasterId", R"({"Vid":3,"Round":1,"LogSeq":300})", "0803100118ac02"},
      {"ClusterMasterId", R"({"Vid":-1})", "08ffffffffffffffffff01"},
      {"ClusterPushNodesReq", R"({"Vids":[1,-1]})", "0a0b01ffffffffffffffffff01"},
      {"PushNodes", R"({"Vid":2,"PushIds":["a",""]})", "08021a01611a00"},
      {"PingPongData", R"({"MasterIds":[{},{"Vid":1}]})", "0a000a020801"},
      {"BeenPushNodeRes", R"({"Vid":5,"Res":true})", "08051001"},
      {"Log", R"({"MsgID":700,"VirtualNode":1,"Index":1})", "08bc0510011801"},
      {"TaskList", R"({"List":["","YWI="]})", "0a000a026162"},
      {"ReceiptInfo", R"({"List":[{}],"TaskClass":1})", "0a001001"},
      {"ReceiptInfo", R"({"TaskClass":-1})", "10ffffffffffffffffff01"},
      {"TransferLogMsg", R"({"Log":{}})", "1a00"},
      {"TransferLogMsg", "{}", ""},
      {"RequireMissLogMsg", R"({"ClusterId":3,"Indexes":[1,-1]})", "0803120b01ffffffffffffffffff01"},
      {"TaskReceipt", R"({"ClusterID":7,"TaskHash":"h"})", "08071a0168"},
      {"CompareGroupMsgVersionReq", R"({"group_id":"q80=","start":1,"end":-1,"hashes":[1,300]})",
       "0a02abcd100118ffffffffffffffffff01220301ac02"},
      {"CompareOperationRecordVersionReq", R"({"end":2,"hashes":[0],"id":"AQ=="})", "10021a0100220101"},
      {"CompareOperationRecordVersionReq", R"({"start":-9223372036854775808})", "0880808080808080808001"},
      {"ListIDsResp", R"({"ids":["","eA=="]})", "0a000a0178"},
      {"ListOperationRecordsResp", R"({"records":[{"msg_id":5},{}]})", "0a0208050a00"},
      {"GetGroupMsgByVersionsResp", R"({"messages":[{}]})", "1200"},
      {"GetUserSyncInfoResp", R"({"user_group_list":"Zw=="})", "1a0167"},
      {"SyncRespDataReq", R"({"cmd":1,"body":"YWJj","req_id":2,"seq":3,"is_end":true})", "08011203616263180220032801"},
      {"ListAddrDataReq", R"({"cursor":"AQ==","match":"a*","num":-1})", "0a01011202612a18ffffffffffffffffff01"},
      {"ListAddrDataResp", R"({"list":[{"key":"aw==","value":"dg=="},{}]})", "0a060a016b1201760a00"},
      {"SyncDataSingleDataBase", R"({"start_time":1,"key_pre":["","dQ=="]})", "08011200120175"},
      {"SyncDataSingleDataReply", R"({"list":[{"key_type":2,"key":["YQ=="],"value":{}}]})", "0a0708021201611a00"},
      {"SyncDataSingleData", R"({"key_type":1})", "0801"},
      {"SyncDataAppendDataBase", "{}", ""},
      {"SyncDataAppendDataReplyBase", "{}", ""},
  };
  test_support::CheckAllFieldsRoundTrip(cases);
}

// Decodings that change the bytes: unpacked and mixed lists, wide varints,
// retained unknown fields and groups, merges (re-encodings checked against
// python3-protobuf where it reads the same schema).
TEST(ClusterSchema, Decodings) {
  // Number lists are accepted packed, unpacked or mixed, keep their arrival order, and are written
  // back packed: 10 05 10 06 becomes 12 02 05 06. The five-byte varint 8580808010 is 2^32 + 5, of
  // which cmd keeps the low 32 bits, 5. For a bool, 2 reads as true and is written back as 1, and
  // an explicit false is dropped. In the split Log, the second MsgID 5 wins while VirtualNode 2
  // from the first part stays.
  const test_support::DecodeCase cases[] = {
      {"RequireMissLogMsg", "10051006", R"({"Indexes":[5,6]})", nullptr, "12020506"},
      {"RequireMissLogMsg", "1200", "{}", nullptr, ""},
      {"RequireMissLogMsg", "120105" "1006" "120107", R"({"Indexes":[5,6,7]})", nullptr, "1203050607"},
      {"ClusterPushNodesReq", "0805", R"({"Vids":[5]})", nullptr, "0a0105"},
      {"ClusterPushNodesReq", "0a0101" "08ffffffffffffffffff01", R"({"Vids":[1,-1]})", nullptr,
       "0a0b01ffffffffffffffffff01"},
      {"CompareGroupMsgVersionReq", "200120ac02", R"({"hashes":[1,300]})", nullptr, "220301ac02"},
      {"CompareGroupMsgVersionReq", "2201012002", R"({"hashes":[1,2]})", nullptr, "22020102"},
      {"TaskList", "0a000a026162", R"({"List":["","YWI="]})", nullptr, "0a000a026162"},
      {"PingPongData", "0a000a020801", R"({"MasterIds":[{},{"Vid":1}]})", nullptr, nullptr},
      {"TransferLogMsg", "1a0408011002" "1a0408051803", R"({"Log":{"MsgID":5,"VirtualNode":2,"Index":3}})", nullptr,
       "1a06080510021803"},
      {"ListAddrDataReq", "18ffffffffffffffffff01", R"({"num":-1})", nullptr, nullptr},
      {"SyncDataReq", "088580808010", R"({"cmd":5})", nullptr, "0805"},
      {"SyncRespDataReq", "2802", R"({"is_end":true})", nullptr, "2801"},
      {"SyncRespDataReq", "2800", "{}", nullptr, ""},
      {"SyncDataSingleData", "1a00", R"({"value":{}})", nullptr, "1a00"},
      {"GetGroupMsgByVersionsResp", "12001200", R"({"messages":[{},{}]})", nullptr, "12001200"},
      {"SyncDataAppendDataBase", "0801", "{}", nullptr, "0801"},
      {"SyncDataAppendDataBase", "0b0c", "{}", nullptr, "0b0c"},
      {"SyncDataAppendDataReplyBase", "1a03616263" "0b100120020c" "fd0701020304", "{}", nullptr,
       "1a036162630b100120020cfd0701020304"},
      // Unknown fields move behind the known ones, in arrival order.
      {"Log", "3801" "08bc05" "3b3c", R"({"MsgID":700})", nullptr, "08bc0538013b3c"},
      {"ClusterMasterId", "", "{}", nullptr, ""},
  };
  // Records without fields of their own keep everything they are given as unknown data, groups
  // included. In the fd07 row the two-byte tag is 127 * 8 + 5, an unknown field 127 holding four
  // fixed bytes.
  test_support::CheckDecodings(cases);
}

// Failing decodes of one file: the text, and for the shared kinds the value
// of the file that must report it (compared by identity with every file's
// value of that kind).
struct ErrorCase {
  const char* type;
  // A std::string, so that rows can append kVarint11 to a prefix.
  std::string in;  // hex
  const char* text;
  // kText compares the message only. The other two kinds also demand the exact error value of the
  // right file.
  enum Kind { kText, kLength, kOverflow } kind = kText;
  const char* owner = nullptr;  // file whose value is expected; null: the table's
};

// Decodes each input into a fresh record and expects it to fail with the given text. A failed
// ASSERT leaves this helper, so the rest of that table is not run.
void CheckErrors(const char* file, std::span<const ErrorCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.in);
    auto m = NewRecord(c.type);
    ASSERT_NE(m, nullptr);
    auto st = m->Unmarshal(Unhex(c.in));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.text);
    if (c.kind == ErrorCase::kText) continue;
    const FileErrorValues& own = ErrorsOf(c.owner != nullptr ? c.owner : file);
    for (const auto& f : kFileErrors) {
      const utils::Error* v = c.kind == ErrorCase::kLength ? f.invalid_length : f.int_overflow;
      // The right-hand side is true for one of the ten files, so each pass checks that the error
      // equals the owner's value and also that it equals none of the others.
      EXPECT_EQ(st.error() == *v, &f == &own) << f.token;
    }
  }
}

// Hex text for eleven bytes: ten with the continuation bit set, then 01. A 64-bit varint has at
// most ten bytes, so this overflows, while nine ff followed by 01 is a valid -1.
constexpr const char* kVarint11 = "ffffffffffffffffffff01";

TEST(ClusterSchema, ClusterInfoErrors) {
  // The low three bits of a tag are the wire type and the rest is the field number. A known field
  // is checked against its expected type first, so 0f, field 1 with type 7, is reported as wrong
  // for Vid, while 37, the unknown field 6 with type 7, is an illegal type. The length
  // 80808080808080808001 is 2^63, which is negative as a signed number. A fault inside a nested
  // record surfaces with the nested field's name, as 0a020a00 shows.
  const ErrorCase cases[] = {
      {"ClusterMasterId", "00", "proto: ClusterMasterId: illegal tag 0 (wire type 0)"},
      {"ClusterMasterId", "0c", "proto: ClusterMasterId: wiretype end group for non-group"},
      {"PushNodes", "02", "proto: PushNodes: illegal tag 0 (wire type 2)"},
      {"BeenPushNodeRes", "0c", "proto: BeenPushNodeRes: wiretype end group for non-group"},
      {"BeenPushNodeRes", "1a00", "proto: wrong wireType = 2 for field MasterLogSeq"},
      {"ClusterMasterId", "0a00", "proto: wrong wireType = 2 for field Vid"},
      {"ClusterPushNodesReq", "0d", "proto: wrong wireType = 5 for field Vids"},
      {"ClusterPushNodesRes", "08", "proto: wrong wireType = 0 for field CPushNodes"},
      {"PushNodes", "18", "proto: wrong wireType = 0 for field PushIds"},
      {"PingPongData", "0a0208", "unexpected EOF"},
      {"PingPongData", "0a020a00", "proto: wrong wireType = 2 for field Vid"},
      {"ClusterMasterId", "37", "proto: illegal wireType 7"},
      {"ClusterMasterId", "0f", "proto: wrong wireType = 7 for field Vid"},
      {"ClusterMasterId", "30", "unexpected EOF"},
      {"ClusterMasterId", "3b", "unexpected EOF"},
      {"ClusterMasterId", std::string("08").append(kVarint11), "proto: integer overflow", ErrorCase::kOverflow},
      {"PushNodes", "1a80808080808080808001", "proto: negative length found during unmarshaling", ErrorCase::kLength},
      {"BeenPushNodeReq", "0a050a", "unexpected EOF"},
  };
  // The name selects the file whose error values are expected in rows that give no owner.
  CheckErrors("ClusterInfo", cases);
}

TEST(ClusterSchema, TaskInfoErrors) {
  // Packed lists have two ways to end early: 120201 promises two bytes and has one, and 120180
  // stops in the middle of a varint. The nested ReceiptInfo rows differ in their length byte. With
  // 0a the ten bytes end after nine ff, so the data runs out; with 0c all eleven varint bytes fit
  // and the overflow is seen. The 3a row has its negative length in an unknown field, which must
  // be reported just as for a known one.
  const ErrorCase cases[] = {
      {"TaskList", "00", "proto: TaskList: illegal tag 0 (wire type 0)"},
      {"Log", "0c", "proto: Log: wiretype end group for non-group"},
      {"ClusterRoundInfo", "0c", "proto: ClusterRoundInfo: wiretype end group for non-group"},
      {"ForwardMsg", "2200", "proto: wrong wireType = 2 for field MsgID"},
      {"ForwardMsg", "10", "proto: wrong wireType = 0 for field Message"},
      {"TaskReceipt", "0a00", "proto: wrong wireType = 2 for field ClusterID"},
      {"DeleteSendTaskMsg", "0a00", "proto: wrong wireType = 2 for field ClusterID"},
      {"RequireMissLogMsg", "0a00", "proto: wrong wireType = 2 for field ClusterId"},
      {"RequireMissLogMsg", "11", "proto: wrong wireType = 1 for field Indexes"},
      {"RequireMissLogMsg", "120201", "unexpected EOF"},
      {"RequireMissLogMsg", "120180", "unexpected EOF"},
      {"TransferLogMsg", "18", "proto: wrong wireType = 0 for field Log"},
      {"TransferLogMsg", "1a020a00", "proto: wrong wireType = 2 for field MsgID"},
      {"TaskList", "08", "proto: wrong wireType = 0 for field List"},
      {"TaskList", "3f", "proto: illegal wireType 7"},
      {"TaskList", "0f", "proto: wrong wireType = 7 for field List"},
      {"ReceiptInfo", "1e", "proto: illegal wireType 6"},
      {"ReceiptInfo", "0e", "proto: wrong wireType = 6 for field List"},
      {"TaskList", kVarint11, "proto: integer overflow", ErrorCase::kOverflow},
      {"ReceiptInfo", std::string("0a0a10").append("ffffffffffffffffff"), "unexpected EOF"},
      {"ReceiptInfo", std::string("0a0c10").append(kVarint11), "proto: integer overflow",
       ErrorCase::kOverflow},
      {"ForwardMsg", "1280808080808080808001", "proto: negative length found during unmarshaling",
       ErrorCase::kLength},
      {"TransferLogMsg", "3a80808080808080808001", "proto: negative length found during unmarshaling",
       ErrorCase::kLength},
  };
  CheckErrors("TaskInfo", cases);
}

TEST(ClusterSchema, SyncDataErrors) {
  // SyncDataAppendDataBase declares no fields, so its rows exercise only the reading of tags and
  // the skipping of unknown data. That is why 0f is an illegal type here rather than a wrong one.
  // In the two user-message overflow rows the length 0c covers the tag 30 and the eleven varint
  // bytes.
  const ErrorCase cases[] = {
      {"SyncDataAppendDataBase", "00", "proto: SyncDataAppendDataBase: illegal tag 0 (wire type 0)"},
      {"SyncDataAppendDataBase", "0c", "proto: SyncDataAppendDataBase: wiretype end group for non-group"},
      {"SyncDataAppendDataBase", "0f", "proto: illegal wireType 7"},
      {"SyncDataAppendDataBase", "0b", "unexpected EOF"},
      {"SyncDataAppendDataReplyBase", "00", "proto: SyncDataAppendDataReplyBase: illegal tag 0 (wire type 0)"},
      {"CompareGroupMsgVersionReq", "21", "proto: wrong wireType = 1 for field Hashes"},
      {"CompareGroupMsgVersionReq", "0c", "proto: CompareGroupMsgVersionReq: wiretype end group for non-group"},
      {"CompareGroupMsgVersionResp", "11", "proto: wrong wireType = 1 for field Diff"},
      {"ListIDsResp", "08", "proto: wrong wireType = 0 for field Ids"},
      {"SyncDataSingleDataBase", "1005", "proto: wrong wireType = 0 for field KeyPre"},
      {"SyncDataReq", "1005", "proto: wrong wireType = 0 for field Body"},
      {"SyncRespDataReq", "2a00", "proto: wrong wireType = 2 for field IsEnd"},
      {"SyncDataSingleData", "0a00", "proto: wrong wireType = 2 for field KeyType"},
      {"SyncDataSingleData", "18", "proto: wrong wireType = 0 for field Value"},
      {"ListAddrDataReq", "1d", "proto: wrong wireType = 5 for field Num"},
      {"GetUserSyncInfoResp", "10", "proto: wrong wireType = 0 for field UserFriendsList"},
      {"ListOperationRecordsResp", "0a0112", "unexpected EOF"},
      {"ListOperationRecordsResp", "0a0110", "proto: wrong wireType = 0 for field Content"},
      {"ListAddrDataResp", "0a0108", "proto: wrong wireType = 0 for field Key"},
      {"SyncDataSingleDataReply", "0a011a", "unexpected EOF"},
      {"SyncDataAppendDataBase", kVarint11, "proto: integer overflow", ErrorCase::kOverflow},
      {"SyncDataAppendDataBase", std::string("08").append(kVarint11), "proto: integer overflow",
       ErrorCase::kOverflow},
      {"SyncDataAppendDataBase", "0a80808080808080808001", "proto: negative length found during unmarshaling",
       ErrorCase::kLength},
      {"SyncDataReq", "1280808080808080808001", "proto: negative length found during unmarshaling",
       ErrorCase::kLength},
      // A broken user message inside a sync record reports the user-message
      // file's value, not this file's.
      {"GetGroupMsgByVersionsResp", std::string("120c30").append(kVarint11), "proto: integer overflow",
       ErrorCase::kOverflow, "Usermessage"},
      {"SyncDataSingleData", std::string("1a0c30").append(kVarint11), "proto: integer overflow",
       ErrorCase::kOverflow, "Usermessage"},
      {"SyncDataSingleData", "1a0100", "proto: UserMessage: illegal tag 0 (wire type 0)"},
  };
  CheckErrors("SyncData", cases);
}

// A failing nested decode keeps what it had made: the appended element, the
// created user message.
TEST(ClusterSchema, FailedNestedDecodeKeepsElement) {
  GetGroupMsgByVersionsResp r;
  // Leaves one empty message in the list. The next decode does not reset the record, so its
  // element becomes the second.
  ASSERT_TRUE(r.Unmarshal(Unhex("1200")));
  auto st = r.Unmarshal(Unhex("1204" "0a016130"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unexpected EOF");
  ASSERT_EQ(r.Messages.size(), 2u);
  // The nested four bytes are From = "a" and then the tag 30 without a value; what was read before
  // the end of the data stays.
  EXPECT_EQ(r.Messages[1].GetFrom(), "a");

  SyncDataSingleData s;
  // KeyType is read first, then the nested user message gets From = "a" before the tag 0 stops the
  // decode.
  st = s.Unmarshal(Unhex("0802" "1a04" "0a0161" "00"));
  ASSERT_FALSE(st);
  EXPECT_EQ(s.GetKeyType(), 2u);
  ASSERT_TRUE(s.Value);
  EXPECT_EQ(s.Value->GetFrom(), "a");

  ListOperationRecordsResp l;
  // The first record is complete. The second sets its message ID to 5 and then meets 0c, the end
  // of a group that was never opened.
  st = l.Unmarshal(Unhex("0a020805" "0a030805" "0c"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "proto: OperationRecord: wiretype end group for non-group");
  ASSERT_EQ(l.Records.size(), 2u);
  EXPECT_EQ(l.Records[1].GetMsgId(), 5u);
}

// Decoding merges into what the record holds.
TEST(ClusterSchema, Merging) {
  // Two occurrences of the log field make one log; the second's fields win.
  TransferLogMsg t;
  // The first part sets MsgID 700, VirtualNode 1 and Data ff; the second sets MsgID 2 and Index 3.
  // Only MsgID is overwritten, and what the second part does not mention survives.
  ASSERT_TRUE(t.Unmarshal(Unhex("0a0168" "1a0808bc0510012201ff" "1a0408021803")));
  ASSERT_TRUE(t.Log);
  EXPECT_EQ(t.GetLog().GetMsgID(), 2u);
  EXPECT_EQ(t.GetLog().GetVirtualNode(), 1);
  EXPECT_EQ(t.GetLog().GetIndex(), 3u);
  EXPECT_EQ(t.GetLog().GetData(), "\xff");
  EXPECT_EQ(t.GetHash(), "h");

  // A second decode doubles the retained unknown bytes and appends to lists.
  const std::string in = Unhex("0a0161" "2801" "3a00");
  RequireMissLogMsg r;
  ASSERT_TRUE(r.Unmarshal(Unhex("10071008")));
  // The first decode used the unpacked form and this one uses the packed form; both add to the
  // same list.
  ASSERT_TRUE(r.Unmarshal(Unhex("120105")));
  EXPECT_EQ(r.Indexes, (std::vector<int64_t>{7, 8, 5}));
  SyncDataAppendDataReplyBase b;
  ASSERT_TRUE(b.Unmarshal(in));
  // Decoding does not clear the record first. A caller that reuses one and wants only the new data
  // has to call Reset.
  ASSERT_TRUE(b.Unmarshal(in));
  EXPECT_EQ(b.Marshal(), in + in);
  EXPECT_EQ(b.Size(), 2 * in.size());
  Log log;
  ASSERT_TRUE(log.Unmarshal(Unhex("3001" "4801")));
  ASSERT_TRUE(log.Unmarshal(Unhex("3005" "4801")));
  // Field 6 is known, so its second value 5 replaces 1. Field 9 is unknown, so its bytes are kept
  // once for each decode.
  EXPECT_EQ(Hex(log.Marshal()), "3005" "48014801");

  // A packed run appends to the numbers already held.
  CompareGroupMsgVersionReq c;
  c.Hashes = {7};
  ASSERT_TRUE(c.Unmarshal(Unhex("220105")));
  EXPECT_EQ(c.Hashes, (std::vector<uint64_t>{7, 5}));

  // An existing user message is decoded into, not replaced.
  SyncDataSingleData s;
  ASSERT_TRUE(s.Unmarshal(Unhex("1a030a0161")));
  ASSERT_TRUE(s.Unmarshal(Unhex("1a03120162")));
  EXPECT_EQ(s.GetValue().GetFrom(), "a");
  EXPECT_EQ(s.GetValue().GetTo(), "b");
  // The element's single byte 12 is also the tag of the field. It must be taken as data because
  // the length before it says so.
  ASSERT_TRUE(s.Unmarshal(Unhex("120112")));
  EXPECT_EQ(s.Key, (std::vector<std::string>{"\x12"}));

  // Reset and discarding unknown fields leave nothing to write.
  SyncDataAppendDataBase d;
  ASSERT_TRUE(d.Unmarshal(in));
  // All of the input is unknown to this record, so nothing remains once it is discarded.
  d.XXX_DiscardUnknown();
  EXPECT_EQ(d.Size(), 0u);
  ASSERT_TRUE(b.Unmarshal(in));
  // b still holds unknown bytes from three decodes at this point; Reset has to drop those as well
  // as the declared fields.
  b.Reset();
  EXPECT_EQ(b.Marshal(), "");
}

// JSON keys are the names as declared, whatever their case.
TEST(ClusterSchema, JsonKeys) {
  // Each text is compared whole after the round trip, so a row must list its keys in the order the
  // writer uses and leave out fields with zero values.
  const struct {
    const char* type;
    const char* json;
  } cases[] = {
      {"TaskReceipt", R"({"ClusterID":7,"LogIndex":2,"TaskHash":"h","Round":1})"},
      {"DeleteSendTaskMsg", R"({"ClusterID":7,"TaskHash":"h"})"},
      {"RequireMissLogMsg", R"({"ClusterId":3,"Indexes":[1,2]})"},
      {"ClusterMasterId", R"({"Vid":3,"LogSeq":300})"},
      {"CompareGroupMsgVersionReq", R"({"group_id":"q80=","hashes":[1]})"},
      {"SyncRespDataReq", R"({"req_id":2,"is_end":true})"},
      {"SyncDataSingleDataBase", R"({"start_time":1,"key_pre":[""]})"},
      {"GetUserSyncInfoResp", R"({"user_friends_list":"Zw=="})"},
      {"SyncDataAppendDataBase", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto m = NewRecord(c.type);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->FromJson(c.json));
    EXPECT_EQ(m->ToJson(), c.json);
  }
}

// Getters of absent records give the zero values.
TEST(ClusterSchema, AbsentRecordGetters) {
  // Or turns a null pointer into a reference that reads as an empty record. The chained
  // GetLog().GetMsgID() shows that this also holds one level further down, where no Log exists.
  const TransferLogMsg& t = protort::Or<TransferLogMsg>(nullptr);
  EXPECT_EQ(t.GetLog().GetMsgID(), 0u);
  EXPECT_TRUE(t.GetHash().empty());
  EXPECT_EQ(t.Size(), 0u);
  EXPECT_TRUE(protort::Or<TaskList>(nullptr).GetList().empty());
  EXPECT_TRUE(protort::Or<TaskList>(nullptr).GetReceiptList().empty());
  EXPECT_TRUE(protort::Or<SyncDataSingleData>(nullptr).GetValue().GetContent().empty());
  EXPECT_FALSE(protort::Or<BeenPushNodeRes>(nullptr).GetRes());
  EXPECT_EQ(protort::Or<ListAddrDataReq>(nullptr).GetNum(), 0);
}

// The three files register their records in declaration order, each record
// at its index in the file.
TEST(ClusterSchema, RegisteredInDeclarationOrder) {
  // The position in records is the expected index, so the order of the names below is part of the
  // test.
  struct File {
    const char* name;
    std::vector<const char*> records;
  } files[] = {
      {"cluster_info.proto",
       {"ClusterMasterId", "PingPongData", "ClusterPushNodesReq", "ClusterPushNodesRes", "PushNodes",
        "BeenPushNodeReq", "BeenPushNodeInfo", "BeenPushNodeRes"}},
      {"sync_data.proto",
       {"CompareGroupMsgVersionReq", "CompareGroupMsgVersionResp", "GetGroupMsgByVersionsReq",
        "GetGroupMsgByVersionsResp", "OperationRecord", "CompareOperationRecordVersionReq",
        "CompareOperationRecordVersionResp", "ListOperationRecordsReq", "ListOperationRecordsResp", "ListIDsResp",
        "GetUserSyncInfoResp", "ListAddrDataReq", "FVPair", "ListAddrDataResp", "SyncDataReq", "SyncDataResp",
        "SyncRespDataReq", "SyncDataSingleDataBase", "SyncDataSingleDataReply", "SyncDataSingleData",
        "SyncDataAppendDataBase", "SyncDataAppendDataReplyBase"}},
      {"task_info.proto",
       {"TaskList", "ReceiptInfo", "TaskReceipt", "DeleteSendTaskMsg", "DeleteSendTaskMsgList", "Log",
        "RequireMissLogMsg", "ForwardMsg", "TransferLogMsg", "ClusterRoundInfo"}},
  };
  for (const auto& f : files) test_support::CheckRegisteredInOrder(f.name, f.records);
}

// The registered descriptors are, byte for byte, protoc's descriptions of the
// schemas with the generator options, as python3-protobuf serialises and
// loads them (cluster_vectors.py).
TEST(ClusterSchema, Descriptors) {
  struct Case {
    const char* file;
    const char* hex;
  } cases[] = {
#include "cluster_descriptors.inc"
#include "zelbim/protos/testing/hex_text.h"
  };
  // One row for each of the cluster, sync and task schemas, generated into the included list.
  ASSERT_EQ(std::size(cases), 3u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const protort::FileInfo* file = protort::GlobalRegistry().FindFile(c.file);
    ASSERT_NE(file, nullptr);
    // The registry stores the descriptor compressed. It is unpacked before comparing because the
    // same contents can be compressed to different bytes.
    const std::string raw = Gunzip(file->gz_descriptor).value();
    EXPECT_EQ(Hex(raw), c.hex);
    google::protobuf::FileDescriptorProto proto;
    // Parsing with the protobuf library shows that the bytes form a valid descriptor, beyond
    // matching the recorded hex.
    ASSERT_TRUE(proto.ParseFromString(raw));
    EXPECT_EQ(proto.package(), "go_protos");
    EXPECT_EQ(proto.syntax(), "proto3");
  }
  // The accessor function and the registry must hand out the same compressed descriptor.
  EXPECT_EQ(FileDescriptorSyncData(), protort::GlobalRegistry().FindFile("sync_data.proto")->gz_descriptor);
}

// Nesting is bounded: a record nested beyond the limit is refused. The
// records of these files do not contain themselves, so the limit is met by
// starting the decode deep.
TEST(ClusterSchema, NestingLimit) {
  TransferLogMsg t;
  // The second argument is the depth at which the decode starts. The nested Log sits one level
  // deeper, exactly at kMaxDepth, which is still allowed; starting at kMaxDepth puts it one level
  // too far.
  EXPECT_TRUE(t.UnmarshalAt(Unhex("1a00"), protort::kMaxDepth - 1));
  auto st = t.UnmarshalAt(Unhex("1a00"), protort::kMaxDepth);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error() == protort::kErrTooDeep);
  SyncDataSingleDataReply r;
  // Two levels are nested here, the list element and its Value. From kMaxDepth - 1 the element
  // still fits and the Value does not; one level less and both do.
  st = r.UnmarshalAt(Unhex("0a021a00"), protort::kMaxDepth - 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error() == protort::kErrTooDeep);
  EXPECT_TRUE(r.UnmarshalAt(Unhex("0a021a00"), protort::kMaxDepth - 2));
}

// Unknown groups of any depth are skipped without recursion: a million
// nested groups are kept whole (this would exhaust the stack of a recursive
// skip), and an unclosed one ends the data.
TEST(ClusterSchema, DeepUnknownGroups) {
  constexpr size_t kDepth = 1'000'000;
  // 0b opens a group in field 1 and 0c closes it, so every opening byte has its partner. The
  // record has no fields, which makes the whole input unknown data.
  const std::string group = std::string(kDepth, '\x0b') + std::string(kDepth, '\x0c');
  SyncDataAppendDataBase b;
  ASSERT_TRUE(b.Unmarshal(group));
  EXPECT_EQ(b.Size(), group.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of two million bytes
  // each.
  EXPECT_TRUE(b.Marshal() == group);

  TaskList l;
  // The groups use the unknown field 3. The 08 01 in the innermost one would be a wrong wire type
  // for List at the top level, but inside a skipped group it must pass without being matched to
  // the record's fields.
  const std::string with_field = Unhex("0a0161") + std::string(kDepth, '\x1b') + "\x08\x01" + std::string(kDepth, '\x1c');
  ASSERT_TRUE(l.Unmarshal(with_field));
  EXPECT_EQ(l.List, (std::vector<std::string>{"a"}));
  ASSERT_TRUE(l.XXX_unrecognized);
  // The three bytes of the known field, 0a 01 61, go into List; everything else is retained.
  EXPECT_EQ(l.XXX_unrecognized->size(), with_field.size() - 3);

  ClusterMasterId m;
  // One closing byte is missing, so the outermost group is still open when the data ends.
  auto st = m.Unmarshal(std::string(kDepth, '\x33') + std::string(kDepth - 1, '\x34'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unexpected EOF");
  // The illegal type is met while a million groups are open, and it is reported in place of the
  // missing ends.
  st = m.Unmarshal(std::string(kDepth, '\x33') + "\x37");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "proto: illegal wireType 7");
}

}  // namespace
}  // namespace go_protos
