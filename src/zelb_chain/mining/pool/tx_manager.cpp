#include "zelb_chain/mining/pool/tx_manager.h"
#include "zelb_chain/mining/tx/spread.h"

#include <algorithm>
#include <optional>
#include <span>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>

#include "rive2duraz/engine/log.h"
#include "utils/hex.h"
#include "utils/task_pool.h"
#include "utils/time_token.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/cache/cache.h"
#include "zelb_chain/mining/tx/contract_vm.h"
#include "zelb_chain/mining/pool/import_reads.h"
#include "zelb_chain/mining/pool/id_set.h"
#include "zelb_chain/mining/pool/sign_replay.h"
#include "zelb_chain/mining/tx/tx_classes.h"
#include "zelb_chain/mining/pool/tx_contract.h"
#include "zelb_chain/mining/tx/tx_decode.h"
#include "zelb_chain/mining/tx/tx_nft.h"
#include "zelb_chain/mining/tx/tx_pay.h"
#include "zelb_chain/rpc/limiter/limiter.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;
namespace limiter = zelb_chain::rpc::limiter;

// Removals of fewer transactions are not worth a hand-off to another thread.
constexpr size_t kSideBySideRemoval = 512;

const std::string& SenderBytes(TxItr& tx) { return tx.GetVin()[0].GetPukToAddr().Bytes(); }

// The further check of the class's controller before a transaction is
// pooled (token balances, swap offers' limits, address bindings).
Status CheckClassPayments(TxItr& tx, const TxContext& ctx) {
  TxController* ctrl = GetTransactionCtrl(tx.Class());
  return ctrl ? ctrl->CheckMultiplePayments(tx, ctx) : Status{};
}

// Classes a block producer makes for its own block only.
bool ProducerOnlyClass(uint64_t c) {
  return c == cfg::Wallet_tx_type_mining || c == cfg::Wallet_tx_type_token_swap_order;
}

}  // namespace

TransactionManager::TransactionManager(PoolChain chain)
    : chain_(std::move(chain)), gate_(chain_.Gate ? *chain_.Gate : ownGate_) {
  if (!chain_.Duplicates) chain_.Duplicates = std::make_shared<cache::Cache>();
  limiter::EnsureRpcReqLimiter();
  unpackedTransaction.SetHooks({
      .DelLockTx = [this](const TxItrPtr& tx) { ReleaseLock(tx); },
      .DelTxLimit = [](const TxItrPtr& tx) { DelTxLimit(*tx); },
      .DelCacheTxsAndLimit = [dups = chain_.Duplicates](const std::vector<TxItrPtr>& txs) {
        DelCacheTxsAndLimit(*dups, txs);
      },
      .CleanSwapOrderCache = chain_.CleanSwapOrderCache,
  });
  utils::RunGuarded([this, stop = stop_.get_token()] {
    struct Ended {
      utils::Latch& l;
      ~Ended() { l.Set(); }
    } ended{loopEnded_};
    loopCheckTxs(stop);
  });
}

TransactionManager::~TransactionManager() {
  stop_.request_stop();
  loopEnded_.Wait();
}

void TransactionManager::ReleaseLock(const TxItrPtr& tx) {
  if (chain_.View.Ledger && tx) chain_.View.Ledger->DelLockTx(tx);
}

void TransactionManager::ReleaseLocks(const std::vector<TxItrPtr>& txs) {
  BalanceManager* ledger = chain_.View.Ledger;
  // Pay transactions file no lock: most blocks leave the lists empty.
  if (!ledger || ledger->cacheTxlock.Size() == 0) return;
  for (const auto& tx : txs) {
    if (tx) ledger->DelLockTx(tx);
  }
}

// ---- admission

