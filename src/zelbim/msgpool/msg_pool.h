// The per-device push pool: one entry per online device (address + machine
// id) holding what the device is to receive next, its slots mirroring the
// fields of MessageData, plus per receiver the data waiting to be uploaded.
// The delivery stage (delivery.h) takes a device's data out by its worker
// lane (0 to 9): every push that stores something hands the entry to the
// stored hook, which the stage sets.
//
// At most 100,000 entries: a lookup makes an entry the most recently used,
// and a new entry in a full pool evicts the least recently looked-up one
// with everything it holds. The upload map is bounded too: at most
// kMaxUploadReceivers receivers (least recently written go first) and
// kMaxUploadsPerReceiver conversations each (a new conversation beyond that
// is refused and logged); a later item of a conversation replaces the
// earlier.
//
// Every operation is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/clock.h"
#include "utils/error.h"
#include "utils/lru_cache.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/group_info.pb.h"
#include "zelbim/protos/usermessage.pb.h"
#include "zelbim/tools/concurrency_map.h"

namespace zelbim::msgpool {

// An entry's keyed slots: one lock and one table each, so that 100,000
// entries stay small.
template <typename K, typename V>
using SlotMap = tools::ConcurrencyMap<K, V>;

template <typename K, typename V>
int64_t SlotLen(SlotMap<K, V>& m) {
  auto reader = m.RLocker();
  std::lock_guard lock(reader);
  return static_cast<int64_t>(m.data().size());
}

// Holds a slot map's write lock for several steps.
template <typename M>
class SlotWriteLock {
 public:
  explicit SlotWriteLock(M& m) : m_(m) { m_.Lock(); }
  ~SlotWriteLock() { m_.Unlock(); }
  SlotWriteLock(const SlotWriteLock&) = delete;
  SlotWriteLock& operator=(const SlotWriteLock&) = delete;

 private:
  M& m_;
};

template <typename K, typename V>
std::optional<V> SlotGet(const SlotMap<K, V>& m, const std::type_identity_t<K>& key) {
  return m.GetAndHave(key);
}

inline const utils::Error& kErrMessageDataEmpty = ::utils::ErrorConstant("message data is empty");

inline constexpr std::size_t kPoolEntries = 100000;
inline constexpr std::size_t kMaxUploadReceivers = 100000;
inline constexpr int64_t kMaxUploadsPerReceiver = 10000;
inline constexpr int kWorkers = 10;

// Whether this node pushes for an address (raw bytes): the cluster
// manager's answer with an empty token. Without one it is never the pusher.
using PusherCheck = std::function<bool(std::string_view addr)>;
// Whether a device (Base58 address text, machine id) is online.
using OnlineCheck = std::function<bool(const std::string& addrText, const std::string& machineId)>;

// An item a bundle carried: its key and its record as sent.
struct SentItem {
  std::string key;
  std::string bytes;
};

// A keyed encoded message.
struct UserMsg {
  std::string Key;
  std::string Data;
};

// Group version -> message.
using GroupTree = std::map<int64_t, go_protos::UserMessage>;

// One device's pending data. Maps guard themselves; the trees are guarded
// by their mutex; the single-value slots by slotMu.
struct clientInfo {
  clientInfo(std::string a, std::string m, int w) : addr(std::move(a)), machineId(std::move(m)), workerId(w) {}

  const std::string addr;
  const std::string machineId;
  std::atomic<int64_t> lastPushTime{0};
  SlotMap<std::string, go_protos::ChamberData> blockList;
  std::atomic<int64_t> blockVer{0};
  SlotMap<std::string, go_protos::NewAddressData> friendList;
  std::atomic<int64_t> friendVer{0};
  mutable std::shared_mutex userMessageTreeMutex;
  std::map<int64_t, std::string> userMessageList;  // guarded by userMessageTreeMutex
  std::map<std::string, std::string> userMsgListV2;  // guarded by userMessageTreeMutex
  SlotMap<std::string, go_protos::GroupEntity> groupEntity;
  mutable std::shared_mutex groupMessageTreeMutex;
  // The trees they hold are guarded by groupMessageTreeMutex.
  SlotMap<std::string, std::shared_ptr<GroupTree>> groupMessageList;
  SlotMap<std::string, std::shared_ptr<GroupTree>> groupSysMessageList;
  SlotMap<std::string, go_protos::NewAddressData> loginInfoList;
  SlotMap<std::string, go_protos::P2PMessageNotice> noticeDataList;
  SlotMap<std::string, go_protos::ChatMsgState> chatRecStat;
  SlotMap<std::string, std::shared_ptr<SlotMap<std::string, go_protos::GroupMsgState>>> groupRecStat;
  std::atomic<int64_t> pwdVer{0};
  std::atomic<int64_t> mineVer{0};
  const int workerId;

