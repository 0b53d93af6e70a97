/*
 * Gathers all that is pending for a device into one message, sends it, and removes from the pool
 * what was sent once the send succeeds. A stored push marks the device's entry, which queues in
 * the lane of its worker; a lane task builds the bundle and sends it or hands it to a task of its
 * own. The outcome then settles the entry: it rests, queues again if more was pushed meanwhile, or
 * waits for a retry with a growing delay. The flags under the entry's deliveryMu allow at most one
 * of queued, in flight and retry pending, so a device has one send at a time.
 */
#include "zelbim/msgpool/delivery.h"

#include <algorithm>
#include <exception>

#include "rive2duraz/area.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "utils/task_pool.h"
#include "zelbim/bean/tables.h"
#include "zelbim/clustermgr/server_node.h"
#include "zelbim/imconfig/area.h"
#include "zelbim/protos/msg_ids.h"
#include "zelbim/protos/usermessage.pb.h"

namespace zelbim::msgpool {

namespace {

namespace dlog = rive2duraz::engine;
using rive2duraz::nodestore::address::AddressFromB58String;
using rive2duraz::nodestore::address::B58String;
using Item = Bundle::Item;

// A slot map's items in key order, each with its record as it is now.
template <typename V>
std::map<std::string, V> SortedCopy(const SlotMap<std::string, V>& m) {
  auto all = m.Copy();
  // The ordered map makes the order of items in a message independent of how the slot map stores
  // them.
  return {std::make_move_iterator(all.begin()), std::make_move_iterator(all.end())};
}

template <typename V>
std::vector<V> TakeItems(const SlotMap<std::string, V>& m, std::vector<Item>& sent) {
  std::vector<V> out;
  for (auto& [key, v] : SortedCopy(m)) {
    // Marshal must come before the move below, which empties the record. These bytes are what
    // EraseSent later compares with.
    sent.push_back({key, v.Marshal()});
    out.push_back(std::move(v));
  }
  return out;
}

// Removes the items still holding the bytes that were sent, in one step
// under the map's lock so a concurrent replacement is never lost.
template <typename V>
void EraseSent(SlotMap<std::string, V>& m, const std::vector<Item>& sent) {
  if (sent.empty()) return;
  SlotWriteLock lock(m);
  auto& data = m.data();
  for (const Item& s : sent) {
    auto it = data.find(s.key);
    // If a key was sent as v1 and replaced by v2 during the send, the bytes differ and v2 stays
    // for the next bundle.
    if (it != data.end() && it->second.Marshal() == s.bytes) data.erase(it);
  }
}

void TakeTrees(clientInfo& e, SlotMap<std::string, std::shared_ptr<GroupTree>>& trees,
               std::vector<go_protos::UserMessage>& out, std::vector<Bundle::TreeItem>& sent) {
  // The copied slot map holds pointers to the live trees, so the tree lock must stay held while
  // their messages are read.
  std::shared_lock lock(e.groupMessageTreeMutex);
  for (const auto& [group, tree] : SortedCopy(trees)) {
    if (!tree) continue;
    for (const auto& [version, m] : *tree) {
      sent.push_back({group, version, m.Marshal()});
      out.push_back(m);
    }
  }
}

void EraseTrees(clientInfo& e, SlotMap<std::string, std::shared_ptr<GroupTree>>& trees,
                const std::vector<Bundle::TreeItem>& sent) {
  if (sent.empty()) return;
  // The order of PushGroupTree: the tree lock, then the slot map's.
  std::unique_lock lock(e.groupMessageTreeMutex);
  SlotWriteLock slot(trees);
  auto& data = trees.data();
  for (const Bundle::TreeItem& s : sent) {
    auto it = data.find(s.group);
    if (it == data.end() || !it->second) continue;
    GroupTree& tree = *it->second;
    auto v = tree.find(s.version);
    if (v != tree.end() && v->second.Marshal() == s.bytes) tree.erase(v);
    // Comes last because the tree reference may be dead afterwards. If versions 5 and 6 were sent
    // and 7 came later, the tree stays with 7; once a group is erased, its next sent item is
    // simply not found.
    if (tree.empty()) data.erase(it);
  }
}

template <typename V>
std::optional<std::string> BytesOf(const std::optional<V>& v) {
  // No value stays apart from a record that marshals to an empty string, so ResetSent can tell
  // whether anything was sent.
  if (!v) return std::nullopt;
  return v->Marshal();
}

template <typename V>
void ResetSent(std::optional<V>& slot, const std::optional<std::string>& sent) {
  // A slot filled or changed after the bundle was built does not match and keeps its value.
  if (sent && slot && slot->Marshal() == *sent) slot.reset();
}

}  // namespace

// The delay doubles with each failure in a row: the first waits kFirstRetry, the third four times
// that, the seventh 64 times, none of these beyond kLastRetry. Higher counts return early, which
// also keeps the shift small.
std::chrono::seconds RetryDelay(int failures) {
  if (failures <= 1) return kFirstRetry;
  if (failures > 7) return kLastRetry;
  return std::min<std::chrono::seconds>(kFirstRetry * (int64_t{1} << (failures - 1)), kLastRetry);
}

bool Bundle::Empty() const {
  // Looks at the record of what was taken, not at the message. A new kind of data must be added
  // here too, or a bundle holding only that kind would not be sent.
  return blocks.empty() && friends.empty() && login.empty() && entities.empty() && notices.empty() &&
         chatStates.empty() && uploads.empty() && userMessages.empty() && groupMessages.empty() &&
         sysMessages.empty() && groupStates.empty() && !info && !onlineMachine && !offLine;
}

// Copies and removes nothing, so a failed send loses no data. Each part is read under its own
// lock, so the bundle is not a picture of one instant; every item goes both into the message and,
// as bytes, into the record that ClearSent works from.
Bundle BuildBundle(MsgPool& pool, clientInfo& e) {
  Bundle b;
  go_protos::MessageData& d = b.data;

  if (auto items = TakeItems(e.blockList, b.blocks); !items.empty()) {
    // The list is created only when it has items, so a version does not travel with an empty list.
    auto& l = d.BlockList.Emplace();
    l.List = std::move(items);
    l.Version = e.blockVer.load();
  }
  if (auto items = TakeItems(e.friendList, b.friends); !items.empty()) {
    auto& l = d.FriendList.Emplace();
    l.List = std::move(items);
    l.LocalVersion = e.friendVer.load();
  }
  if (auto items = TakeItems(e.loginInfoList, b.login); !items.empty()) d.LoginInfo.Emplace().List = std::move(items);
  d.GroupEntity = TakeItems(e.groupEntity, b.entities);
  d.NoticeData = TakeItems(e.noticeDataList, b.notices);
  d.ChatMsgStateList = TakeItems(e.chatRecStat, b.chatStates);
  {
    std::shared_lock lock(e.userMessageTreeMutex);
    // These values are already stored as bytes and need no Marshal.
    for (const auto& [key, bytes] : e.userMsgListV2) {
      b.userMessages.push_back({key, bytes});
      d.UserMessageListV2.push_back(bytes);
    }
  }
  TakeTrees(e, e.groupMessageList, d.GroupMessageList, b.groupMessages);
  TakeTrees(e, e.groupSysMessageList, d.GroupSysMsg, b.sysMessages);
  for (auto& [group, map] : SortedCopy(e.groupRecStat)) {
    if (!map) continue;
    // Keeping the pointer lets ClearSent recognise this very map, and holding a share means its
    // address cannot be reused by a new one meanwhile.
    Bundle::GroupStates gs{group, map, {}};
    auto states = TakeItems(*map, gs.items);
    if (states.empty()) continue;
    d.GroupMsgStateList.insert(d.GroupMsgStateList.end(), states.begin(), states.end());
    b.groupStates.push_back(std::move(gs));
  }
  {
    // One lock covers both copies, so the recorded bytes and the message describe the same record.
    std::lock_guard lock(e.slotMu);
    b.info = BytesOf(e.info);
    if (e.info) d.UserInfo = *e.info;
    b.onlineMachine = BytesOf(e.onlineMachine);
    if (e.onlineMachine) d.OnlineMachine = *e.onlineMachine;
    b.offLine = BytesOf(e.offLine);
    if (e.offLine) d.OffLine = *e.offLine;
  }
  d.ToBeUploadDataList = pool.UploadsFor(e, b.uploads);

  // Must come before RecvData is filled: that part is added to every bundle that is sent and is no
  // reason to send one.
  if (b.Empty()) return b;
  d.Addr = "";
  go_protos::UserMessageRecv recv;
  recv.From = e.addr;
  recv.MachineID = e.machineId;
  auto& r = d.RecvData.Emplace();
  r.Cmd = kRecvDataCmd;
  r.Data = recv.Marshal();
  return b;
}

// Runs only after a successful send. Anything stored or replaced since the bundle was built
// differs from its record and stays for the next one.
void ClearSent(MsgPool& pool, clientInfo& e, const Bundle& b) {
  EraseSent(e.blockList, b.blocks);
  EraseSent(e.friendList, b.friends);
  EraseSent(e.loginInfoList, b.login);
  EraseSent(e.groupEntity, b.entities);
  EraseSent(e.noticeDataList, b.notices);
  EraseSent(e.chatRecStat, b.chatStates);
  if (!b.userMessages.empty()) {
    std::unique_lock lock(e.userMessageTreeMutex);
    for (const Item& s : b.userMessages) {
      auto it = e.userMsgListV2.find(s.key);
      if (it != e.userMsgListV2.end() && it->second == s.bytes) e.userMsgListV2.erase(it);
    }
  }
  EraseTrees(e, e.groupMessageList, b.groupMessages);
  EraseTrees(e, e.groupSysMessageList, b.sysMessages);
  if (!b.groupStates.empty()) {
    // The group's map, then its states: PushGroupRecStat replaces a map as
    // a whole, so one replaced meanwhile is not the one sent and stays.
    SlotWriteLock outer(e.groupRecStat);
    auto& groups = e.groupRecStat.data();
    for (const Bundle::GroupStates& gs : b.groupStates) {
      auto it = groups.find(gs.group);
      if (it == groups.end() || it->second != gs.map) continue;
      EraseSent(*it->second, gs.items);
      // The outer lock is still held, so the group is not replaced between the count and the
      // erase.
      if (SlotLen(*it->second) == 0) groups.erase(it);
    }
  }
  {
    std::lock_guard lock(e.slotMu);
    ResetSent(e.info, b.info);
    ResetSent(e.onlineMachine, b.onlineMachine);
    ResetSent(e.offLine, b.offLine);
  }
  pool.UploadsAnswered(e, b.uploads);
}

std::string PushOf(const Bundle& b) {
  go_protos::ToSdkOnlineMsg push;
  push.Cmd = kPushCommonMsg;
  push.Body = b.data.Marshal();
  return push.Marshal();
}

PushLink ProxyLink(std::chrono::nanoseconds timeout) {
  // Area and device are looked up on each call, so a retry uses the proxy the device has by then.
  // The errors returned here count as failed sends and lead to a retry.
  return [timeout](const std::string& addr, const std::string& machineId, std::string_view push) -> utils::Status {
    auto area = imconfig::GetArea();
    if (!area) return utils::Fail(clustermgr::kErrAreaIsNil);
    auto device = bean::DeviceIsOnline(B58String(addr), machineId);
    if (!bean::IsOnline(device)) return utils::Fail(kErrDeviceOffline);
    // An empty proxy id is passed on as an empty address and is not decoded.
    const std::string proxy = device->GetProxyId().empty() ? "" : AddressFromB58String(device->GetProxyId());
    return area->Messaging()
        .SendP2pMsgProxyMachineIDWaitRequest(msgid::MSGID_pull_sig, addr, proxy, area->GodID(), machineId, push,
                                             timeout)
        .err;
  };
}

// Retries due on the clock, run by one pool task while any is waiting.
class Delivery::OwnTimer {
 public:
  explicit OwnTimer(const utils::MonoClock* clock) : clock_(clock) {}
  // Drops the waiting retries, wakes the loop and waits for it to end, since the loop uses this
  // object. A callback already running is finished first.
  ~OwnTimer() {
    std::unique_lock lock(mu_);
    stopped_ = true;
    due_.clear();
    cv_.notify_all();
    cv_.wait(lock, [&] { return !running_; });
  }