Status TransactionManager::AddTx(const TxItrPtr& tx) {
  if (!tx) return std::unexpected(cfg::ERROR_params_fail);
  const std::string id = utils::HexEncode(tx->GetHash());
  bool admitted = false;
  // A refused duplicate leaves the lock of the pending original alone.
  bool releaseLock = true;
  struct OnExit {
    TransactionManager& m;
    const TxItrPtr& tx;
    const std::string& id;
    bool& admitted;
    bool& releaseLock;
    ~OnExit() {
      if (admitted) return;
      if (releaseLock) m.ReleaseLock(tx);
      Log().Warn("TransactionManager AddTx:{} failed", id);
    }
  } onExit{*this, tx, id, admitted, releaseLock};

  // Reward and swap-order transactions come only from a block's producer.
  if (ProducerOnlyClass(tx->Class())) {
    Log().Error("TransactionManager AddTx:{}, {}", id, kErrTxTypeError.message());
    return std::unexpected(kErrTxTypeError);
  }
  if (!CheckEnableAddTx(*tx)) {
    Log().Error("TransactionManager Disable AddTx:{} ", id);
    return std::unexpected(kErrDisableTx);
  }
  if (CheckOutOfMemory()) {
    Log().Error("TransactionManager AddTx:{}, CheckOutOfMemory: {}", id, cfg::Wallet_Memory_percentage_max);
    return std::unexpected(kErrOutOfMemory);
  }
  // Packing takes at most a block's bytes: a larger transaction would stay
  // pending, ahead of its sender's next ones, until it expires.
  TransactionRatio tr = MakeTransactionRatio(tx);
  if (tr.size > cfg::Block_size_max) {
    Log().Error("TransactionManager AddTx:{}, {}: {} bytes", id, kErrTxTooBig.message(), tr.size);
    return std::unexpected(kErrTxTooBig);
  }
  if (auto it = cfg::Settings().TxRateMap.find(tx->Class()); it != cfg::Settings().TxRateMap.end()) utils::GetTimeToken(it->second.N, true);
  auto gasUsed = GetTxGasUsed(*tx, TxRules());
  if (!gasUsed) {
    Log().Error("TransactionManager AddTx:{}, check GasUsed Error: {}", id, gasUsed.error().message());
    return std::unexpected(WrapTxError("check gas used", gasUsed.error()));
  }
  tx->SetGasUsed(*gasUsed);
  tr.gasUsed = *gasUsed;
  if (!AddTxLimit(*tx)) {
    auto lim = limiter::RpcReqLimiter();
    Log().Error("TransactionManager AddTx:{}, 当前限流器 使用：{} 剩余：{} 交易gasUsed:{}", id,
                lim ? lim->Len(limiter_handletx) : 0, lim ? lim->Surplus(limiter_handletx) : 0, *gasUsed);
    return std::unexpected(kErrTxLimited);
  }
  if (auto s = tx->CheckSign(TxRules()); !s) {
    Log().Error("TransactionManager AddTx:{}, Failed to verify transaction signature {}", id, s.error().message());
    DelTxLimit(*tx);
    return std::unexpected(WrapTxError("sign", s.error()));
  }
  if (auto s = CheckSignNotCounted(chain_.View.Stores, *tx); !s) {
    Log().Error("TransactionManager AddTx:{}, {}", id, s.error().message());
    DelTxLimit(*tx);
    return s;
  }
  if (tx->CheckAddressFrozen(TxRules())) {
    Log().Error("TransactionManager AddTx:{}, address is frozen", id);
    DelTxLimit(*tx);
    return std::unexpected(kErrAddressFrozen);
  }
  if (auto s = tx->CheckAddressBind(TxRules()); !s) {
    Log().Error("TransactionManager AddTx:{}, CheckAddressBind", id);
    DelTxLimit(*tx);
    return s;
  }
  if (auto s = CheckClassPayments(*tx, TxRules()); !s) {
    Log().Error("TransactionManager AddTx:{}, CheckMultiplePayments {}", id, s.error().message());
    DelTxLimit(*tx);
    return s;
  }
  if (!gate_.WaitCheck(chain_.View.Stores, unpackedTransaction, *tx)) {
    DelTxLimit(*tx);
    Log().Error("TransactionManager AddTx:{}, TxCheckCond.WaitCheck,check cache is exist 52", id);
    releaseLock = false;
    return std::unexpected(kErrCheckTxExisted);
  }
  std::unique_lock lock(addtxlock);
  const std::string key = UnpackedTransaction::CacheKey(*tx);
  if (Duplicates().Exists(key)) {
    DelTxLimit(*tx);
    Log().Error("TransactionManager AddTx:{}, TxCheckCond.WaitCheck,check cache is exist 65", id);
    releaseLock = false;
    return std::unexpected(kErrCacheTxExisted);
  }
  auto proto = tx->Proto();
  if (!proto) {
    Log().Error("TransactionManager AddTx:{}, tx proto fail:{}", id, proto.error().message());
    DelTxLimit(*tx);
    return std::unexpected(WrapTxError("proto", proto.error()));
  }
  admitted = true;
  if (!Duplicates().Set(key, std::move(*proto))) Log().Warn("TransactionManager AddTx:{}, cache set existed", id);
  stage(std::move(tr));
  return {};
}

void TransactionManager::AddTxs(const std::vector<TxItrPtr>& txs) {
  for (const auto& tx : txs) (void)AddTx(tx);
}

bool TransactionManager::AddTxSignal(const TxItrPtr& tx) {
  stage(MakeTransactionRatio(tx));
  return true;
}

void TransactionManager::stage(TransactionRatio tr) {
  {
    utils::WriterLock l(tempTxLock);
    tempTx.push_back(std::move(tr));
  }
  {
    utils::MutexLock l(progressMu_);
    ++staged_;
  }
  tempTxsignal.TryPush(false);
}

bool TransactionManager::CheckEnableAddTx(TxItr& tx) {
  auto voteType = [&]() -> std::optional<uint16_t> {
    if (auto* in = dynamic_cast<Tx_vote_in*>(&tx); in && tx.Class() == cfg::Wallet_tx_type_vote_in) return in->VoteType;
    if (auto* out = dynamic_cast<Tx_vote_out*>(&tx); out && tx.Class() == cfg::Wallet_tx_type_vote_out) {
      return out->VoteType;
    }
    return std::nullopt;
  }();
  if (cfg::Settings().DisableCommunityTx && voteType == 1) return false;
  if (!cfg::Settings().DisableLightTx) return true;
  if (voteType == 3 || voteType == 2) return false;
  return true;
}

// ---- the checking step

void TransactionManager::loopCheckTxs(std::stop_token stop) {
  while (tempTxsignal.Pop(stop)) {
    std::vector<TransactionRatio> batch;
    {
      utils::WriterLock l(tempTxLock);
      batch.swap(tempTx);
    }
    for (const auto& tr : batch) {
      if (checkTx(tr)) RetryHeld(SenderBytes(*tr.tx));
    }
    // Held records can follow only where a sender's stored or pending
    // nonce moved; the others wait untouched, however many there are.
    for (;;) {
      std::vector<std::string> retry;
      {
        utils::MutexLock l(heldMu_);
        if (nonceMoved_.empty()) break;
        retry.assign(nonceMoved_.begin(), nonceMoved_.end());
        nonceMoved_.clear();
      }
      for (const auto& s : retry) RetryHeld(s);
    }
    {
      utils::MutexLock l(progressMu_);
      finished_ += batch.size();
    }
    progressCv_.notify_all();
  }
}

