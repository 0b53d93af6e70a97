// One task of a cluster's task pump, as the messaging service hands it on.
//
// A plain value; not safe to change from two threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "utils/error.h"

namespace zelbim::clustermgr {

struct Task {
  std::string To;  // receiver address, raw bytes
  int MsgId = 0;
  std::string Data;
  std::string Hash;
  int ClusterId = 0;
  int64_t LogIndex = 0;  // 0: not from the cluster log
  int64_t Round = 0;

  // "<Base58 of To>_<ClusterId>_<LogIndex>", so a replayed log entry keeps
  // its hash; a fresh random UUID text when the task has no log index.
  void BuildHash();
};

// A task manager of the cluster that keeps sent tasks until their receivers
// confirm them.
class TaskManagerInfo {
 public:
  virtual ~TaskManagerInfo() = default;
  // Deletes the confirmed task (receiver, hash, cluster id, log index) from
  // the manager's task store; an error when it is missing or not deleted.
  virtual utils::Status DelTaskDataForDbV2(const Task& t) = 0;
};

// The process's task-transfer manager: none until a cluster manager makes
// it. Swapped atomically; null removes it.
void SetTaskManagerTransfer(std::shared_ptr<TaskManagerInfo> m);
std::shared_ptr<TaskManagerInfo> TaskManagerTransfer();

}  // namespace zelbim::clustermgr
