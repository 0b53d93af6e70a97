// The host's handler of task confirmations between server nodes: a node
// that received a single task answers 24023 with its hash, and the manager
// that sent that hash to it drops the task.
//
// Handlers of the message centre: each runs in its message's task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rive2duraz/engine/packet.h"
#include "rive2duraz/message_center/message.h"

namespace rive2duraz::engine {
class Controller;
}

namespace zelbim::clustermgr {

// 24023: {"TaskHash","ClusterId"}; only from a cluster node the manager
// knows whose session proved it.
void deleteP2pSendTaskHandler(rive2duraz::engine::Controller* c, const rive2duraz::engine::Packet& p,
                              rive2duraz::message_center::Message& m);

// The decoded body of 24023; none for anything but a JSON object with a
// text TaskHash.
struct DeleteSendTaskMsg {
  std::string TaskHash;
  int64_t ClusterId = 0;
};
std::optional<DeleteSendTaskMsg> ParseDeleteSendTaskMsg(std::string_view json);

}  // namespace zelbim::clustermgr
