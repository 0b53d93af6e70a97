// Group message managers: the in-memory image of one group (profile with
// its talk lists, current member list and map, do-not-disturb set, latest
// sequences) on the node that pushes the group's messages, the registry
// that makes one manager per group on demand and drops idle ones, and the
// push loop that hands new messages to member devices every second.
//
// Everything here is safe to share between threads. A manager's member
// list and map are replaced together as one immutable view, so a reader
// always sees a whole list and its map; the profile and the latest-message
// fields have a mutex of their own; the flags are atomic. Managers of
// different groups are created independently: a group whose creation waits
// (an image repair can take 30 s) delays no other.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rive2duraz/nodestore/address/address.h"
#include "utils/clock.h"
#include "utils/error.h"
#include "utils/expire_cache.h"
#include "zelbim/group/handler/keyed_mutex.h"
#include "zelbim/imdb/group_msg_model.h"
#include "zelbim/msgpool/msg_pool.h"
#include "zelbim/protos/group_info.pb.h"

namespace zelbim::group::handler {

using rive2duraz::nodestore::address::AddressNet;

inline constexpr std::chrono::milliseconds intervalDuration{1000};
inline constexpr int maxPushMsgSize = 2000;
inline constexpr int64_t groupGcDuration = 3600;
inline constexpr std::chrono::seconds kGroupGcEvery{60};
inline constexpr int64_t kOfficialAnnounceEvery = 600;

inline const utils::Error& kErrGroupInit = ::utils::ErrorConstant("初始化错误");

// The passes of push loops. Each loop takes a ticker of its own when it
// starts and drops it when it stops.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next pass is due; false ends the loop.
  virtual bool Wait() = 0;
};
class TickSource {
 public:
  virtual ~TickSource() = default;
  virtual std::unique_ptr<Ticker> Start() = 0;
};
// A pass every `every` of the clock's sleep.
std::shared_ptr<TickSource> ClockTicks(utils::Clock& clock, std::chrono::nanoseconds every);

// A group's members as one whole: the list and its map by member text.
struct MemberView {
  bool hasList = false;
  // The highest change record merged in (the list's version is the push
  // list's, which may lag behind).
  int64_t mergedTo = 0;
  go_protos::GroupMemberList list;
  std::map<std::string, go_protos::GroupMember> map;
};

// The member's text: the Base58 text of its address (an id longer than 40
// bytes is already that text).
std::string MemberText(std::string_view memberId);

class GroupRegistry;

class GroupMsgManager {
 public:
  GroupMsgManager(AddressNet groupId, std::shared_ptr<imdb::db::IDB> db, int64_t now);

  const AddressNet GroupId;
  const std::string groupText;  // Base58 of GroupId
  const std::shared_ptr<imdb::db::IDB> dbConn;

  // ---- loading ----
  // The profile with its talk lists; an absent profile is an empty record.
  utils::Status loadGroupInfo();
  // The same without the talk lists (they stay as stored).
  utils::Status LoadGroupInfo();
  // Applies the member changes since the current list; always succeeds
  // (read errors mean no changes).
  utils::Status LoadMemberList();
  // As LoadMemberList, telling a read error apart from no records.
  utils::Status LoadMemberListChecked();

  go_protos::GroupInfo GroupInfo() const;
  std::shared_ptr<const MemberView> Members() const;
  void SetEmptyMemberList();

  // ---- message windows ----
  utils::Result<std::vector<imdb::GroupNewUserMessage>> GetAllMsgByMinSeq(int64_t minSeq);
  utils::Result<std::vector<imdb::ScorePair>> GetAllMsgIndexByMinSeq(int64_t minSeq);
  // The first sequence a window of minSeq reads from.
  int64_t WindowStart(int64_t minSeq) const;
  static std::vector<imdb::ScorePair> SplitMsgBySeq(int64_t startSeq, int64_t endSeq,
                                                    const std::vector<imdb::ScorePair>& allMsg);

  void SetGroupDisturb(const std::string& memId, bool open);
  bool IsDisturb(const std::string& memId) const;
  bool GetIsRun() const { return isRun.load(); }

  // ---- the latest message ----
  struct Latest {
    uint64_t seq = 0;
    uint64_t sysSeq = 0;
    uint32_t hash = 0;
    AddressNet from;
    int64_t time = 0;
  };
  Latest LatestMsg() const;
  void SetLatestSeqs(uint64_t seq, uint64_t sysSeq);
  // A message appended for this group: raises HasNewMsg and the offline
  // flag, and takes its sender, hash (the low 32 bits of the message's
  // hash field), time and sequences.
  void NoteNewMsg(const bean::UserMessage& msg, const imdb::AddedSeqs& seqs);

