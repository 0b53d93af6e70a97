#include "zelbim/chat/handler/reply.h"

#include "rive2duraz/area.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/message_center/sender_proof.h"
#include "rive2duraz/nodestore/address/address.h"
#include "zelbim/clustermgr/forward.h"
#include "zelbim/imconfig/area.h"

namespace zelbim::chat::handler {

void SendReply(const Message& request, uint64_t replyId, std::string_view content, std::string_view failure) {
  auto area = imconfig::GetArea();
  if (!area) {
    rive2duraz::engine::Log().Error("{} {}", failure, "imconfig.Area is nil");
    return;
  }
  if (auto r = area->Messaging().SendP2pReplyMsg(request, replyId, content); !r) {
    rive2duraz::engine::Log().Error("{} {}", failure, r.error().message());
  }
}

void SendReply(const Message& request, uint64_t replyId, const go_protos::RespBase& resp, std::string_view failure) {
  SendReply(request, replyId, resp.Marshal(), failure);
}

std::optional<std::string_view> ContentOf(const Message& m) {
  if (!m.Body || !m.Body->Content) return std::nullopt;
  return std::string_view(*m.Body->Content);
}

std::string SenderText(const Message& m) {
  const std::string& s = m.Head.GetSender();
  return s.empty() ? std::string() : rive2duraz::nodestore::address::B58String(s);
}

bool SenderIsOrCluster(const rive2duraz::engine::Packet& p, const Message& m, std::string_view addrB58) {
  if (!rive2duraz::message_center::SenderProven(p, m)) return false;
  if (!addrB58.empty() && SenderText(m) == addrB58) return true;
  return clustermgr::IsKnownClusterNode(m.Head.GetSender());
}

bool Unproven(const rive2duraz::engine::Packet& p, const Message& m, std::string_view handler) {
  if (rive2duraz::message_center::SenderProven(p, m)) return false;
  rive2duraz::engine::Log().Error("{} dropped: sender {} not proven by its session", handler, SenderText(m));
  return true;
}

bool ProvenClusterNode(const rive2duraz::engine::Packet& p, const Message& m) {
  return rive2duraz::message_center::SenderProven(p, m) && clustermgr::IsKnownClusterNode(m.Head.GetSender());
}

}  // namespace zelbim::chat::handler
