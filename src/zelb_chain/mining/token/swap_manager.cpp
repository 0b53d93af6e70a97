#include "zelb_chain/mining/token/swap_manager.h"

#include <mutex>

#include "rive2duraz/engine/log.h"
#include "utils/hex.h"
#include "utils/time_token.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/cache/cache.h"
#include "zelb_chain/mining/tx/tx_load.h"
#include "zelb_chain/mining/gate/tx_admission.h"
#include "zelb_chain/rpc/limiter/limiter.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

constexpr size_t kSwapIdSize = 40;

// Serialises the admission checks that test and fill the duplicate cache,
// and the reservation that follows them.
std::mutex& SwapAdmissionLock() {
  static std::mutex addswaptxlock;
  return addswaptxlock;
}

std::string SwapRecordKey(std::string_view offerId) {
  std::string k(cfg::DBKEY_swap_tx);
  k.append(offerId);
  return k;
}

Result<std::vector<std::string>> SwapRecordRead(const db::Stores& stores, std::string_view offerId) {
  if (!stores.state) return Fail(db::kErrStoreNotOpen);
  auto v = stores.state->Get(SwapRecordKey(offerId));
  if (!v) return Fail(v.error());
  if (!*v) return std::vector<std::string>{};
  return CutSwapTxRecord(**v);
}

}  // namespace

std::vector<std::string> CutSwapTxRecord(std::string_view value) {
  std::vector<std::string> ids;
  for (size_t at = 0; at < value.size(); at += kSwapIdSize) ids.emplace_back(value.substr(at, kSwapIdSize));
  return ids;
}

std::vector<std::shared_ptr<TxSwap>> LoadLinkedSwaps(const db::Stores& stores, TxCache* cache,
                                                     std::string_view offerId) {
  auto r = ReadLinkedSwaps(stores, cache, offerId);
  if (!r) return {};
  return std::move(*r);
}

Result<std::vector<std::shared_ptr<TxSwap>>> ReadLinkedSwaps(const db::Stores& stores, TxCache* cache,
                                                             std::string_view offerId) {
  std::vector<std::shared_ptr<TxSwap>> out;
  auto ids = SwapRecordRead(stores, offerId);
  if (!ids) return Fail(ids.error());
  for (const auto& id : *ids) {
    auto tx = FindStoredTx(stores, cache, id);
    if (!tx) return Fail(tx.error());
    if (auto s = std::dynamic_pointer_cast<TxSwap>(*tx)) out.push_back(std::move(s));
  }
  return out;
}

std::string SwapTransaction::GetVOJSON() const {
  utils::JsonWriter w;
  w.BeginObject();
  w.Key("tx");
  if (Tx) {
    Tx->WriteVO(w);
  } else {
    w.Null();
  }
  w.Key("linked").BeginArray();
  for (const auto& r : Linked) r->WriteVO(w);
  w.EndArray();
  w.Key("surplus").String(Surplus.str());
  w.EndObject();
  return w.Take();
}

TransactionSwapManager::TransactionSwapManager(SwapPoolChain chain) : chain_(std::move(chain)) {
  if (!chain_.Duplicates) chain_.Duplicates = std::make_shared<cache::Cache>();
}

// ---- admission

Status TransactionSwapManager::AddTx(const std::shared_ptr<TxSwap>& in, Swap_Step step) {
  if (!in) return Fail(cfg::ERROR_params_fail);
  std::shared_ptr<TxSwap> tx = in;
  if (step == Swap_Step_Promoter) {
    // Only the promoter's fields are signed: the pool keeps the offer alone,
    // under the id those fields give, whatever a relayer attached.
    tx = in->OfferOnly();
    tx->Hash = in->buildHashPromoter();
  }
  const std::string hexId = utils::HexEncode(tx->Hash);
  auto st = Check(tx, step, hexId);
  if (!st) Log().Debug("TransactionSwapManager 交易验证失败 {} {}", hexId, st.error().message());
  return st;
}