  std::atomic<bool> HasNewMsg{false};
  std::atomic<bool> isPushOffline{false};
  std::atomic<bool> isDissolve{false};
  std::atomic<bool> isRun{false};
  std::atomic<int64_t> activeTime{0};
  std::atomic<int> NotNewMsgNum{0};
  std::atomic<uint64_t> ReadMsgSeq{0};

 private:
  utils::Status ReadGroupInfo(bool talkLists);

  mutable std::mutex infoMu_;
  go_protos::GroupInfo info_;  // guarded by infoMu_
  mutable std::mutex membersMu_;
  std::shared_ptr<const MemberView> members_ = std::make_shared<MemberView>();  // guarded by membersMu_
  std::mutex loadMu_;  // one LoadMemberList at a time
  mutable std::mutex disturbMu_;
  std::set<std::string> memberMessageDisturb_;  // guarded by disturbMu_
  mutable std::mutex latestMu_;
  Latest latest_;  // guarded by latestMu_
};

class GroupRegistry : public std::enable_shared_from_this<GroupRegistry> {
 public:
  struct Options {
    utils::Clock* clock = &utils::RealClock();
    // Null: a pass every second of clock.
    std::shared_ptr<TickSource> ticks;
    // The sweep's passes; null: one every minute of clock.
    std::shared_ptr<TickSource> sweepTicks;
    // Null: the push pool's pusher check (the cluster manager's answer).
    std::function<bool(const AddressNet& group)> isPusher;
    // Runs a device's delivery or notice; null: a guarded pool task.
    std::function<void(std::function<void()>)> spawn;
    // Null: the process's pool.
    msgpool::MsgPool* pool = nullptr;
    // The store of a group text; null: the messaging database's GetDB.
    std::function<std::shared_ptr<imdb::db::IDB>(std::string_view)> getDb;
    // The one-minute cache of sent notices; null: the shared one.
    utils::ExpireCache* noticeCache = nullptr;
  };
  static std::shared_ptr<GroupRegistry> New(Options o);

  // The manager of a group, made on demand. A group whose creation gave no
  // manager answers no manager and no error once, then kErrGroupInit, and
  // is tried again by the lookup after.
  utils::Result<std::shared_ptr<GroupMsgManager>> GetGroupMsgManager(const AddressNet& groupId);
  // The registered manager without creating or refreshing it.
  std::shared_ptr<GroupMsgManager> Find(std::string_view groupText);
  // One pass of the idle sweep.
  void Sweep();
  // The sweep on its ticks (every minute), while the registry lives.
  void StartSweep();
  // Points the message model's append hook at this registry.
  void TakeAppends();
  size_t Len();

  // One pass of a manager's loop; false when the loop stops.
  bool Pass(const std::shared_ptr<GroupMsgManager>& m, int64_t& lastAnnounce);

  bool IsPusher(const AddressNet& group) const;
  int64_t Now() const { return utils::UnixSeconds(*o_.clock); }
  void Spawn(std::function<void()> f) const;
  msgpool::MsgPool& Pool() const;
  utils::ExpireCache& NoticeCache() const { return *o_.noticeCache; }

 private:
  explicit GroupRegistry(Options o);
  utils::Result<std::shared_ptr<GroupMsgManager>> NewGroupMsgManager(const AddressNet& groupId);
  void MaybeStartLoop(const std::shared_ptr<GroupMsgManager>& m);
  void RunLoop(std::shared_ptr<GroupMsgManager> m, std::shared_ptr<Ticker> ticker);
  void RemoveIf(const std::string& key, const GroupMsgManager* m);

  Options o_;
  KeyedMutex creating_;  // creation, per group
  std::mutex mu_;
  // An entry may hold no manager (null).
  std::unordered_map<std::string, std::shared_ptr<GroupMsgManager>> groupChan_;  // guarded by mu_
  std::once_flag sweepOnce_;
};

// The process's registry: made at first use with the options set before
// (the sweep started, the message model's appends taken).
GroupRegistry& Registry();
// Options of the process's registry; false once it exists.
bool ConfigureRegistry(GroupRegistry::Options o);
utils::Result<std::shared_ptr<GroupMsgManager>> GetGroupMsgManager(const AddressNet& groupId);

}  // namespace zelbim::group::handler
