#include "zelbim/clustermgr/p2p_task_db.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "protort/forms.h"
#include "utils/json_writer.h"
#include "utils/task_pool.h"
#include "utils/thread_annotations.h"
#include "zelbim/clustermgr/cluster_log.h"
#include "zelbim/clustermgr/cluster_manager.h"
#include "zelbim/tools/debug_log.h"

namespace zelbim::clustermgr {

std::string getTaskDbKeyV2(int clusterId, int64_t taskClass) {
  return fmt::format("{}:TaskDbKey:{}", clusterId, taskClass);
}

std::string getTaskIndexKeyV2(int clusterId, int64_t taskClass) {
  return fmt::format("{}:TaskIndexKey:{}", clusterId, taskClass);
}

bool IsStoredTaskClass(int64_t taskClass) { return taskClass == TASK_FORWORD || taskClass == TASK_COMMON_WITH_DB; }

TaskDbManager::TaskDbManager(Options options) : o_(std::move(options)) {
  if (!o_.pump) o_.pump = &DefaultTaskPump();
  if (!o_.db) o_.db = [] { return imdb::db::GetDB(kTaskStoreAddr); };
  if (!o_.run) o_.run = [](std::function<void()> f) { utils::RunGuarded(std::move(f)); };
  if (!o_.serverNodes) o_.serverNodes = [](int64_t vid) { return GetServerNodesByVid(vid); };
  if (!o_.selfId) {
    o_.selfId = [] {
      auto m = GetClusterManager();
      return m ? m->SelfId() : std::string();
    };
  }
  if (!o_.clock) o_.clock = &utils::RealClock();
}

bool TaskDbManager::LoadOrStoreFlag(int clusterId) {
  utils::MutexLock l(mu_);
  return dbHashOldData_.try_emplace(clusterId, true).first->second;
}

bool TaskDbManager::HasOldData(int clusterId) const {
  utils::MutexLock l(mu_);
  auto it = dbHashOldData_.find(clusterId);
  return it == dbHashOldData_.end() || it->second;
}

int64_t TaskDbManager::PushIndex(int clusterId) const {
  utils::MutexLock l(mu_);
  auto it = pushIndex_.find(clusterId);
  return it == pushIndex_.end() ? 0 : it->second;
}

bool TaskDbManager::IsSent(std::string_view recvAddr, std::string_view hash) const {
  return o_.pump->P2pTaskIsSentV2(recvAddr, hash, o_.TaskClass);
}

void TaskDbManager::StartReload(int clusterId) {
  o_.run([self = shared_from_this(), clusterId] { (void)self->sendTaskDataToPusherV2(clusterId); });
}

utils::Status TaskDbManager::AddTaskDataToDbV2(const Task* task) {
  if (!task) return utils::Fail(kErrAddTaskNil);
  const Task& t = *task;
  return AddTask(t, t.To.empty() ? std::string() : keystore::adapter::base58::Encode(t.To));
}

utils::Status TaskDbManager::AddTask(Task t, const std::string& recv) {
  auto& log = rive2duraz::engine::Log();
  if (t.To.empty()) {
    log.Error("AddTaskDataToDb: task.To==nil {}", TaskJson(t));
    return {};
  }
  // Already handed over: stored tasks behind it may still wait for a reload.
  const int clusterId = t.ClusterId;
  const auto alreadySent = [&] {
    if (LoadOrStoreFlag(clusterId)) StartReload(clusterId);
    return utils::Status{};
  };
  // A stored class looks first, so that a repeat is not stored again; the
  // others leave the one look to the pump's queueing.
  const bool stored = IsStoredTaskClass(o_.TaskClass);
  if (stored && o_.pump->P2pTaskIsSentV2(recv, t.Hash, o_.TaskClass)) return alreadySent();
  if (stored) {
    auto db = o_.db();
    if (!db) {
      log.Error("TaskDataToDb addTaskDataToDb db.HSet err: {}", kErrNoTaskStore.message());
      return utils::Fail(kErrNoTaskStore);
    }
    if (auto r = db->HSet(getTaskDbKeyV2(t.ClusterId, o_.TaskClass), t.Hash, TaskJson(t)); !r) {
      log.Error("TaskDataToDb addTaskDataToDb db.HSet err: {}", r.error().message());
      return utils::Fail(r.error());
    }
    const imdb::db::ScorePair member{t.LogIndex, t.Hash};
    if (auto r = db->ZAdd(getTaskIndexKeyV2(t.ClusterId, o_.TaskClass), std::span(&member, 1)); !r) {
      log.Error("TaskDataToDb addTaskDataToDb db.ZAdd err: {}", r.error().message());
      return utils::Fail(r.error());
    }
  }
  tools::Info("AddTaskDataToDb hash: {}, to: {}, clusterId: {}, logIndex: {}, class: {}", t.Hash, recv, t.ClusterId,
              t.LogIndex, o_.TaskClass);
  // A stored task that fails to queue stays stored and comes back with a reload.
  if (auto st = o_.pump->AddP2pTaskInfoV2(std::move(t), recv, o_.TaskClass, o_.MsgID, o_.IsBatch); !st) {
    if (!stored && st.error() == Err_P2PTASK_Repeat_Data) return alreadySent();
    log.Error("sendTaskDataToPusher: AddP2pTaskInfo err: {}", st.error().message());
  }
  return {};
}

utils::Status TaskDbManager::DelTaskDataForDbV2(const Task& t) {
  return DelTaskDataForDbV2(t, t.To.empty() ? std::string() : keystore::adapter::base58::Encode(t.To));
}

utils::Status TaskDbManager::DelTaskDataForDbV2(const Task& t, std::string_view recv) {
  auto st = o_.pump->DeleteTaskV2(recv, t.Hash, o_.TaskClass, t.CreateTime);
  // The task queued now is still to go, and its stored copy with it.
  if (!st && st.error() == Err_P2PTASK_Stale_Confirmation) return {};
  // Only stored classes have a store entry to remove: the others would
  // spend a pool task per confirmation on nothing.
  if (IsStoredTaskClass(o_.TaskClass)) {
    o_.run([self = shared_from_this(), clusterId = t.ClusterId, index = t.LogIndex, hash = t.Hash] {
      self->DeleteTaskWithDB(clusterId, index, hash);
    });
  }
  if (!st) {
    rive2duraz::engine::Log().Error("TaskDataToDb delTaskDataForDb DeleteTask err: {}", st.error().message());
    return st;
  }
  if (LoadOrStoreFlag(t.ClusterId)) StartReload(t.ClusterId);
  tools::Info("DelTaskDataForDb hash: {}, to: {}, clusterId: {}, logIndex: {}, class: {}", t.Hash, recv, t.ClusterId,
              t.LogIndex, o_.TaskClass);
  return {};
}

void TaskDbManager::DeleteTaskWithDB(int clusterId, int64_t index, const std::string& hash) {
  // Only classes 0 and 4 are ever written; the others have nothing to remove.
  if (!IsStoredTaskClass(o_.TaskClass)) return;
  auto& log = rive2duraz::engine::Log();
  auto db = o_.db();
  if (!db) {
    log.Error("DeleteTaskWithDB  ZRem member  {} - {} - {}, err: {}", hash, clusterId, index,
              kErrNoTaskStore.message());
    return;
  }
  const std::span<const std::string> members(&hash, 1);
  if (auto r = db->ZRem(getTaskIndexKeyV2(clusterId, o_.TaskClass), members); !r) {
    log.Error("DeleteTaskWithDB  ZRem member  {} - {} - {}, err: {}", hash, clusterId, index, r.error().message());
    return;
  }
  if (auto r = db->HDel(getTaskDbKeyV2(clusterId, o_.TaskClass), members); !r) {
    log.Error("DeleteTaskWithDB HDel filed {} - {} - {} err: {}", hash, clusterId, index, r.error().message());
  }
}

utils::Status TaskDbManager::sendTaskDataToPusherV2(int clusterId) {
  auto& log = rive2duraz::engine::Log();
  const std::string indexKey = getTaskIndexKeyV2(clusterId, o_.TaskClass);
  const std::string dbKey = getTaskDbKeyV2(clusterId, o_.TaskClass);
  std::lock_guard stripe(reloadLock_.Lock(indexKey), std::adopt_lock);
  if (!LoadOrStoreFlag(clusterId)) return {};
  if (!IsStoredTaskClass(o_.TaskClass)) {
    // Nothing of this class is ever stored: the first page is empty.
    utils::MutexLock l(mu_);
    dbHashOldData_[clusterId] = false;
    return {};
  }
  auto db = o_.db();
  if (!db) {
    log.Error("sendTaskDataToPusher: p2pTaskDb.ZRangeByScore err: {}", kErrNoTaskStore.message());
    return utils::Fail(kErrNoTaskStore);
  }
  // Each (cluster, class) keeps its own watermark, so a reload of one
  // cluster never skips another cluster's lower scores.
  const int64_t from = PushIndex(clusterId) + 1;
  auto page = db->ZRangeByScore(indexKey, from, std::numeric_limits<int64_t>::max(), 0, READ_DB_COUNT);
  if (!page) {
    log.Error("sendTaskDataToPusher: p2pTaskDb.ZRangeByScore err: {}", page.error().message());
    return utils::Fail(page.error());
  }
  std::vector<std::string> removed;
  for (const auto& [score, member] : *page) {
    auto v = db->HGet(dbKey, member);
    if (!v) {
      removed.push_back(member);
      log.Error("sendTaskDataToPusher: p2pTaskDb.HGet err: {}", v.error().message());
      continue;
    }
    const std::string bs = v->value_or("");
    auto task = ParseTaskJson(bs);
    if (!task) {
      removed.push_back(member);
      log.Error("sendTaskDataToPusher: json.Unmarshal err: {} bs: {}", task.error().message(), bs.size());
      continue;
    }
    // The stored form leaves out an entry's CreateTime: its payload has it.
    if (task->MsgId == MSGID_CLUSTERLOG_NOTIFY_MEMBER_SAVE) {
      go_protos::TransferLogMsg m;
      if (m.Unmarshal(task->Data)) task->CreateTime = m.CreateTime;
      // An earlier life's burst may have run ahead of the clock: a new
      // hand-over stays above the copies it left.
      NoteHandedOver(task->CreateTime);
    }
    tools::Info("sendTaskDataToPusher hash: {}, clusterId: {}, logIndex: {}", task->Hash, task->ClusterId,
                task->LogIndex);
    auto st = o_.pump->AddP2pTaskInfoV2(*task, o_.TaskClass, o_.MsgID, o_.IsBatch);
    if (st) continue;
    log.Error("sendTaskDataToPusher: AddP2pTaskInfo err: {}", st.error().message());
    if (st.error() == Err_P2PTASK_Repeat_Data) continue;  // still queued
    if (st.error() == Err_P2PTASK_To_Empty) log.Error("删除to为null的 task {}", TaskJson(*task));
    removed.push_back(member);
  }
  if (!removed.empty()) {
    if (auto r = db->ZRem(indexKey, removed); !r) {
      log.Error("sendTaskDataToPusher: p2pTaskDb.ZRem err: {}", r.error().message());
    }
    if (auto r = db->HDel(dbKey, removed); !r) {
      log.Error("sendTaskDataToPusher: p2pTaskDb.HDel err: {}", r.error().message());
    }
  }
  utils::MutexLock l(mu_);
  if (!page->empty()) pushIndex_[clusterId] = page->back().Score;
  if (page->size() < static_cast<std::size_t>(READ_DB_COUNT)) dbHashOldData_[clusterId] = false;
  return {};
}

void TaskDbManager::ReloadAllClusters() {
  if (!IsStoredTaskClass(o_.TaskClass)) return;
  for (int c = kFirstClusterId; c <= kLastClusterId; ++c) (void)sendTaskDataToPusherV2(c);
}

int64_t TaskDbManager::HandOverTime() {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(o_.clock->Now().time_since_epoch()).count();
  int64_t last = lastHandOver_.load();
  int64_t next = 0;
  do {
    next = std::max(now, last + 1);
  } while (!lastHandOver_.compare_exchange_weak(last, next));
  return next;
}

void TaskDbManager::NoteHandedOver(int64_t createTime) {
  int64_t last = lastHandOver_.load();
  while (last < createTime && !lastHandOver_.compare_exchange_weak(last, createTime)) {
  }
}

bool TaskDbManager::QueueEntry(const go_protos::Log& l, const std::string& node, int64_t now) {
  Task t;
  t.To = keystore::adapter::base58::Decode(node);
  // The receiver's text keys its hash and its pump record: the cached one,
  // as the encoding of To (which node need not be, read as it came).
  const std::string recv = rive2duraz::nodestore::address::B58String(t.To);
  t.MsgId = MSGID_CLUSTERLOG_NOTIFY_MEMBER_SAVE;
  t.ClusterId = static_cast<int>(l.VirtualNode);
  t.LogIndex = static_cast<int64_t>(l.Index);
  t.Round = l.Round;
  t.CreateTime = now;
  t.BuildHash(recv);
  go_protos::TransferLogMsg m;
  m.Hash = t.Hash;
  m.CreateTime = now;
  m.Log = l;
  t.Data = m.Marshal();
  tools::Info("ForwardMsgMgr hash: {}, to: {}", t.Hash, node);
  if (auto st = AddTask(std::move(t), recv); !st) {
    rive2duraz::engine::Log().Error("processServerMsg: AddTaskDataToDb failed,err: {}, {}", st.error().message(),
                                    m.Hash);
    return false;
  }
  return true;
}

namespace {
// The hashes of the 24008 tasks of entries from..to of vid for a member.
std::vector<std::string> EntryHashes(const std::string& node, int64_t vid, uint64_t from, uint64_t to) {
  std::vector<std::string> out;
  for (uint64_t i = from; i <= to; ++i) {
    Task probe;
    probe.To = keystore::adapter::base58::Decode(node);
    probe.MsgId = MSGID_CLUSTERLOG_NOTIFY_MEMBER_SAVE;
    probe.ClusterId = static_cast<int>(vid);
    probe.LogIndex = static_cast<int64_t>(i);
    probe.BuildHash();
    out.push_back(std::move(probe.Hash));
  }
  return out;
}

// Whether the server nodes (master first) name another node as master: it,
// and the members that know it, refuse this node's entries, each one held
// at the front of its lane to them for good. Read under the cluster's order
// lock, which the drop of a lost mastership's entries takes after the new
// master is recorded: an entry handed over in between is either dropped
// there or never queued.
bool OtherMaster(const std::vector<std::string>& nodes, const std::string& self) {
  return !nodes.empty() && !nodes.front().empty() && nodes.front() != self;
}
}  // namespace

void TaskDbManager::ForwardMsgMgr(const go_protos::Log& l) {
  const int64_t vid = l.VirtualNode;
  if (vid < kFirstClusterId || vid > kLastClusterId) return;
  const std::string self = o_.selfId();
  const int64_t now = HandOverTime();
  Sequence& sq = seq_[static_cast<std::size_t>(vid)];
  utils::MutexLock lock(sq.mu);
  const auto nodes = o_.serverNodes(vid);
  if (OtherMaster(nodes, self)) return;
  // Appends of one cluster reach this point in any order: an entry below the
  // last queued one went out already, one above goes out after the entries
  // between, read back from the log. A catch-up of an empty log leaves 0
  // queued, known: the first two appends after it may come in either order.
  if (sq.known && l.Index <= sq.sent) return;
  const auto queue = [&](const go_protos::Log& e) {
    for (const auto& node : nodes) {
      if (node.empty() || node == self) continue;
      (void)QueueEntry(e, node, now);
    }
  };
  if (sq.known) {
    for (uint64_t i = sq.sent + 1; i < l.Index; ++i) {
      if (auto e = ReadLogFromCacheOrDb(vid, i)) {
        queue(*e);
      } else {
        rive2duraz::engine::Log().Error("ForwardMsgMgr: entry {} of {} unreadable, left to the catch-up", i, vid);
      }
    }
  }
  queue(l);
  sq.sent = l.Index;
  sq.known = true;
}

void TaskDbManager::SyncMembers(int64_t vid,
                                const std::function<std::optional<uint64_t>(const std::string&)>& lastOf) {
  if (vid < kFirstClusterId || vid > kLastClusterId) return;
  const std::string self = o_.selfId();
  Sequence& sq = seq_[static_cast<std::size_t>(vid)];
  utils::MutexLock lock(sq.mu);
  const auto nodes = o_.serverNodes(vid);
  if (OtherMaster(nodes, self)) return;
  const auto lastEntry = GetLastLogWithFileStore(vid);
  const uint64_t last = lastEntry ? lastEntry->Index : 0;
  const int64_t now = HandOverTime();
  for (const auto& node : nodes) {
    if (node.empty() || node == self) continue;
    const auto have = lastOf(node);
    if (!have || *have >= last) continue;
    tools::Info("syncLogToNewMasterNode vid: {}, to: {}, from: {}, to index: {}", vid, node, *have + 1, last);
    // Sent before (a gap the member left unstored, or queued while it was
    // away): each goes again, once, in this order, and no earlier queueing
    // of it goes first.
    o_.pump->ForgetSentV2(node, EntryHashes(node, vid, *have + 1, last), o_.TaskClass);
    for (uint64_t i = *have + 1; i <= last; ++i) {
      auto e = ReadLogFromCacheOrDb(vid, i);
      if (!e) {
        rive2duraz::engine::Log().Error("syncLogToNewMasterNode: entry {} of {} unreadable", i, vid);
        break;  // a member never gets entries past a hole
      }
      if (!QueueEntry(*e, node, now)) break;
    }
  }
  if (!sq.known || last > sq.sent) sq.sent = last;
  sq.known = true;
}

void TaskDbManager::WithOtherMembers(int64_t vid, const std::function<void(const std::string& node)>& each,
                                     const std::function<void(Sequence& sq)>& then,
                                     const std::function<bool()>& when) {
  if (vid < kFirstClusterId || vid > kLastClusterId) return;
  const auto nodes = o_.serverNodes(vid);
  const std::string self = o_.selfId();
  Sequence& sq = seq_[static_cast<std::size_t>(vid)];
  utils::MutexLock lock(sq.mu);
  if (when && !when()) return;
  for (const auto& node : nodes) {
    if (!node.empty() && node != self) each(node);
  }
  then(sq);
}

void TaskDbManager::ForgetAfterCut(int64_t vid, uint64_t last, uint64_t oldLast) {
  WithOtherMembers(
      vid,
      [&](const std::string& node) {
        if (oldLast > last) o_.pump->ForgetSentV2(node, EntryHashes(node, vid, last + 1, oldLast), o_.TaskClass);
      },
      [&](Sequence& sq) REQUIRES(sq.mu) {
        if (!sq.known || sq.sent > last) sq.sent = last;
        sq.known = true;
      });
}

void TaskDbManager::ForgetMastered(int64_t vid, const std::function<bool()>& stillElsewhere) {
  WithOtherMembers(
      vid,
      [&](const std::string& node) {
        if (const std::size_t n = o_.pump->ForgetClusterV2(node, static_cast<int>(vid), o_.TaskClass); n > 0) {
          rive2duraz::engine::Log().Error("vid:{}: another node masters it, {} entries queued for {} dropped", vid,
                                          n, node);
        }
      },
      [](Sequence& sq) REQUIRES(sq.mu) {
        sq.sent = 0;
        sq.known = false;
      },
      stillElsewhere);
}

std::string TakenForwardDbKey(std::string_view key) { return fmt::format("TakenForward:{}", key); }

utils::Result<bool> ForwardTaken(const std::shared_ptr<imdb::db::IDB>& db, std::string_view key) {
  if (!db) return utils::Fail(kErrNoTaskStore);
  auto v = db->Get(TakenForwardDbKey(key));
  if (!v) return utils::Fail(v.error());
  return v->has_value();
}

utils::Status MarkForwardTaken(const std::shared_ptr<imdb::db::IDB>& db, std::string_view key) {
  if (!db) return utils::Fail(kErrNoTaskStore);
  const std::string k = TakenForwardDbKey(key);
  if (auto st = db->Set(k, "1"); !st) return st;
  // A record left without a lifetime (the process ended here) only stays.
  if (auto r = db->Expire(k, kTakenForwardLife.count()); !r) return utils::Fail(r.error());
  return {};
}

utils::Status UnmarkForwardTaken(const std::shared_ptr<imdb::db::IDB>& db, std::string_view key) {
  if (!db) return utils::Fail(kErrNoTaskStore);
  if (auto r = db->Del(TakenForwardDbKey(key)); !r) return utils::Fail(r.error());
  return {};
}

TaskManagers NewTaskManagers(TaskPump* pump) {
  const auto make = [pump](int64_t cls, uint64_t msgId) {
    return std::make_shared<TaskDbManager>(
        TaskDbManager::Options{.TaskClass = cls, .MsgID = msgId, .IsBatch = false, .pump = pump});
  };
  return {.Forward = make(TASK_FORWORD, MSGID_CLUSTER_FORWARD_MSG),
          .Transfer = make(TASK_TRANSFER, 0),
          .AddLog = make(TASK_ADDLOG, MSGID_CLUSTERLOG_NOTIFY_MEMBER_SAVE),
          .Common = make(TASK_COMMON, 0)};
}

namespace p2p_task_db_internal {
struct ManagersSlot {
  utils::Mutex mu;
  TaskManagers managers GUARDED_BY(mu);
};
ManagersSlot& Managers() {
  static auto* m = new ManagersSlot;
  return *m;
}
}  // namespace p2p_task_db_internal

void SetTaskManagers(TaskManagers m) {
  SetTaskManagerTransfer(m.Transfer);
  auto& slot = p2p_task_db_internal::Managers();
  utils::MutexLock l(slot.mu);
  slot.managers = std::move(m);
}

TaskManagers GetTaskManagers() {
  auto& slot = p2p_task_db_internal::Managers();
  utils::MutexLock l(slot.mu);
  return slot.managers;
}

}  // namespace zelbim::clustermgr

namespace zelbim::clustermgr {

std::string SendTaskDataJson(const Task& t) {
  utils::JsonWriter w;
  w.BeginObject();
  w.Key("Hash").String(t.Hash);
  w.Key("ClusterId").Int(t.ClusterId);
  w.Key("LogIndex").Int(t.LogIndex);
  w.Key("Data").String(protort::Base64(t.Data));
  w.EndObject();
  return w.Take();
}

utils::Status BroadcastP2pMsgByTaskCacheV2(Task task) {
  auto common = GetTaskManagers().Common;
  if (!common) return utils::Fail(kErrNoTaskPump);
  task.Data = SendTaskDataJson(task);
  return common->Pump().AddP2pTaskInfoV2(task, common->TaskClass(), common->MsgID(), common->IsBatch());
}

}  // namespace zelbim::clustermgr