Status TransactionSwapManager::Check(const std::shared_ptr<TxSwap>& tx, Swap_Step step, const std::string& hexId) {
  if (CheckOutOfMemory()) {
    Log().Error("TransactionSwapManager AddTx:{}, CheckOutOfMemory: {}", hexId, cfg::Wallet_Memory_percentage_max);
    return Fail(kErrOutOfMemory);
  }
  if (auto it = cfg::Settings().TxRateMap.find(tx->Class()); it != cfg::Settings().TxRateMap.end()) utils::GetTimeToken(it->second.N, true);
  auto gasUsed = GetTxGasUsed(*tx, chain_.Tx ? *chain_.Tx : NoTxContext());
  if (!gasUsed) {
    Log().Error("TransactionSwapManager AddTx:{}, check GasUsed Error: {}", hexId, gasUsed.error().message());
    return Fail(WrapTxError("check gas used", gasUsed.error()));
  }
  tx->SetGasUsed(*gasUsed);
  if (!AddTxLimit(*tx)) {
    auto lim = rpc::limiter::RpcReqLimiter();
    Log().Error("TransactionSwapManager AddTx:{}, 当前限流器 使用：{} 剩余：{} 交易gasUsed:{}", hexId,
                lim ? lim->Len(limiter_handletx) : 0, lim ? lim->Surplus(limiter_handletx) : 0, *gasUsed);
    return Fail(kErrTxLimited);
  }
  if (auto s = tx->CheckSignStep(step); !s) {
    Log().Error("TransactionSwapManager AddTx:{}, Failed to verify transaction signature {}", hexId,
                s.error().message());
    DelTxLimit(*tx);
    return Fail(WrapTxError("sign", s.error()));
  }
  std::lock_guard admission(SwapAdmissionLock());
  const std::string key = UnpackedTransaction::CacheKey(*tx);
  if (chain_.Duplicates->Exists(key)) {
    DelTxLimit(*tx);
    Log().Error("TransactionSwapManager AddTx:{}, TxCheckCond.WaitCheck,check cache is exist 65", hexId);
    return Fail(kErrCacheTxExisted);
  }
  // An offer with stored linked ids was dealt on the chain already: a copy,
  // even once the pool let it go or a restart emptied the cache. Taken in,
  // it would come back with its whole amount.
  // Ids that cannot be read refuse it too: it may be such a copy.
  if (step == Swap_Step_Promoter) {
    auto linked = LoadSwapTxRecord(tx->Hash);
    if (!linked) {
      DelTxLimit(*tx);
      Log().Error("TransactionSwapManager AddTx:{}, linked ids unreadable: {}", hexId, linked.error().message());
      return Fail(linked.error());
    }
    if (!linked->empty()) {
      DelTxLimit(*tx);
      Log().Error("TransactionSwapManager AddTx:{}, already dealt", hexId);
      return Fail(kErrCacheTxExisted);
    }
  }
  auto proto = tx->Proto();
  if (!proto) {
    Log().Error("TransactionSwapManager AddTx:{}, tx proto fail:{}", hexId, proto.error().message());
    DelTxLimit(*tx);
    return Fail(WrapTxError("proto", proto.error()));
  }
  if (!chain_.Duplicates->Set(key, std::move(*proto))) {
    Log().Warn("TransactionManager AddTx:{}, cache set existed", hexId);
  }
  // A refused offer gives back its limiter tokens and its cache entry, so
  // that neither is held by an offer that is not pooled.
  if (TxController* ctrl = GetTransactionCtrl(tx->Class())) {
    if (auto s = ctrl->CheckMultiplePayments(*tx, chain_.Tx ? *chain_.Tx : NoTxContext()); !s) {
      DelCacheTxAndLimit(*chain_.Duplicates, key, *tx);
      return s;
    }
  }
  if (auto s = db::SaveSwapTxProm(chain_.Stores, tx->OfferRecord()); !s) {
    Log().Error("TransactionSwapManager AddTx storeProm:{}", s.error().message());
    DelCacheTxAndLimit(*chain_.Duplicates, key, *tx);
    return s;
  }
  // Reserved before the admission lock is released: the next offer of the
  // same promoter is checked against this one's reservation.
  if (tx->IsReceiver()) {
    // Not an offer: reserves its receiver's side, which the pool does not track.
    if (chain_.Pending) chain_.Pending->addTx4TokenPay(*tx);
    Put(tx, 0);
  } else {
    Put(tx, tx->AmountOut);
  }
  return {};
}