bool TransactionManager::checkTx(const TransactionRatio& tr) {
  const TxItrPtr& tx = tr.tx;
  // The checks read the first input.
  if (tx->GetVin().empty() || CheckAddrValueBig(tr)) {
    Leave(tr);
    return false;
  }
  // Read before the nonces: a removal after it may have moved them.
  const uint64_t removals = removals_.load();
  auto next = CheckNonce(tx);
  if (!next || !signFree(tx, *next)) {
    Leave(tr);
    return false;
  }
  if (!*next) {
    Hold(tr, removals);
    return false;
  }
  // The class's own balance rule again, now against the reservations of
  // every transaction checked before it.
  if (!CheckNotspend(tr) || !CheckNFT(tr) || !CheckContract(tr) || !CheckClassPayments(*tx, TxRules())) {
    Leave(tr);
    return false;
  }
  if (!unpackedTransaction.AddTx(tr)) {
    // The table gave back the lock and the tokens; the cache entry is ours.
    DelCacheTx(Duplicates(), UnpackedTransaction::CacheKey(*tx));
    return false;
  }
  return true;
}

bool TransactionManager::signFree(const TxItrPtr& tx, bool due) {
  // A counted one may have been counted while this one was held.
  if (auto s = CheckSignNotCounted(chain_.View.Stores, *tx); !s) {
    Log().Warn("TransactionManager check:{}, {}", utils::HexEncode(tx->GetHash()), s.error().message());
    return false;
  }
  const std::string sign = SignIdOf(*tx);
  if (sign.empty()) return true;
  const AddressCoin& sender = tx->GetVin()[0].GetPukToAddr();
  if (auto g = unpackedTransaction.Group(sender)) {
    for (const auto& p : g->GetPackable()) {
      if (p.tx != tx && SignIdOf(*p.tx) == sign) {
        Log().Warn("TransactionManager check:{}, {}", utils::HexEncode(tx->GetHash()), kErrSignPending.message());
        return false;
      }
    }
  }
  // Of two held for a nonce gap the first stays; one that is due takes the
  // place of those held with its signature, which could never follow it.
  std::vector<std::string> yield;
  {
    utils::MutexLock l(heldMu_);
    auto s = heldBySender_.find(sender.Bytes());
    if (s == heldBySender_.end()) return true;
    for (const auto& id : s->second.ids) {
      auto it = unpackedNonceDiscontinuity.find(id);
      if (it == unpackedNonceDiscontinuity.end() || it->second.tx == tx || SignIdOf(*it->second.tx) != sign) continue;
      if (!due) {
        Log().Warn("TransactionManager check:{}, {}", utils::HexEncode(tx->GetHash()), kErrSignPending.message());
        return false;
      }
      yield.push_back(id);
    }
  }
  for (const auto& id : yield) {
    if (auto held = TakeHeld(id)) Leave(*held);
  }
  return true;
}

void TransactionManager::Leave(const TransactionRatio& tr) {
  DelCacheTxAndLimit(Duplicates(), UnpackedTransaction::CacheKey(*tr.tx), *tr.tx);
  ReleaseLock(tr.tx);
}

void TransactionManager::Hold(const TransactionRatio& tr, uint64_t removals) {
  const TxItrPtr& tx = tr.tx;
  const std::string& sender = SenderBytes(*tx);
  unsigned __int128 heldSpend = 0;
  std::string_view full;
  {
    utils::MutexLock l(heldMu_);
    if (unpackedNonceDiscontinuity.contains(tx->GetHash())) return;  // this very record is held
    auto s = heldBySender_.find(sender);
    if (s != heldBySender_.end()) heldSpend = s->second.spend;
    if (s != heldBySender_.end() && s->second.ids.size() >= cfg::Settings().PoolHeldPerSender) {
      full = "per sender";
    } else if (unpackedNonceDiscontinuity.size() >= cfg::Settings().PoolHeldMax) {
      full = "in all";
    } else if (heldBytes_ + tr.size > cfg::Settings().PoolHeldBytesMax) {
      full = "bytes";
    }
  }
  if (!full.empty()) {
    Log().Warn("TransactionManager hold:{}, held transactions full {}", utils::HexEncode(tx->GetHash()), full);
    Leave(tr);
    return;
  }
  // What the sender's balance does not cover could never follow: the
  // checks once its gap closes would refuse it.
  if (!checkSpend(tr, heldSpend)) {
    Leave(tr);
    return;
  }
  // Only this task holds records; removals meanwhile only make room.
  utils::MutexLock l(heldMu_);
  unpackedNonceDiscontinuity.emplace(tx->GetHash(), tr);
  HeldOf& mine = heldBySender_[sender];
  mine.ids.insert(tx->GetHash());
  mine.spend += tr.spend;
  heldBytes_ += tr.size;
  // A removal since the nonces were read did not see this record: it may
  // have closed the gap.
  if (removals_.load() != removals) nonceMoved_.insert(sender);
}

std::optional<TransactionRatio> TransactionManager::TakeHeld(std::string_view id) {
  utils::MutexLock l(heldMu_);
  return takeHeldLocked(id);
}

std::optional<TransactionRatio> TransactionManager::takeHeldLocked(std::string_view id) {
  // Mostly nothing is held: no key to build for each removed transaction.
  if (unpackedNonceDiscontinuity.empty()) return std::nullopt;
  auto it = unpackedNonceDiscontinuity.find(std::string(id));
  if (it == unpackedNonceDiscontinuity.end()) return std::nullopt;
  TransactionRatio tr = std::move(it->second);
  unpackedNonceDiscontinuity.erase(it);
  const std::string& sender = SenderBytes(*tr.tx);
  heldBytes_ -= tr.size;
  if (auto s = heldBySender_.find(sender); s != heldBySender_.end()) {
    s->second.ids.erase(std::string(id));
    s->second.spend -= tr.spend;
    if (s->second.ids.empty()) heldBySender_.erase(s);
  }
  return tr;
}

