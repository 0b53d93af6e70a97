// The handler table of an area's routed messages: message id to the one
// handler that takes messages of that id. Ids below 700 belong to the
// overlay itself, ids from 700 on to the applications.
//
// `Router` is safe to share between threads; handlers are never removed, so
// a handler found stays valid for as long as the caller holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "rive2duraz/engine/packet.h"
#include "rive2duraz/message_center/message.h"

namespace rive2duraz::engine {
class Controller;
}

namespace rive2duraz::message_center {

// First id of the applications' range.
inline constexpr uint64_t MsgIdAppFirst = 700;
// The routing-failure answer.
inline constexpr uint64_t MsGID_recv_router_err = 219;

// Runs in the task that handles the received message. A message that stays
// on this node is handed over in its sender's task with no context and an
// empty packet.
using MsgHandler = std::function<void(engine::Controller* c, const engine::Packet& p, Message& m)>;

class Router {
 public:
  // Binds the handler when the id lies in the range of the flag and is not
  // bound yet; otherwise logs the refusal at error level and keeps what is
  // there. True when bound.
  bool Register(uint64_t msgId, MsgHandler handler, bool system);
  // The bound handler, or null.
  std::shared_ptr<const MsgHandler> GetHandler(uint64_t msgId) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<const MsgHandler>> handlers_;  // guarded by mu_
};

}  // namespace rive2duraz::message_center
