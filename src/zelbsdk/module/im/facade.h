// The SDK's entries for the node front: each logs its name, makes the one
// cheap check its operation needs and hands the work to the lower
// operation, which answers on `CH`. The result only says whether the
// request was taken. "WithApi" entries act for a locally held identity,
// "WithApi2" entries (and ChangeGroupMemberWithApiV2, SendGroupMsg4WithApi)
// for keys the caller passes; UpdateUserInfo, GetGroupInfo and
// MessageDataRecv for the node's own identity, answering {"code","data"}.
//
// Stateless: safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zelbim/protos/usermessage.pb.h"
#include "zelbsdk/module/im/group_secrets.h"
#include "zelbsdk/protos/go_proto/friends.pb.h"

namespace zelbsdk::module::im {

using NodeInfoPtr = std::shared_ptr<const GroupNode>;

bool UpdateUserInfoWithApi(int64_t version, std::string_view content, NodeInfoPtr info);
bool UpdateUserInfoWithApi2(int64_t version, std::string_view content, std::string_view nodeId,
                            const go_protos::UserInfoMsg& userInfo, std::string_view pri);
bool GetUserinfoWithApi(std::string_view addrNet, std::string_view content);
bool SetAddrData1WithApi(std::string_view content, NodeInfoPtr info);
bool SetNewChamberDataWithApi(std::string_view content, NodeInfoPtr info);
bool SetNewChamberDataWithApi2(std::string_view nodeId, std::string_view pubKey, std::string_view curPub,
                               std::string_view pri, std::string_view content);
bool CreateGroup2WithApi(std::string_view content, NodeInfoPtr info);
bool CreateGroup2WithApi2(std::string_view nodeId, std::string_view pubKey, std::string_view curPub,
                          std::string_view pri, std::string_view content);
bool ChangeGroupMemberWithApiV2(std::string_view nodeId, std::string_view pubKey, std::string_view curPub,
                                std::string_view pri, std::string_view content);
bool GroupDissolveWithApi(std::string_view content, NodeInfoPtr info);
bool GroupDissolveWithApi2(std::string_view nodeId, std::string_view pubKey, std::string_view curPub,
                           std::string_view pri, std::string_view content);
bool UpdateGroup2WithApi(std::string_view content, NodeInfoPtr info);
bool GetGroupInfoWithApi(std::string_view content, NodeInfoPtr info);
// The identity is not used: joins are always the node's own.
bool JoinGroupApplyWithApi(std::string_view content, NodeInfoPtr info);
bool JoinGroupApplyWithApi2(std::string_view nodeId, std::string_view pubKey, std::string_view curPub,
                            std::string_view pri, std::string_view content);
// Message type 62, machine id nodeId + "-test-api"; genre is not used.
bool SendGroupMsg4WithApi(std::string_view nodeId, std::string_view pubKey, std::string_view curPub,
                          std::string_view pri, std::string_view content, std::string_view toAddr, int64_t genre);
bool GetNodeBindDomainWithApi(std::string_view content, std::string_view id, uint64_t version, NodeInfoPtr info);
bool MessageDataRecvWithApi(std::string_view content, NodeInfoPtr info);
bool MessageDataRecvWithApi2(std::string_view content, const go_proto::P2PFriendInfo& from,
                             const go_proto::P2PFriendInfo& to, std::string_view pri);
bool SetBlockStrangerWithApi(std::string_view content, NodeInfoPtr info);
bool SendMsgWithApi(int64_t msgid, NodeInfoPtr info, std::string_view toNodeId, std::string_view toPuk,
                    std::string_view msg, bool reply);
bool SendMsgWithApi2(int64_t msgid, std::string_view nodeId, std::string_view toNodeId, std::string_view toPuk,
                     std::string_view msg, std::string_view pri, std::string_view edPub, std::string_view curPub,
                     std::string_view changePri, bool reply);
void LoadInitDataAsyncWithApi(std::string_view content, NodeInfoPtr info);

// The node's own identity: {"code":200,"data":"ok"} or {"code":500,"data":"fail"}.
std::string UpdateUserInfo(int64_t version, std::string_view content, NodeInfoPtr own = LiveNode());
std::string GetGroupInfo(std::string_view content, NodeInfoPtr own = LiveNode());
std::string MessageDataRecv(std::string_view content, NodeInfoPtr own = LiveNode());

}  // namespace zelbsdk::module::im