void TransactionManager::RetryHeld(const std::string& sender) {
  for (;;) {
    std::vector<std::string> ids;
    {
      utils::MutexLock l(heldMu_);
      auto s = heldBySender_.find(sender);
      if (s == heldBySender_.end()) return;
      ids.assign(s->second.ids.begin(), s->second.ids.end());
    }
    retried_.fetch_add(1, std::memory_order_relaxed);
    AddressCoin addr(sender);
    BigNonce pending = unpackedTransaction.FindAddrNonce(addr);
    if (pending == 0) {
      reads_.fetch_add(1, std::memory_order_relaxed);
      auto stored = db::GetAddrNonce(chain_.View.Stores, sender);
      if (!stored) return;
      pending = *stored;
    }
    std::optional<std::string> due;
    {
      utils::MutexLock l(heldMu_);
      for (const auto& id : ids) {
        auto it = unpackedNonceDiscontinuity.find(id);
        if (it != unpackedNonceDiscontinuity.end() && it->second.tx->GetVin()[0].Nonce <= pending + 1) {
          due = id;
          break;
        }
      }
    }
    if (!due) return;
    auto tr = TakeHeld(*due);
    if (!tr || !checkTx(*tr)) {
      // Held again or refused: the next one cannot follow it.
      if (tr && Held(*due)) return;
    }
  }
}

bool TransactionManager::CheckedTx(std::string_view id) const {
  for (const auto& g : unpackedTransaction.FindTx()) {
    if (g->FindTxByHash(id)) return true;
  }
  return false;
}

size_t TransactionManager::StagedCount() const {
  utils::ReaderLock l(tempTxLock);
  return tempTx.size();
}

size_t TransactionManager::HeldCount() const {
  utils::MutexLock l(heldMu_);
  return unpackedNonceDiscontinuity.size();
}

uint64_t TransactionManager::HeldBytes() const {
  utils::MutexLock l(heldMu_);
  return heldBytes_;
}

bool TransactionManager::Held(std::string_view id) const {
  utils::MutexLock l(heldMu_);
  return unpackedNonceDiscontinuity.contains(std::string(id));
}

void TransactionManager::WaitChecked() {
  utils::MutexLock l(progressMu_);
  progressCv_.wait(l.Native(), [&]() REQUIRES(progressMu_) { return finished_ >= staged_; });
}

TransactionManager::CheckWork TransactionManager::Work() const {
  return {retried_.load(std::memory_order_relaxed), reads_.load(std::memory_order_relaxed)};
}

// ---- removal

void TransactionManager::DelTx(const std::vector<TxItrPtr>& txs) {
  // The not-imported markers go in one removal. They are the store's, the
  // rest is the pool's: a block's worth of each is done side by side.
  Status marked;
  delTxPending(txs, [&] { marked = delTxMarkers(txs); });
  if (!marked) Log().Error("chain store write failed: {}", marked.error().message());
}

void TransactionManager::DelTxMarkers(const std::vector<TxItrPtr>& txs) {
  if (auto marked = delTxMarkers(txs); !marked) {
    Log().Error("chain store write failed: {}", marked.error().message());
  }
}

void TransactionManager::DelTxPending(const std::vector<TxItrPtr>& txs) { delTxPending(txs, {}); }

Status TransactionManager::delTxMarkers(const std::vector<TxItrPtr>& txs) {
  if (!chain_.View.Stores.main) return {};
  // No key string per transaction.
  std::vector<std::string_view> ids;
  ids.reserve(txs.size());
  for (const auto& tx : txs) {
    if (tx) ids.push_back(tx->GetHash());
  }
  return chain_.View.Stores.main->DelJoined(cfg::DB_PRE_Tx_Not_Import, ids);
}

void TransactionManager::delTxPending(const std::vector<TxItrPtr>& txs, const std::function<void()>& markers) {
  removePending(txs, markers);
  // A counted block moved its senders' stored nonces and counted their
  // signatures: what they still have pending at or below those nonces, or
  // signing as a counted one, can never be imported.
  if (auto stale = stalePending(txs); !stale.empty()) {
    Log().Warn("TransactionManager DelTx: {} pending with a used nonce or a counted signature", stale.size());
    removePending(stale, {});
  }
  // These senders' next nonces moved: their held transactions may follow.
  bool moved = false;
  {
    utils::MutexLock l(heldMu_);
    removals_.fetch_add(1);
    for (size_t i = 0; i < txs.size() && !heldBySender_.empty(); ++i) {
      const TxItrPtr& tx = txs[i];
      if (!tx || tx->GetVin().empty()) continue;
      const std::string& sender = SenderBytes(*tx);
      if (heldBySender_.contains(sender)) moved |= nonceMoved_.insert(sender).second;
    }
  }
  if (moved) tempTxsignal.TryPush(false);
}

