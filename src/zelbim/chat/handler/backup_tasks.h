// Notices of a user's backup switch (7022), direct from the user or
// forwarded by a cluster node, and the receipts with which server nodes
// confirm cluster tasks (23333). Neither answers its sender.
//
// Handlers of the message centre: each runs in its message's task. The
// version check of a user's switch is serialised per user, so a lower
// version never replaces an accepted higher one.
#pragma once

#include <cstdint>

#include "zelbim/chat/common/handler.h"
#include "zelbim/chat/handler/msg_ids.h"

namespace zelbim::chat::handler {

using common::Controller;
using common::Message;
using common::Packet;


void UserBackupFile(Controller* c, const Packet& p, Message& m);    // 7022
void NotifyMasterOkV2(Controller* c, const Packet& p, Message& m);  // 23333

}  // namespace zelbim::chat::handler
