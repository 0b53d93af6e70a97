/*
 * Keeps the token order book in memory, pairs buyers with sellers, and settles the swaps that come
 * out of it. Orders enter through Initialize or NewOrder and live in two places at once: a map of
 * open orders by id, and a pool per token pair that shares the same order objects. handlePool has
 * to sort the pools before Matching walks them, since the walk relies on price order. A match only
 * reserves amounts and caches a swap order; UpdateOrderV3 moves the real amounts later, while
 * DelTxCache gives a reservation back. One mutex guards all of this, and changes made while a
 * CountUndo is current leave a step that puts the old state back.
 */
#include "zelb_chain/mining/token/order_book.h"

#include <algorithm>
#include <cmath>

#include "rive2duraz/engine/log.h"
#include "utils/hex.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/ledger/count_undo.h"
#include "zelb_chain/mining/token/tx_token_cancel_order.h"
#include "zelb_chain/mining/token/tx_token_new_order.h"
#include "zelb_chain/protos/go_protos/tx_token_order.pb.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

std::optional<std::string> ObOpt(const std::string& s) { return s.empty() ? std::nullopt : std::optional(s); }

// The pinned pool order as a strict weak order.
bool ObBefore(const OrderInfo& a, const OrderInfo& b) {
  // A price that is not a number sorts after every real price, because comparing it with < would
  // break the strict weak order std::sort needs. Prices 2, NaN, 1 come out as 1, 2, NaN.
  const bool an = std::isnan(a.Price), bn = std::isnan(b.Price);
  if (an != bn) return bn;
  if (!an && a.Price != b.Price) return a.Price < b.Price;
  return a.OrderId < b.OrderId;
}

// The same order on pool entries; the id is read only past its head.
bool ObEntryBefore(double ap, bool an, uint64_t ah, const OrderInfo& ao, double bp, bool bn, uint64_t bh,
                   const OrderInfo& bo) {
  if (an != bn) return bn;
  if (!an && ap != bp) return ap < bp;
  // Equal heads do not prove equal ids, so only a difference settles the order here; a tie goes on
  // to the full ids.
  if (ah != bh) return ah < bh;
  return ao.OrderId < bo.OrderId;
}

// Packs the first eight bytes of an id big-endian, padding with zeros, so comparing two heads as
// integers agrees with comparing the strings: "ab" gives 0x6162000000000000. The cast to unsigned
// char matters, as a negative char would spill ones over the higher bytes.
uint64_t ObIdHead(std::string_view id) {
  uint64_t h = 0;
  for (size_t i = 0; i < 8; ++i) h = (h << 8) | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0u);
  return h;
}

// Subtracts without going below zero: 8 minus 5 leaves 3, 5 minus 8 leaves 0.
void ObSubFloor(BigInt& v, const BigInt& d) {
  v -= d;
  if (v < 0) v = 0;
}

}  // namespace

// ---- the ledger's last counting step

void HandleBookPool(BalanceManager& bm) {
  if (OrderBook* b = bm.Chain().Book ? bm.Chain().Book() : nullptr) b->handlePool();
}

// A chain without a SyncBlockFinish callback counts as not synchronised, so the book is then asked
// to match but does nothing.
void MatchBook(BalanceManager& bm) {
  OrderBook* b = bm.Chain().Book ? bm.Chain().Book() : nullptr;
  if (!b) return;
  b->Matching(bm.Chain().SyncBlockFinish && bm.Chain().SyncBlockFinish());
}

// ---- records and keys

go_protos::OrderInfo OrderInfo::Record() const {
  // PromisedTokenBAmount is not copied into the record; an order read back by FromRecord starts
  // with whatever a fresh OrderInfo holds there.
  go_protos::OrderInfo r;
  r.OrderId = ObOpt(OrderId);
  r.TokenAID = ObOpt(TokenAID);
  r.TokenAAmount = ObOpt(db::BigToBytes(TokenAAmount));
  r.TokenBID = ObOpt(TokenBID);
  r.TokenBAmount = ObOpt(db::BigToBytes(TokenBAmount));
  r.Address = ObOpt(Address.Bytes());
  r.Buy = Buy;
  r.State = State;
  r.Price = Price;
  r.TxIds = TxIds;
  r.PendingTokenAAmount = ObOpt(db::BigToBytes(PendingTokenAAmount));
  return r;
}

