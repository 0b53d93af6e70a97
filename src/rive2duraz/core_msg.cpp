// The overlay's own system messages of an area: the table that binds them
// and the handlers of the point queries.
#include <optional>
#include <string>
#include <utility>

#include "rive2duraz/area.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/message_center/flood/flood.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "rive2duraz/nodestore/node.h"
#include "rive2duraz/internal/message_content.h"

namespace rive2duraz {

using internal::ContentOf;

namespace {

using message_center::Message;


}  // namespace

message_center::MsgHandler Area::CoreHandler(uint64_t id) {
  using Method = void (Area::*)(engine::Controller*, const engine::Packet&, Message&);
  Method method = nullptr;
  switch (id) {
    case MSGID_search_node: method = &Area::SearchNode; break;
    case MSGID_search_node_recv: method = &Area::SearchNode_recv; break;
    case MSGID_checkNodeOnline: method = &Area::findSuperID; break;
    case MSGID_checkNodeOnline_recv: method = &Area::findSuperID_recv; break;
    case MSGID_getNearConnectVnode_recv: method = &Area::GetNearConnectVnode_recv; break;
    case MSGID_multicast_online_recv: method = &Area::MulticastOnline_recv; break;
    case MSGID_ask_close_conn_recv: method = &Area::AskCloseConn_recv; break;
    case MSGID_checkAddrOnline: method = &Area::checkAddrOnline; break;
    case MSGID_checkAddrOnline_recv: method = &Area::checkAddrOnline_recv; break;
    case MsGID_recv_router_err: method = &Area::recvRouterErr; break;
    case MSGID_checkVnodeAddrOnline_recv:
    case MSGID_sync_proxy_recv:
    case MSGID_search_addr_proxy_recv:
    case MSGID_GET_SYNC_HASH_RECV: method = &Area::PlainReply_recv; break;
    case MSGID_GET_NODE_IS_ONLINE: method = &Area::CheckNodeIsOnline; break;
    case MSGID_multicast_offline_recv: method = &Area::MulticastOffline_recv; break;
    case MSGID_sync_proxy: method = &Area::syncProxyRec; break;
    case MSGID_search_addr_proxy: method = &Area::getAddrProxy; break;
    case MSGID_getNearSuperIP: method = &Area::GetNearSuperAddr; break;
    case MSGID_getNearSuperIP_recv: method = &Area::GetNearSuperAddr_recv; break;
    case MSGID_getNearConnectVnode: method = &Area::GetNearConnectVnode; break;
    case MSGID_del_vnode: method = &Area::DelVnodeInSelf; break;
    case MSGID_multicast_vnode_offline_recv: method = &Area::MulticastVnodeOffline_recv; break;
    case MSGID_checkVnodeAddrOnline: method = &Area::checkVnodeAddrOnline; break;
    case MSGID_multicast_send_vnode_recv: method = &Area::MulticastSendVnode_recv; break;
    case MSGID_SYNC_SUPER_NODE_INFO: method = &Area::SyncNodeHandle; break;
    case MSGID_GET_SYNC_HASH: method = &Area::GetSyncHashHandle; break;
    case MSGID_GET_SUPER_NODES: method = &Area::GetSuperNodesHandle; break;
    case MSGID_SYNC_ONLINE_NODE: method = &Area::SyncOnlineNodeHandle; break;
    case MSGID_SYNC_OFFLINE_NODE: method = &Area::SyncOfflineNodeHandle; break;
    case MSGID_GET_CLIENT_SUPER_NODES: method = &Area::GetClientSuperNodesHandle; break;
    default: return nullptr;
  }
  return [gate = gate_, method](engine::Controller* c, const engine::Packet& p, Message& m) {
    Area* a = gate->Enter();
    if (a == nullptr) return;
    GateCall leave{*gate};
    (a->*method)(c, p, m);
  };
}

Area* Area::HandlerGate::Enter() {
  std::lock_guard lock(mu);
  if (area == nullptr || area->Destroyed()) return nullptr;
  ++inflight;
  return area;
}

void Area::HandlerGate::Leave() {
  {
    std::lock_guard lock(mu);
    --inflight;
  }
  cv.notify_all();
}

void Area::RegisterCoreMsg() {
  EngineRegistry registry(SessionEngine_);
  MessageCenter_->RegisterMsgVersion(registry);
  auto& router = MessageCenter_->router();
  for (uint64_t id : kCoreMsgOrder) {
    // 130 to 134 belong to the encrypted channel, which binds them itself at
    // this place of the order; the others of the table belong to the parts
    // of the area that handle them, and an id whose handler is not there yet
    // stays free for it.
    if (id == MSGID_SearchAddr) channel_->Register();
    if (auto h = CoreHandler(id)) router.Register(id, std::move(h), true);
  }
}

std::string Area::GetNodeMachineID(const std::string& addr) {
  auto r = sends_->SendP2pMsgWaitRequest(MSGID_search_node, addr, "", kSearchNodeWait);
  if (!r.err || r.stayed || !r.sent || !r.reply) return "";
  return *r.reply;
}

void Area::SearchNode(engine::Controller*, const engine::Packet&, Message& m) {
  if (!m.Body) return;
  if (MessageCenter_->CheckRepeatHash(m.Body->GetHash())) return;
  (void)sends_->SendP2pReplyMsg(m, MSGID_search_node_recv, NodeManager_->GetMachineID());
}

void Area::SearchNode_recv(engine::Controller*, const engine::Packet&, Message& m) {
  if (!m.Body) return;
  if (MessageCenter_->CheckRepeatHash(m.Body->GetReplyHash())) return;
  (void)message_center::flood::ResponseBytes(m.Body->GetHash(), m.Body->Content);
}

void Area::findSuperID(engine::Controller*, const engine::Packet&, Message& m) {
  const auto& self = NodeManager_->NodeSelf();
  if (!self) return;
  (void)sends_->SendP2pReplyMsg(m, MSGID_checkNodeOnline_recv, self->Proto());
}

void Area::findSuperID_recv(engine::Controller*, const engine::Packet&, Message& m) {
  auto rec = nodestore::ParseNodeProto(ContentOf(m));
  if (!rec || rec->Idinfo.Id.empty()) return;
  if (auto known = NodeManager_->FindNode(rec->Idinfo.Id)) known->FlashOnlineTime();
}

void Area::MulticastOnline_recv(engine::Controller*, const engine::Packet&, Message& m) {
  auto rec = nodestore::ParseNodeProto(ContentOf(m));
  if (!rec) return;
  // Anyone may multicast; a record not signed by the address it names must
  // not pick keepers of proxy records.
  if (!nodestore::CheckIdInfo(rec->Idinfo)) return;
  std::function<void(const nodestore::Node&)> deal;
  {
    std::lock_guard lock(godMu_);
    if (!GodHost_.empty()) {
      const std::string host = rec->Addr + ":" + std::to_string(rec->TcpPort);
      if (host != GodHost_ && host != GodHost2_) return;
    }
    deal = nodeOnlineDeal_;
  }
  if (!rec->IsApp && rec->GetIsSuper() && deal) deal(*rec);
}

void Area::AskCloseConn_recv(engine::Controller*, const engine::Packet& p, Message&) {
  if (!p.Session) return;
  const std::string asker = p.Session->GetName();
  if (NodeManager_->FindNodeInLogic(asker) || NodeManager_->FindWhiteList(asker)) return;
  p.Session->Close();
}

void Area::checkAddrOnline(engine::Controller*, const engine::Packet&, Message& m) {
  if (!m.Body) return;
  (void)sends_->SendP2pReplyMsg(m, MSGID_checkAddrOnline_recv, "");
}

void Area::checkAddrOnline_recv(engine::Controller*, const engine::Packet&, Message& m) {
  if (!m.Body) return;
  (void)message_center::flood::ResponseBytes(m.Body->GetHash(), std::nullopt);
}

void Area::recvRouterErr(engine::Controller*, const engine::Packet&, Message& m) {
  if (!m.Body) return;
  (void)message_center::flood::ResponseBytes(m.Body->GetHash(), m.Body->Content);
}

void Area::PlainReply_recv(engine::Controller*, const engine::Packet&, Message& m) {
  if (!m.Body) return;
  (void)message_center::flood::ResponseBytes(m.Body->GetHash(), m.Body->Content);
}

void Area::GetNearConnectVnode_recv(engine::Controller*, const engine::Packet& p, Message& m) {
  if (!m.Body || !p.Session) return;
  (void)message_center::flood::GroupWaitRecv().ResponseBytes(
      message_center::flood::ConnGroup(SessionEngine_, *p.Session), m.Body->GetHash(), m.Body->Content);
}

void Area::CheckNodeIsOnline(engine::Controller*, const engine::Packet&, Message& m) {
  std::string answer = "1";
  if (m.Body && message_center::HasId(m.Head.Sender)) {
    const nodestore::address::AddressNet id = nodestore::address::AddressFromB58String(ContentOf(m));
    if (id.empty() || !NodeManager_->FindNode(id)) answer = "0";
    engine::Log().Info("CheckNodeIsOnline nodeId: {}, online: {}", nodestore::address::B58String(id), answer);
  } else {
    engine::Log().Error("param illegal !!!!!!");
  }
  if (!m.Body) return;
  (void)sends_->SendP2pReplyMsg(m, MSGID_GET_SYNC_HASH_RECV, answer);
}

}  // namespace rive2duraz
