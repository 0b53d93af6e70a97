#include "rive2duraz/message_center/sends.h"

#include "rive2duraz/engine/log.h"

namespace rive2duraz::message_center {
namespace {

go_protos::MessageBody NewBody(uint64_t msgId, std::string_view content) {
  go_protos::MessageBody body;
  body.MessageId = msgId;
  if (!content.empty()) body.Content = std::string(content);
  return body;
}

}  // namespace

utils::Status Sends::CheckOnline() const {
  if (routing_.engine().GetAllSession(routing_.areaName()).empty()) return utils::Fail(kErrNodeOffline);
  return {};
}

void Sends::SetSenderFields(go_protos::MessageHead& head) const {
  nodestore::NodeManager& nodes = routing_.nodes();
  head.Sender = nodes.SelfId();
  const nodestore::NodePtr& own = nodes.NodeSelf();
  if (own && own->GetIsSuper()) {
    head.SenderSuperId = nodes.SelfId();
  } else {
    head.SenderSuperId = nodes.GetSuperPeerId();
  }
  head.SenderMachineID = nodes.GetMachineID();
}

utils::Status Sends::SendP2pMsgEX(uint64_t msgId, const std::string& recvId, const std::string& recvSuperId,
                                  std::string_view content, std::string_view hash) {
  if (auto st = CheckOnline(); !st) return st;
  if (recvId.empty() || recvSuperId.empty()) return utils::Fail(kErrParamsFail);
  Message m;
  m.Head.RecvId = recvId;
  m.Head.RecvSuperId = recvSuperId;
  m.Head.Accurate = true;
  SetSenderFields(m.Head);
  m.Body = NewBody(msgId, content);
  if (!hash.empty()) m.Body->Hash = std::string(hash);
  m.BuildHash();
  Routed r = routing_.Send(m, version_p2p, std::chrono::nanoseconds(0));
  if (!r.err) return r.err;
  if (!r.forwarded) magneticSelf(m);
  return {};
}

utils::Result<SentMsg> Sends::SendP2pMsg(uint64_t msgId, const std::string& recvId, std::string_view content) {
  if (auto st = CheckOnline(); !st) return utils::Fail(st.error());
  if (recvId.empty()) return utils::Fail(kErrParamsFail);
  SentMsg out;
  Message& m = out.msg;
  m.Head.RecvId = recvId;
  m.Head.RecvSuperId = recvId;
  m.Head.Accurate = true;
  SetSenderFields(m.Head);
  m.Body = NewBody(msgId, content);
  m.BuildHash();
  if (recvId == routing_.nodes().SelfId()) {
    magneticSelf(m);
    out.sent = out.stayed = true;
    return out;
  }
  Routed r = routing_.Send(m, version_p2p, std::chrono::nanoseconds(0));
  if (!r.err) return utils::Fail(r.err.error());
  out.sent = true;
  out.stayed = !r.forwarded;
  if (out.stayed) magneticSelf(m);
  return out;
}

utils::Status Sends::SendP2pReplyMsg(const Message& request, uint64_t msgId, std::string_view content) {
  if (auto st = CheckOnline(); !st) return st;
  Message m;
  m.Head.RecvId = request.Head.Sender;
  m.Head.RecvSuperId = request.Head.SenderSuperId;
  m.Head.RecvProxyId = request.Head.SenderProxyId;
  m.Head.RecvMachineID = request.Head.SenderMachineID;
  m.Head.Accurate = true;
  SetSenderFields(m.Head);
  m.Body = NewBody(msgId, content);
  if (request.Body) {
    m.Body->CreateTime = request.Body->CreateTime;
    m.Body->Hash = request.Body->Hash;
    m.Body->SendRand = request.Body->SendRand;
  }
  Routed r = routing_.Reply(m, version_p2p);
  if (!r.err) return r.err;
  if (!r.forwarded) magneticSelf(m);
  return {};
}

void Sends::magneticSelf(Message& m) {
  const uint64_t msgId = m.Body ? m.Body->MessageId : 0;
  auto handler = router_.GetHandler(msgId);
  if (!handler) {
    engine::Log().Info("This broadcast message is not registered:{}", msgId);
    return;
  }
  if (virtual_node::VnodeManager* vm = routing_.vm(); vm != nullptr && HasId(m.Head.RecvVnode)) {
    const std::string& target = *m.Head.RecvVnode;
    switch (checkRouterType(m.Head)) {
      case version_vnode_p2pHE:
        m.SelfVnodeId = vm->FindNearVnodeP2P(target, std::nullopt, true, nullptr);
        break;
      case version_vnode_search:
        m.SelfVnodeId = vm->FindNearVnodeSearchVnode(target, std::nullopt, true, false, nullptr);
        break;
      case version_vnode_search_end:
        m.SelfVnodeId = vm->FindNearVnodeSearchVnode(target, std::nullopt, true, true, nullptr);
        break;
      default:
        break;
    }
  }
  engine::Packet empty;
  (*handler)(nullptr, empty, m);
}

}  // namespace rive2duraz::message_center