OrderInfo OrderInfo::FromRecord(const go_protos::OrderInfo& rec) {
  OrderInfo o;
  o.OrderId = rec.GetOrderId();
  o.TokenAID = rec.GetTokenAID();
  o.TokenAAmount = db::BytesToBig(rec.GetTokenAAmount());
  o.TokenBID = rec.GetTokenBID();
  o.TokenBAmount = db::BytesToBig(rec.GetTokenBAmount());
  o.Address = AddressCoin(rec.GetAddress());
  o.Buy = rec.Buy;
  o.State = rec.State;
  o.Price = rec.Price;
  o.TxIds = rec.TxIds;
  o.PendingTokenAAmount = db::BytesToBig(rec.GetPendingTokenAAmount());
  return o;
}

// Gives 0 only when neither order comes first, which takes equal ids as well as equal prices or
// two prices that are not numbers.
int byPrice(const OrderInfo& a, const OrderInfo& b) {
  if (ObBefore(a, b)) return -1;
  if (ObBefore(b, a)) return 1;
  return 0;
}

// An empty token id becomes one zero byte, so it still takes a place in the key. There is no
// separator: "A" with "BC" and "AB" with "C" both give "ABC", which is why matchPool compares the
// token ids again.
std::string GetPookKey(std::string_view tokenA, std::string_view tokenB) {
  std::string k;
  if (tokenA.empty()) {
    k.push_back('\0');
  } else {
    k.append(tokenA);
  }
  if (tokenB.empty()) {
    k.push_back('\0');
  } else {
    k.append(tokenB);
  }
  return k;
}

// The same key serves the orders_ map and the database, and its fixed prefix is what Initialize
// scans for.
std::string OrderBookKey(std::string_view orderId) {
  std::string k(cfg::DBKEY_token_order);
  k.append(orderId);
  return k;
}

// ---- the book

OrderBook::OrderBook(OrderBookChain chain) : chain_(std::move(chain)) {}

void OrderBook::Initialize() {
  if (!chain_.Stores.main) return;
  auto stored = chain_.Stores.main->WrapLevelDBPrekeyRange(cfg::DBKEY_token_order);
  if (!stored) {
    Log().Error("stored orders unreadable: {}", stored.error().message());
    return;
  }
  utils::MutexLock l(mu_);
  for (const auto& [key, value] : *stored) {
    if (!value) continue;
    go_protos::OrderInfo rec;
    if (auto st = rec.Unmarshal(*value); !st) {
      Log().Warn("stored order unreadable: {}", st.error().message());
      continue;
    }
    // Finished and cancelled orders stay in the database, since store rewrites a record and does
    // not delete it, so they must be filtered out here.
    if (rec.State != OrderStateNormal) continue;
    auto o = std::make_shared<OrderInfo>(OrderInfo::FromRecord(rec));
    // No swap order survives a restart, so nothing of an order is promised.
    o->PendingTokenAAmount = o->TokenAAmount;
    // Reloaded orders are not new arrivals and get Pass 0. This relies on pass_ being above 0 when
    // they are matched, or enteredSeq would take them for fresh ones.
    addToPool(o, false);
    orders_[OrderBookKey(o->OrderId)] = o;
  }
}

// Copies the sort fields into the entry so that sorting seldom has to reach the order itself;
// price and id must therefore not change once an order is pooled. The caller holds mu_.
void OrderBook::addToPool(const OrderPtr& o, bool entered) {
  Pool& p = pools_[GetPookKey(o->TokenAID, o->TokenBID)];
  p.Entries.push_back(PoolEntry{.Price = o->Price,
                                .IdHead = ObIdHead(o->OrderId),
                                .Buy = o->Buy,
                                .NotANumber = std::isnan(o->Price),
                                .Pass = entered ? pass_ : 0,
                                .Seq = entered ? newOrderSeq_++ : 0,
                                .Order = o});
  p.Sorted = false;
}

