// The per-cluster replicated log and the round records. The master of a
// virtual cluster appends each request it takes to that cluster's own log
// store ("<dir>/db-<id>", entry i is sequence i); the round store keeps, per
// cluster, its current round and master and, per round, that round's master.
//
// Everything here is package state made at first use and safe from any
// thread: operations on one cluster's log are serialised by the cluster's
// stripe of DbKeyLock(), which is not re-entrant, so a caller must not hold
// it when calling them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/expire_cache.h"
#include "utils/key_locker.h"
#include "zelbim/clustermgr/constants.h"
#include "zelbim/filestore/store.h"
#include "zelbim/protos/task_info.pb.h"

namespace zelbim::clustermgr {

inline const utils::Error& Err_LOG_DB_NOT_FIND = ::utils::ErrorConstant("log_db_not_find");
inline const utils::Error& FILE_STORE_DATA_IS_EMPTY = ::utils::ErrorConstant("get fileStore data is empty");
inline const utils::Error& GLOBAL_FILE_STORE_IS_NIL = ::utils::ErrorConstant("globalFileStore is nil");
inline const utils::Error& kErrLogDataEmpty = ::utils::ErrorConstant("data is empty");
// An id outside 1..1000 (and not -1000) names no log slot.
inline const utils::Error& kErrBadClusterId = ::utils::ErrorConstant("cluster id out of range");
// The store put an entry at another sequence than its index: the entry is
// taken back out and the append refused.
inline const utils::Error& kErrLogIndexMismatch = ::utils::ErrorConstant("log index does not match the store's sequence");

inline constexpr std::size_t kLogSlots = 1024;
inline constexpr std::string_view kLogSubject = "log.data";
inline constexpr std::string_view kLogStreamName = "db-global";
inline constexpr std::string_view kRoundStoreName = "db-round";
inline constexpr std::string_view kDefaultLogDataDir = "logData";

// -1000 (the common pseudo cluster) shares cluster 1000's log.
int64_t LogClusterId(int64_t vid);

// The folder of the cluster logs and the round store; "logData" (in the
// working directory) unless set. Set it before the first log opens.
void SetLogDataDir(std::string dir);
std::string LogDataDir();
// "<LogDataDir>/db-<id>" with -1000 taken as 1000.
std::string FileStoreDirOf(int64_t vid);

// The round store; none until a host opens one.
void SetGlobalFileStore(std::shared_ptr<filestore::FileStore> s);
std::shared_ptr<filestore::FileStore> GlobalFileStore();
// Opens "<LogDataDir>/round": stream "db-round", blocks neither compressed
// nor encrypted.
utils::Result<std::shared_ptr<filestore::FileStore>> OpenRoundStore();

// One open cluster log.
class FileStoreDb {
 public:
  FileStoreDb(int64_t virNodeId, std::shared_ptr<filestore::FileStore> fileStore)
      : virNodeId_(virNodeId), fileStore_(std::move(fileStore)) {}
  int64_t virNodeId() const { return virNodeId_; }
  const std::shared_ptr<filestore::FileStore>& fileStore() const { return fileStore_; }

  // Stores the encoded entry under "log.data"; the store's sequence, which
  // is log.Index. When the store puts it elsewhere, the entry is cut again
  // and kErrLogIndexMismatch returned; the store then stores nothing until
  // it is stopped and opened again (the callers below forget it).
  utils::Result<uint64_t> masterAddLog(const go_protos::Log& log, std::string_view encoded);
  utils::Result<go_protos::Log> getLastLogWithFileStore();
  // The sequence list's number for vid, else the store's LastSeq.
  uint64_t getLastLogIndexWithFileStore(int64_t vid);

 private:
  const int64_t virNodeId_;
  const std::shared_ptr<filestore::FileStore> fileStore_;
};

// The caller holds the cluster's stripe. Opens the log on first use.
utils::Result<std::shared_ptr<FileStoreDb>> GetFileStoreDB(int64_t vid);
// Stops the open log (files and full state kept) and forgets it.
void RemoveFileStore(int64_t vid);

// Appends {msgId, vid, last index + 1, data, now in ms, round} and caches it
// under "<vid>-<index>" in the background.
utils::Result<go_protos::Log> MasterAddLog(int64_t virNodeId, uint64_t msgId, std::string_view data, int64_t round);
// Keeps entries 1..lastSeq: cuts the rest, stops and forgets the store so
// that its next use rebuilds it from the block files.
utils::Status RemoveLogV2(int64_t vid, uint64_t lastSeq);
// The encoded entry with that index.
utils::Result<std::string> GetLogWithFileStore(int64_t vid, uint64_t index);
// None for an empty log or any failure.
std::optional<go_protos::Log> GetLastLogWithFileStore(int64_t vid);
// The encoded entry with that index, from the recent entries' cache when
// it holds it, else from the log.
utils::Result<std::string> GetLogFromCacheOrDb(int64_t vid, uint64_t index);
// The same entry decoded.
utils::Result<go_protos::Log> ReadLogFromCacheOrDb(int64_t vid, uint64_t index);

// A member's append of an entry its master handed over: stored only when it
// is the next one of the log; an entry the log already holds byte for byte,
// or one past a gap, is left. An index the log holds with other bytes (another
// round, or another master's entry of the same round) is a divergence: the
// log's tail from there is not the master's.
enum class MemberAppend { kStored, kHad, kGap, kDiverged };
struct MemberAppendResult {
  MemberAppend what = MemberAppend::kStored;
  uint64_t last = 0;  // the log's last index after the call
  int64_t heldRound = 0;  // kDiverged: the round of the entry held there
};
// encoded is the entry's exact encoding, stored as it stands.
utils::Result<MemberAppendResult> MemberAddLog(const go_protos::Log& log, std::string_view encoded);

// An index of a cluster log and the round of its entry; {0, 0}: none.
struct RoundIndex {
  uint64_t index = 0;
  int64_t round = 0;
};
// The highest index whose entry's round is at most maxRound, {0, 0} when no
// entry's is (an empty log included). Rounds never fall along a log. An
// error when an entry cannot be read: the answer is then unknown, which
// must not be taken for "none".
utils::Result<RoundIndex> LastIndexUpToRound(int64_t vid, int64_t maxRound);

// "master.round.<vid>" and "master.round.master.<vid>.<round>".
std::string FileStore_ClusterRoundKey(int64_t vid);
std::string FileStore_ClusterRoundMasterKey(int64_t vid, int64_t round);
utils::Status SaveClusterRoundMasterWithFileStore(int64_t vid, int64_t round, std::string_view master);
utils::Status SaveClusterRoundWithFileStore(int64_t vid, std::string_view encodedRoundInfo);
// "" when unknown.
std::string GetClusterRoundMasterWithFileStore(int64_t vid, int64_t round);
utils::Result<go_protos::ClusterRoundInfo> GetClusterRoundWithFileStore(int64_t vid);

// The last sequence appended to or kept in the log this process; 0: unknown.
uint64_t VidSeq(int64_t vid);

// Entries by "<vid>-<index>", 24 hours, 100,000 at most.
utils::ExpireCache& LogDataCache();
// 2,048 stripes, chosen by the cluster id's 8-byte little-endian form.
utils::KeyLocker& DbKeyLock();
// The stripe key of a cluster (after -1000 is taken as 1000).
std::string ClusterLockKey(int64_t vid);

// Stops and forgets every open log and clears the sequence list, as a new
// process would start (tests).
void ResetClusterLogs();

}  // namespace zelbim::clustermgr