bool TransactionSwapManager::AddTxSignal(const std::shared_ptr<TxSwap>& tx) {
  Put(tx, 0);
  return true;
}

void TransactionSwapManager::Put(const std::shared_ptr<TxSwap>& tx, const BigInt& reserve) {
  SwapTransaction entry{tx, {}, tx->AmountOut};
  utils::WriterLock l(locker);
  if (auto it = swapTxPool.find(tx->Hash); it != swapTxPool.end()) ReleaseLocked(it->second, it->second.Reserved);
  auto it = swapTxPool.insert_or_assign(tx->Hash, std::move(entry)).first;
  ReserveLocked(it->second, reserve);
  promoterPool.insert_or_assign(tx->Hash, tx);
  count.fetch_add(1, std::memory_order_relaxed);
}

void TransactionSwapManager::ReserveLocked(SwapTransaction& e, const BigInt& amount) {
  if (amount <= 0 || !chain_.Pending) return;
  chain_.Pending->AddTokenFrozen(e.Tx->TokenTxidOut, e.Tx->PromoterAddr(), amount);
  e.Reserved += amount;
}

void TransactionSwapManager::ReleaseLocked(SwapTransaction& e, const BigInt& amount) {
  if (amount <= 0 || !chain_.Pending) return;
  chain_.Pending->ReleaseTokenFrozen(e.Tx->TokenTxidOut, e.Tx->PromoterAddr(), amount);
  e.Reserved -= amount;
}

void TransactionSwapManager::Initialize() {
  for (const auto& rec : db::LoadSwapTxPromPool(chain_.Stores)) {
    const go_protos::TxBase& base = rec.GetTxBase();
    // The duplicate cache starts empty: a stored offer relayed again must
    // still be refused, as before the restart, or its copy would replace
    // the pooled entry (surplus and linked records lost) and reserve again.
    auto offer = std::make_shared<TxSwap>();
    offer->Hash = base.GetHash();
    (void)chain_.Duplicates->Set(UnpackedTransaction::CacheKey(*offer), rec.Marshal());
    if (Height() > base.LockHeight) continue;  // stays stored
    offer->LockHeight = base.LockHeight;
    offer->TokenTxidOut = rec.GetTokenTxidOut();
    offer->TokenTxidIn = rec.GetTokenTxidIn();
    offer->AmountOut = NonceFromBytes(rec.GetAmountOut());
    offer->AmountIn = NonceFromBytes(rec.GetAmountIn());
    offer->LockhightPromoter = rec.LockhightPromoter;
    offer->PukPromoter = rec.GetPukPromoter();
    offer->SignPromoter = rec.GetSignPromoter();
    AddTxSignal(offer);
    auto linked = LoadLinkedSwaps(chain_.Stores, chain_.Cache, offer->Hash);
    if (!linked.empty()) addLinked(offer->Hash, linked);
    utils::WriterLock l(locker);
    auto it = swapTxPool.find(offer->Hash);
    // Used up: out of the pool; its promoter entry and stored record stay.
    if (it != swapTxPool.end() && !it->second.isSurplus()) {
      ReleaseLocked(it->second, it->second.Reserved);
      swapTxPool.erase(it);
    }
  }
  // Each open offer reserves what is left of it, not its whole amount.
  utils::WriterLock l(locker);
  for (auto& [id, e] : swapTxPool) ReserveLocked(e, e.Surplus - e.Reserved);
}