// Only flags the pool. The entry stays until handlePool drops it, and until then matchPool skips
// it by its State, so the caller must also move State away from normal. Using find avoids creating
// an empty pool.
void OrderBook::markLeft(const OrderInfo& o) {
  auto it = pools_.find(GetPookKey(o.TokenAID, o.TokenBID));
  if (it != pools_.end()) it->second.Stale = true;
}

void OrderBook::store(const OrderInfo& o) const {
  if (!chain_.Stores.main) return;
  // The book works from memory; a copy that cannot be written is only
  // missing from a later restart.
  if (auto st = chain_.Stores.main->Set(OrderBookKey(o.OrderId), o.Record().Marshal()); !st) {
    Log().Warn("order copy write failed {}: {}", utils::HexEncode(o.OrderId), st.error().message());
  }
}

OrderBook::OrderPtr OrderBook::findOpen(std::string_view orderId) const {
  auto it = orders_.find(OrderBookKey(orderId));
  return it == orders_.end() ? nullptr : it->second;
}

// A sequence number means something only within the pass in which the order entered; afterwards
// the order counts as old and has none.
std::optional<uint64_t> OrderBook::enteredSeq(const PoolEntry& e) const {
  if (e.Pass != pass_) return std::nullopt;
  return e.Seq;
}

// Must be called before the order is modified, because it copies the current values. The undo step
// writes them back into the same object, so pool entries pointing at it see them too, and reopens
// the order if it was open at the time of the note.
void OrderBook::noteChange(const OrderPtr& o) {
  CountUndo* undo = CountUndo::Current();
  if (!undo) return;
  const std::string key = OrderBookKey(o->OrderId);
  auto it = orders_.find(key);
  const bool open = it != orders_.end() && it->second == o;
  undo->Note([this, o, was = *o, key, open] {
    utils::MutexLock l(mu_);
    *o = was;
    if (open) orders_[key] = o;
  });
}

// Has to run before the order is pooled and indexed: it captures the order now open under the same
// id, if there is one, and the sequence counter before it moves.
void OrderBook::noteEntered(const OrderPtr& o) {
  CountUndo* undo = CountUndo::Current();
  if (!undo) return;
  const std::string key = OrderBookKey(o->OrderId);
  undo->Note([this, o, key, before = findOpen(o->OrderId), seq = newOrderSeq_] {
    utils::MutexLock l(mu_);
    // An order that was displaced under this id gets its place back. Otherwise the key is erased
    // only while it still points at this very order.
    if (before) {
      orders_[key] = before;
    } else if (auto it = orders_.find(key); it != orders_.end() && it->second == o) {
      orders_.erase(it);
    }
    if (auto p = pools_.find(GetPookKey(o->TokenAID, o->TokenBID)); p != pools_.end()) {
      // Entries are compared by pointer, not by id, so another order with the same id keeps its
      // entry.
      std::erase_if(p->second.Entries, [&](const PoolEntry& e) { return e.Order == o; });
    }
    newOrderSeq_ = seq;
  });
}

// Call it before eraseCache, while the iterator is still valid. The neighbour is remembered by key
// because its iterator could be gone by the time of the undo. With A, B, C cached and B removed,
// the undo puts B before C, or at the end if C has left too.
void OrderBook::noteUncached(std::list<CacheEntry>::iterator it) {
  CountUndo* undo = CountUndo::Current();
  if (!undo) return;
  auto after = std::next(it);
  std::optional<std::string> next;
  if (after != cache_.end()) next = after->Key;
  undo->Note([this, entry = *it, next] {
    utils::MutexLock l(mu_);
    // If the same swap was cached again in the meantime, that entry stays and nothing is inserted.
    if (cacheIndex_.contains(entry.Key)) return;
    // Back in its place: before the entry that followed it, when that is
    // still there.
    auto at = cache_.end();
    if (next) {
      if (auto f = cacheIndex_.find(*next); f != cacheIndex_.end()) at = f->second;
    }
    cacheIndex_[entry.Key] = cache_.insert(at, entry);
  });
}

