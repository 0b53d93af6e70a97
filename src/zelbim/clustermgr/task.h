// One task of a cluster's task pump, as the messaging service hands it on.
//
// A plain value; not safe to change from two threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "zelbim/clustermgr/constants.h"

namespace zelbim::clustermgr {

// Overlay ids of cluster tasks.
inline constexpr int MSGID_CLUSTERLOG_NOTIFY_MEMBER_SAVE = 24008;  // a log entry handed to a member
inline constexpr int MSGID_CLUSTER_FORWARD_MSG = 24020;            // a request forwarded to the master

// Task classes: which manager owns a task and which receiver record it joins.
inline constexpr int64_t TASK_FORWORD = 0;
inline constexpr int64_t TASK_TRANSFER = 1;
inline constexpr int64_t TASK_ADDLOG = 2;
inline constexpr int64_t TASK_COMMON = 3;
inline constexpr int64_t TASK_COMMON_WITH_DB = 4;

inline const utils::Error& kErrUuidFailed = ::utils::ErrorConstant("generate uuid failed");

struct Task {
  std::string To;  // receiver address, raw bytes
  int MsgId = 0;
  std::string Data;
  std::string Hash;
  int ClusterId = 0;
  int64_t LogIndex = 0;  // 0: not from the cluster log
  int64_t Round = 0;
  // A log entry's task (24008): the CreateTime of its TransferLogMsg, which
  // names this queueing of the entry among those under its hash; in a
  // confirmation, the one the member echoed. 0: none. Not in the stored
  // form (a reload reads it from Data).
  int64_t CreateTime = 0;

  // A log entry handed to a member (24008) is named "<Base58 of To>_<ClusterId>_<LogIndex>",
  // so handing the same entry to the same member again is seen as a repeat;
  // every other task gets a fresh time-based UUID in lower case.
  void BuildHash();
  // The same with toText, the Base58 text of To, known to the caller.
  void BuildHash(std::string_view toText);
};

// The stored form: {"To","MsgId","Data","Hash","ClusterId","LogIndex","Round"},
// To and Data in standard Base64, an empty Data as null.
std::string TaskJson(const Task& t);
utils::Result<Task> ParseTaskJson(std::string_view json);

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
