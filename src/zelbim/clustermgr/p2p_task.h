// The cluster's task pump: overlay messages one server node must get to
// another even when sends fail or the peer is slow. Per receiver and task
// class a record keeps ten first-in-first-out lanes (chosen by cluster id);
// a lane sends its front task (or a batch from its front) again and again,
// with a pause growing from 50 ms to 1 s, until the task is deleted by a
// confirmation. Nothing is dropped after a number of tries. A single lane
// of a ticking pump also runs a pass when a task is queued or confirmed, so
// its next task does not wait for the tick.
//
// `TaskPump` is safe to share between threads. Lane passes are pool tasks
// started by the pump's ticker, or run on the thread that queued or
// confirmed the lane's task; a pump made without ticker runs its passes
// only in `Tick`, on the caller's thread. A pass sends with no lock held,
// so a slow send holds up only its own lane.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/clock.h"
#include "utils/error.h"
#include "utils/expire_cache.h"
#include "utils/thread_annotations.h"
#include "zelbim/clustermgr/task.h"

namespace zelbim::clustermgr {

inline constexpr int TASK_CNT = 10;
inline constexpr std::size_t BATCH_MAX_DATA_SIZE = 4194304;
inline constexpr int64_t SEND_INTERVAL = 50;  // ms between batch passes
inline constexpr int64_t SINGLE_INTERVAL = 5;  // ms between single-task passes
inline constexpr std::size_t kSentRecordEntries = 100000;
inline constexpr std::chrono::hours kSentRecordLife{24};

inline const utils::Error& Err_P2PTASK_Task_Nil = ::utils::ErrorConstant("task is nil");
inline const utils::Error& Err_P2PTASK_To_Empty = ::utils::ErrorConstant("recevice addr is empty");
inline const utils::Error& Err_P2PTASK_Hash_Empty = ::utils::ErrorConstant("send hash is empty");
inline const utils::Error& Err_P2PTASK_IsNot_P2PTask = ::utils::ErrorConstant("save object is not a p2ptask");
inline const utils::Error& Err_P2PTASK_Repeat_Data = ::utils::ErrorConstant("repeat send data");
inline const utils::Error& Err_P2PTASK_Recv_Mismatch = ::utils::ErrorConstant("recvive addr donot match");
// The confirmation of a log entry's task that is not the front sent since
// it was queued: it answers an earlier queueing of the same hash.
inline const utils::Error& Err_P2PTASK_Stale_Confirmation = ::utils::ErrorConstant("confirmation of an earlier send");
// A batched task whose payload alone exceeds a batch would hold its lane
// forever, so it is refused when queued.
inline const utils::Error& Err_P2PTASK_Data_Too_Big = ::utils::ErrorConstant("task data too big");

// The lane of a cluster id: |id mod 10| with the dividend's sign.
int TaskListOf(int clusterId);

// "%s:%d" of the receiver's Base58 text and the class.
std::string RunTaskProcessKey(std::string_view recvAddr, int64_t taskClass);

class TaskPump {
 public:
  // Sends content under msgId to the raw address to; one way.
  using Sender = std::function<utils::Status(uint64_t msgId, const std::string& to, std::string_view content)>;

  struct Options {
    Sender send = nullptr;
    // A send that queues the content without waiting for its write (one
    // never blocks, however backed up the link). With it, the pass that a
    // queueing starts runs on the queueing thread and the pass of a
    // confirmation on the confirming one, both posting, instead of waiting
    // for a pool thread or the write; the ticker's passes (the resends)
    // still go through send, so a backed-up link holds up its lane instead
    // of taking copies: a lane posts at most one front per queueing or
    // confirmation. None: the queueing's pass goes to the pool and the
    // confirmation's sends.
    Sender post = nullptr;
    // The resend pauses and the sent record's 24 hours read this clock.
    utils::Clock* clock = &utils::RealClock();
    // False: no ticker; passes run only in Tick.
    bool ticking = true;
    // The ticker's period; only tests that leave the passes to the wakes
    // change it.
    std::chrono::milliseconds tick{SINGLE_INTERVAL};
  };

  explicit TaskPump(Options options);
  // Stops the ticker and waits for it and for passes under way.
  ~TaskPump();
  // The same, callable before destruction; later ticks never start.
  void Stop();
  TaskPump(const TaskPump&) = delete;
  TaskPump& operator=(const TaskPump&) = delete;