std::vector<AddrToken> OrderBook::NewOrder(const TxTokenNewOrder& tx) {
  auto o = std::make_shared<OrderInfo>();
  o->OrderId = tx.Hash;
  o->TokenAID = tx.TokenAID;
  o->TokenAAmount = tx.TokenAAmount;
  o->TokenBID = tx.TokenBID;
  o->TokenBAmount = tx.TokenBAmount;
  o->Address = tx.Owner();
  o->Buy = tx.Buy;
  o->State = OrderStateNormal;
  o->Price = tx.Price;
  o->TxIds.push_back(tx.Hash);
  // Pending is the part of token A not yet promised to any swap, so a new order starts with all of
  // it.
  o->PendingTokenAAmount = tx.TokenAAmount;
  utils::MutexLock l(mu_);
  noteEntered(o);
  addToPool(o, true);
  orders_[OrderBookKey(o->OrderId)] = o;
  store(*o);
  return {AddrToken{.TokenId = tx.OfferedToken(), .Addr = o->Address, .Value = tx.OfferedAmount()}};
}

std::vector<AddrToken> OrderBook::CancelOrder(const TxTokenCancelOrder& tx) {
  std::vector<AddrToken> out;
  utils::MutexLock l(mu_);
  for (const auto& id : tx.OrderIDs) {
    OrderPtr o = findOpen(id);
    // Unknown and closed ids are skipped without an error. An id listed twice is paid out once,
    // since the first round takes it out of orders_.
    if (!o || o->State != OrderStateNormal) continue;
    noteChange(o);
    // What comes back is the unspent rest of what the order offered: token B for a buyer, token A
    // for a seller.
    if (o->Buy) {
      out.push_back(AddrToken{.TokenId = o->TokenBID, .Addr = o->Address, .Value = o->TokenBAmount});
    } else {
      out.push_back(AddrToken{.TokenId = o->TokenAID, .Addr = o->Address, .Value = o->TokenAAmount});
    }
    o->State = OrderStateCancel;
    markLeft(*o);
    orders_.erase(OrderBookKey(id));
    o->TxIds.push_back(tx.Hash);
    // Stored last, so that the record carries both the cancelled state and the hash of the
    // cancelling transaction.
    store(*o);
  }
  return out;
}

// Settles one swap of a units of token A for b units of token B. A buyer still wanting 10 A for 20
// B, settled with a = 4 and b = 6, is left with 6 A and 14 B; its changes are +4 A and -6 B, and 6
// B are unlocked. The seller gets the mirror image.
OrderBook::Settlement OrderBook::UpdateOrderV3(const TxTokenSwapOrder& tx) {
  Settlement s;
  utils::MutexLock l(mu_);
  OrderPtr o1 = findOpen(tx.OrderID1), o2 = findOpen(tx.OrderID2);
  // Both orders must be open and on opposite sides; otherwise the settlement comes back empty and
  // nothing has been touched.
  if (!o1 || !o2 || o1->Buy == o2->Buy) return s;
  noteChange(o1);
  noteChange(o2);
  // Either id may belong to the buyer, because matchPool names the orders by age and not by side.
  OrderInfo& buyer = o1->Buy ? *o1 : *o2;
  OrderInfo& seller = o1->Buy ? *o2 : *o1;
  const BigInt& a = tx.TokenAAmount;
  const BigInt& b = tx.TokenBAmount;

  ObSubFloor(buyer.TokenAAmount, a);
  s.Changes.push_back({buyer.TokenAID, buyer.Address, a});
  ObSubFloor(buyer.TokenBAmount, b);
  s.Changes.push_back({buyer.TokenBID, buyer.Address, -b});
  s.Unlocks.push_back({buyer.TokenBID, buyer.Address, b});
  // What is pending never passes what is left to trade.
  if (buyer.PendingTokenAAmount > buyer.TokenAAmount) buyer.PendingTokenAAmount = buyer.TokenAAmount;
  buyer.TxIds.push_back(tx.Hash);
  if (buyer.TokenAAmount.is_zero()) {
    // A buyer can be filled for less than it offered. With 4 A and 10 B left, a swap of 4 A for 8
    // B leaves 2 B, which are unlocked here without a balance change because they were never
    // spent.
    if (buyer.TokenBAmount > 0) s.Unlocks.push_back({buyer.TokenBID, buyer.Address, buyer.TokenBAmount});
    buyer.State = OrderStateDone;
    markLeft(buyer);
    orders_.erase(OrderBookKey(buyer.OrderId));
  }
  store(buyer);

  ObSubFloor(seller.TokenAAmount, a);
  s.Changes.push_back({seller.TokenAID, seller.Address, -a});
  s.Unlocks.push_back({seller.TokenAID, seller.Address, a});
  ObSubFloor(seller.TokenBAmount, b);
  s.Changes.push_back({seller.TokenBID, seller.Address, b});
  // Matching already lowered the pending amount, so settling only caps it. With 10 A left and 4 of
  // them promised, pending is 6; settling those 4 brings the amount to 6 and pending stays 6. The
  // cap bites when a swap settles that was not reserved here.
  if (seller.PendingTokenAAmount > seller.TokenAAmount) seller.PendingTokenAAmount = seller.TokenAAmount;
  seller.TxIds.push_back(tx.Hash);
  if (seller.TokenAAmount.is_zero()) {
    seller.State = OrderStateDone;
    markLeft(seller);
    orders_.erase(OrderBookKey(seller.OrderId));
  }
  store(seller);
  return s;
}

