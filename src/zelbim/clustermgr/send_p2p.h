// Where the process's task pump sends: point-to-point through the messaging
// service's overlay area.
//
// Safe from any thread.
#pragma once

#include "zelbim/clustermgr/p2p_task.h"

namespace zelbim::clustermgr {

// Sends through imconfig's area; "area is nil" while there is none.
TaskPump::Sender AreaSender();
// The same, waiting only for each message's queueing.
TaskPump::Sender AreaPoster();

}  // namespace zelbim::clustermgr