// ---- queries

std::vector<SwapTransaction> TransactionSwapManager::GetSwapPool(Swap_Step) const {
  utils::ReaderLock l(locker);
  std::vector<SwapTransaction> out;
  out.reserve(swapTxPool.size());
  for (const auto& [id, e] : swapTxPool) out.push_back(e);
  return out;
}

std::shared_ptr<TxSwap> TransactionSwapManager::GetSwapTx(std::string_view id, Swap_Step step) const {
  if (step != Swap_Step_Promoter) return nullptr;
  utils::ReaderLock l(locker);
  auto it = promoterPool.find(std::string(id));
  return it == promoterPool.end() ? nullptr : it->second;
}

std::optional<SwapTransaction> TransactionSwapManager::GetSwapSwapTransaction(std::string_view id) const {
  utils::ReaderLock l(locker);
  auto it = swapTxPool.find(std::string(id));
  if (it == swapTxPool.end()) return std::nullopt;
  return it->second;
}

BigInt TransactionSwapManager::PendingDealt(std::string_view offerId, std::string_view exceptId) const {
  BigInt sum = 0;
  if (!chain_.Pending) return sum;
  for (const auto& group : chain_.Pending->FindTx()) {
    for (const auto& tr : group->GetTrs()) {
      if (tr.tx->Class() != cfg::Wallet_tx_type_swap || tr.tx->GetHash() == exceptId) continue;
      auto* s = dynamic_cast<TxSwap*>(tr.tx.get());
      if (s && s->IsReceiver() && s->buildHashPromoter() == offerId) sum += s->CalcDstAmount();
    }
  }
  return sum;
}

// ---- counting

void TransactionSwapManager::UpdateSwapPoolStatus(const std::string& offerId, const std::shared_ptr<TxSwap>& rec) {
  InitSwap(offerId, *rec);
  if (auto st = StoreSwapTxRecord(offerId, rec->Hash); !st) {
    Log().Error("记录swap交易链失败：{}", st.error().message());
  }
  Settle(offerId, rec);
}

void TransactionSwapManager::Settle(const std::string& offerId, const std::shared_ptr<TxSwap>& rec) {
  addLinked(offerId, {rec});
  utils::WriterLock l(locker);
  CheckAndDeltxLocked(offerId, CheckSwap_Surplus);
}

void TransactionSwapManager::InitSwap(const std::string& offerId, const TxSwap& rec) {
  InitSwapWith(offerId, rec, [&] { return LoadLinkedSwaps(chain_.Stores, chain_.Cache, offerId); });
}

void TransactionSwapManager::InitSwapWith(const std::string& offerId, const TxSwap& rec,
                                          const std::function<std::vector<std::shared_ptr<TxSwap>>()>& linked) {
  {
    utils::ReaderLock l(locker);
    if (swapTxPool.contains(offerId)) return;
  }
  auto offer = rec.OfferOnly();
  offer->Hash = offerId;
  AddTxSignal(offer);
  addLinked(offerId, linked());
}

Result<TransactionSwapManager::Deals> TransactionSwapManager::StoreDeals(
    const std::vector<std::shared_ptr<TxSwap>>& recs) {
  Deals out;
  out.recs.reserve(recs.size());
  for (const auto& rec : recs) {
    std::string offerId = rec->buildHashPromoter();
    if (!out.linked.contains(offerId)) {
      auto linked = ReadLinkedSwaps(chain_.Stores, chain_.Cache, offerId);
      if (!linked) return Fail(linked.error());
      out.linked.emplace(offerId, std::move(*linked));
    }
    if (auto st = StoreSwapTxRecord(offerId, rec->Hash); !st) {
      Log().Error("记录swap交易链失败：{}", st.error().message());
      return Fail(st.error());
    }
    out.recs.emplace_back(std::move(offerId), rec);
  }
  return out;
}