void OrderBook::eraseCache(std::list<CacheEntry>::iterator it) {
  // The index goes first, as the key is read from the list node that the next step destroys.
  cacheIndex_.erase(it->Key);
  cache_.erase(it);
}

// Drops a cached swap without returning its token A to pending, unlike DelTxCache: the reservation
// is treated as used. Only the buyer's promised token B goes down, and an order that is no longer
// open is left alone.
void OrderBook::RemoveTxCache(const TxTokenSwapOrder& tx) {
  utils::MutexLock l(mu_);
  auto it = cacheIndex_.find(tx.BuildSwapTxKey());
  if (it == cacheIndex_.end()) return;
  // A reference into the cache entry, so it may be used only until eraseCache below.
  const TxTokenSwapOrder& cached = *it->second->Item.Tx;
  for (const std::string* id : {&cached.OrderID1, &cached.OrderID2}) {
    if (OrderPtr o = findOpen(*id); o && o->Buy) {
      noteChange(o);
      ObSubFloor(o->PromisedTokenBAmount, cached.TokenBAmount);
    }
  }
  noteUncached(it->second);
  eraseCache(it->second);
}

void OrderBook::DelTxCache(const TxTokenSwapOrder& tx) {
  utils::MutexLock l(mu_);
  auto it = cacheIndex_.find(tx.BuildSwapTxKey());
  if (it == cacheIndex_.end()) return;
  // Holds its own pointer, since the entry is erased before the amounts are given back.
  const SwapOrderPtr cached = it->second->Item.Tx;
  eraseCache(it->second);
  for (const std::string* id : {&cached->OrderID1, &cached->OrderID2}) {
    OrderPtr o = findOpen(*id);
    if (!o) continue;
    // Makes the promised amount available for matching again: pending 6 plus a dropped swap of 4
    // gives 10.
    o->PendingTokenAAmount += cached->TokenAAmount;
    if (o->Buy) ObSubFloor(o->PromisedTokenBAmount, cached->TokenBAmount);
  }
}

// An entry whose LockHeight equals the given height has already expired: at height 100, 100 goes
// and 101 stays. The swaps are gathered first because DelTxCache takes the lock itself and erases
// from the list being walked; one that vanishes in between is simply not found there.
void OrderBook::CleanOverTime(uint64_t height) {
  std::vector<SwapOrderPtr> expired;
  {
    utils::MutexLock l(mu_);
    for (const auto& e : cache_) {
      if (e.Item.Tx->LockHeight <= height) expired.push_back(e.Item.Tx);
    }
  }
  for (const auto& tx : expired) DelTxCache(*tx);
}

void OrderBook::handlePool() {
  utils::MutexLock l(mu_);
  for (auto it = pools_.begin(); it != pools_.end();) {
    Pool& p = it->second;
    if (p.Stale) {
      // Erasing keeps the remaining entries in their relative order, so a sorted pool does not
      // need sorting again.
      std::erase_if(p.Entries, [](const PoolEntry& e) { return e.Order->State != OrderStateNormal; });
      p.Stale = false;
    }
    if (p.Entries.empty()) {
      it = pools_.erase(it);
      continue;
    }
    if (!p.Sorted) {
      std::sort(p.Entries.begin(), p.Entries.end(), [](const PoolEntry& a, const PoolEntry& b) {
        return ObEntryBefore(a.Price, a.NotANumber, a.IdHead, *a.Order, b.Price, b.NotANumber, b.IdHead, *b.Order);
      });
      p.Sorted = true;
    }
    ++it;
  }
}

