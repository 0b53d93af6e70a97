#include <set>

#include <fmt/format.h>

#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "zelbim/bean/machine.h"
#include "zelbim/bean/tables.h"
#include "zelbim/chat/handler/internal.h"
#include "zelbim/chat/handler/reply.h"
#include "zelbim/clustermgr/forward.h"
#include "zelbim/clustermgr/server_node.h"
#include "zelbim/imconfig/area.h"
#include "zelbim/config/config.h"
#include "zelbim/imdb/db/device_proxy.h"
#include "zelbim/imdb/db/push_notice.h"
#include "zelbim/protos/data_sign.h"

namespace zelbim::chat::handler {
namespace {

using rive2duraz::engine::Log;
using rive2duraz::nodestore::address::B58String;

inline constexpr std::string_view kNotClusterNode = "sender is not a cluster node";

go_protos::RespBase Resp(uint32_t code) {
  go_protos::RespBase r;
  r.Code = code;
  r.Msg = "ok";
  return r;
}

utils::Status Relay(const go_protos::DeviceProxy& rec, std::string_view body) {
  auto area = imconfig::GetArea();
  if (!area) return utils::Fail(clustermgr::kErrAreaIsNil);
  go_protos::ToSdkOnlineMsg msg;
  msg.Cmd = 9;
  msg.Body = std::string(body);
  return area->Messaging()
      .SendP2pMsgProxyMachineID(MSGID_pull_sig, internal::Raw(rec.GetAddr()), internal::Raw(rec.GetProxyId()),
                                area->GodID(), rec.GetMachineId(), msg.Marshal())
      .err;
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void SendP2pMsgToNode(Controller*, const Packet&, Message& m) {
  auto resp = Resp(0);
  const auto answer = [&](std::string msg) {
    resp.Code = 500;
    resp.Msg = std::move(msg);
    SendReply(m, MSGID_imnew_set_msg_receipt_new_recv, resp);
  };
  go_protos::P2PMsgData req;
  if (auto st = req.Unmarshal(m.Body ? m.Body->GetContent() : ""); !st) {
    Log().Error("SendP2pMsgToNode err: {}", st.error().message());
    return answer(fmt::format("SendP2pMsgToNode err: {}", st.error().message()));
  }
  // The relay speaks for its signer, who must be the sender.
  if (!go_protos::VerifyP2PMsgData(req) || rive2duraz::nodestore::BuildAddr(req.GetEDPuk()) != m.Head.GetSender()) {
    Log().Error("{}", kSaveSignErr);
    return answer(std::string(kSaveSignErr));
  }
  std::vector<go_protos::DeviceProxy> targets;
  if (!req.GetToMachineId().empty()) {
    const auto stored = imdb::db::GetDeviceProxyListMap(req.GetToAddr());
    auto it = stored.find(req.GetToMachineId());
    if (it == stored.end()) return answer(std::string(kNotOnline));
    targets.push_back(it->second);
  } else {
    targets = imdb::db::GetDeviceProxyList(req.GetToAddr());
  }
  for (const auto& t : targets) {
    const bool one = !req.GetToMachineId().empty();
    if (one && !t.GetIsOnline()) {
      Log().Error("SendP2pMsgToNode {} {}", t.GetMachineId(), kNotOnline);
      return answer(std::string(kNotOnline));
    }
    if (auto st = Relay(t, req.GetData()); !st && one) {
      Log().Error("SendP2pMsgToNode {}", st.error().message());
      return answer(st.error().message());
    }
  }
  SendReply(m, MSGID_imnew_set_msg_receipt_new_recv, resp);
}

void SendMediaMsgToNode(Controller*, const Packet& p, Message& m) {
  if (Unproven(p, m, "SendMediaMsgToNode")) return;
  auto resp = Resp(0);
  go_protos::PushMsg req;
  if (auto st = req.Unmarshal(m.Body ? m.Body->GetContent() : ""); !st) {
    resp.Code = 500;
    resp.Msg = fmt::format("SendP2pMsgToNode err: {}", st.error().message());
    Log().Error("{}", resp.Msg);
    return SendReply(m, MSGID_imnew_set_msg_receipt_new_recv, resp);
  }
  if (!ProvenClusterNode(p, m)) {
    Log().Error("SendMediaMsgToNode: {}", kNotClusterNode);
    resp.Code = 500;
    resp.Msg = std::string(kNotClusterNode);
    return SendReply(m, MSGID_imnew_set_msg_receipt_new_recv, resp);
  }
  const std::set<std::string> addrs(req.AddrList.begin(), req.AddrList.end());
  for (const auto& addr : addrs) {
    for (const auto& rec : imdb::db::GetDeviceProxyList(addr)) {
      bean::PushMsg notice;
      notice.Addr = rec.GetAddr();
      notice.MachineId = rec.GetMachineId();
      notice.Count = 1;
      notice.MsgType = req.GetMsgType();
      notice.Hash = req.GetHash();
      notice.Content = req.GetContent();
      notice.SendTime = NowNanos();
      Log().Error("推送 {}-{}-{} 媒体通知", rec.GetAddr(), rec.GetMachineId(), req.GetMsgType());
      internal::Background([notice] { imdb::db::PushMsg(notice); });
      if (req.P2PMsg && bean::IsOnline(bean::DeviceIsOnline(rec.GetAddr(), rec.GetMachineId()))) {
        if (auto st = Relay(rec, *req.P2PMsg); !st) Log().Error("SendMediaMsgToNode {}", st.error().message());
      }
    }
  }
  SendReply(m, MSGID_imnew_set_msg_receipt_new_recv, resp);
}

void SetDeviceNotice(Controller*, const Packet&, Message& m) {
  auto resp = Resp(200);
  const std::string& url = config::Get().PushUrl;
  const auto slash = url.rfind('/');
  if (slash == std::string::npos) {
    resp.Code = 500;
    resp.Msg = "error";
    return SendReply(m, MSGID_imnew_set_msg_receipt_new_recv, resp);
  }
  const std::string endpoint = url.substr(0, slash) + "/setNotice";
  // The body is the push server's business: passed on unread.
  const std::string body = m.Body ? m.Body->GetContent() : "";
  Log().Error("SetDeviceNotice url:{}, data: {}", endpoint, body);
  if (imdb::db::HttpClient(body, endpoint) != 200) {
    resp.Code = 500;
    resp.Msg = "error";
  }
  Log().Error("SetDeviceNotice url:{}, data: {} resp: {}", endpoint, body, resp.GetCode());
  SendReply(m, MSGID_imnew_set_msg_receipt_new_recv, resp);
}

void GetDeviceNotice(Controller*, const Packet& p, Message& m) {
  if (Unproven(p, m, "GetDeviceNotice")) return;
  auto resp = Resp(200);
  go_protos::DeviceDataList req;
  if (auto st = req.Unmarshal(m.Body ? m.Body->GetContent() : ""); !st) {
    Log().Error("GetDeviceNotice param err: {}", st.error().message());
    resp.Code = 500;
    resp.Msg = st.error().message();
    return SendReply(m, MSGID_imnew_set_msg_receipt_new_recv, resp);
  }
  // A user's device data go to the user or to a cluster node only.
  if (!SenderIsOrCluster(p, m, req.GetAddr())) {
    Log().Error("GetDeviceNotice: sender is not {}", req.GetAddr());
    resp.Code = 500;
    resp.Msg = std::string(kSaveSignErr);
    return SendReply(m, MSGID_imnew_set_msg_receipt_new_recv, resp);
  }
  auto list = imdb::db::GetDeviceDataList(req.GetAddr(), 0, 0, 0);
  if (!list) {
    Log().Error("GetDeviceNotice data.Marshal err: {}", list.error().message());
    resp.Code = 500;
    resp.Msg = list.error().message();
    return SendReply(m, MSGID_imnew_set_msg_receipt_new_recv, resp);
  }
  if (list->GetVersion() == req.GetVersion()) list->List.clear();
  resp.Body = list->Marshal();
  SendReply(m, MSGID_imnew_set_msg_receipt_new_recv, resp);
}

bool PushRelayAllowed(const Message& m, const std::string& prevHop) {
  if (!m.Body || m.Body->MessageId != MSGID_pull_sig) return true;
  const std::string sender = m.Head.GetSender();
  if (!sender.empty() && sender == prevHop && clustermgr::IsKnownClusterNode(sender)) return true;
  Log().Error("push for client {} dropped: sender {} came through {}", B58String(m.Head.GetRecvId()),
              B58String(sender), B58String(prevHop));
  return false;
}

}  // namespace zelbim::chat::handler