  void At(std::chrono::steady_clock::time_point due, std::function<void()> fire) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    due_.emplace(due, std::move(fire));
    if (running_) {
      // The new retry may be due before the one the loop is sleeping for, so the loop must look
      // again.
      cv_.notify_all();
      return;
    }
    // Set under the lock before the task starts, so a second call cannot start a second loop.
    running_ = true;
    utils::RunGuarded([this] { Loop(); });
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (!stopped_ && !due_.empty()) {
      auto first = due_.begin();
      const auto now = clock_->Now();
      if (first->first <= now) {
        // Taken out of the map before the lock is released, because other calls may change the map
        // while the callback runs.
        std::function<void()> fire = std::move(first->second);
        due_.erase(first);
        // The callback can lead to a new At call, which takes this lock.
        lock.unlock();
        // An exception escaping here would leave running_ set with no loop behind it: later
        // retries would not fire and the destructor would wait forever.
        try {
          fire();
        } catch (const std::exception& ex) {
          dlog::Log().Error("push pool retry failed: {}", ex.what());
        }
        lock.lock();
        continue;
      }
      // An early wake does no harm, since the loop reads the clock again before firing.
      cv_.wait_for(lock, first->first - now);
    }
    // Cleared under the same lock that saw the map empty, so an At coming next starts a new task
    // and its retry is not stranded.
    running_ = false;
    cv_.notify_all();
  }