// Walks buyers from the highest price down and sellers from the cheapest up. With buyers at 5 and
// 3 and sellers at 2 and 4, the first buyer may meet both, the second only the seller at 2.
// Entries must already be sorted, or the early breaks would miss pairs.
void OrderBook::matchPool(Pool& pool, std::vector<SwapOrderPtr>& out,
                          std::optional<Result<SwapOrderSigner>>& signer) {
  // Both lists inherit the pool's ascending order. Reversing the buyers reverses their ties as
  // well: at equal price the larger order id goes first among buyers, the smaller one among
  // sellers.
  std::vector<PoolEntry*> buys, sells;
  for (auto& e : pool.Entries) (e.Buy ? buys : sells).push_back(&e);
  // Buyers go in at the front: highest price first (those whose price is
  // not a number before them, meeting no one).
  std::reverse(buys.begin(), buys.end());
  // next[i]: the first seller at or after i that is open with something
  // left; a pass never gives a seller back what it promised, so a used-up
  // seller is skipped by every later buyer.
  const uint32_t n = static_cast<uint32_t>(sells.size());
  // The extra slot n links to itself and stands for no seller left, so every search ends there at
  // the latest.
  std::vector<uint32_t> next(n + 1);
  for (uint32_t i = 0; i <= n; ++i) next[i] = i;
  auto find = [&](uint32_t i) {
    while (next[i] != i) {
      // Shortens the chain while following it, so long runs of used-up sellers are not walked step
      // by step again.
      next[i] = next[next[i]];
      i = next[i];
    }
    return i;
  };
  // Also links past sellers that are no longer open, such as cancelled ones still awaiting
  // handlePool. A result of n means none is left.
  auto alive = [&](uint32_t i) {
    for (i = find(i); i < n && sells[i]->Order->State != OrderStateNormal; i = find(i + 1)) next[i] = i + 1;
    return i;
  };
  for (PoolEntry* be : buys) {
    const uint32_t cheapest = alive(0);
    // The walk below stops at the first seller it cannot meet by price;
    // once the cheapest seller left is out of this buyer's reach it is out
    // of every later buyer's too (their prices are no higher).
    if (cheapest == n || sells[cheapest]->NotANumber) break;
    // Continues rather than breaks, because these buyers stand at the front and real prices
    // follow.
    if (be->NotANumber) continue;
    if (be->Price < sells[cheapest]->Price) break;
    OrderInfo* buy = be->Order.get();
    // A used-up buyer fails every pair.
    if (buy->State != OrderStateNormal || buy->PendingTokenAAmount <= 0) continue;
    // A seller that is passed over without a deal stays linked, so later buyers can still meet it.
    for (uint32_t i = cheapest; i < n; i = alive(i + 1)) {
      PoolEntry* se = sells[i];
      if (se->NotANumber || be->Price < se->Price) break;
      OrderInfo* sell = se->Order.get();
      // Pool keys join ids without lengths: orders of two pairs could share
      // one, and must still never meet.
      if (sell->TokenAID != buy->TokenAID || sell->TokenBID != buy->TokenBID) continue;
      // The older order is named first. When both entered in this pass the lower sequence wins:
      // buyer 3 and seller 7 put the buyer first. When only one is new, the other goes first; when
      // neither is, the seller does.
      const auto nb = enteredSeq(*be), ns = enteredSeq(*se);
      OrderInfo* first = sell;
      OrderInfo* second = buy;
      if (nb && ns) {
        if (*ns > *nb) std::swap(first, second);
      } else if (ns) {
        std::swap(first, second);
      }
      auto deal = CalcSwapTokenOrderAmountV3(*first, *second);
      if (!deal) continue;
      const auto& [a, b] = *deal;
      // The signer is prepared at the first deal and shared by all pools of the pass. A failure is
      // kept as well, so it is logged once and not retried for each pair.
      if (!signer) {
        signer = PrepareSwapOrderSigner(chain_.Keystore,
                                        chain_.LastBlockHeight ? chain_.LastBlockHeight() : std::nullopt);
        if (!*signer) Log().Info("swap orders kept unsigned: {}", signer->error().message());
      }
      SwapOrderPtr tx;
      if (*signer) {
        auto built = BuildSwapTokenOrder(chain_.Stores, **signer, first->OrderId, second->OrderId, a, b);
        if (built) {
          tx = std::move(*built);
        } else {
          Log().Warn("swap order not signed: {}", built.error().message());
        }
      }
      // Signed or not, the match counts: every node must promise the same
      // amounts, whatever its own key store holds.
      if (!tx) {
        // Takes the signer's height when there is one, so signed and unsigned swaps of a pass
        // agree; otherwise the last block height, or 0 if that is unknown.
        const uint64_t h = *signer ? (*signer)->Height : (chain_.LastBlockHeight ? chain_.LastBlockHeight().value_or(0) : 0);
        tx = UnsignedSwapTokenOrder(h, first->OrderId, second->OrderId, a, b);
      }
      out.push_back(std::move(tx));
      // Only the reservation moves here; TokenAAmount stays until settlement. A deal of 4 takes a
      // buyer pending 10 down to 6, which is what the next seller is matched against.
      buy->PendingTokenAAmount -= a;
      sell->PendingTokenAAmount -= a;
      buy->PromisedTokenBAmount += b;
      if (sell->PendingTokenAAmount <= 0) next[i] = i + 1;
      if (buy->PendingTokenAAmount <= 0) break;
    }
  }
}

