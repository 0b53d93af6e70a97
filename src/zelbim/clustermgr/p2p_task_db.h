// The task managers in front of the task pump: each stands for one task
// class, queues its tasks with its batch message id and flag, and for the
// classes that must survive a restart (0 and 4) writes each task to a store
// in the messaging database first, deletes it there once confirmed, and
// reloads stored tasks into the pump page by page. `ForwardMsgMgr` hands a
// freshly appended log entry to the cluster's other server nodes.
//
// `TaskDbManager` is safe to share between threads; its store deletions and
// reloads run as background tasks.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/clock.h"
#include "utils/error.h"
#include "utils/key_locker.h"
#include "utils/thread_annotations.h"
#include "zelbim/clustermgr/cluster_manager.h"
#include "zelbim/clustermgr/p2p_task.h"
#include "zelbim/clustermgr/task.h"
#include "zelbim/imdb/db/db.h"
#include "zelbim/protos/task_info.pb.h"

namespace zelbim::clustermgr {

inline constexpr int READ_DB_COUNT = 1000;
// The pseudo address whose cluster's store holds every task of this node.
inline constexpr std::string_view kTaskStoreAddr = "localNode__";
// Virtual cluster ids a start-up reload walks.
inline constexpr int kFirstClusterId = 1;
inline constexpr int kLastClusterId = 1000;

inline const utils::Error& kErrAddTaskNil = ::utils::ErrorConstant("AddTaskDataToDb task is nil");
inline const utils::Error& kErrDelTaskNil = ::utils::ErrorConstant("DelTaskDataForDb task is nil");
inline const utils::Error& kErrNoTaskStore = ::utils::ErrorConstant("task store is nil");

// "%d:TaskDbKey:%d" and "%d:TaskIndexKey:%d" of cluster and class.
std::string getTaskDbKeyV2(int clusterId, int64_t taskClass);
std::string getTaskIndexKeyV2(int clusterId, int64_t taskClass);
// Whether a class is kept in the task store.
bool IsStoredTaskClass(int64_t taskClass);

// Made only through std::make_shared: its background tasks keep it alive.
class TaskDbManager final : public TaskManagerInfo, public std::enable_shared_from_this<TaskDbManager> {
 public:
  struct Options {
    int64_t TaskClass = 0;
    uint64_t MsgID = 0;  // id of batch messages
    bool IsBatch = false;
    TaskPump* pump = nullptr;  // null: the process's pump
    // The task store; by default the messaging database's store of "localNode__".
    std::function<std::shared_ptr<imdb::db::IDB>()> db = nullptr;
    // Runs a background task; by default on the process's pool.
    std::function<void(std::function<void()>)> run = nullptr;
    // The server nodes of a cluster (master first) and this node's id, both
    // Base58; by default from the cluster manager.
    std::function<std::vector<std::string>(int64_t vid)> serverNodes = nullptr;
    std::function<std::string()> selfId = nullptr;
    utils::Clock* clock = &utils::RealClock();
  };

  explicit TaskDbManager(Options options);

  int64_t TaskClass() const { return o_.TaskClass; }
  uint64_t MsgID() const { return o_.MsgID; }
  bool IsBatch() const { return o_.IsBatch; }
  TaskPump& Pump() const { return *o_.pump; }

  // Persists the task (classes 0 and 4) and queues it; a hash already sent
  // to that receiver starts a reload of its cluster instead.
  utils::Status AddTaskDataToDbV2(const Task* task);
  utils::Status AddTaskDataToDbV2(const Task& task) { return AddTaskDataToDbV2(&task); }
  // Deletes a confirmed task (receiver, hash, cluster id, log index, the
  // echoed CreateTime if any) from the pump and, in the background, from
  // the store; a confirmation the pump refuses as an earlier copy's leaves
  // both.
  utils::Status DelTaskDataForDbV2(const Task& task) override;
  // The same when the caller has task.To's Base58 text (empty for none).
  utils::Status DelTaskDataForDbV2(const Task& task, std::string_view recvText);
  void DeleteTaskWithDB(int clusterId, int64_t index, const std::string& hash);
  // Queues the next page of the cluster's stored tasks.
  utils::Status sendTaskDataToPusherV2(int clusterId);
  // The first page of every cluster, so stored tasks come back after a restart.
  void ReloadAllClusters();
  // One task per other server node of the entry's cluster, carrying a
  // TransferLogMsg under 24008. Entries of one cluster are queued in index
  // order: one the log holds below l that was not queued yet goes first.
  // Nothing once another node masters the cluster (its members refuse it).
  void ForwardMsgMgr(const go_protos::Log& l);
  // Catch-up of the members of vid: lastOf gives a member's last index (none:
  // skip it); the entries after it, up to this node's last, are queued to it
  // in order, ahead of any entry handed over after this call began; none
  // once another node masters the cluster.
  void SyncMembers(int64_t vid, const std::function<std::optional<uint64_t>(const std::string& member)>& lastOf);
  // The cluster's log was cut to end at last: its entries after last are
  // forgotten for every member (dropped if still queued; their hashes may be
  // queued again), and the order starts again after last.
  void ForgetAfterCut(int64_t vid, uint64_t last, uint64_t oldLast);
  // Another node masters vid now: this node's entries of vid still queued
  // for the members go (a member refuses them, each holding its lane for
  // every cluster behind it; the new master sends each member what it
  // lacks), and the order is unknown again, so that an append of a later
  // mastership does not send the entries this node took as a member.
  // Nothing goes unless stillElsewhere, asked under the cluster's order
  // lock, holds: this node may have become master again since the caller
  // decided, its catch-up and appends already queued under that lock.
  void ForgetMastered(int64_t vid, const std::function<bool()>& stillElsewhere);

