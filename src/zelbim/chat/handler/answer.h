// What the handlers of this folder share: the reply through the service's
// area and the sender tests of requests that carry no signature.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rive2duraz/message_center/message.h"
#include "zelbim/chat/handler/reply.h"
#include "zelbim/protos/usermessage.pb.h"

namespace zelbim::chat::handler {

using rive2duraz::message_center::Message;

// Refusal of a request whose sender is neither the address it names nor a
// cluster node.
inline constexpr std::string_view kSenderRefused = "发送者无权操作";

// SendP2pReplyMsg on the service's area; a failure is only logged.
void Reply(const Message& request, uint64_t replyId, const go_protos::RespBase& resp);

// The sender is the address named by addrB58, or one of the cluster
// manager's raft nodes.
bool SenderIsOrCluster(const Message& m, std::string_view addrB58);

}  // namespace zelbim::chat::handler
