#include "zelbim/group/api/api.h"

#include <chrono>
#include <iostream>
#include <mutex>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/area.h"
#include "rive2duraz/engine/log.h"
#include "utils/codec.h"
#include "utils/task_pool.h"
#include "zelbim/chat/api/api.h"
#include "zelbim/chat/api/ttl.h"
#include "zelbim/clustermgr/server_node.h"
#include "zelbim/imconfig/area.h"

namespace zelbim::group::api {
namespace {

using chat::api::Ttl;
using rive2duraz::engine::Log;

std::mutex g_probe_mu;
std::function<void()>& g_probe = *new std::function<void()>();  // guarded by g_probe_mu; lives for the process

go_protos::GlobalBusinessReq Envelope(uint64_t msgId, std::string data, std::string to) {
  go_protos::GlobalBusinessReq req;
  req.MsgId = msgId;
  req.Data = std::move(data);
  if (!to.empty()) req.To = std::move(to);
  return req;
}

utils::Result<go_protos::RespBase> Decode(const std::optional<std::string>& reply) {
  go_protos::RespBase resp;
  if (reply && !reply->empty()) {
    if (auto st = resp.Unmarshal(*reply); !st) return utils::Fail(st.error());
  }
  return resp;
}

// A business request whose answer only says yes or no; accept200: the
// service answers success with 200 as well as 0 for this request.
utils::Status Checked(const go_protos::GlobalBusinessReq& env, bool accept200 = true) {
  auto reply = chat::api::SendBusinessRequest(env);
  if (!reply) return utils::Fail(reply.error());
  auto resp = Decode(*reply);
  if (!resp) return utils::Fail(resp.error());
  if (resp->Code != 0 && !(accept200 && resp->Code == 200)) return utils::Fail(resp->Msg);
  return {};
}

// A business request whose answer is not read: only a failed send counts.
utils::Status Sent(const go_protos::GlobalBusinessReq& env) {
  auto reply = chat::api::SendBusinessRequest(env);
  if (!reply) return utils::Fail(reply.error());
  return {};
}

// A business request that hands its RespBase back.
utils::Result<go_protos::RespBase> Answered(const go_protos::GlobalBusinessReq& env) {
  auto reply = chat::api::SendBusinessRequest(env);
  if (!reply) return utils::Fail(reply.error());
  return Decode(*reply);
}

std::string GroupAddr(std::string_view b58) { return keystore::adapter::base58::Decode(b58); }

utils::Result<bean::GroupInfo> CreateGroup(const bean::GroupTransactions& tx) {
  auto bytes = tx.Proto();
  if (!bytes) return utils::Fail(kErrGroupInfoConvert);
  Log().Error("555555555555555555555");
  auto env = Envelope(MSGID_imnew_create_group_transaction3, std::move(*bytes), tx.GroupId);
  Log().Error("6666666666666666666666666666666");
  {
    std::function<void()> probe;
    {
      std::lock_guard lock(g_probe_mu);
      probe = g_probe;
    }
    if (probe) probe();
  }
  auto st = Checked(env);
  Log().Error("7777777777777777777777");
  if (!st) return utils::Fail(st.error());
  return tx.GroupInfo ? *tx.GroupInfo : bean::GroupInfo{};
}

}  // namespace

void SetCreateGroupProbe(std::function<void()> probe) {
  std::lock_guard lock(g_probe_mu);
  g_probe = std::move(probe);
}

utils::Result<std::optional<bean::GroupInfo>> GetGroupInfoMsg(std::string_view groupAddr, std::string_view request) {
  Ttl ttl("GetGroupInfoMsg");
  auto area = imconfig::GetArea();
  if (!area) return utils::Fail(chat::api::kErrAreaNil);
  const std::string server = clustermgr::GetOneServerNodeAddressNet(groupAddr, "").value_or("");
  auto r = area->Messaging().SendP2pMsgProxyWaitRequest(MSGID_imnew_get_group_info, server, "", imconfig::ProxyId(),
                                                        request, chat::api::GetWaits().direct);
  if (!r.err) {
    Log().Error("GetGroupInfoMsg:{}", r.err.error().message());
    return utils::Fail(r.err.error());
  }
  if (!r.reply || r.reply->empty()) return std::optional<bean::GroupInfo>();
  auto info = bean::ParseGroupInfo(*r.reply);
  if (!info) {
    Log().Error("解析群信息失败:{}", info.error().message());
    return utils::Fail(info.error());
  }
  return std::optional<bean::GroupInfo>(std::move(*info));
}

utils::Result<bean::GroupInfo> CreateGroupV3(const bean::GroupTransactions& tx) {
  Ttl ttl("CreateGroupV3");
  try {
    return CreateGroup(tx);
  } catch (...) {
    // The failure and its frames are reported; the caller gets an error,
    // never a half-made group.
    utils::PrintPanicStack(std::cout, [](std::string_view line) { Log().Error("{}", line); });
    return utils::Fail(kErrCreateGroupFailed);
  }
}

utils::Status UpdateGroupV3(const go_protos::GroupMemberChange& change) {
  Ttl ttl("UpdateGroupV3");
  return Checked(Envelope(MSGID_imnew_update_group_info3, change.Marshal(), GroupAddr(change.GroupId)), false);
}

utils::Result<go_protos::RespBase> GroupMemberChangeV3(const go_protos::GroupMemberChange& change) {
  Ttl ttl("GroupMemberChangeV3");
  return Answered(Envelope(MSGID_imnew_change_group_member_v3, change.Marshal(), GroupAddr(change.GroupId)));
}

utils::Status ApplyJoinGroupV3(const go_protos::ApplyJoinGroupList& list) {
  Ttl ttl("ApplyJoinGroupV3");
  return Sent(Envelope(MSGID_IMNEW_apply_join_group_v3, list.Marshal(), GroupAddr(list.GroupId)));
}

utils::Result<int64_t> SendGroupMsgV3(const bean::UserMessage& msg) {
  Ttl ttl("SendGroupMsgV3");
  auto bytes = msg.Proto();
  if (!bytes) return utils::Fail(bytes.error());
  auto resp = Answered(Envelope(MSGID_IMNEW_send_group_msg_v3, std::move(*bytes), msg.To));
  if (!resp) return utils::Fail(resp.error());
  if (resp->Code != 200) return utils::Fail(resp->Msg);
  if (resp->GetBody().size() < 8) return utils::Fail(kErrGroupMsgIndexShort);
  return utils::BytesToInt64(resp->GetBody());
}

utils::Result<go_protos::RespBase> RecvGroupMsgV3(const go_protos::GroupMessageRecv& recv) {
  Ttl ttl("RecvGroupMsgV3");
  auto resp = Answered(Envelope(MSGID_IMNEW_send_group_msg_recv_v3, recv.Marshal(), GroupAddr(recv.GroupId)));
  if (!resp) return resp;
  if (resp->Code != 0) return utils::Fail(resp->Msg);
  return resp;
}

utils::Status DissolveGroupV3(const go_protos::GroupMemberChange& change) {
  Ttl ttl("DissolveGroupV3");
  return Sent(Envelope(MSGID_imnew_dissolve_group_v3, change.Marshal(), GroupAddr(change.GroupId)));
}

utils::Status KillGroupMember(const go_protos::GroupMemberModel& model) {
  Ttl ttl("KillGroupMember");
  return Checked(Envelope(MSGID_imnew_kill_group_member, model.Marshal(), model.GetGId()));
}

utils::Result<go_protos::RespBase> CheckGroupMemberRetPwd(const go_protos::GroupMemberModel& model) {
  Ttl ttl("CheckGroupMemberRetPwd");
  return Answered(Envelope(MSGID_imnew_check_group_member, model.Marshal(), model.GetGId()));
}

}  // namespace zelbim::group::api