  mutable std::mutex slotMu;
  std::optional<go_protos::GetAllOnlineClient> onlineMachine;  // guarded by slotMu
  std::optional<go_protos::OffLine> offLine;                   // guarded by slotMu
  std::optional<go_protos::UserMessage> info;                  // guarded by slotMu
  int64_t infoVer = 0;                                         // guarded by slotMu

  // The delivery stage's state of this device. Never held while a slot
  // lock is taken.
  mutable std::mutex deliveryMu;
  bool dirty = false;         // guarded by deliveryMu: stored since the last bundle was built
  bool queued = false;        // guarded by deliveryMu: waiting in its lane
  bool inFlight = false;      // guarded by deliveryMu: a bundle is being built or sent
  bool retryPending = false;  // guarded by deliveryMu: waiting out a back-off
  int failures = 0;           // guarded by deliveryMu: failed sends in a row
  // The receiver's uploads this device has answered for, by key, as sent.
  // Guarded by the pool's answered-uploads lock.
  std::map<std::string, std::string> uploadsAnswered;
  // Set when the pool drops the entry: the stage then lets it go, so that a
  // later entry of the same device is the only one delivered.
  std::atomic<bool> evicted{false};
};

// "%s%s%s%d%d%d" of user, friend (or group), machine, min, max and state.
std::string ChatStateKey(const go_protos::ChatMsgState& s);
std::string GroupStateKey(const go_protos::GroupMsgState& s);
// |65599 hash of the key text| mod 10.
int WorkerIdOf(std::string_view key);

// Called with an entry after a push stored something in it, outside every
// lock of the pool.
using StoredHook = std::function<void(const std::shared_ptr<clientInfo>&)>;

class MsgPool {
 public:
  struct Options {
    PusherCheck isPusher;  // empty: never the pusher
    OnlineCheck isOnline;  // empty: the device table
    std::size_t entries = kPoolEntries;
    utils::Clock* clock = &utils::RealClock();
  };
  MsgPool();
  explicit MsgPool(Options o);

  utils::Status PushBlockList(std::string_view addr, const std::string& machineId,
                              const go_protos::ChamberDataList* list);
  utils::Status PushFriendList(std::string_view addr, const std::string& machineId,
                               const go_protos::NewAddressDataList* list);
  // A record `answered` tells of (the device has answered for it) is left
  // out. It is asked under the entry's lock, which the delivery stage's
  // clear takes too, after its delivered hook has noted the answer: a clear
  // cannot fall between the question and the write, so an answered record
  // is never written back.
  using AnsweredCheck = std::function<bool(const UserMsg&)>;
  utils::Status PushUserMessageListV2(std::string_view addr, const std::string& machineId,
                                      const std::vector<UserMsg>& list, const AnsweredCheck& answered = {});
  utils::Status PushLoginInfo(std::string_view addr, const std::string& machineId,
                              const go_protos::NewAddressDataList* list, int64_t pwdVer, int64_t mineVer);
  utils::Status PushUserInfo(std::string_view addr, const std::string& machineId, const go_protos::UserMessage* info,
                             int64_t infoVer);
  utils::Status PushOffLine(std::string_view addr, const std::string& machineId, const go_protos::OffLine* off);
  utils::Status ClearMachineListAndOffLine(std::string_view addr, const std::string& machineId);
  utils::Status PushGroupEntity(std::string_view addr, const std::string& machineId,
                                const std::vector<go_protos::GroupEntity>& list);
  utils::Status PushGroupMessageList(std::string_view addr, const std::string& machineId,
                                     const std::vector<go_protos::UserMessage>& list);
  utils::Status PushSysGroupMessageList(std::string_view addr, const std::string& machineId,
                                        const std::vector<go_protos::UserMessage>& list);
  utils::Status PushChatRecStat(std::string_view addr, const std::string& machineId,
                                const std::vector<go_protos::ChatMsgState>& list);
  utils::Status PushGroupRecStat(std::string_view addr, const std::string& machineId, const std::string& groupId,
                                 const std::vector<go_protos::GroupMsgState>& list);
  utils::Status PushNoticeData(std::string_view addr, const std::string& machineId,
                               const std::vector<go_protos::P2PMessageNotice>& list);
  utils::Status OnRecv(std::string_view addr, const std::string& machineId);
  utils::Status PushMsgData(std::string_view addr, const std::string& machineId, const std::string& groupId,
                            const go_protos::MessageData* data, bool isSys);
  // Keyed by the receiver's Base58 text; no device check.
  utils::Status PushToBeUploadDataList(std::string_view addr, const std::vector<go_protos::ToBeUploadData>& list);

