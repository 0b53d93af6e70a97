/*
 * Decides whether a transaction may go on towards the pending pool. WaitCheck looks for it among
 * its sender's pending ones and in the main store, holding back while SetImportTag and
 * ResetImportTag mark a block import. Items put into the two process-wide queues are drained by
 * the readers StartCheckQueues launches; each is tested against the current height and then handed
 * to the callback set through SetCheckTargets. Memory pressure is answered by one shared sampler,
 * which reuses a reading for a short time.
 */
#include "zelb_chain/mining/gate/tx_check.h"

#include <fstream>
#include <sstream>
#include <string_view>

#include "rive2duraz/engine/log.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/cache/cache.h"
#include "zelb_chain/mining/task/task.h"
#include "zelb_chain/mining/gate/unpacked_tx.h"
#include "zelb_chain/mining/tx/tx_context.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

// A failed read is logged and gives the same answer as an absent key.
bool StoredKey(db::leveldb::LevelDB& main, std::string_view prefix, std::string_view id) {
  std::string key(prefix);
  key.append(id);
  auto r = main.Exists(key);
  if (!r) {
    Log().Error("chain store read failed: {}", r.error().message());
    return false;
  }
  return *r > 0;
}

// The value in kB of a "Name:   123 kB" line.
std::optional<uint64_t> MemField(std::string_view text, std::string_view name) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // The colon must follow the name directly, so a longer field name with the same start does not
    // match. "MemTotal:   123 kB" leaves "   123 kB"; the digit loop builds 1, 12, 123 and stops
    // at the blank.
    if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':') {
      std::string_view rest = line.substr(name.size() + 1);
      size_t i = rest.find_first_not_of(' ');
      if (i == std::string_view::npos) return std::nullopt;
      uint64_t v = 0;
      bool any = false;
      for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
        // Tested before multiplying: the largest v let through still has room for times ten plus a
        // digit of 9 without wrapping.
        if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(rest[i] - '0');
        any = true;
      }
      if (!any) return std::nullopt;
      return v;
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> ReadProcMemInfo() {
  std::ifstream in("/proc/meminfo");
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

MemorySampler& ProcessMemory() {
  static auto* s = new MemorySampler(MemInfoReader(), kMemorySampleEvery);  // lives for the process
  return *s;
}

std::mutex targetsMu;
CheckTargets& checkTargets = *new CheckTargets();  // guarded by targetsMu; lives for the process

// Returns a copy so that the callbacks run without targetsMu held. Tx is copied as a bare pointer,
// so its context must outlive the checks still running with an earlier copy.
CheckTargets Targets() {
  std::lock_guard l(targetsMu);
  return checkTargets;
}

}  // namespace

void TxCheck::SetImportTag() {
  utils::MutexLock l(mu_);
  importing_ = true;
}

void TxCheck::ResetImportTag() {
  {
    utils::MutexLock l(mu_);
    importing_ = false;
    ++ended_;
  }
  cv_.notify_all();
}

bool TxCheck::Importing() const {
  utils::MutexLock l(mu_);
  return importing_;
}

int TxCheck::Waiting() const {
  utils::MutexLock l(mu_);
  return waiting_;
}

bool TxCheck::WaitCheck(const db::Stores& stores, const UnpackedTransaction& pending, TxItr& tx) {
  utils::MutexLock l(mu_);
  if (importing_) {
    const uint64_t seen = ended_;
    ++waiting_;
    // Compares generations, not importing_. If ended_ was 4 when the wait began, the end of that
    // import makes it 5 and the waiter goes on, even if another import has set importing_ again.
    // The mutex is released during the wait, which lets ResetImportTag in.
    cv_.wait(l.Native(), [&]() REQUIRES(mu_) { return ended_ != seen; });
    --waiting_;
  }
  bool exists = pending.ExistTxByAddrTxid(tx) || checkTxExistsForDb(stores, tx);
  return !exists;
}

bool checkTxExistsForDb(const db::Stores& stores, TxItr& tx) {
  if (stores.main == nullptr) return false;
  const std::string& id = tx.GetHash();
  return StoredKey(*stores.main, cfg::DBKEY_Block_tx, id) && !StoredKey(*stores.main, cfg::DB_PRE_Tx_Not_Import, id);
}

