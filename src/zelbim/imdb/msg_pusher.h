// The conversation pusher: puts what a user's devices still lack of one
// conversation (From, To), and the user-level data of a device coming
// online, into the per-device push pool. The receiver Addr is From or To; a
// pusher with From = To = Addr serves the user's own data.
//
// Every push first asks whether this node pushes for the receiver and does
// nothing otherwise; GetMsgPusher, SetAllMachine, GetBeReadMsg and DelAllMsg
// are not gated. A conversation pushed while one of the receiver's devices
// is away leaves a friend-wake record, by which the device's wake-up offers
// it what it lacks. Pushers are shared through a 5-minute cache; message
// records through UserMsgLru (10,000 records, 10 minutes).
//
// Safe to share between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/expire_cache.h"
#include "zelbim/imdb/db/db.h"
#include "zelbim/msgpool/delivery.h"
#include "zelbim/msgpool/msg_pool.h"
#include "zelbim/protos/data.pb.h"

namespace zelbim::imdb {

// Data kinds of PushAllMachine.
inline constexpr int kPushUploads = 0;
inline constexpr int kPushFriends = 1;
inline constexpr int kPushBlocks = 2;
inline constexpr int kPushLoginItems = 3;
inline constexpr int kPushUserInfo = 4;
inline constexpr int kPushDomains = 5;

// Push-pool message records by conversation text, "-" and content digest.
utils::ExpireCache& UserMsgLru();

// The user messages each device has answered for (24 hours, 100,000
// records), by device and pool key, with a fingerprint of the record sent. A
// pusher leaves these out: nothing else records what a device already
// holds, so every push would carry the conversation's newest 40 again. A
// record forgotten (or changed since) is offered again, as before.
utils::ExpireCache& DeliveredUserMsgs();
// Notes the user messages of a bundle the device (raw address, machine id)
// has answered for; the push pool stage's delivered hook.
void RecordUserMessagesDelivered(const std::string& addr, const std::string& machineId, const msgpool::Bundle& b);
bool DeliveredBefore(std::string_view addr, std::string_view machineId, const msgpool::UserMsg& m);

// Runs in SendMsg between the choice of a device's records and their
// hand-over to the pool, so that a test can land the device's answer for
// its previous bundle there. The program never sets it; empty: nothing.
using HandOverHook = std::function<void(const std::string& machineId)>;
void SetHandOverHookForTest(HandOverHook hook);

class MsgPusher {
 public:
  // Raw addresses; addr's database is opened now.
  MsgPusher(std::string from, std::string to, std::string addr);

  const std::string From;
  const std::string To;
  const std::string Addr;

  // Rebuilds the receiver's machine ids: the machine table without deleted
  // entries, then device-data items of other machines not marked removed.
  void SetAllMachine();
  std::vector<std::string> MachineIds() const;

  utils::Status SendMsg();
  void pushMessage(const std::string& machineId, const std::vector<msgpool::UserMsg>& list);
  void PushAllMessage(const std::string& machineId);
  std::vector<int64_t> GetBeReadMsg(const std::string& machineId);
  void PushToBeUpload();
  void PushFriends(const std::string& machineId, int64_t friendVer);
  void PushBlocks(const std::string& machineId, int64_t blockVer);
  void PushAddrDataList(const std::string& machineId, int64_t pwdVer, int64_t mineVer);
  void PushUserInfo(const std::string& machineId, int64_t infoVer);
  void PushDomain(const std::string& machineId);
  void PushAllMachine(int dataKind);
  void Push(const std::string& machineId, const go_protos::AddrMidRec& versions);
  void DelAllMsg(std::string_view cmd);
  utils::Status PushRecStat();
  utils::Status PushGroupRecStat(const std::string& groupId);
  utils::Status ToUpdateRecStat(std::string_view userId, std::string_view objId, int64_t min, int64_t max,
                                int8_t state, int64_t time);
  utils::Status UpdateRecStat(std::string_view userId, std::string_view objId, std::string_view machineId,
                              int64_t min, int64_t max, int8_t state);

 private:
  bool IsPusher(std::string_view addr) const;
  bool Online(const std::string& machineId) const;
  // The cached record of an index entry, else the stored message; none when
  // it cannot be read. conv is the conversation text of (u, f).
  std::optional<msgpool::UserMsg> Record(db::IDB& db, std::string_view u, std::string_view f, std::string_view conv,
                                         const utils::ledis::ScorePair& entry, const std::string& keyPrefix);
  void AfterStateUpdate(std::string_view objId);
  // The friend-wake record of this conversation in the receiver's store.
  void MarkWake();

  mutable std::shared_mutex machineMutex_;
  std::vector<std::string> machineIds_;  // guarded by machineMutex_
  std::map<std::string, int64_t> machineCopyMaxVersion_;  // kept for the record's shape; unused
  std::shared_ptr<db::IDB> dbConn_;  // null when the receiver's store cannot be opened
};

// The cached pusher of (from, to, addr), made on a miss; its machine ids are
// rebuilt on every call.
std::shared_ptr<MsgPusher> GetMsgPusher(std::string_view from, std::string_view to, std::string_view addr);

}  // namespace zelbim::imdb
