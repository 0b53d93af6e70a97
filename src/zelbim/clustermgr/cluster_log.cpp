#include "zelbim/clustermgr/cluster_log.h"

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "rive2duraz/engine/log.h"
#include "zelbim/tools/debug_log.h"

#include "utils/thread_annotations.h"

namespace zelbim::clustermgr {
namespace {

using rive2duraz::engine::Log;

struct LogSlots {
  utils::Mutex mu;
  std::array<std::shared_ptr<FileStoreDb>, kLogSlots> dbs GUARDED_BY(mu);
  std::array<std::atomic<uint64_t>, kLogSlots> seqs{};
  std::string dir GUARDED_BY(mu){kDefaultLogDataDir};
  std::atomic<std::shared_ptr<filestore::FileStore>> round;
  // Held while a log opens, so that a caller without the cluster's stripe
  // still never opens one directory twice.
  utils::Mutex opening ACQUIRED_BEFORE(mu);
};

// Package state is never released: pool tasks may still reach it while the
// process exits.
LogSlots& Slots() {
  static auto* s = new LogSlots;
  return *s;
}

// The slot of a log id, none outside 1..1000.
std::optional<std::size_t> SlotOf(int64_t vid) {
  vid = LogClusterId(vid);
  if (vid < 1 || vid > CLUSTER_CNT) return std::nullopt;
  return static_cast<std::size_t>(vid - 1);
}

filestore::CreatedTime Now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return {ns, 0};
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The cluster's stripe for the scope.
class StripeGuard {
 public:
  explicit StripeGuard(int64_t vid) : key_(ClusterLockKey(vid)) { DbKeyLock().Lock(key_); }
  ~StripeGuard() { DbKeyLock().UnLock(key_); }
  StripeGuard(const StripeGuard&) = delete;
  StripeGuard& operator=(const StripeGuard&) = delete;