bool CheckOutOfMemory(const MemInfoReader& read) {
  auto text = read ? read() : ReadProcMemInfo();
  if (!text) {
    Log().Error("CheckOutOfMemory: memory statistics unreadable");
    return false;
  }
  auto total = MemField(*text, "MemTotal");
  auto avail = MemField(*text, "MemAvailable");
  // Available above total would make the unsigned subtraction below wrap.
  if (!total || !avail || *total == 0 || *avail > *total) {
    Log().Error("CheckOutOfMemory: memory statistics unreadable");
    return false;
  }
  // used / total > 90.0 %, in integers.
  const unsigned __int128 used = *total - *avail;
  // Products are taken in 128 bits so they cannot overflow. At a limit of 90 and a total of 1000,
  // 900 used compares 90000 with 90000 and passes; 901 used is over.
  return used * 100 > static_cast<unsigned __int128>(*total) * cfg::Wallet_Memory_percentage_max;
}

bool CheckOutOfMemory() { return ProcessMemory().OutOfMemory(); }

void SetMemInfoReader(MemInfoReader read) { ProcessMemory().Reset(std::move(read)); }

MemorySampler::MemorySampler(MemInfoReader read, std::chrono::nanoseconds every, const utils::MonoClock& clock)
    : every_(every), clock_(clock), read_(std::move(read)) {}

bool MemorySampler::OutOfMemory() {
  utils::MutexLock l(mu_);
  const auto now = clock_.Now();
  // An unreadable result is kept for the interval like any other verdict. An empty taken_, at the
  // start or after Reset, forces a reading.
  if (!taken_ || now - *taken_ >= every_) {
    outOfMemory_ = CheckOutOfMemory(read_);
    taken_ = now;
  }
  return outOfMemory_;
}

void MemorySampler::Reset(MemInfoReader read) {
  utils::MutexLock l(mu_);
  read_ = std::move(read);
  taken_.reset();
}

CheckQueue<TxItrPtr>& checkTxQueue() {
  static auto* q = new CheckQueue<TxItrPtr>();
  return *q;
}

CheckQueue<SwapCheckItemPtr>& checkSwapTxQueue() {
  static auto* q = new CheckQueue<SwapCheckItemPtr>();
  return *q;
}

void checkMulticastTransaction(const TxItrPtr& tx, const CheckTargets& targets) {
  if (!tx) return;
  if (tx->GetVin().size() > 100) {
    Log().Error("{}", cfg::ERROR_pay_vin_too_much.message());
    return;
  }
  const uint64_t height = targets.CurrentHeight ? targets.CurrentHeight() : 0;
  if (!tx->CheckLockHeight(height, targets.Tx ? *targets.Tx : NoTxContext())) {
    Log().Error("Failed to verify transaction lock height");
    return;
  }
  if (targets.PoolAddTx) targets.PoolAddTx(tx);
}

void checkMulticastSwapTransaction(const SwapCheckItemPtr& tx, const CheckTargets& targets) {
  if (!tx) return;
  const uint64_t height = targets.CurrentHeight ? targets.CurrentHeight() : 0;
  // A lock height equal to the current one still passes: at height 500, 499 is dropped and 500
  // goes on. Height 0, also used when no height source is set, skips the test.
  if (height != 0 && tx->GetLockHeight() < height) {
    Log().Error("Failed to verify transaction lock height");
    return;
  }
  if (targets.SwapAddTx) targets.SwapAddTx(tx);
}

void SetCheckTargets(CheckTargets targets) {
  std::lock_guard l(targetsMu);
  checkTargets = std::move(targets);
}

void StartCheckQueues() {
  static std::once_flag once;
  std::call_once(once, [] {
    const size_t cpus = cfg::Settings().CPUNUM > 0 ? static_cast<size_t>(cfg::Settings().CPUNUM) : 1;
    utils::RunGuarded([cpus] {
      // Targets() is asked for each item, so a later SetCheckTargets also applies to items already
      // queued. Each queue has its own limit of cpus checks.
      checkTxQueue().Read(cpus, [](const TxItrPtr& tx) { checkMulticastTransaction(tx, Targets()); });
    });
    utils::RunGuarded([cpus] {
      checkSwapTxQueue().Read(cpus, [](const SwapCheckItemPtr& tx) { checkMulticastSwapTransaction(tx, Targets()); });
    });
  });
}

void InitPoolPackages() {
  task::TaskM();
  StartCheckQueues();
}

}  // namespace zelb_chain::mining
