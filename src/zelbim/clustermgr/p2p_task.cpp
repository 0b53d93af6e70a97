#include "zelbim/clustermgr/p2p_task.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/engine/guard.h"
#include "rive2duraz/engine/log.h"
#include "utils/sync.h"
#include "utils/task_pool.h"
#include "utils/thread_annotations.h"
#include "zelbim/protos/task_info.pb.h"
#include "zelbim/tools/debug_log.h"

namespace zelbim::clustermgr {

namespace p2p_task_internal {

int64_t UnixMillis(const utils::Clock& c) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(c.Now().time_since_epoch()).count();
}

// Only paces the ticker; the resend pauses read the injected clock.
int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace p2p_task_internal

using p2p_task_internal::SteadyMillis;
using p2p_task_internal::UnixMillis;

int TaskListOf(int clusterId) { return std::abs(clusterId % TASK_CNT); }

namespace {
// The registry key for a lookup, built on the stack: every queueing and
// confirmation looks one up. A receiver text longer than a Base58 address
// (which no record has) takes the heap.
using KeyText = fmt::basic_memory_buffer<char, 80>;
KeyText KeyOf(std::string_view recvAddr, int64_t taskClass) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, taskClass).ptr;
  KeyText key;
  key.append(recvAddr);
  key.push_back(':');
  key.append(digits, end);
  return key;
}
std::string_view View(const KeyText& key) { return {key.data(), key.size()}; }
}  // namespace

std::string RunTaskProcessKey(std::string_view recvAddr, int64_t taskClass) {
  return std::string(View(KeyOf(recvAddr, taskClass)));
}

struct TaskPump::Lane {
  int taskID = 0;
  utils::Mutex lock;
  std::list<std::string> tasks GUARDED_BY(lock);  // hashes, oldest first
  std::string lastSendHash GUARDED_BY(lock);
  int64_t nextSendTime GUARDED_BY(lock) = 0;  // Unix ms
  int64_t curLimitTime GUARDED_BY(lock) = 0;  // ms
  // Elements in tasks, so the ticker skips empty lanes without the lock.
  std::atomic<std::size_t> queued{0};
  // One pass at a time: the ticker's claim of the lane.
  std::atomic<bool> busy{false};
  // Set by a queueing or a confirmation: the lane's front may have changed,
  // so the pass under way runs once more (or one is started) at once.
  std::atomic<bool> again{false};
  std::atomic<int64_t> nextPassAt{0};  // steady ms of a batch lane's next pass
  // Unix ms before which a single lane's front is not sent again; the
  // ticker leaves the lane alone until then (its wakes cover a new front).
  std::atomic<int64_t> resendAt{0};
};

struct TaskPump::Record {
  Record(std::string recv, std::string raw, uint64_t msg, int64_t cls, LoopKind k, utils::Clock* clock)
      : recvID(std::move(recv)),
        recvRaw(std::move(raw)),
        msgID(msg),
        taskClass(cls),
        kind(k),
        sendRec(std::chrono::duration_cast<std::chrono::seconds>(kSentRecordLife), kSentRecordEntries, clock) {
    for (int i = 0; i < TASK_CNT; ++i) lanes[i].taskID = i;
  }
  const std::string recvID;   // Base58 text
  const std::string recvRaw;  // raw address, for batch sends
  const uint64_t msgID;       // id of batch messages
  const int64_t taskClass;
  const LoopKind kind;
  utils::ExpireCache sendRec;  // hashes queued within 24 h
  utils::Mutex recsMu;
  std::unordered_map<std::string, std::shared_ptr<const Task>> taskRecs GUARDED_BY(recsMu);  // live tasks
  std::array<Lane, TASK_CNT> lanes;
  std::atomic<bool> stopped{false};

  std::shared_ptr<const Task> Live(const std::string& hash) {
    utils::MutexLock l(recsMu);
    auto it = taskRecs.find(hash);
    return it == taskRecs.end() ? nullptr : it->second;
  }
  bool CheckTaskIsRepeat(std::string_view hash) {
    if (hash.empty()) return false;
    return sendRec.Get(std::string(hash)).has_value();
  }
};

