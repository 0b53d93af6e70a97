// What the group handlers reach beyond the messaging database: the reply
// send of the area's message centre and the image-repair request to a
// server node. The service sets both when it registers the handlers; until
// then a reply fails as "node offline" (logged) and an image repair answers
// an empty RespBase, so a profile keeps its image.
//
// Safe from any thread; a setter may run while handlers use the old hook.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "rive2duraz/message_center/message.h"
#include "utils/error.h"
#include "zelbim/protos/usermessage.pb.h"

namespace zelbim::group::handler {

using rive2duraz::message_center::Message;

// SendP2pReplyMsg of the area's message centre: the reply under replyId
// with the request's hash, back to the request's sender.
using ReplySender = std::function<utils::Status(const Message& request, uint64_t replyId, std::string_view content)>;
void SetReplySender(ReplySender f);
// Sends the reply; a failure is logged as "SendP2pReplyMsg %s".
void SendReply(const Message& request, uint64_t replyId, std::string_view content);

// The client request API's ImageRepirApi: asks a server node of the
// record's nodeId for its image-repair record and answers the decoded
// RespBase (empty when no reply came); it never fails.
using ImageRepairApi = std::function<go_protos::RespBase(const go_protos::ImageRepairList& req)>;
void SetImageRepairApi(ImageRepairApi f);
go_protos::RespBase CallImageRepairApi(const go_protos::ImageRepairList& req);

}  // namespace zelbim::group::handler