  const utils::MonoClock* clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;  // guarded by mu_
  bool running_ = false;                                                           // guarded by mu_
  bool stopped_ = false;                                                           // guarded by mu_
};

Delivery::Delivery(MsgPool& pool, Options o)
    : pool_(pool),
      link_(std::move(o.link)),
      delivered_(std::move(o.delivered)),
      run_(o.run ? std::move(o.run) : TaskRunner([](std::function<void()> f) { utils::RunGuarded(std::move(f)); })),
      clock_(o.clock) {
  if (o.timer) {
    timer_ = std::move(o.timer);
  } else {
    ownTimer_ = std::make_unique<OwnTimer>(clock_);
    timer_ = [t = ownTimer_.get()](std::chrono::steady_clock::time_point due, std::function<void()> fire) {
      t->At(due, std::move(fire));
    };
  }
  // Set last, because a push may call Mark at once and needs the runner and the timer in place.
  pool_.SetStoredHook([this](const std::shared_ptr<clientInfo>& e) { Mark(e); });
}

Delivery::~Delivery() {
  // The order matters: first no new marks, then no new tasks, then the wait for running ones. The
  // own timer goes last, since a finishing task may still hand it a retry; a retry that fires in
  // the meantime finds Start refusing.
  pool_.SetStoredHook({});
  {
    std::unique_lock lock(tasksMu_);
    stopped_ = true;
    tasksCv_.wait(lock, [&] { return tasks_ == 0; });
  }
  ownTimer_.reset();
}