std::vector<TxItrPtr> TransactionManager::stalePending(const std::vector<TxItrPtr>& txs) {
  // Most senders of a counted block have nothing left pending: only those
  // that do are looked at, and their stored nonces read in one batch.
  std::unordered_map<std::string_view, size_t> seen;  // sender → its entry in groups
  std::vector<std::string_view> senders;
  std::vector<std::shared_ptr<TransactionsRatio>> groups;
  std::vector<std::vector<TxItr*>> counted;  // per group, its sender's counted txs
  for (const auto& tx : txs) {
    if (!tx || !NoncedTx(*tx)) continue;
    const AddressCoin& a = tx->GetVin()[0].GetPukToAddr();
    auto [it, fresh] = seen.try_emplace(a.Bytes(), groups.size());
    if (fresh) {
      auto g = unpackedTransaction.Group(a);
      if (!g) {
        it->second = SIZE_MAX;
        continue;
      }
      senders.push_back(a.Bytes());
      groups.push_back(std::move(g));
      counted.emplace_back();
    }
    if (it->second != SIZE_MAX) counted[it->second].push_back(tx.get());
  }
  std::vector<TxItrPtr> stale;
  if (groups.empty()) return stale;
  // A copy of a counted signature under another nonce.
  std::unordered_set<const TxItr*> taken;
  for (size_t i = 0; i < groups.size(); ++i) {
    const auto pending = groups[i]->GetTrs();
    for (TxItr* c : counted[i]) {
      const std::string sign = SignIdOf(*c);
      if (sign.empty()) continue;
      for (const auto& p : pending) {
        if (p.tx && p.tx.get() != c && SignIdOf(*p.tx) == sign && taken.insert(p.tx.get()).second) {
          stale.push_back(p.tx);
        }
      }
    }
  }
  if (!chain_.View.Stores.state) return stale;
  reads_.fetch_add(senders.size(), std::memory_order_relaxed);
  auto stored = db::GetStateFamily(chain_.View.Stores, cfg::DBKEY_addr_nonce, senders);
  if (!stored) {
    Log().Error("TransactionManager DelTx: stored nonces unread: {}", stored.error().message());
    return stale;
  }
  std::vector<TxItrPtr> used;
  for (size_t i = 0; i < groups.size(); ++i) {
    if ((*stored)[i]) groups[i]->NoncesUpTo(db::BytesToBig(*(*stored)[i]), used);
  }
  for (auto& u : used) {
    if (taken.insert(u.get()).second) stale.push_back(std::move(u));
  }
  return stale;
}

void TransactionManager::removePending(const std::vector<TxItrPtr>& txs, const std::function<void()>& markers) {
  // Each step for the whole list: one hold of each lock.
  std::vector<TxItrPtr> held;
  {
    utils::MutexLock l(heldMu_);
    for (size_t i = 0; i < txs.size() && !unpackedNonceDiscontinuity.empty(); ++i) {
      // A held transaction still holds its cache entry and tokens.
      if (txs[i] && takeHeldLocked(txs[i]->GetHash())) held.push_back(txs[i]);
    }
  }
  DelCacheTxsAndLimit(Duplicates(), held);
  if (markers && txs.size() >= kSideBySideRemoval) {
    unpackedTransaction.DelTxs(txs, markers);
  } else {
    unpackedTransaction.DelTxs(txs);
    if (markers) markers();
  }
  ReleaseLocks(txs);
}

void TransactionManager::CleanIxOvertime(uint64_t height) {
  if (!chain_.HighestBlock || chain_.HighestBlock() == 0) return;
  for (const auto& id : unpackedTransaction.CleanOverTimeTx(height)) {
    if (auto held = TakeHeld(id)) DelCacheTxAndLimit(Duplicates(), UnpackedTransaction::CacheKey(*held->tx), *held->tx);
  }
  // Held transactions past their lock height can never be packed.
  std::vector<std::string> expired;
  {
    utils::MutexLock l(heldMu_);
    for (const auto& [id, tr] : unpackedNonceDiscontinuity) {
      if (tr.tx->GetLockHeight() <= height) expired.push_back(id);
    }
  }
  for (const auto& id : expired) {
    if (auto held = TakeHeld(id)) DelCacheTxAndLimit(Duplicates(), UnpackedTransaction::CacheKey(*held->tx), *held->tx);
  }
}

// ---- the pool checks

Result<bool> TransactionManager::CheckNonce(const TxItrPtr& tx) {
  const auto& vin = tx->GetVin();
  if (vin.empty()) return std::unexpected(cfg::ERROR_params_fail);
  const AddressCoin& sender = vin[0].GetPukToAddr();
  const BigNonce txNonce = vin[0].Nonce;
  BigNonce pending = unpackedTransaction.FindAddrNonce(sender);
  reads_.fetch_add(1, std::memory_order_relaxed);
  auto stored = db::GetAddrNonce(chain_.View.Stores, sender.Bytes());
  if (!stored) return std::unexpected(stored.error());
  if (pending == 0) pending = *stored;
  if (txNonce - *stored > cfg::Wallet_addr_tx_count_max) {
    ReleaseLock(tx);
    Log().Warn("CheckNonce: limit max addr tx count address:{},tx_nonce:{},db_nonce:{},pending_nonce:{}",
               sender.B58String(), txNonce.str(), stored->str(), pending.str());
    return std::unexpected(kErrTxCountLimited);
  }
  if (auto g = unpackedTransaction.Group(sender); g && g->TrsLen() >= static_cast<int64_t>(cfg::Wallet_addr_tx_count_max)) {
    ReleaseLock(tx);
    return std::unexpected(kErrUnpackedTooMore);
  }
  if (pending + 1 == txNonce) return true;
  const std::string id = utils::HexEncode(tx->GetHash());
  if (pending + 1 < txNonce) {
    Log().Warn("CheckNonce: nonce too big hash:{},address:{},tx_nonce:{},db_nonce:{},pending_nonce:{}", id,
               sender.B58String(), txNonce.str(), stored->str(), pending.str());
    return false;
  }
  Log().Warn("CheckNonce: nonce too small hash:{},address:{},tx_nonce:{},db_nonce:{},pending_nonce:{}", id,
             sender.B58String(), txNonce.str(), stored->str(), pending.str());
  return std::unexpected(kErrNonceTooSmall);
}

Status TransactionManager::CheckNotspend(const TransactionRatio& tr) { return checkSpend(tr, 0); }