 private:
  const std::string key_;
};

void ForgetSlotStore(std::size_t slot);

// After a refused append the cut store must be opened again, and the next
// index follows it rather than the sequence list.
void ForgetAfterMismatch(std::size_t slot) {
  ForgetSlotStore(slot);
  Slots().seqs[slot].store(0);
}

utils::Result<std::shared_ptr<filestore::FileStore>> OpenLogStore(const std::string& dir, std::string_view name,
                                                                  filestore::StoreCompression compression) {
  filestore::FileStoreConfig fcfg;
  fcfg.StoreDir = dir;
  fcfg.Cipher = filestore::StoreCipher::NoCipher;
  fcfg.Compression = compression;
  filestore::StreamConfig cfg;
  cfg.Name = std::string(name);
  cfg.Storage = filestore::StorageType::FileStorage;
  return filestore::FileStore::NewFileStoreWithCreated(std::move(fcfg), std::move(cfg), Now());
}

utils::Result<go_protos::Log> LoadLastLog(filestore::FileStore& fs) {
  const uint64_t last = fs.State().LastSeq;
  // Sequence 0 would load the first message: an empty log has no last one.
  if (last == 0) return utils::Fail(filestore::ErrStoreMsgNotFound);
  auto sm = fs.LoadMsg(last);
  if (!sm) return utils::Fail(sm.error());
  if (sm->Msg.empty()) return utils::Fail(kErrLogDataEmpty);
  go_protos::Log log;
  if (auto st = log.Unmarshal(sm->Msg); !st) return utils::Fail(st.error());
  return log;
}

utils::Result<int64_t> RoundAt(filestore::FileStore& fs, uint64_t index) {
  auto sm = fs.LoadMsg(index);
  if (!sm) return utils::Fail(sm.error());
  if (sm->Msg.empty()) return utils::Fail(kErrLogDataEmpty);
  go_protos::Log l;
  if (auto st = l.Unmarshal(sm->Msg); !st) return utils::Fail(st.error());
  return l.Round;
}

// LastIndexUpToRound with the cluster's stripe held.
utils::Result<RoundIndex> UpToRoundLocked(filestore::FileStore& fs, int64_t maxRound) {
  const uint64_t last = fs.State().LastSeq;
  if (last == 0) return RoundIndex{};
  auto atLast = RoundAt(fs, last);
  if (!atLast) return utils::Fail(atLast.error());
  if (*atLast <= maxRound) return RoundIndex{last, *atLast};
  // The first index whose round is above maxRound; the answer is the one
  // before it.
  uint64_t lo = 1, hi = last;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    auto r = RoundAt(fs, mid);
    if (!r) return utils::Fail(r.error());
    if (*r > maxRound) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  if (lo <= 1) return RoundIndex{};
  auto r = RoundAt(fs, lo - 1);
  if (!r) return utils::Fail(r.error());
  return RoundIndex{lo - 1, *r};
}

}  // namespace

int64_t LogClusterId(int64_t vid) { return vid == COMMON_TASK ? CLUSTER_CNT : vid; }

void SetLogDataDir(std::string dir) {
  utils::MutexLock lock(Slots().mu);
  Slots().dir = std::move(dir);
}

std::string LogDataDir() {
  utils::MutexLock lock(Slots().mu);
  return Slots().dir;
}

std::string FileStoreDirOf(int64_t vid) {
  return (std::filesystem::path(LogDataDir()) / fmt::format("db-{}", LogClusterId(vid))).string();
}

void SetGlobalFileStore(std::shared_ptr<filestore::FileStore> s) { Slots().round.store(std::move(s)); }
std::shared_ptr<filestore::FileStore> GlobalFileStore() { return Slots().round.load(); }

utils::Result<std::shared_ptr<filestore::FileStore>> OpenRoundStore() {
  return OpenLogStore((std::filesystem::path(LogDataDir()) / "round").string(), kRoundStoreName,
                      filestore::StoreCompression::NoCompression);
}

utils::Result<uint64_t> FileStoreDb::masterAddLog(const go_protos::Log& log, std::string_view encoded) {
  tools::Info("saveLog:  clusterId: {}, logIndex: {}", log.VirtualNode, log.Index);
  auto stored = fileStore_->StoreMsg(kLogSubject, "", encoded, 0);
  if (!stored) return utils::Fail(stored.error());
  if (stored->seq != log.Index) {
    Log().Error("slave save log: {}, seq: {}, index: {}", log.VirtualNode, stored->seq, log.Index);
    // An entry read back by position must carry that position's index.
    if (auto cut = fileStore_->RemoveLastBatch(stored->seq); !cut) {
      Log().Error("saveLog: cutting seq {} failed, err: {}", stored->seq, cut.error().message());
    }
    return utils::Fail(kErrLogIndexMismatch);
  }
  return stored->seq;
}

utils::Result<go_protos::Log> FileStoreDb::getLastLogWithFileStore() {
  if (!fileStore_) return utils::Fail(Err_LOG_DB_NOT_FIND);
  return LoadLastLog(*fileStore_);
}

uint64_t FileStoreDb::getLastLogIndexWithFileStore(int64_t vid) {
  if (auto slot = SlotOf(vid)) {
    if (const uint64_t seq = Slots().seqs[*slot].load(); seq != 0) return seq;
  }
  return fileStore_ ? fileStore_->State().LastSeq : 0;
}

utils::Result<std::shared_ptr<FileStoreDb>> GetFileStoreDB(int64_t vid) {
  vid = LogClusterId(vid);
  auto slot = SlotOf(vid);
  if (!slot) return utils::Fail(kErrBadClusterId);
  {
    utils::MutexLock lock(Slots().mu);
    if (auto db = Slots().dbs[*slot]) return db;
  }
  utils::MutexLock opening(Slots().opening);
  {
    utils::MutexLock lock(Slots().mu);
    if (auto db = Slots().dbs[*slot]) return db;
  }
  auto fs = OpenLogStore(FileStoreDirOf(vid), kLogStreamName, filestore::StoreCompression::S2Compression);
  if (!fs) return utils::Fail(fs.error());
  auto db = std::make_shared<FileStoreDb>(vid, std::move(*fs));
  utils::MutexLock lock(Slots().mu);
  Slots().dbs[*slot] = db;
  return db;
}

namespace {
void ForgetSlotStore(std::size_t slot) {
  std::shared_ptr<FileStoreDb> db;
  {
    utils::MutexLock lock(Slots().mu);
    db = std::move(Slots().dbs[slot]);
  }
  // Stop fails only on a store already stopped.
  if (db) (void)db->fileStore()->Stop();
}
}  // namespace

void RemoveFileStore(int64_t vid) {
  if (auto slot = SlotOf(vid)) ForgetSlotStore(*slot);
}

utils::Result<go_protos::Log> MasterAddLog(int64_t virNodeId, uint64_t msgId, std::string_view data, int64_t round) {
  auto slot = SlotOf(virNodeId);
  if (!slot) return utils::Fail(kErrBadClusterId);
  go_protos::Log log;
  std::string encoded;
  {
    StripeGuard stripe(virNodeId);
    auto db = GetFileStoreDB(virNodeId);
    if (!db) return utils::Fail(db.error());
    log.MsgID = msgId;
    log.VirtualNode = virNodeId;
    log.Index = (*db)->getLastLogIndexWithFileStore(virNodeId) + 1;
    log.Data = std::string(data);
    log.AppendedAt = NowMillis();
    log.Round = round;
    encoded = log.Marshal();
    auto seq = (*db)->masterAddLog(log, encoded);
    if (!seq) {
      Log().Error("MasterAddLog: logDb.saveLog failed, err: {}", seq.error().message());
      if (seq.error() == kErrLogIndexMismatch) ForgetAfterMismatch(*slot);
      return utils::Fail(seq.error());
    }
    // The store's number wins: the next index follows the store.
    Slots().seqs[*slot].store(*seq);
  }
  // Here rather than in a task of its own: the add is short, and a hand-off
  // per appended entry cost more than it.
  LogDataCache().Add(fmt::format("{}-{}", log.VirtualNode, log.Index), std::move(encoded));
  return log;
}

utils::Result<MemberAppendResult> MemberAddLog(const go_protos::Log& log, std::string_view encoded) {
  const int64_t vid = log.VirtualNode;
  auto slot = SlotOf(vid);
  if (!slot || vid == COMMON_TASK) return utils::Fail(kErrBadClusterId);
  {
    StripeGuard stripe(vid);
    auto db = GetFileStoreDB(vid);
    if (!db) return utils::Fail(db.error());
    const uint64_t last = (*db)->getLastLogIndexWithFileStore(vid);
    if (log.Index == 0) return MemberAppendResult{MemberAppend::kHad, last};
    if (log.Index <= last) {
      // A member stores its master's encoding as it stands: an entry of the
      // same history is the same bytes.
      auto held = (*db)->fileStore()->LoadMsg(log.Index);
      if (!held) return utils::Fail(held.error());
      if (held->Msg == encoded) return MemberAppendResult{MemberAppend::kHad, last};
      go_protos::Log h;
      const int64_t heldRound = h.Unmarshal(held->Msg) ? h.Round : 0;
      return MemberAppendResult{MemberAppend::kDiverged, last, heldRound};
    }
    if (log.Index > last + 1) return MemberAppendResult{MemberAppend::kGap, last};
    auto seq = (*db)->masterAddLog(log, encoded);
    if (!seq) {
      Log().Error("MemberAddLog: logDb.saveLog failed, err: {}", seq.error().message());
      if (seq.error() == kErrLogIndexMismatch) ForgetAfterMismatch(*slot);
      return utils::Fail(seq.error());
    }
    Slots().seqs[*slot].store(*seq);
  }
  LogDataCache().Add(fmt::format("{}-{}", vid, log.Index), std::string(encoded));
  return MemberAppendResult{MemberAppend::kStored, log.Index};
}

utils::Result<std::string> GetLogFromCacheOrDb(int64_t vid, uint64_t index) {
  if (auto cached = LogDataCache().GetAs<std::string>(fmt::format("{}-{}", vid, index))) return std::move(*cached);
  return GetLogWithFileStore(vid, index);
}

utils::Result<go_protos::Log> ReadLogFromCacheOrDb(int64_t vid, uint64_t index) {
  auto bytes = GetLogFromCacheOrDb(vid, index);
  if (!bytes) return utils::Fail(bytes.error());
  go_protos::Log entry;
  if (auto st = entry.Unmarshal(*bytes); !st) return utils::Fail(st.error());
  return entry;
}

namespace {
// Whether the log of vid is open or has a directory: a log never written has
// no entries, and reading it must not create it.
bool LogMayExist(int64_t vid) {
  auto slot = SlotOf(LogClusterId(vid));
  if (!slot) return true;
  {
    utils::MutexLock lock(Slots().mu);
    if (Slots().dbs[*slot] != nullptr) return true;
  }
  std::error_code ec;
  return std::filesystem::exists(FileStoreDirOf(vid), ec);
}
}  // namespace

utils::Result<RoundIndex> LastIndexUpToRound(int64_t vid, int64_t maxRound) {
  if (!SlotOf(vid)) return utils::Fail(kErrBadClusterId);
  StripeGuard stripe(vid);
  // A log never written holds nothing; asking must not create it.
  if (!LogMayExist(vid)) return RoundIndex{};
  auto db = GetFileStoreDB(vid);
  if (!db) return utils::Fail(db.error());
  return UpToRoundLocked(*(*db)->fileStore(), maxRound);
}

utils::Status RemoveLogV2(int64_t vid, uint64_t lastSeq) {
  auto slot = SlotOf(vid);
  if (!slot) return utils::Fail(kErrBadClusterId);
  StripeGuard stripe(vid);
  auto db = GetFileStoreDB(vid);
  if (!db) return utils::Fail(db.error());
  // Cut entries must not be read back from the cache.
  const uint64_t oldLast = (*db)->fileStore()->State().LastSeq;
  for (uint64_t i = lastSeq + 1; i <= oldLast; ++i) LogDataCache().Remove(fmt::format("{}-{}", vid, i));
  if (auto st = (*db)->fileStore()->RemoveLastBatch(lastSeq + 1); !st) {
    Log().Error("RemoveLogV2: RemoveLogFromSeq: {} failed,err: {}", lastSeq, st.error().message());
    return st;
  }
  RemoveFileStore(vid);
  Slots().seqs[*slot].store(lastSeq);
  return {};
}

utils::Result<std::string> GetLogWithFileStore(int64_t vid, uint64_t index) {
  StripeGuard stripe(vid);
  auto db = GetFileStoreDB(vid);
  if (!db) {
    Log().Error("GetLogWithFileStore: getDb failed,err: {}", db.error().message());
    return utils::Fail(db.error());
  }
  auto sm = (*db)->fileStore()->LoadMsg(index);
  if (!sm) return utils::Fail(sm.error());
  if (sm->Msg.empty()) return utils::Fail(kErrLogDataEmpty);
  return std::move(sm->Msg);
}

std::optional<go_protos::Log> GetLastLogWithFileStore(int64_t vid) {
  StripeGuard stripe(vid);
  // An election reads the last entry of every cluster.
  if (!LogMayExist(vid)) return std::nullopt;
  auto db = GetFileStoreDB(vid);
  if (!db) {
    Log().Error("GetLogDbSeq: getDb failed,err: {}", db.error().message());
    return std::nullopt;
  }
  auto log = (*db)->getLastLogWithFileStore();
  if (!log) return std::nullopt;
  return std::move(*log);
}

std::string FileStore_ClusterRoundKey(int64_t vid) { return fmt::format("master.round.{}", vid); }
std::string FileStore_ClusterRoundMasterKey(int64_t vid, int64_t round) {
  return fmt::format("master.round.master.{}.{}", vid, round);
}

utils::Status SaveClusterRoundMasterWithFileStore(int64_t vid, int64_t round, std::string_view master) {
  auto fs = GlobalFileStore();
  if (!fs) return utils::Fail(GLOBAL_FILE_STORE_IS_NIL);
  auto st = fs->StoreMsg(FileStore_ClusterRoundMasterKey(vid, round), "", master, 0);
  if (!st) return utils::Fail(st.error());
  return {};
}

utils::Status SaveClusterRoundWithFileStore(int64_t vid, std::string_view encodedRoundInfo) {
  auto fs = GlobalFileStore();
  if (!fs) return utils::Fail(GLOBAL_FILE_STORE_IS_NIL);
  auto st = fs->StoreMsg(FileStore_ClusterRoundKey(vid), "", encodedRoundInfo, 0);
  if (!st) return utils::Fail(st.error());
  return {};
}

std::string GetClusterRoundMasterWithFileStore(int64_t vid, int64_t round) {
  StripeGuard stripe(vid);
  auto fs = GlobalFileStore();
  if (!fs) return "";
  auto sm = fs->LoadLastMsg(FileStore_ClusterRoundMasterKey(vid, round));
  if (!sm) {
    Log().Error("GetClusterRoundMasterWithFileStore: {} - {}, err: {}", vid, round, sm.error().message());
    return "";
  }
  return std::move(sm->Msg);
}

utils::Result<go_protos::ClusterRoundInfo> GetClusterRoundWithFileStore(int64_t vid) {
  StripeGuard stripe(vid);
  auto fs = GlobalFileStore();
  if (!fs) return utils::Fail(GLOBAL_FILE_STORE_IS_NIL);
  auto sm = fs->LoadLastMsg(FileStore_ClusterRoundKey(vid));
  if (!sm) return utils::Fail(sm.error());
  if (sm->Msg.empty()) return utils::Fail(FILE_STORE_DATA_IS_EMPTY);
  go_protos::ClusterRoundInfo info;
  if (auto st = info.Unmarshal(sm->Msg); !st) {
    Log().Error("GetClusterRoundMasterWithFileStore proto.Unmarshal: {}, err: {}", vid, st.error().message());
    return utils::Fail(st.error());
  }
  return info;
}

uint64_t VidSeq(int64_t vid) {
  auto slot = SlotOf(vid);
  return slot ? Slots().seqs[*slot].load() : 0;
}

utils::ExpireCache& LogDataCache() {
  static auto* cache = new utils::ExpireCache(std::chrono::hours(24), 100000);
  return *cache;
}

utils::KeyLocker& DbKeyLock() {
  static auto* locks = new utils::KeyLocker(2048);
  return *locks;
}

std::string ClusterLockKey(int64_t vid) {
  // One stripe for -1000 and 1000: they share one log.
  const auto v = static_cast<uint64_t>(LogClusterId(vid));
  std::string key(8, '\0');
  for (int i = 0; i < 8; ++i) key[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return key;
}

void ResetClusterLogs() {
  std::vector<std::shared_ptr<FileStoreDb>> open;
  {
    utils::MutexLock lock(Slots().mu);
    for (auto& db : Slots().dbs) {
      if (db) open.push_back(std::move(db));
    }
  }
  // Stop fails only on a store already stopped.
  for (auto& db : open) (void)db->fileStore()->Stop();
  for (auto& s : Slots().seqs) s.store(0);
}

}  // namespace zelbim::clustermgr