void TransactionSwapManager::ApplyDeals(const Deals& deals) {
  // What is stored of each offer as each record comes: the block's earlier
  // records on top of the ones stored before it.
  auto linked = deals.linked;
  for (const auto& [offerId, rec] : deals.recs) {
    auto& stored = linked[offerId];
    InitSwapWith(offerId, *rec, [&] { return stored; });
    stored.push_back(rec);
    Settle(offerId, rec);
  }
}

void TransactionSwapManager::addLinked(const std::string& offerId, const std::vector<std::shared_ptr<TxSwap>>& recs) {
  utils::WriterLock l(locker);
  auto it = swapTxPool.find(offerId);
  if (it == swapTxPool.end()) return;
  for (const auto& r : recs) {
    it->second.Linked.push_back(r);
    it->second.Surplus -= r->CalcDstAmount();
  }
  // A counted deal frees what it took of the reservation, whether or not
  // its record passed this node's pending table.
  SwapTransaction& e = it->second;
  const BigInt keep = e.Surplus > 0 ? e.Surplus : BigInt(0);
  if (e.Reserved > keep) ReleaseLocked(e, e.Reserved - keep);
}

void TransactionSwapManager::CheckAndDeltx(const std::string& offerId, uint32_t bits) {
  utils::WriterLock l(locker);
  CheckAndDeltxLocked(offerId, bits);
}

void TransactionSwapManager::SweepExpired() {
  utils::WriterLock l(locker);
  std::vector<std::string> ids;
  ids.reserve(swapTxPool.size());
  for (const auto& [id, e] : swapTxPool) ids.push_back(id);
  for (const auto& id : ids) CheckAndDeltxLocked(id, CheckSwap_Lockheight);
}

void TransactionSwapManager::CheckAndDeltxLocked(const std::string& offerId, uint32_t bits) {
  auto it = swapTxPool.find(offerId);
  if (it == swapTxPool.end()) return;
  if ((bits & CheckSwap_Surplus) && !it->second.isSurplus()) {
    delTx(offerId);
    return;
  }
  if (bits & CheckSwap_Lockheight) {
    const uint64_t h = Height();
    if (h == 0 || h <= it->second.Tx->LockHeight) return;
    delTx(offerId);
  }
}

void TransactionSwapManager::delTx(const std::string& offerId) {
  if (auto it = swapTxPool.find(offerId); it != swapTxPool.end()) {
    ReleaseLocked(it->second, it->second.Reserved);
    swapTxPool.erase(it);
  }
  promoterPool.erase(offerId);
  Status st = chain_.Stores.state ? chain_.Stores.state->HDel(db::swapPoolKey, {offerId}) : Fail(db::kErrStoreNotOpen);
  if (!st) Log().Error("TransactionSwapManager delTx error:{} {}", utils::HexEncode(offerId), st.error().message());
}

// ---- linked ids

Status TransactionSwapManager::StoreSwapTxRecord(const std::string& offerId, std::string_view receiverId) {
  auto cur = LoadSwapTxRecord(offerId);
  if (!cur) return Fail(cur.error());
  std::string value;
  for (const auto& id : *cur) value.append(id);
  value.append(receiverId);
  return chain_.Stores.state->Set(SwapRecordKey(offerId), value);
}

Result<std::vector<std::string>> TransactionSwapManager::LoadSwapTxRecord(std::string_view offerId) const {
  return SwapRecordRead(chain_.Stores, offerId);
}

std::function<void(const SwapCheckItemPtr&)> SwapCheckTarget(TransactionSwapManager& mgr) {
  return [&mgr](const SwapCheckItemPtr& item) {
    if (auto tx = std::dynamic_pointer_cast<TxSwap>(item)) (void)mgr.AddTx(tx, Swap_Step_Promoter);
  };
}

}  // namespace zelb_chain::mining