// Returns the swaps without caching them, yet the pass is a real one: amounts are reserved and new
// orders become old.
std::vector<SwapOrderPtr> OrderBook::matchingRuleV3() {
  utils::MutexLock l(mu_);
  return matchLocked();
}

// The caller holds mu_.
std::vector<SwapOrderPtr> OrderBook::matchLocked() {
  std::vector<SwapOrderPtr> out;
  std::optional<Result<SwapOrderSigner>> signer;
  // A std::map walks the pool keys in ascending byte order.
  for (auto& [key, pool] : pools_) matchPool(pool, out, signer);
  // What entered before this pass is no longer new.
  ++pass_;
  // Numbering can restart at 0 because pass_ has just moved on, so earlier numbers no longer count
  // in enteredSeq.
  newOrderSeq_ = 0;
  return out;
}

void OrderBook::Matching(bool synchronised) {
  // Returning before matchLocked leaves pass_ alone, so orders that arrive during synchronisation
  // still count as new in the first pass after it.
  if (!synchronised) return;
  utils::MutexLock l(mu_);
  for (auto& tx : matchLocked()) {
    // Built before the swap is moved into the cache entry.
    std::string key = tx->BuildSwapTxKey();
    // The same two orders and amounts are cached once.
    if (cacheIndex_.contains(key)) continue;
    cache_.push_back(CacheEntry{.Key = key, .Item = SwapTxCache{.IsPackage = false, .Tx = std::move(tx)}});
    // The index may hold list iterators because a std::list keeps them valid while other entries
    // come and go.
    cacheIndex_.emplace(std::move(key), std::prev(cache_.end()));
  }
}

// Hands out each signed swap once: the flag stays set while the entry is cached. Entries are kept,
// since CheckSwap looks them up later, and unsigned ones are passed over without being flagged.
std::pair<std::vector<TxItrPtr>, std::vector<std::string>> OrderBook::SwapTxPackage() {
  std::pair<std::vector<TxItrPtr>, std::vector<std::string>> out;
  utils::MutexLock l(mu_);
  for (auto& e : cache_) {
    if (e.Item.IsPackage || !e.Item.Tx->IsSigned()) continue;
    e.Item.IsPackage = true;
    out.first.push_back(e.Item.Tx);
    out.second.push_back(e.Item.Tx->Hash);
  }
  return out;
}

