// The host's handler of task confirmations between server nodes: a node
// that received a single task answers 24023 with its hash (and, for a log
// entry, the CreateTime of the copy it answers), and the manager that sent
// that hash to it drops the task.
//
// Handlers of the message centre: each runs in its message's task.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "rive2duraz/engine/packet.h"
#include "rive2duraz/message_center/message.h"
#include "zelbim/protos/task_info.pb.h"

namespace rive2duraz::engine {
class Controller;
}

namespace zelbim::clustermgr {

// 24023: {"TaskHash","ClusterId"[,"CreateTime"]}; only from a cluster node
// the manager knows whose session proved it.
void deleteP2pSendTaskHandler(rive2duraz::engine::Controller* c, const rive2duraz::engine::Packet& p,
                              rive2duraz::message_center::Message& m);

// 24008 at a member: the entry its cluster's master hands over. The next
// entry of the log is stored as it was encoded and applied by the consumers
// (no answer goes out); one the log holds is confirmed again; one past a gap
// is confirmed unstored (the lane must not block) and left to the next
// catch-up. Each confirmation echoes the copy's CreateTime: it may reach the
// master after a later copy of the entry went out, and must not confirm
// that one. Taken only from the cluster's master, proven by its session.
void transferLogHandler(rive2duraz::engine::Controller* c, const rive2duraz::engine::Packet& p,
                        rive2duraz::message_center::Message& m);

// What transferLogHandler did; none when the message was dropped.
struct TransferLogResult {
  std::string hash;     // to confirm
  int64_t clusterId = 0;
  int64_t createTime = 0;  // of the copy answered, echoed
  bool stored = false;
  bool gap = false;
};
std::optional<TransferLogResult> HandleTransferLog(const rive2duraz::engine::Packet& p,
                                                   const rive2duraz::message_center::Message& m);

// How a member applies a stored entry (the host's consumers); none: not
// applied.
void SetMemberApply(std::function<void(const go_protos::Log& entry)> apply);

// The decoded body of 24023; none for anything but a JSON object with a
// text TaskHash (and integer ClusterId and CreateTime where present).
struct DeleteSendTaskMsg {
  std::string TaskHash;
  int64_t ClusterId = 0;
  // The confirmed copy's CreateTime; 0: not sent (an older member), which
  // leaves a log entry's task to the rule of the lane's front.
  int64_t CreateTime = 0;
};
std::optional<DeleteSendTaskMsg> ParseDeleteSendTaskMsg(std::string_view json);

}  // namespace zelbim::clustermgr