  // The device's entry (a lookup: it becomes the most recently used).
  std::shared_ptr<clientInfo> Lookup(std::string_view addr, const std::string& machineId);
  std::size_t Len();
  // The receiver's pending uploads by conversation key.
  std::shared_ptr<SlotMap<std::string, go_protos::ToBeUploadData>> Uploads(std::string_view addr);
  std::size_t UploadReceivers();
  // The receiver's uploads in key order that this device has not answered
  // for yet; each one taken is noted in `sent`.
  std::vector<go_protos::ToBeUploadData> UploadsFor(const clientInfo& e, std::vector<SentItem>& sent);
  // Notes the device's answer for these uploads. An upload goes once every
  // online device of the receiver has answered for it as it is now: the
  // uploads are shared by the receiver's devices, and one device's answer
  // must not take an item from another whose bundle is still to be built.
  void UploadsAnswered(clientInfo& e, const std::vector<SentItem>& sent);

  // Replaces the hook (empty: none); returns once no call of the old one runs.
  void SetStoredHook(StoredHook hook);
  // Whether the entry's device is online now (the pool's device check).
  bool DeviceOnline(const clientInfo& e);

 private:
  void Stored(const std::shared_ptr<clientInfo>& e);
  // The receiver's entries (by address text).
  std::vector<std::shared_ptr<clientInfo>> DevicesOf(const std::string& receiver);
  std::shared_ptr<clientInfo> getClientInfo(std::string_view addr, const std::string& machineId, bool pusherOnly);
  void PushGroupTree(std::string_view addr, const std::string& machineId,
                     const std::vector<go_protos::UserMessage>& list, bool sys);

  PusherCheck isPusher_;
  OnlineCheck isOnline_;
  utils::Clock* clock_;
  std::mutex mu_;
  utils::Cache<std::string, std::shared_ptr<clientInfo>> clientPool_;  // guarded by mu_
  // Address text -> machine ids of its entries in clientPool_, so that an
  // upload for a receiver reaches its devices' lanes.
  std::unordered_map<std::string, std::set<std::string>> machinesOf_;  // guarded by mu_
  std::shared_mutex hookMu_;
  StoredHook hook_;  // guarded by hookMu_
  std::mutex uploadMu_;
  // Guards every entry's uploadsAnswered; taken before an upload map's lock.
  std::mutex answeredMu_;
  // Receiver text -> conversation key -> item.
  utils::Cache<std::string, std::shared_ptr<SlotMap<std::string, go_protos::ToBeUploadData>>>
      toBeUploadDataList_;  // guarded by uploadMu_
};

// The process's pool; it pushes where the cluster manager makes this node
// the pusher (never without one).
MsgPool& DefaultPool();
// The cluster manager's answer for addr (raw) with an empty token.
bool IsPusherForAddr(std::string_view addr);

}  // namespace zelbim::msgpool