  // Whether the hash was queued for that receiver (Base58) under this class.
  bool IsSent(std::string_view recvAddr, std::string_view hash) const;
  // The reload watermark of a cluster: the score of its last reloaded task.
  int64_t PushIndex(int clusterId) const;
  // Whether the store may still hold unreloaded tasks of the cluster.
  bool HasOldData(int clusterId) const;

 private:
  bool LoadOrStoreFlag(int clusterId);
  void StartReload(int clusterId);

  // AddTaskDataToDbV2 with recv the Base58 text of t.To; t goes on to the
  // pump.
  utils::Status AddTask(Task t, const std::string& recv);
  // The 24008 task of entry l for the member; false when it was not queued.
  bool QueueEntry(const go_protos::Log& l, const std::string& member, int64_t now);
  // The CreateTime of a hand-over: the clock's Unix ms, but above every
  // earlier one, so that two queueings of an entry never share it (a
  // confirmation tells them apart by it).
  int64_t HandOverTime();
  // Raises the last HandOverTime given to at least createTime.
  void NoteHandedOver(int64_t createTime);

  // Per cluster id (0 unused): the last index queued to the members.
  struct Sequence {
    utils::Mutex mu;
    uint64_t sent GUARDED_BY(mu) = 0;
    bool known GUARDED_BY(mu) = false;  // sent holds (a catch-up, cut or entry set it this run)
  };
  std::array<Sequence, kLastClusterId + 1> seq_;
  // Under vid's sequence lock: each for every other server node of vid,
  // then then; nothing for an id outside the clusters, nor when when (if
  // set) is false under the lock.
  void WithOtherMembers(int64_t vid, const std::function<void(const std::string& node)>& each,
                        const std::function<void(Sequence& sq)>& then,
                        const std::function<bool()>& when = nullptr);

  Options o_;
  std::atomic<int64_t> lastHandOver_{0};  // the last HandOverTime given
  utils::KeyLocker reloadLock_{10};  // sendTaskDataToPusherLock
  mutable utils::Mutex mu_;
  std::unordered_map<int, bool> dbHashOldData_ GUARDED_BY(mu_);
  std::unordered_map<int, int64_t> pushIndex_ GUARDED_BY(mu_);
};

// The forwarded tasks this node took, by "<sender>_<task hash>", in the task
// store: a sender sends a task until it is confirmed, to this node's next
// process too. A record lives a day, as the process's own one does.
inline constexpr std::chrono::seconds kTakenForwardLife = std::chrono::hours(24);
// "TakenForward:<key>", the record's key in the store. Without a store
// each fails with kErrNoTaskStore.
std::string TakenForwardDbKey(std::string_view key);
utils::Result<bool> ForwardTaken(const std::shared_ptr<imdb::db::IDB>& db, std::string_view key);
utils::Status MarkForwardTaken(const std::shared_ptr<imdb::db::IDB>& db, std::string_view key);
utils::Status UnmarkForwardTaken(const std::shared_ptr<imdb::db::IDB>& db, std::string_view key);

// The four managers of a host running the cluster role.
struct TaskManagers {
  std::shared_ptr<TaskDbManager> Forward;   // 24020 to the master, stored
  std::shared_ptr<TaskDbManager> Transfer;  // receipted tasks to delete
  std::shared_ptr<TaskDbManager> AddLog;    // 24008 to the members
  std::shared_ptr<TaskDbManager> Common;    // broadcasts and device proxies
};

// The host's managers: Forward {0, 24020}, Transfer {1}, AddLog {2, 24008},
// Common {3}, none batched, so every task travels alone and is confirmed by
// its own answer.
TaskManagers NewTaskManagers(TaskPump* pump = nullptr);

// {"Hash","ClusterId","LogIndex","Data"} of a broadcast task, Data in
// standard Base64.
std::string SendTaskDataJson(const Task& t);
// Wraps the payload as SendTaskData and queues the task with the common
// manager's settings; kErrNoTaskPump without managers.
utils::Status BroadcastP2pMsgByTaskCacheV2(Task task);

// Installs the managers for the handlers (the transfer manager also for the
// receipts); empty managers remove them.
void SetTaskManagers(TaskManagers m);
TaskManagers GetTaskManagers();

}  // namespace zelbim::clustermgr