Status TransactionManager::checkSpend(const TransactionRatio& tr, unsigned __int128 held) {
  const AddressCoin& sender = tr.tx->GetVin()[0].GetPukToAddr();
  const unsigned __int128 spoken = unpackedTransaction.FindAddrSpend(sender).first + held;
  // Coin the pool holds for the sender's pending offers and orders is spoken for.
  reads_.fetch_add(1, std::memory_order_relaxed);
  const uint64_t spendable = SpendableOf(std::get<0>(GetNotspendByAddrOther(chain_.View, sender)),
                                         unpackedTransaction.getTokenFrozenBalance({}, sender));
  if (spendable >= spoken + tr.spend) return {};
  const uint64_t shown = spoken > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(spoken);
  Log().Info("余额不足:{} {} {}<{}+{}", utils::HexEncode(tr.tx->GetHash()), sender.B58String(), spendable, shown,
             tr.spend);
  return std::unexpected(cfg::ERROR_not_enough);
}

Status TransactionManager::CheckNFT(const TransactionRatio& tr) {
  TxItr& tx = *tr.tx;
  const std::string& sender = SenderBytes(tx);
  auto owns = [this](std::string_view nft, std::string_view who) -> Result<bool> {
    reads_.fetch_add(1, std::memory_order_relaxed);
    auto owner = db::FindNFTOwner(chain_.View.Stores, nft);
    if (!owner) return std::unexpected(owner.error());
    return *owner == who;
  };
  Result<bool> ok = true;
  if (auto* n = dynamic_cast<Tx_nft*>(&tx); n && tx.Class() == cfg::Wallet_tx_type_nft) {
    if (!n->NFT_ID.empty()) ok = owns(n->NFT_ID, sender);
  } else if (auto* e = dynamic_cast<Tx_nft_exchange*>(&tx); e && tx.Class() == cfg::Wallet_tx_type_nft_exchange) {
    ok = owns(e->NFT_ID_Sponsor, sender);
    if (ok && *ok) ok = owns(e->NFT_ID_Recipient, e->NFT_Recipient_addr.Bytes());
  } else if (auto* d = dynamic_cast<Tx_nft_destroy*>(&tx); d && tx.Class() == cfg::Wallet_tx_type_nft_destroy) {
    ok = owns(d->NFT_ID, sender);
  }
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return std::unexpected(cfg::ERROR_tx_nft_not_our_own);
  return {};
}

Status TransactionManager::CheckContract(const TransactionRatio& tr) {
  if (tr.tx->Class() != cfg::Wallet_tx_type_contract) return {};
  auto* c = dynamic_cast<Tx_Contract*>(tr.tx.get());
  if (!c) return {};
  return c->PreExec(TxRules());
}

bool TransactionManager::CheckAddrValueBig(const TransactionRatio& tr) {
  for (const auto& v : tr.tx->GetVin()) {
    reads_.fetch_add(1, std::memory_order_relaxed);
    if (db::GetAddrValueBig(chain_.View.Stores, v.GetPukToAddr().Bytes())) return true;
  }
  return false;
}

// ---- packing

Status TransactionManager::checkFreeGasTxCount(const std::vector<TxItrPtr>& list, TxItr& tx) {
  FreeGasCount fresh;
  return checkFreeGasTxCount(list, tx, fresh);
}

Status TransactionManager::checkFreeGasTxCount(const std::vector<TxItrPtr>& list, TxItr& tx, FreeGasCount& counted) {
  return checkFreeGasTxCount(list, tx, counted, CheckTxFreeGas(tx, TxRules()));
}

Status TransactionManager::checkFreeGasTxCount(const std::vector<TxItrPtr>& list, TxItr& tx, FreeGasCount& counted,
                                               const Result<bool>& free) {
  if (!free) return std::unexpected(free.error());
  if (!*free) return {};
  for (; counted.seen < list.size(); ++counted.seen) {
    auto f = CheckTxFreeGas(*list[counted.seen], TxRules());
    if (f && *f) ++counted.free;
  }
  const uint64_t count = 1 + counted.free;
  if (!chain_.FreeGasDeposit || tx.GetVin().empty()) return {};
  auto dep = chain_.FreeGasDeposit(tx.GetVin()[0].GetPukToAddr());
  if (dep && dep->LimitCount < count) return std::unexpected(kErrFreeCountLimit);
  return {};
}

