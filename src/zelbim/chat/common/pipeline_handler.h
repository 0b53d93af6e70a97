// The routed pipeline as this service sees it: requests that the messaging
// cluster serves are handed to the master of the address's virtual
// cluster. The cluster code fills the pipeline's function table; until it
// does (and on a node without a cluster manager it never does) every such
// message is dropped with one error line.
//
// Safe from any task: the table guards itself.
#pragma once

#include <cstdint>
#include <functional>

#include "zelbim/chat/common/handler.h"
#include "zelbim/protos/msg_ids.h"

namespace zelbim::chat::common {

using namespace zelbim::msgid;  // the service's message ids

// The cluster's processing of one pipeline id: it decodes the request,
// finds the cluster of its address and hands it to that cluster's master.
using PipelineFunc = std::function<void(Controller* c, const Packet& p, Message& m)>;

// The pipeline's function table (empty at start). The first entry of an
// id is kept.
bool RegisterPipelineFunc(uint64_t msgId, PipelineFunc f);

// The one handler of every pipeline id. A message whose sender is its own
// super node is ignored; an id without an entry is dropped after
// "msgid not register, err: <id>" at the error level.
void PipelineHandler(Controller* c, const Packet& p, Message& m);

// 23100: decodes a CommonData (a failure is answered under 19998 with the
// error's text) and hands the message to the master of its address's
// cluster; without a cluster manager or a master nothing further happens.
void SingleNodeHandler(Controller* c, const Packet& p, Message& m);

}  // namespace zelbim::chat::common
