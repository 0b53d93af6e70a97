// Requests forwarded inside the messaging cluster as cluster tasks, and the
// confirmation a receiver sends back for each so that the sender's task
// pump drops the task.
//
// Plain functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zelbim/protos/task_info.pb.h"

namespace zelbim::clustermgr {

// The receiver of a task confirms it to the task's sender under this id.
inline constexpr uint64_t MSGID_CLUSTERLOG_DELETE_COMMON_TASK = 24023;

// The envelope of a forwarded request: MsgID and CreateTime stay 0.
go_protos::ForwardMsg NewForwardMsg(int64_t vid, std::string message, std::string taskHash);

// The confirmation's JSON, exactly {"TaskHash":…,"ClusterId":…}, with
// ,"CreateTime":… before the brace when createTime is not 0 (a log entry's
// copy, named by its TransferLogMsg).
std::string DeleteSendTaskMsgJson(std::string_view taskHash, int64_t clusterId, int64_t createTime = 0);

// Whether sender (raw address bytes) is one of the cluster manager's raft
// nodes; never without a manager. Forwards count only from such a node.
bool IsKnownClusterNode(std::string_view sender);
// The same for a sender's Base58 text, for a handler that has made it.
bool IsKnownClusterNodeText(std::string_view senderText);

}  // namespace zelbim::clustermgr
