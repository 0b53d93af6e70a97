#include "rive2duraz/message_center/router.h"

#include <mutex>

#include "rive2duraz/engine/log.h"

namespace rive2duraz::message_center {

bool Router::Register(uint64_t msgId, MsgHandler handler, bool system) {
  if (system && msgId >= MsgIdAppFirst) {
    engine::Log().Error(
        "!!!Msg id [1-{}] are reserved for p2p, check your register msg id, cur register msg id is: [{}]",
        MsgIdAppFirst, msgId);
    return false;
  }
  if (!system && msgId < MsgIdAppFirst) {
    engine::Log().Error(
        "!!! Msg id [1-{}] are reserved for p2p, check your register msg id, cur register msg id is: [{}]",
        MsgIdAppFirst, msgId);
    return false;
  }
  if (!handler) return false;
  bool inserted = false;
  {
    std::unique_lock lock(mu_);
    inserted = handlers_.try_emplace(msgId, std::make_shared<const MsgHandler>(std::move(handler))).second;
  }
  if (!inserted) engine::Log().Error("!!!repeat register msg id, cur regist would not effect, msg id: [{}]", msgId);
  return inserted;
}

std::shared_ptr<const MsgHandler> Router::GetHandler(uint64_t msgId) const {
  std::shared_lock lock(mu_);
  auto it = handlers_.find(msgId);
  return it == handlers_.end() ? nullptr : it->second;
}

}  // namespace rive2duraz::message_center