  // Queues the task for its receiver under the class; the receiver's record
  // (with its lanes) is made on first use with msgID and isBatch.
  utils::Status AddP2pTaskInfoV2(const Task& task, int64_t taskClass, uint64_t msgID, bool isBatch);
  // The same for a caller that has the receiver's Base58 text: recvText
  // must be the encoding of task.To. The queue keeps the task itself: a
  // caller done with it moves it in, its data being a whole entry.
  utils::Status AddP2pTaskInfoV2(Task task, std::string_view recvText, int64_t taskClass, uint64_t msgID,
                                 bool isBatch);
  // Whether the hash was queued for that receiver (Base58) and class within
  // the sent record's life, confirmed or not.
  bool P2pTaskIsSentV2(std::string_view recvAddr, std::string_view hash, int64_t taskClass);
  // A log entry's task (24008) on a single lane is deleted only by the
  // confirmation of its own queueing: createTime, when given and the task
  // has one, must be its CreateTime; without, the task must be the lane's
  // front sent since it was queued. Else Err_P2PTASK_Stale_Confirmation.
  utils::Status DeleteTaskV2(std::string_view recvAddr, std::string_view taskHash, int64_t taskClass,
                             int64_t createTime = 0);
  // Drops the tasks and forgets that their hashes were sent, so the same
  // hashes can be queued again (an entry cut and appended anew at its index,
  // or entries a catch-up sends again). Their lane elements go too: queued
  // again, they keep the order of the new queueing, never an older one's.
  void ForgetSentV2(std::string_view recvAddr, std::span<const std::string> taskHashes, int64_t taskClass);
  void ForgetSentV2(std::string_view recvAddr, std::string_view taskHash, int64_t taskClass);
  // ForgetSentV2 of every live task of the cluster queued for the receiver
  // under the class (a node that no longer masters the cluster: its entries
  // would be refused for good, each holding the lane's front); how many went.
  std::size_t ForgetClusterV2(std::string_view recvAddr, int clusterId, int64_t taskClass);
  // Ends the lanes of a record and unregisters it.
  void StopTask(std::string_view recvAddr, int64_t taskClass);

  // One pass of every lane (of batch lanes too, whatever their period).
  void Tick();

  // Hashes queued in a lane, dropped elements of deleted tasks included.
  std::size_t LaneLength(std::string_view recvAddr, int64_t taskClass, int lane);
  // Live tasks of a record.
  std::size_t LiveTasks(std::string_view recvAddr, int64_t taskClass);

 private:
  struct Lane;
  struct Record;
  struct Send;
  enum class LoopKind { kSingle, kBatch, kAddLogBatch };

  std::shared_ptr<Record> Find(std::string_view key);
  std::shared_ptr<Record> NewRecord(std::string_view recvAddr, int64_t taskClass, uint64_t msgID, bool isBatch);
  // Under the add lock: why the task cannot join the record, if it cannot;
  // else its hash is recorded as sent.
  const utils::Error* Admit(Record& r, const Task& task) REQUIRES(addTaskLock_);
  // Whether the lane needs a pass for it.
  bool AddTask(Record& r, std::shared_ptr<const Task> task) REQUIRES(addTaskLock_);
  void Pass(Record& r, Lane& lane, const Sender& send);
  // Under the lane lock: what to send now, if anything.
  std::optional<Send> PassSingle(Record& r, Lane& lane);
  std::optional<Send> PassBatch(Record& r, Lane& lane);
  // The resend pause: true when the key hash is to be sent now.
  bool PauseSays(Lane& lane, const std::string& keyHash);
  // A ticking pump runs a single lane's pass at once when its front may
  // have changed (on this thread when `here`: a caller holding no lock);
  // the tick stays for the resend pauses.
  void Wake(const std::shared_ptr<Record>& r, Lane& lane, bool here);
  // With the lane claimed (busy): runs its passes as a pool task; false,
  // and the claim given back, once the pump is stopping.
  bool StartLane(std::shared_ptr<Record> r, Lane& lane);
  void RunLane(Record& r, Lane& lane, const Sender& send);
  std::vector<std::shared_ptr<Record>> Records();
  void Ticker(std::stop_token stop);
  void Dispatch();
  // Ends one of the pump's pool tasks (counted in running_) when it goes.
  struct RunningMark;

  Options options_;
  utils::Mutex addTaskLock_;  // finding and making records
  mutable utils::Mutex mu_;
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  std::unordered_map<std::string, std::shared_ptr<Record>, KeyHash, std::equal_to<>> runTasks_ GUARDED_BY(mu_);

  std::stop_source stop_;
  utils::Mutex doneMu_;
  std::condition_variable doneCv_;
  int running_ GUARDED_BY(doneMu_) = 0;  // ticker and passes under way
};

// The process's pump, made on first use: it sends through the messaging
// service's overlay area ("area is nil" without one).
TaskPump& DefaultTaskPump();

}  // namespace zelbim::clustermgr
