// What the client package enters into the registry at start, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protort/registry.h"
#include "zelbsdk/protos/go_proto/blocks.pb.h"
#include "zelbsdk/protos/go_proto/group_operation.pb.h"
#include "zelbsdk/protos/go_proto/sdk_message.pb.h"

namespace go_proto {
namespace {

std::vector<std::string> Prefixed(const std::vector<std::string>& all, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& n : all) {
    if (n.starts_with(prefix)) out.push_back(n.substr(prefix.size()));
  }
  return out;
}

TEST(ClientRegistry, FilesInNameOrderEachWithEnumThenRecords) {
  RegisterClientProtos();  // idempotent
  const auto& r = protort::GlobalRegistry();
  const std::vector<std::string> want = {
      // address_data.proto
      "P2pRespBase", "P2pAddressData", "P2pAddressDataList",
      // blacks.proto
      "P2pBlackInfo",
      // blocks.proto
      "P2pBlockItemInfo", "P2pBlockInfo", "P2pBlockConfigInfo", "P2pBlockNoticeInfo", "P2pBlockContentInfo",
      "ChamberDataList", "ChamberData", "ChamberMemberData", "ChamberOperate", "NodeMachineByVersion",
      // contact_group_block_result.proto
      "ContactGroupBlockResult",
      // friends.proto
      "P2pFriendsList", "P2pFriendInfo", "P2pSyncFriendInfo",
      // group_operation.proto
      "GroupOperationTypes", "GroupOperationContent", "TransferGroup", "ChangePermission",
      // login_pwd.proto
      "LoginPwd", "LoginInfo",
      // sdk_message.proto
      "MemberStatus", "BufferMsg", "OfflineMsgList", "OfflineMsg", "AddFriendMsg", "DeleteFriendMsg",
      "AddFriendReachMsg", "UserInfoMsg", "BindDomainList", "UserDomain", "BatchBindDomain", "BatchBindDomainResp",
      "FindDomainBindUser", "ReplyApplyMsg", "GroupInfo", "GroupList", "GroupMemberList", "GroupMember",
      "ApplyJoinGroupList", "GroupEntity", "GroupTransactions", "GroupConfig", "GroupMemberChange", "ContactList",
      "AddrData", "BlockList", "GetGroupMsgForPage", "GetSingleMsgForPage", "FavoriteProto", "AddBlackListData",
      "BlackListContent", "BlackItem", "MediaNodeData", "MediaRoomInfo", "MediaRequestOffer",
      "MediaRequestAnswer", "MediaRequestCloseCall", "MediaRequestInnerRoom", "MediaRequestCandidate",
      "MsgDelReq", "ContactGroupBlockParam", "GroupVersion",
      // summary_message.proto
      "MessageData", "UserMessage", "ToBeUploadData", "MessageDataRecv", "GroupMessageRecv"};
  EXPECT_EQ(Prefixed(r.TypeNames(), "go_proto."), want);

  const std::vector<std::string> want_files = {
      "address_data.proto", "blacks.proto", "blocks.proto", "contact_group_block_result.proto", "friends.proto",
      "group_operation.proto", "login_pwd.proto", "sdk_message.proto", "summary_message.proto"};
  std::vector<std::string> files;
  for (const auto& f : r.FileNames()) {
    if (std::find(want_files.begin(), want_files.end(), f) != want_files.end()) files.push_back(f);
  }
  EXPECT_EQ(files, want_files);
  // Each file's entry follows its records: the file closes its block.
  EXPECT_EQ(r.FindMessage("go_proto.P2pBlockInfo")->path, std::vector<int>{1});
  EXPECT_EQ(std::string(r.FindMessage("go_proto.ChamberData")->file), "blocks.proto");
  EXPECT_EQ(r.FindFile("sdk_message.proto")->gz_descriptor, FileDescriptorSdkMessage());

  const auto* e = r.FindEnum("go_proto.GroupOperationTypes");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->names, &GroupOperationTypes_name);
  EXPECT_EQ(e->values, &GroupOperationTypes_value);
  EXPECT_EQ(std::string(e->file), "group_operation.proto");
  const auto* m = r.FindMessage("go_proto.GroupVersion");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->path, std::vector<int>{40});
  EXPECT_EQ(r.New("go_proto.GroupMemberChange")->TypeName(), "go_proto.GroupMemberChange");
}

}  // namespace
}  // namespace go_proto
