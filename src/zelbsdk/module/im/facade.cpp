#include "zelbsdk/module/im/facade.h"

#include <fmt/format.h>

#include "rive2duraz/engine/log.h"
#include "zelbsdk/module/im/address_book.h"
#include "zelbsdk/module/im/group_ops.h"
#include "zelbsdk/module/im/group_send.h"
#include "zelbsdk/module/im/private_send.h"
#include "zelbsdk/module/im/receipts.h"
#include "zelbsdk/module/im/user_profile.h"
#include "zelbsdk/utils/p2p_message.h"
#include "zelbsdk/utils/utils.h"

namespace zelbsdk::module::im {
namespace {

using rive2duraz::engine::Log;

inline constexpr int64_t kGroupSendMsgType = 62;  // MsgTypeGroupSendMsgV2

std::string OkOrFail(bool ok) { return ok ? utils::Out(200, "ok") : utils::Out(500, "fail"); }

}  // namespace

bool UpdateUserInfoWithApi(int64_t version, std::string_view content, NodeInfoPtr info) {
  Log().Info("UpdateUserInfo version={}", version);
  return info && updateUserInfoWithApi(version, content, *info);
}

bool UpdateUserInfoWithApi2(int64_t version, std::string_view content, std::string_view nodeId,
                            const go_protos::UserInfoMsg& userInfo, std::string_view pri) {
  Log().Info("UpdateUserInfo version={}", version);
  const go_protos::UserInfoMsg copy = userInfo;
  return updateUserInfoWithApi2(version, content, nodeId, copy, pri);
}

bool GetUserinfoWithApi(std::string_view addrNet, std::string_view content) {
  Log().Info("start getuserinfo {}", addrNet);
  return getUserinfoWithApi(addrNet, content);
}

bool SetAddrData1WithApi(std::string_view content, NodeInfoPtr info) {
  Log().Info("SetAddrData1");
  return DoNewAddrDataWithApi(content, std::move(info));
}

bool SetNewChamberDataWithApi(std::string_view content, NodeInfoPtr info) {
  Log().Info("SetChamberData");
  return SetChamberDataWithApi(content, std::move(info));
}

bool SetNewChamberDataWithApi2(std::string_view nodeId, std::string_view pubKey, std::string_view curPub,
                               std::string_view pri, std::string_view content) {
  Log().Info("SetChamberData");
  return SetChamberDataWithApi2(nodeId, pubKey, curPub, pri, content);
}

bool CreateGroup2WithApi(std::string_view content, NodeInfoPtr info) {
  Log().Info("CreateGroup2");
  if (utils::IsZero(content)) return false;
  return CreateGroupV3WithApi(content, std::move(info)).has_value();
}

bool CreateGroup2WithApi2(std::string_view nodeId, std::string_view pubKey, std::string_view curPub,
                          std::string_view pri, std::string_view content) {
  Log().Info("CreateGroup2");
  if (utils::IsZero(content)) return false;
  return CreateGroupV3WithApi2(NodeGroupSecrets(), nodeId, pubKey, curPub, pri, content).has_value();
}

bool ChangeGroupMemberWithApiV2(std::string_view nodeId, std::string_view pubKey, std::string_view curPub,
                                std::string_view pri, std::string_view content) {
  Log().Info("ChangeGroupMember");
  if (utils::IsZero(content)) return false;
  return groupMemberChangeV3WithApiV2(NodeGroupSecrets(), nodeId, pubKey, curPub, pri, content);
}

bool GroupDissolveWithApi(std::string_view content, NodeInfoPtr info) {
  Log().Info("GroupDissolve");
  if (utils::IsZero(content)) return false;
  return DissolveGroupV3WithApi(content, std::move(info));
}

bool GroupDissolveWithApi2(std::string_view nodeId, std::string_view pubKey, std::string_view curPub,
                           std::string_view pri, std::string_view content) {
  Log().Info("GroupDissolve");
  if (utils::IsZero(content)) return false;
  return DissolveGroupV3WithApi2(NodeGroupSecrets(), nodeId, pubKey, curPub, pri, content);
}

bool UpdateGroup2WithApi(std::string_view content, NodeInfoPtr info) {
  Log().Info("UpdateGroup2");
  if (utils::IsZero(content)) return false;
  return UpdateGroupV3WithApi(content, std::move(info));
}

bool GetGroupInfoWithApi(std::string_view content, NodeInfoPtr info) {
  Log().Info("GetGroupInfo");
  if (utils::IsZero(content)) return false;
  return getGroupInfoWithApi(content, std::move(info));
}

bool JoinGroupApplyWithApi(std::string_view content, NodeInfoPtr /*info*/) {
  Log().Info("JoinGroupApply");
  if (utils::IsZero(content)) return false;
  return ApplyJoinGroupV3WithApi(content);
}

bool JoinGroupApplyWithApi2(std::string_view /*nodeId*/, std::string_view /*pubKey*/, std::string_view /*curPub*/,
                            std::string_view /*pri*/, std::string_view content) {
  Log().Info("JoinGroupApply");
  if (utils::IsZero(content)) return false;
  return ApplyJoinGroupV3WithApi(content);
}

bool SendGroupMsg4WithApi(std::string_view nodeId, std::string_view pubKey, std::string_view curPub,
                          std::string_view pri, std::string_view content, std::string_view toAddr,
                          int64_t /*genre*/) {
  Log().Info("SendGroupMsg2");
  if (utils::IsZero(content, toAddr)) return false;
  return sendGroupMsg4WithApi(NodeGroupSecrets(), nodeId, pubKey, curPub, pri, content, toAddr, kGroupSendMsgType,
                              fmt::format("{}-test-api", nodeId));
}

bool GetNodeBindDomainWithApi(std::string_view content, std::string_view id, uint64_t version, NodeInfoPtr info) {
  Log().Info("GetNodeBindDomain: id {}, version:{}", id, version);
  return info && getNodeBindDomainWithApi(content, id, static_cast<int64_t>(version), *info);
}

bool MessageDataRecvWithApi(std::string_view content, NodeInfoPtr info) {
  Log().Info("messageDataRecv");
  return messageDataRecvWithApi(content, std::move(info));
}

bool MessageDataRecvWithApi2(std::string_view content, const go_proto::P2PFriendInfo& from,
                             const go_proto::P2PFriendInfo& to, std::string_view pri) {
  Log().Info("messageDataRecv");
  return messageDataRecvWithApi2(content, from, to, pri);
}

bool SetBlockStrangerWithApi(std::string_view content, NodeInfoPtr info) {
  Log().Info("SetBlockStranger");
  return setBlockStrangerWithApi(content, std::move(info));
}

bool SendMsgWithApi(int64_t msgid, NodeInfoPtr info, std::string_view toNodeId, std::string_view toPuk,
                    std::string_view msg, bool /*reply*/) {
  return sendMsgWithApi(msgid, std::move(info), toNodeId, toPuk, msg, 0, false);
}

bool SendMsgWithApi2(int64_t msgid, std::string_view nodeId, std::string_view toNodeId, std::string_view toPuk,
                     std::string_view msg, std::string_view pri, std::string_view edPub, std::string_view curPub,
                     std::string_view changePri, bool /*reply*/) {
  return sendMsgWithApi2(msgid, nodeId, toNodeId, toPuk, msg, edPub, curPub, pri, changePri, 0, false);
}

void LoadInitDataAsyncWithApi(std::string_view /*content*/, NodeInfoPtr /*info*/) { Log().Info("LoadInitData"); }

std::string UpdateUserInfo(int64_t version, std::string_view content, NodeInfoPtr own) {
  Log().Info("UpdateUserInfo version={}", version);
  return OkOrFail(own && updateUserInfo(version, content, *own));
}

std::string GetGroupInfo(std::string_view content, NodeInfoPtr own) {
  Log().Info("GetGroupInfo");
  if (utils::IsZero(content)) return utils::Out(500, "fail");
  return OkOrFail(getGroupInfo(content, std::move(own)));
}

std::string MessageDataRecv(std::string_view content, NodeInfoPtr own) {
  Log().Info("messageDataRecv");
  return OkOrFail(messageDataRecv(content, std::move(own)));
}

}  // namespace zelbsdk::module::im