namespace {

void PrepareRun(VmRun& run, TxItr& tx, uint64_t height, int64_t createTime) {
  if (!tx.GetVin().empty()) run.from = tx.GetVin()[0].GetPukToAddr();
  if (!tx.GetVout().empty()) run.to = tx.GetVout()[0].Address;
  run.txHash = tx.GetHash();
  run.timestamp = createTime;
  run.height = height;
}

void PackWarn(TxItr& tx, std::string_view what) {
  Log().Warn("打包：检查交易:{},错误:{}", utils::HexEncode(tx.GetHash()), what);
}

// A contract is run on the packing's run; false, with its log line, when
// its run fails. Other classes pass.
bool PackRunContract(const TxContext& ctx, VmRun& run, TxItr& tx, uint64_t height, int64_t createTime) {
  if (tx.Class() != cfg::Wallet_tx_type_contract) return true;
  auto* c = dynamic_cast<Tx_Contract*>(&tx);
  if (!c) return true;
  PrepareRun(run, tx, height, createTime);
  if (auto s = c->PreExecV1(ctx, run); !s) {
    Log().Warn("打包：检查交易:{},错误:合约预执行失败,{}", utils::HexEncode(tx.GetHash()), s.error().message());
    return false;
  }
  return true;
}

// The preceding blocks: their ids and transactions; their uncounted
// contracts run first on the packing's run. False: give up.
bool PackPreceding(const TxContext& ctx, const std::vector<PackBlock>& blocks, VmRun& run, uint64_t height,
                   int64_t createTime, internal::IdSet& ids, std::vector<TxItrPtr>& unconfirmed) {
  for (const auto& b : blocks) {
    auto txs = b.LoadTxs ? b.LoadTxs() : Result<std::vector<TxItrPtr>>(std::unexpected(cfg::ERROR_params_fail));
    if (!txs) {
      Log().Warn("打包：未加载区块信息");
      return false;
    }
    ids.Reserve(ids.Size() + txs->size());
    unconfirmed.reserve(unconfirmed.size() + txs->size());
    // The list is this call's own: its pointers move on; the ids stay
    // views of the objects they point to.
    for (auto& tx : *txs) {
      ids.Insert(tx->GetHash());
      unconfirmed.push_back(std::move(tx));
      if (!b.isCount && !PackRunContract(ctx, run, *unconfirmed.back(), height, createTime)) return false;
    }
  }
  return true;
}

// Groups per share of the reading before the selection.
constexpr size_t kPackReadShare = 256;

// What the selection reads of one pending transaction. Everything here only
// reads, so it is gathered for all groups side by side first; the selection
// itself then runs in order and gives up at the same place with the same
// text as if it had read each value right there.
// The preceding blocks' highest nonce of each sender: a transaction at or
// below it would follow them with a used nonce. Views of the blocks'
// transactions.
using TakenNonces = std::unordered_map<std::string_view, BigNonce>;

TakenNonces TakenBy(const std::vector<TxItrPtr>& preceding) {
  TakenNonces taken;
  for (const auto& tx : preceding) {
    if (!NoncedTx(*tx)) continue;
    const BigNonce& n = tx->GetVin()[0].Nonce;
    auto [it, fresh] = taken.try_emplace(SenderBytes(*tx), n);
    if (!fresh && it->second < n) it->second = n;
  }
  return taken;
}

bool NonceTaken(const TakenNonces& taken, TxItr& tx) {
  if (taken.empty() || !NoncedTx(tx)) return false;
  auto it = taken.find(SenderBytes(tx));
  return it != taken.end() && tx.GetVin()[0].Nonce <= it->second;
}

struct PackView {
  uint64_t size = 0;
  uint64_t gasUsed = 0;
  // In a preceding block, or its nonce taken by one: the group stops, the
  // transaction stays pending (the block may yet be abandoned).
  bool preceding = false;
  // CheckLockHeight of a plain payment, whose check only compares (others
  // may drop requests on a failure).
  std::optional<Status> lock;
  // CheckTxFreeGas when it only reads the pool's and the ledger's state
  // (every class but contracts, whose payload the call looks into).
  std::optional<Result<bool>> free;
};

// A share of consecutive groups: their transactions and views in order, and
// where each group ends in them. The transactions lie side by side so that
// their objects can be asked for ahead.
struct PackShare {
  std::vector<TxItrPtr> txs;
  std::vector<PackView> views;
  std::vector<size_t> ends;
};

void ReadShare(PackShare& share, std::span<const std::shared_ptr<TransactionsRatio>> groups,
               const internal::IdSet& ids, const TakenNonces& taken, uint64_t height, const TxContext& ctx) {
  std::vector<TransactionsRatio::Packable> trs;
  share.ends.reserve(groups.size());
  share.txs.reserve(groups.size());
  share.views.reserve(groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    // A group's lock and list are a likely miss: asked for a few ahead.
    if (g + 4 < groups.size()) internal::PrefetchLines(groups[g + 4].get(), 2);
    groups[g]->GetPackable(trs);
    for (auto& r : trs) {
      share.txs.push_back(std::move(r.tx));
      share.views.push_back(PackView{.size = r.size, .gasUsed = r.gasUsed});
    }
    share.ends.push_back(share.txs.size());
  }
  size_t begin = 0;
  for (const size_t end : share.ends) {
    // The selection stops a group at its first view in a preceding block
    // before it reads that view's checks, and reads no view after it; those
    // are kept only to be dropped when an earlier one fails.
    bool stopped = false;
    for (size_t j = begin; j < end; ++j) {
      internal::PrefetchTxsAhead(share.txs, j);
      if (stopped) continue;
      TxItr& tx = *share.txs[j];
      PackView& v = share.views[j];
      v.preceding = ids.Contains(tx.GetHash()) || NonceTaken(taken, tx);
      stopped = v.preceding;
      if (stopped) continue;
      if (typeid(tx) == typeid(Tx_Pay)) v.lock = tx.CheckLockHeight(height, ctx);
      if (tx.Class() != cfg::Wallet_tx_type_contract) v.free = CheckTxFreeGas(tx, ctx);
    }
    begin = end;
  }
}

}  // namespace

