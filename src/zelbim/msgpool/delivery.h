// The pool's delivery stage: it takes each online device's pending data out
// of the push pool as one MessageData bundle, sends it to the device as
// push command 8 (message 14000, through the device's proxy node) and,
// once the device has answered (70901), clears from the pool exactly what
// the bundle carried; an item replaced in the meantime stays for the next
// bundle. A failed send keeps everything and is tried again after 1, 2,
// 4 ... 64 s. One bundle per device is in flight at a time.
//
// Entries are spread over ten lanes by their worker id: a push that stores
// something marks its entry and wakes its lane, whose task builds the
// bundles of its marked devices and hands each send but the last to a task
// of its own (the last is sent from the lane's task, which the lane has let
// go by then), so a device that is slow to answer holds up no other.
//
// `Delivery` is safe to share between threads. It must be destroyed before
// its pool; destruction waits for the sends under way.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.h"
#include "utils/error.h"
#include "zelbim/msgpool/msg_pool.h"
#include "zelbim/protos/data.pb.h"

namespace zelbim::msgpool {

inline constexpr uint64_t kPushCommonMsg = 8;        // ToSdkOnlineMsg cmd of a MessageData body
inline constexpr int32_t kRecvDataCmd = 2;           // MessageDataRecv cmd of a device's bundle
inline constexpr std::chrono::seconds kFirstRetry{1};
inline constexpr std::chrono::seconds kLastRetry{64};

inline const utils::Error& kErrDeviceOffline = ::utils::ErrorConstant("device is not online");

// Sends one encoded ToSdkOnlineMsg to a device (raw address, machine id)
// and waits for its answer: success only once the device has answered.
using PushLink = std::function<utils::Status(const std::string& addr, const std::string& machineId,
                                             std::string_view push)>;

// The real link: message 14000 to the device through the proxy node the
// device table names for it, awaiting the answer for `timeout`.
PushLink ProxyLink(std::chrono::nanoseconds timeout);

// Calls `fire` once the clock has reached `due` (later is allowed).
using RetryTimer = std::function<void(std::chrono::steady_clock::time_point due, std::function<void()> fire)>;
// Runs a task; it may block on a wait with a time limit.
using TaskRunner = std::function<void(std::function<void()>)>;

struct Bundle;
// Told of each bundle a device (raw address, machine id) has answered for,
// before the pool lets go of what it carried: a push that asks under the
// entry's lock whether a record was answered for (PushUserMessageListV2)
// then either sees the answer or writes before the clear.
using DeliveredHook = std::function<void(const std::string& addr, const std::string& machineId, const Bundle& b)>;

// The wait after `failures` failed sends in a row (1 for the first).
std::chrono::seconds RetryDelay(int failures);

// One device's bundle and what it carried, for clearing after the answer.
struct Bundle {
  go_protos::MessageData data;
  using Item = SentItem;
  std::vector<Item> blocks, friends, login, entities, notices, chatStates, uploads;
  std::vector<Item> userMessages;  // key -> encoded message
  struct TreeItem {
    std::string group;
    int64_t version = 0;
    std::string bytes;
  };
  std::vector<TreeItem> groupMessages, sysMessages;
  struct GroupStates {
    std::string group;
    std::shared_ptr<SlotMap<std::string, go_protos::GroupMsgState>> map;  // the slot as sent
    std::vector<Item> items;
  };
  std::vector<GroupStates> groupStates;
  std::optional<std::string> info, onlineMachine, offLine;

  bool Empty() const;
};

// The device's bundle from its entry and the receiver's uploads it has not
// answered for: each slot in its MessageData field, items in key order,
// `Addr` empty and `RecvData` {2, UserMessageRecv {From, machineID}}.
Bundle BuildBundle(MsgPool& pool, clientInfo& e);
// Removes from the entry each item the bundle carried that still holds what
// was sent; its uploads go once every online device of the receiver has
// answered for them (MsgPool::UploadsAnswered).
void ClearSent(MsgPool& pool, clientInfo& e, const Bundle& b);
// The ToSdkOnlineMsg {8, body} of a bundle.
std::string PushOf(const Bundle& b);

class Delivery {
 public:
  struct Options {
    PushLink link;                      // required
    TaskRunner run;                     // empty: utils::RunGuarded
    RetryTimer timer;                   // empty: the stage's own timer on `clock`
    DeliveredHook delivered;            // may be empty
    const utils::MonoClock* clock = &utils::RealMonoClock();
  };

  // Sets the pool's stored hook; the pool must outlive the stage.
  Delivery(MsgPool& pool, Options o);
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // Marks the entry for delivery and wakes its lane (the stored hook).
  void Mark(const std::shared_ptr<clientInfo>& e);

 private:
  struct Lane {
    std::mutex mu;
    std::deque<std::shared_ptr<clientInfo>> ready;  // guarded by mu
    bool running = false;                           // guarded by mu: a drain task is queued or runs
  };
  class OwnTimer;

  void Enqueue(const std::shared_ptr<clientInfo>& e);
  void Drain(int lane);
  // Builds the entry's bundle and sends it, from this task when `sendHere`.
  void Dispatch(const std::shared_ptr<clientInfo>& e, bool sendHere);
  void Send(const std::shared_ptr<clientInfo>& e, const Bundle& b);
  // Ends an attempt: requeues the entry when it was marked meanwhile.
  void Settle(const std::shared_ptr<clientInfo>& e, bool failed);
  bool Start(std::function<void()> task);

  MsgPool& pool_;
  PushLink link_;
  DeliveredHook delivered_;
  TaskRunner run_;
  const utils::MonoClock* clock_;
  std::unique_ptr<OwnTimer> ownTimer_;
  RetryTimer timer_;
  std::array<Lane, kWorkers> lanes_;

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;         // guarded by tasksMu_: started tasks not yet ended
  bool stopped_ = false;  // guarded by tasksMu_
};

}  // namespace zelbim::msgpool