bool Delivery::Start(std::function<void()> task) {
  {
    std::lock_guard lock(tasksMu_);
    if (stopped_) return false;
    // Counted before the task is handed over, so the destructor cannot see zero while one is about
    // to run.
    ++tasks_;
  }
  run_([this, task = std::move(task)] {
    struct Ended {
      Delivery* d;
      // Lowers the count even when the task throws. Notifying under the lock keeps the destructor
      // from going on before this guard is done with the object.
      ~Ended() {
        std::lock_guard lock(d->tasksMu_);
        if (--d->tasks_ == 0) d->tasksCv_.notify_all();
      }
    } ended{this};
    task();
  });
  return true;
}

void Delivery::Mark(const std::shared_ptr<clientInfo>& e) {
  {
    std::lock_guard lock(e->deliveryMu);
    // Set before the early return, so Settle notices a push that came too late for the bundle in
    // flight.
    e->dirty = true;
    // A queued entry is built later anyway; one in flight or backing off
    // is looked at again when that ends.
    if (e->queued || e->inFlight || e->retryPending) return;
    e->queued = true;
  }
  // Called after deliveryMu is released; the device lock and the lane lock are not held together.
  Enqueue(e);
}

void Delivery::Enqueue(const std::shared_ptr<clientInfo>& e) {
  const int i = e->workerId;
  Lane& lane = lanes_[static_cast<std::size_t>(i)];
  std::lock_guard lock(lane.mu);
  lane.ready.push_back(e);
  // One draining task per lane is enough, as it takes later entries too. During shutdown Start
  // refuses and the lane stays marked as not running.
  if (!lane.running) lane.running = Start([this, i] { Drain(i); });
}