PackResult TransactionManager::Package(const std::shared_ptr<Tx_reward>&, uint64_t height,
                                       const std::vector<PackBlock>& blocks, int64_t createTime) {
  // Past a full block every sender's group warns: one flush for them all.
  rive2duraz::engine::Logger::WarningRun warnings(Log());
  VmRun run;
  if (ContractMachine* m = TxRules().Machine) m->SetStorage(run, {AddressCoin()});
  // Views of the ids: `unconfirmed` keeps the preceding blocks' objects.
  internal::IdSet ids;
  std::vector<TxItrPtr> unconfirmed;
  // The preceding blocks and the groups in ascending sender address (so
  // that packing is reproducible) side by side. The blocks stay on this
  // thread: their loads are kept per thread.
  std::vector<std::shared_ptr<TransactionsRatio>> groups;
  bool precedingOk = false;
  internal::HereAndAside(
      [&] { precedingOk = PackPreceding(TxRules(), blocks, run, height, createTime, ids, unconfirmed); },
      [&] { groups = unpackedTransaction.GroupsInAddressOrder(); });
  if (!precedingOk) return {};
  // A signature of a preceding block, or one selected already, is not taken
  // again: the import refuses a block with it.
  SignSeen signs;
  signs.AddAll(unconfirmed);
  const TakenNonces taken = TakenBy(unconfirmed);
  std::vector<PackShare> shares((groups.size() + kPackReadShare - 1) / kPackReadShare);
  internal::SpreadOverCpus(shares.size(), 1, [&](size_t i) {
    const size_t from = i * kPackReadShare;
    const size_t n = std::min(kPackReadShare, groups.size() - from);
    ReadShare(shares[i], std::span(groups).subspan(from, n), ids, taken, height, TxRules());
  });
  PackResult out;
  uint64_t totalSize = 0, totalGas = 0;
  out.txs.reserve(groups.size());
  out.ids.reserve(groups.size());
  unconfirmed.reserve(unconfirmed.size() + groups.size());
  FreeGasCount freeCount;
  for (const PackShare& share : shares) {
    size_t begin = 0;
    for (const size_t end : share.ends) {
      const std::span<const PackView> trs(share.views.data() + begin, end - begin);
      const std::span<const TxItrPtr> txs(share.txs.data() + begin, end - begin);
      begin = end;
      uint64_t groupSize = 0, groupGas = 0;
      size_t selected = 0;
      size_t dropFrom = trs.size();
      for (size_t j = 0; j < trs.size(); ++j) {
        const PackView& v = trs[j];
        TxItr& tx = *txs[j];
        if (totalGas + groupGas + v.gasUsed > cfg::BLOCK_TOTAL_GAS) {
          PackWarn(tx, "limit block gas");
          break;
        }
        if (totalSize + groupSize + v.size > cfg::Block_size_max) {
          PackWarn(tx, "limit block size");
          break;
        }
        if (v.preceding) break;
        if (!(v.lock ? *v.lock : tx.CheckLockHeight(height, TxRules()))) {
          PackWarn(tx, "check lockheight");
          break;
        }
        if (ProducerOnlyClass(tx.Class())) {
          PackWarn(tx, kErrTxTypeError.message());
          dropFrom = j;
          break;
        }
        // The unconfirmed list already ends with this group's selection.
        if (!tx.CheckRepeatedTx(unconfirmed, TxRules())) {
          PackWarn(tx, "repeated tx");
          dropFrom = j;
          break;
        }
        const Result<bool> isFree = v.free ? *v.free : CheckTxFreeGas(tx, TxRules());
        if (auto s = checkFreeGasTxCount(unconfirmed, tx, freeCount, isFree); !s) {
          PackWarn(tx, s.error().message());
          dropFrom = j;
          break;
        }
        if (!signs.Add(tx)) {
          PackWarn(tx, kErrSignRepeated.message());
          dropFrom = j;
          break;
        }
        if (!PackRunContract(TxRules(), run, tx, height, createTime)) {
          dropFrom = j;
          break;
        }
        unconfirmed.push_back(txs[j]);
        out.txs.push_back(txs[j]);
        out.ids.push_back(tx.GetHash());
        ++selected;
        groupSize += v.size;
        groupGas += v.gasUsed;
      }
      if (dropFrom < trs.size()) {
        std::vector<TxItrPtr> drop(txs.begin() + dropFrom, txs.end());
        DelTx(drop);
      }
      if (selected > 0) {
        totalSize += groupSize;
        totalGas += groupGas;
      }
    }
  }
  return out;
}

PackResult TransactionManager::Package_Old(const std::shared_ptr<Tx_reward>&, uint64_t height,
                                           const std::vector<PackBlock>& blocks, int64_t createTime) {
  VmRun run;
  if (ContractMachine* m = TxRules().Machine) m->SetStorage(run, {AddressCoin()});
  internal::IdSet ids;
  std::vector<TxItrPtr> unconfirmed;
  if (!PackPreceding(TxRules(), blocks, run, height, createTime, ids, unconfirmed)) return {};
  SignSeen signs;
  signs.AddAll(unconfirmed);
  const TakenNonces taken = TakenBy(unconfirmed);
  PackResult out;
  uint64_t totalSize = 0, totalGas = 0;
  for (const auto& group : unpackedTransaction.GroupsInAddressOrder()) {
    const auto trs = group->GetTrs();
    uint64_t groupSize = 0, groupGas = 0;
    for (const auto& r : trs) {
      groupSize += r.size;
      groupGas += r.gasUsed;
    }
    bool take = true, drop = false;
    std::vector<TxItrPtr> list = unconfirmed;
    for (const auto& r : trs) {
      TxItr& tx = *r.tx;
      if (totalGas + groupGas > cfg::BLOCK_TOTAL_GAS) {
        PackWarn(tx, "limit block gas");
        take = false;
        break;
      }
      if (totalSize + groupSize > cfg::Block_size_max) {
        PackWarn(tx, "limit block size");
        take = false;
        break;
      }
      if (ids.Contains(tx.GetHash()) || NonceTaken(taken, tx)) {
        take = false;
        break;
      }
      if (!tx.CheckLockHeight(height, TxRules())) {
        PackWarn(tx, "check lockheight");
        take = false;
        break;
      }
      if (ProducerOnlyClass(tx.Class())) {
        PackWarn(tx, kErrTxTypeError.message());
        drop = true;
        break;
      }
      if (!tx.CheckRepeatedTx(list, TxRules())) {
        PackWarn(tx, "repeated tx");
        drop = true;
        break;
      }
      if (!signs.Add(tx)) {
        PackWarn(tx, kErrSignRepeated.message());
        drop = true;
        break;
      }
      if (!PackRunContract(TxRules(), run, tx, height, createTime)) {
        drop = true;
        break;
      }
      list.push_back(r.tx);
    }
    if (drop) {
      std::vector<TxItrPtr> all;
      for (const auto& r : trs) all.push_back(r.tx);
      DelTx(all);
      continue;
    }
    if (!take) continue;
    for (const auto& r : trs) {
      unconfirmed.push_back(r.tx);
      out.txs.push_back(r.tx);
      out.ids.push_back(r.tx->GetHash());
    }
    totalSize += groupSize;
    totalGas += groupGas;
  }
  return out;
}

}  // namespace zelb_chain::mining