struct TaskPump::RunningMark {
  TaskPump* p;
  ~RunningMark() {
    utils::MutexLock l(p->doneMu_);
    --p->running_;
    p->doneCv_.notify_all();
  }
};

TaskPump::TaskPump(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = &utils::RealClock();
  if (!options_.ticking) return;
  {
    utils::MutexLock l(doneMu_);
    ++running_;
  }
  utils::RunGuarded([this, stop = stop_.get_token()] {
    RunningMark done{this};
    Ticker(stop);
  });
}

TaskPump::~TaskPump() { Stop(); }

void TaskPump::Stop() {
  stop_.request_stop();
  utils::MutexLock l(doneMu_);
  doneCv_.wait(l.Native(), [&]() REQUIRES(doneMu_) { return running_ == 0; });
}

std::shared_ptr<TaskPump::Record> TaskPump::Find(std::string_view key) {
  utils::MutexLock l(mu_);
  auto it = runTasks_.find(key);
  return it == runTasks_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<TaskPump::Record>> TaskPump::Records() {
  utils::MutexLock l(mu_);
  std::vector<std::shared_ptr<Record>> out;
  out.reserve(runTasks_.size());
  for (const auto& [k, r] : runTasks_) out.push_back(r);
  return out;
}

std::shared_ptr<TaskPump::Record> TaskPump::NewRecord(std::string_view recvAddr, int64_t taskClass, uint64_t msgID,
                                                      bool isBatch) {
  LoopKind kind = LoopKind::kSingle;
  if (isBatch) kind = taskClass == TASK_ADDLOG ? LoopKind::kAddLogBatch : LoopKind::kBatch;
  auto r = std::make_shared<Record>(std::string(recvAddr), keystore::adapter::base58::Decode(recvAddr), msgID,
                                    taskClass, kind, options_.clock);
  utils::MutexLock l(mu_);
  runTasks_[RunTaskProcessKey(recvAddr, taskClass)] = r;
  return r;
}

utils::Status TaskPump::AddP2pTaskInfoV2(const Task& task, int64_t taskClass, uint64_t msgID, bool isBatch) {
  if (task.To.empty()) return utils::Fail(Err_P2PTASK_To_Empty);
  return AddP2pTaskInfoV2(task, keystore::adapter::base58::Encode(task.To), taskClass, msgID, isBatch);
}

utils::Status TaskPump::AddP2pTaskInfoV2(Task taken, std::string_view recv, int64_t taskClass, uint64_t msgID,
                                         bool isBatch) {
  if (taken.To.empty()) return utils::Fail(Err_P2PTASK_To_Empty);
  if (taken.Hash.empty()) return utils::Fail(Err_P2PTASK_Hash_Empty);
  const KeyText key = KeyOf(recv, taskClass);
  tools::Info("AddP2pTaskInfo clusterId: {}, logIndex: {}, to: {}, hash: {}, msgId: {}, class: {}, key: {}",
              taken.ClusterId, taken.LogIndex, recv, taken.Hash, taken.MsgId, taskClass, View(key));
  // Made before the lock that every queueing takes.
  auto copy = std::make_shared<const Task>(std::move(taken));
  const int laneOf = TaskListOf(copy->ClusterId);
  std::shared_ptr<Record> r;
  bool wake = false;
  {
    // The check and the queueing in one step under the add lock: two adds
    // of one hash queue it once, and a ForgetSentV2 sees all of a queueing
    // or none of it.
    utils::MutexLock l(addTaskLock_);
    r = Find(View(key));
    if (!r) r = NewRecord(recv, taskClass, msgID, isBatch);
    if (const utils::Error* refused = Admit(*r, *copy)) return utils::Fail(*refused);
    wake = AddTask(*r, std::move(copy));
  }
  if (wake) Wake(r, r->lanes[laneOf], /*here=*/false);
  return {};
}

const utils::Error* TaskPump::Admit(Record& r, const Task& task) {
  // recvRaw decodes recvID, made from an encoding: equal raw, equal text.
  const bool mismatch = task.To != r.recvRaw;
  const bool tooBig = r.kind != LoopKind::kSingle && task.Data.size() > BATCH_MAX_DATA_SIZE;
  if (mismatch || tooBig) {
    // A hash already sent is refused as a repeat first, whatever else.
    if (r.CheckTaskIsRepeat(task.Hash)) return &Err_P2PTASK_Repeat_Data;
    if (mismatch) return &Err_P2PTASK_Recv_Mismatch;
    rive2duraz::engine::Log().Error("AddTask task data too big: {} size: {} max: {}", task.Hash, task.Data.size(),
                                    BATCH_MAX_DATA_SIZE);
    return &Err_P2PTASK_Data_Too_Big;
  }
  if (!r.sendRec.AddIfAbsent(task.Hash, true)) return &Err_P2PTASK_Repeat_Data;
  return nullptr;
}

bool TaskPump::AddTask(Record& r, std::shared_ptr<const Task> task) {
  Lane& lane = r.lanes[TaskListOf(task->ClusterId)];
  utils::MutexLock l(lane.lock);
  utils::MutexLock rl(r.recsMu);
  // Behind a live front that is out already a pass has nothing to send:
  // that front's confirmation runs the next pass, its resend the ticker.
  const bool behindSent = !lane.tasks.empty() && lane.tasks.front() == lane.lastSendHash &&
                          r.taskRecs.contains(lane.tasks.front());
  lane.tasks.push_back(task->Hash);
  lane.queued.store(lane.tasks.size());
  tools::Info("添加到任务记录: {}, {}, {}", task->Hash, r.recvID, r.taskClass);
  const std::string& hash = task->Hash;
  r.taskRecs[hash] = std::move(task);
  return !behindSent;
}

bool TaskPump::P2pTaskIsSentV2(std::string_view recvAddr, std::string_view hash, int64_t taskClass) {
  auto r = Find(View(KeyOf(recvAddr, taskClass)));
  return r && r->CheckTaskIsRepeat(hash);
}

utils::Status TaskPump::DeleteTaskV2(std::string_view recvAddr, std::string_view taskHash, int64_t taskClass,
                                     int64_t createTime) {
  if (recvAddr.empty()) return utils::Fail(Err_P2PTASK_Recv_Mismatch);
  if (taskHash.empty()) return utils::Fail(Err_P2PTASK_Hash_Empty);
  const KeyText key = KeyOf(recvAddr, taskClass);
  auto r = Find(View(key));
  if (!r) return utils::Fail(Err_P2PTASK_Task_Nil);
  tools::Info("删除任务: {}, {},  {}, {}", recvAddr, taskClass, taskHash, View(key));
  const std::string hash(taskHash);
  const auto missing = [&] {
    rive2duraz::engine::Log().Error("要删除的taskhash不存在: {} - {} - {}", r->recvID, taskHash, r->taskClass);
    return utils::Status{};
  };
  int lane = -1;
  bool entry = false;
  {
    utils::MutexLock l(r->recsMu);
    auto it = r->taskRecs.find(hash);
    if (it == r->taskRecs.end()) return missing();
    lane = TaskListOf(it->second->ClusterId);
    entry = it->second->MsgId == MSGID_CLUSTERLOG_NOTIFY_MEMBER_SAVE;
  }
  if (entry && r->kind == LoopKind::kSingle) {
    // A log entry's hash names its member and index, not its queueing: one
    // forgotten and queued again (a catch-up resends it in order, a cut
    // entry is appended anew) may meet the confirmation of an earlier
    // copy, which may have been confirmed unstored past a gap. That one
    // comes at any time, after the new copy went out too: only the echo
    // of the copy's CreateTime tells them apart. A member that echoes
    // none is held to the lane's front sent since the queueing.
    Lane& l = r->lanes[lane];
    utils::MutexLock ll(l.lock);
    utils::MutexLock rl(r->recsMu);
    // Looked up again: the task may have been forgotten and queued anew
    // since, and only the one met now is judged.
    auto it = r->taskRecs.find(hash);
    if (it == r->taskRecs.end()) return missing();
    const int64_t queued = it->second->CreateTime;
    const bool stale = createTime != 0 && queued != 0 ? createTime != queued : l.lastSendHash != taskHash;
    if (stale) {
      rive2duraz::engine::Log().Error(
          "confirmation of {} for {} (create time {}) answers an earlier copy (queued now: {}): the task stays",
          taskHash, r->recvID, createTime, queued);
      return utils::Fail(Err_P2PTASK_Stale_Confirmation);
    }
    // The lane's element stays; its pass drops it on meeting it.
    r->taskRecs.erase(it);
  } else {
    utils::MutexLock rl(r->recsMu);
    r->taskRecs.erase(hash);
  }
  // A confirmed front frees its lane now, not at the next tick; a
  // confirmation comes on a handler's pool task, which may wait on the send.
  Wake(r, r->lanes[lane], /*here=*/true);
  return {};
}

void TaskPump::ForgetSentV2(std::string_view recvAddr, std::span<const std::string> taskHashes, int64_t taskClass) {
  auto r = Find(View(KeyOf(recvAddr, taskClass)));
  if (!r) return;
  std::unordered_set<std::string> gone;
  for (const auto& h : taskHashes) {
    if (!h.empty()) gone.insert(h);
  }
  if (gone.empty()) return;
  // Under the record lock as a new add would check the record: a task queued
  // after this sees neither the old task nor its hash. An element left in a
  // lane would come alive again with the new task and go out in its old
  // place: a catch-up queued behind the entries it resends would reach the
  // member out of order (each one past a gap, confirmed unstored).
  utils::MutexLock l(addTaskLock_);
  for (auto& lane : r->lanes) {
    utils::MutexLock ll(lane.lock);
    lane.tasks.remove_if([&](const std::string& h) { return gone.contains(h); });
    lane.queued.store(lane.tasks.size());
    if (gone.contains(lane.lastSendHash)) {
      lane.lastSendHash.clear();
      lane.resendAt.store(0);  // the new front goes at the next tick
    }
  }
  {
    utils::MutexLock rl(r->recsMu);
    for (const auto& h : gone) r->taskRecs.erase(h);
  }
  for (const auto& h : gone) r->sendRec.Remove(h);
}

void TaskPump::ForgetSentV2(std::string_view recvAddr, std::string_view taskHash, int64_t taskClass) {
  const std::string hash(taskHash);
  ForgetSentV2(recvAddr, std::span<const std::string>(&hash, 1), taskClass);
}

std::size_t TaskPump::ForgetClusterV2(std::string_view recvAddr, int clusterId, int64_t taskClass) {
  auto r = Find(View(KeyOf(recvAddr, taskClass)));
  if (!r) return 0;
  std::vector<std::string> gone;
  {
    utils::MutexLock rl(r->recsMu);
    for (const auto& [hash, t] : r->taskRecs) {
      if (t->ClusterId == clusterId) gone.push_back(hash);
    }
  }
  ForgetSentV2(recvAddr, gone, taskClass);
  return gone.size();
}

void TaskPump::StopTask(std::string_view recvAddr, int64_t taskClass) {
  const std::string key = RunTaskProcessKey(recvAddr, taskClass);
  utils::MutexLock l(mu_);
  auto it = runTasks_.find(key);
  if (it == runTasks_.end()) return;
  it->second->stopped.store(true);
  runTasks_.erase(it);
}

bool TaskPump::PauseSays(Lane& lane, const std::string& keyHash) {
  // The lane is defined here, after the class: its lock cannot be named in
  // the declarations, so each helper states what its one caller (Pass) holds.
  lane.lock.AssertHeld();
  const int64_t now = UnixMillis(*options_.clock);
  if (keyHash != lane.lastSendHash) {
    lane.lastSendHash = keyHash;
    lane.curLimitTime = 50;
    lane.nextSendTime = now + 50;
    lane.resendAt.store(lane.nextSendTime);
    return true;
  }
  if (now < lane.nextSendTime) return false;
  lane.curLimitTime = std::min<int64_t>(lane.curLimitTime + 100, 1000);
  lane.nextSendTime = now + lane.curLimitTime;
  lane.resendAt.store(lane.nextSendTime);
  return true;
}

// What a pass chose under the lane lock, sent after releasing it: a send
// may block, and ForgetSentV2 (under the add lock) waits for lane locks.
// The lane's busy claim keeps a second pass of the lane out meanwhile.
struct TaskPump::Send {
  uint64_t msgId = 0;
  std::string to;                    // raw address
  std::shared_ptr<const Task> task;  // a single task: its data is the content
  std::string batch;                 // else the encoded batch
  std::vector<std::shared_ptr<const Task>> delivered;  // log batch: done once sent
  std::string_view Content() const { return task ? std::string_view(task->Data) : std::string_view(batch); }
};

void TaskPump::Pass(Record& r, Lane& lane, const Sender& sender) {
  if (r.stopped.load()) return;
  std::optional<Send> send;
  {
    utils::MutexLock l(lane.lock);
    if (lane.tasks.empty()) return;
    send = r.kind == LoopKind::kSingle ? PassSingle(r, lane) : PassBatch(r, lane);
    lane.queued.store(lane.tasks.size());
  }
  if (!send) return;
  // A failed send waits like a successful one; the sender logs it.
  auto st = sender(send->msgId, send->to, send->Content());
  if (!st || send->delivered.empty()) return;
  // A delivered log batch needs no receipt; the next pass drops the
  // elements. A task forgotten and queued again under the same hash while
  // the batch was out is another task: it stays.
  utils::MutexLock rl(r.recsMu);
  for (const auto& t : send->delivered) {
    if (auto it = r.taskRecs.find(t->Hash); it != r.taskRecs.end() && it->second == t) r.taskRecs.erase(it);
  }
}

// Stop-and-wait: only the front is in flight. Confirmed elements ahead are
// dropped in the same pass, so the next task goes out as soon as its
// predecessor is confirmed.
std::optional<TaskPump::Send> TaskPump::PassSingle(Record& r, Lane& lane) {
  lane.lock.AssertHeld();
  std::shared_ptr<const Task> t;
  while (!lane.tasks.empty()) {
    const std::string& front = lane.tasks.front();
    t = front.empty() ? nullptr : r.Live(front);
    if (t) break;
    lane.tasks.pop_front();
  }
  if (!t) return std::nullopt;
  if (!PauseSays(lane, lane.tasks.front())) return std::nullopt;
  Send s;
  s.msgId = static_cast<uint64_t>(t->MsgId);
  s.to = t->To;
  s.task = std::move(t);
  return s;
}

std::optional<TaskPump::Send> TaskPump::PassBatch(Record& r, Lane& lane) {
  lane.lock.AssertHeld();
  const bool addLog = r.kind == LoopKind::kAddLogBatch;
  std::string keyHash;
  std::size_t total = 0;
  std::vector<std::shared_ptr<const Task>> batch;
  for (auto it = lane.tasks.begin(); it != lane.tasks.end();) {
    if (it->empty()) {
      it = lane.tasks.erase(it);
      continue;
    }
    if (keyHash.empty()) keyHash = *it;
    auto t = r.Live(*it);
    if (!t) {
      it = lane.tasks.erase(it);
      continue;
    }
    if (total + t->Data.size() > BATCH_MAX_DATA_SIZE) {
      if (!addLog) {
        rive2duraz::engine::Log().Error("loopRunTaskWithBatch size too big cur:{} size:{}", total + t->Data.size(),
                                        BATCH_MAX_DATA_SIZE);
      }
      break;
    }
    total += t->Data.size();
    batch.push_back(std::move(t));
    ++it;
  }
  if (batch.empty()) return std::nullopt;
  if (!PauseSays(lane, keyHash)) return std::nullopt;
  tools::Info("loopRunTask task len: {}", lane.tasks.size());
  go_protos::TaskList list;
  go_protos::ReceiptInfo receipts;
  receipts.TaskClass = r.taskClass;
  for (const auto& t : batch) {
    list.List.push_back(t->Data);
    if (addLog) continue;
    auto& rec = receipts.List.emplace_back();
    rec.ClusterID = t->ClusterId;
    rec.LogIndex = t->LogIndex;
    rec.TaskHash = t->Hash;
    rec.Round = t->Round;
  }
  if (!addLog) list.ReceiptList = receipts.Marshal();
  Send s;
  s.msgId = r.msgID;
  s.to = r.recvRaw;
  s.batch = list.Marshal();
  if (addLog && r.taskClass == TASK_ADDLOG) s.delivered = std::move(batch);
  return s;
}

std::size_t TaskPump::LaneLength(std::string_view recvAddr, int64_t taskClass, int lane) {
  auto r = Find(View(KeyOf(recvAddr, taskClass)));
  if (!r || lane < 0 || lane >= TASK_CNT) return 0;
  utils::MutexLock l(r->lanes[lane].lock);
  return r->lanes[lane].tasks.size();
}

std::size_t TaskPump::LiveTasks(std::string_view recvAddr, int64_t taskClass) {
  auto r = Find(View(KeyOf(recvAddr, taskClass)));
  if (!r) return 0;
  utils::MutexLock l(r->recsMu);
  return r->taskRecs.size();
}

void TaskPump::Tick() {
  for (const auto& r : Records()) {
    for (auto& lane : r->lanes) {
      if (lane.busy.exchange(true)) continue;
      Pass(*r, lane, options_.send);
      lane.busy.store(false);
    }
  }
}

void TaskPump::Wake(const std::shared_ptr<Record>& r, Lane& lane, bool here) {
  if (!options_.ticking || r->kind != LoopKind::kSingle) return;
  lane.again.store(true);
  if (lane.busy.exchange(true)) return;  // the pass under way runs again
  // A producer may hold its cluster's lock, so a slow member must never
  // hold up the master's appends: its pass goes to the pool, or, with a
  // send that never blocks, runs here once (a pool thread's wake cost about
  // a fifth of an entry's way to an idle member).
  if (!here && !options_.post) {
    StartLane(r, lane);
    return;
  }
  // A confirmation runs the pass on its own thread: a pool task per
  // confirmed task cost a thread hand-off on every lane step, and waiting
  // for the write (when there is a poster) a second one.
  {
    utils::MutexLock l(doneMu_);
    if (stop_.stop_requested()) {
      lane.busy.store(false);
      return;
    }
    ++running_;
  }
  RunningMark done{this};
  if (here) {
    RunLane(*r, lane, options_.post ? options_.post : options_.send);
    return;
  }
  lane.again.store(false);
  // A failure of the pass must neither leave the lane busy for good (every
  // wake and tick skips a busy lane) nor reach the producer, which holds its
  // cluster's lock: the entry is queued, and the ticker sends it again.
  rive2duraz::engine::PrintPanicStack([&] { Pass(*r, lane, options_.post); });
  lane.busy.store(false);
  // A wake while the pass ran found the lane busy: what it asked for goes
  // to the pool, as the producer's thread runs one pass only.
  if (lane.again.load() && !stop_.stop_requested() && !lane.busy.exchange(true)) StartLane(r, lane);
}

bool TaskPump::StartLane(std::shared_ptr<Record> r, Lane& lane) {
  {
    utils::MutexLock l(doneMu_);
    if (stop_.stop_requested()) {
      lane.busy.store(false);
      return false;
    }
    ++running_;
  }
  utils::RunGuarded([this, r = std::move(r), lanePtr = &lane] {
    RunningMark done{this};
    RunLane(*r, *lanePtr, options_.send);
  });
  return true;
}

void TaskPump::RunLane(Record& r, Lane& lane, const Sender& send) {
  struct Release {
    Lane& lane;
    ~Release() { lane.busy.store(false); }
  };
  for (;;) {
    {
      Release release{lane};
      do {
        lane.again.store(false);
        Pass(r, lane, send);
      } while (lane.again.load() && !stop_.stop_requested());
    }
    // A wake between the last check and the release found the lane busy.
    if (!lane.again.load() || stop_.stop_requested() || lane.busy.exchange(true)) return;
  }
}

void TaskPump::Ticker(std::stop_token stop) {
  while (utils::SleepFor(stop, options_.tick)) Dispatch();
}

void TaskPump::Dispatch() {
  const int64_t now = SteadyMillis();
  const int64_t unixNow = UnixMillis(*options_.clock);
  for (const auto& r : Records()) {
    for (auto& lane : r->lanes) {
      if (lane.queued.load() == 0) continue;
      if (r->kind != LoopKind::kSingle && now < lane.nextPassAt.load()) continue;
      // A pass before the resend time would find nothing to send.
      if (r->kind == LoopKind::kSingle && unixNow < lane.resendAt.load()) continue;
      if (lane.busy.exchange(true)) continue;
      if (r->kind != LoopKind::kSingle) lane.nextPassAt.store(now + SEND_INTERVAL);
      if (!StartLane(r, lane)) return;
    }
  }
}

}  // namespace zelbim::clustermgr