// With A, B and C ready, A and B are each built here and sent by tasks of their own, and C is sent
// from this one.
void Delivery::Drain(int i) {
  Lane& lane = lanes_[static_cast<std::size_t>(i)];
  for (;;) {
    std::shared_ptr<clientInfo> e;
    bool last = false;
    {
      std::lock_guard lock(lane.mu);
      if (lane.ready.empty()) {
        lane.running = false;
        return;
      }
      e = std::move(lane.ready.front());
      lane.ready.pop_front();
      // The lane's last entry is sent from this task, which the lane lets
      // go first: an entry queued meanwhile gets a task of its own, so a
      // slow answer holds up no other device.
      last = lane.ready.empty();
      if (last) lane.running = false;
    }
    Dispatch(e, last);
    if (last) return;
  }
}

void Delivery::Dispatch(const std::shared_ptr<clientInfo>& e, bool sendHere) {
  {
    std::lock_guard lock(e->deliveryMu);
    e->queued = false;
    // Cleared before the bundle is built: a push during the build sets it again and costs at most
    // one more look, while clearing it afterwards could lose that push.
    e->dirty = false;
    e->inFlight = true;
  }
  // An offline device keeps its data; a push after it is back marks it
  // again. An evicted entry's data went with it.
  if (e->evicted.load() || !pool_.DeviceOnline(*e)) return Settle(e, false);
  // Shared because std::function needs a copyable capture and the send may outlast this call.
  auto bundle = std::make_shared<Bundle>(BuildBundle(pool_, *e));
  if (bundle->Empty()) return Settle(e, false);
  if (sendHere) return Send(e, *bundle);
  if (!Start([this, e, bundle] { Send(e, *bundle); })) {
    // Start refuses only during shutdown. The flag is lowered and the data stays in the pool.
    std::lock_guard lock(e->deliveryMu);
    e->inFlight = false;
  }
}

void Delivery::Send(const std::shared_ptr<clientInfo>& e, const Bundle& b) {
  utils::Status st = utils::Fail(kErrDeviceOffline);
  // An exception from the link becomes an ordinary failure, so Settle still runs; otherwise
  // inFlight would stay set and Mark would not queue this device again.
  try {
    st = link_(e->addr, e->machineId, PushOf(b));
  } catch (const std::exception& ex) {
    st = utils::Fail(std::string(ex.what()));
  }
  if (st) {
    if (delivered_) {
      // The link has already succeeded, so a throwing hook is only logged and the data is still
      // cleared.
      try {
        delivered_(e->addr, e->machineId, b);
      } catch (const std::exception& ex) {
        dlog::Log().Error("push pool delivered hook of {} {}: {}", B58String(e->addr), e->machineId, ex.what());
      }
    }
    // Must come before Settle, which may queue the entry again; the next bundle would otherwise
    // carry the same items.
    ClearSent(pool_, *e, b);
    return Settle(e, false);
  }
  dlog::Log().Info("push pool send to {} {} failed: {}", B58String(e->addr), e->machineId, st.error().message());
  Settle(e, true);
}

void Delivery::Settle(const std::shared_ptr<clientInfo>& e, bool failed) {
  std::chrono::seconds delay{0};
  bool again = false;
  {
    std::lock_guard lock(e->deliveryMu);
    e->inFlight = false;
    if (failed) {
      // The count is raised first, so the first failure asks for the delay of 1. The dirty flag
      // needs no look here, since the retry builds a new bundle from all that is pending then.
      delay = RetryDelay(++e->failures);
      e->retryPending = true;
    } else {
      // A success, an empty bundle or an offline device ends the row of failures, so the next one
      // starts again at the shortest delay.
      e->failures = 0;
      again = e->dirty;
      if (again) e->queued = true;
    }
  }
  if (failed) {
    // Called without the lock, which the callback takes itself. The callback holds a share of the
    // entry, so it stays alive until the retry.
    timer_(clock_->Now() + delay, [this, e] {
      {
        std::lock_guard lock(e->deliveryMu);
        // Both flags change under one lock, so a Mark arriving at this moment sees one of them set
        // and does not queue the entry twice.
        e->retryPending = false;
        e->queued = true;
      }
      Enqueue(e);
    });
  } else if (again) {
    Enqueue(e);
  }
}

}  // namespace zelbim::msgpool
