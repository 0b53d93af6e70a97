// Random bytes into the decoders of the group records (the messaging
// service's and the client's group change, entity and data bundle, the chat content container) and into the command
// envelope's text reader. The first byte picks the record; whatever decodes
// must re-encode to bytes that decode again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protort/registry.h"
#include "zelbim/protos/group_envelope.h"
#include "zelbsdk/protos/go_proto/sdk_message.pb.h"
#include "zelbsdk/protos_v8/chat_message.pb.h"

namespace {

constexpr std::string_view kRecords[] = {
    "go_protos.GroupInfo",          "go_protos.GroupTalk",          "go_protos.GroupVersion",
    "go_protos.TransferGroup",      "go_protos.ChangePermission",   "go_protos.GroupMember",
    "go_protos.GroupMemberList",    "go_protos.GroupBufMsg",        "go_protos.GroupBufMsgExt",
    "go_protos.ClearReadMsg",       "go_protos.GroupReceiptMsg",    "go_protos.ResultMsg",
    "go_protos.GroupSyncList",      "go_protos.GroupSyncInfo",      "go_protos.GroupSyncCountList",
    "go_protos.GroupSyncCount",     "go_protos.GroupSyncIndexList", "go_protos.GroupSyncIndex",
    "go_protos.GroupTransactions",  "go_protos.GroupMemberOP",      "go_protos.GroupSyncAllMsg",
    "go_protos.CmdPullGroupMsgBody", "go_protos.GroupEntity",       "go_protos.OfflineMsg",
    "go_protos.GroupMemberChange",  "go_protos.GroupConfig",        "go_protos.GroupListUpdate",
    "go_protos.GroupListResp",      "go_protos.GroupListItem",      "go_protos.ApplyJoinGroupList",
    "go_protos.ApplyJoinGroup",     "go_protos.BatchGetGroupInfo",  "go_protos.BatchGetGroupInfoResp",
    "go_protos.GroupMemberListReq", "go_protos.IsGroupMembersReq",  "go_protos.IsGroupMembersResp",
    "go_protos.GroupMemberMsgIndex", "go_protos.GroupRaftNode",     "go_protos.GroupLeader",
    "go_protos.ClientContentAvChat", "go_protos.ClientGroupOperationContent", "go_protos.ClientOfflineNotice",
    "go_proto.GroupMemberChange",    "go_proto.GroupEntity",        "go_proto.MessageData",
    "ChatMsgBuffer",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  go_proto::RegisterClientProtos();
  (void)protos_v8::FileDescriptorChatMessage();  // links the chat records in
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)go_protos::ParseGroupBufMsgText(input);
  auto first = protort::GlobalRegistry().New(kRecords[data[0] % std::size(kRecords)]);
  if (!first || !first->Unmarshal(input)) return 0;
  std::string once = first->Marshal();
  if (once.size() != first->Size()) __builtin_trap();
  auto second = first->New();
  if (!second->Unmarshal(once)) __builtin_trap();
  if (second->Marshal() != once) __builtin_trap();
  (void)second->String();
  (void)second->RedactedString();
  (void)second->ToJson();
  return 0;
}