// Accepts a swap only if this book holds the same one in its cache. Null pointers and other
// transaction classes are ignored, and the first mismatch ends the check.
Status OrderBook::CheckSwap(const std::vector<TxItrPtr>& txs) const {
  utils::MutexLock l(mu_);
  for (const auto& t : txs) {
    if (!t || t->Class() != cfg::Wallet_tx_type_token_swap_order) continue;
    auto* tx = dynamic_cast<TxTokenSwapOrder*>(t.get());
    if (!tx) return Fail(kErrSwapNotInCache);
    auto it = cacheIndex_.find(tx->BuildSwapTxKey());
    if (it == cacheIndex_.end()) return Fail(kErrSwapNotInCache);
    const TxTokenSwapOrder& c = *it->second->Item.Tx;
    // Finding the key is not taken as proof of equal contents, since CacheSwapUnder can file a
    // swap under any key.
    if (c.OrderID1 != tx->OrderID1) return Fail(kErrSwapBuyOrderId);
    if (c.OrderID2 != tx->OrderID2) return Fail(kErrSwapSellOrderId);
    if (c.TokenAAmount != tx->TokenAAmount) return Fail(kErrSwapTokenAAmount);
    if (c.TokenBAmount != tx->TokenBAmount) return Fail(kErrSwapTokenBAmount);
  }
  return {};
}

std::optional<AddressCoin> OrderBook::OpenOrderOwner(std::string_view orderId) const {
  utils::MutexLock l(mu_);
  OrderPtr o = findOpen(orderId);
  if (!o) return std::nullopt;
  return o->Address;
}

// Memory is asked first, then the database, where finished and cancelled orders can still be
// found. The lock is released before that read. An unreadable record gives the same empty answer
// as an unknown id.
std::optional<int32_t> OrderBook::KnownOrderState(std::string_view orderId) const {
  {
    utils::MutexLock l(mu_);
    if (OrderPtr o = findOpen(orderId)) return o->State;
  }
  if (!chain_.Stores.main) return std::nullopt;
  auto v = chain_.Stores.main->Get(OrderBookKey(orderId));
  if (!v || !*v) return std::nullopt;
  go_protos::OrderInfo rec;
  if (!rec.Unmarshal(**v)) return std::nullopt;
  return rec.State;
}

// Returns a copy, so later changes in the book do not reach the caller. An order that is not open
// costs a scan of every pool, and the database is not consulted.
std::optional<OrderInfo> OrderBook::GetOrder(std::string_view orderId) const {
  utils::MutexLock l(mu_);
  OrderPtr o = findOpen(orderId);
  if (o) return *o;
  // Orders that left the book stay in their pool list until its upkeep.
  for (const auto& [key, pool] : pools_) {
    for (const auto& e : pool.Entries) {
      if (e.Order->OrderId == orderId) return *e.Order;
    }
  }
  return std::nullopt;
}

// Lists the entries as they stand: unsorted until handlePool has run, and possibly including
// orders that have already left the book.
std::vector<std::string> OrderBook::PoolOrderIds(std::string_view poolKey) const {
  utils::MutexLock l(mu_);
  std::vector<std::string> out;
  auto it = pools_.find(std::string(poolKey));
  if (it == pools_.end()) return out;
  for (const auto& e : it->second.Entries) out.push_back(e.Order->OrderId);
  return out;
}

std::vector<SwapTxCache> OrderBook::CachedSwaps() const {
  utils::MutexLock l(mu_);
  std::vector<SwapTxCache> out;
  for (const auto& e : cache_) out.push_back(e.Item);
  return out;
}

// Counts arrivals since the last matching pass; one cancelled in the meantime is still included.
size_t OrderBook::NewOrdersCount() const {
  utils::MutexLock l(mu_);
  return newOrderSeq_;
}

size_t OrderBook::OpenOrdersCount() const {
  utils::MutexLock l(mu_);
  return orders_.size();
}

// Files the swap under the caller's key without deriving or comparing it, and reserves nothing on
// the orders. A key already in use keeps its first entry.
void OrderBook::CacheSwapUnder(std::string key, SwapOrderPtr tx) {
  utils::MutexLock l(mu_);
  if (cacheIndex_.contains(key)) return;
  cache_.push_back(CacheEntry{.Key = key, .Item = SwapTxCache{.IsPackage = false, .Tx = std::move(tx)}});
  cacheIndex_.emplace(std::move(key), std::prev(cache_.end()));
}

}  // namespace zelb_chain::mining
