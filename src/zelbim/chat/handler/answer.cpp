#include "zelbim/chat/handler/answer.h"

#include "rive2duraz/area.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "zelbim/clustermgr/forward.h"
#include "zelbim/imconfig/area.h"

namespace zelbim::chat::handler {

void Reply(const Message& request, uint64_t replyId, const go_protos::RespBase& resp) {
  auto area = imconfig::GetArea();
  if (!area) {
    rive2duraz::engine::Log().Error("SendP2pReplyMsg area is nil");
    return;
  }
  if (auto st = area->Messaging().SendP2pReplyMsg(request, replyId, resp.Marshal()); !st) {
    rive2duraz::engine::Log().Error("SendP2pReplyMsg {}", st.error().message());
  }
}

bool SenderIsOrCluster(const Message& m, std::string_view addrB58) {
  if (!addrB58.empty() && SenderText(m) == addrB58) return true;
  return clustermgr::IsKnownClusterNode(m.Head.GetSender());
}

}  // namespace zelbim::chat::handler
