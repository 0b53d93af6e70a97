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

namespace zelbim::chat::handler {

using common::Controller;
using common::Message;
using common::Packet;

inline constexpr uint64_t MSGID_imnew_user_backup_file = 7022;
inline constexpr uint64_t MSGID_imnew_notify_master_ok = 23333;

void UserBackupFile(Controller* c, const Packet& p, Message& m);    // 7022
void NotifyMasterOkV2(Controller* c, const Packet& p, Message& m);  // 23333

}  // namespace zelbim::chat::handler
