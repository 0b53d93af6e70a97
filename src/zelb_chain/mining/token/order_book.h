// The order book of a chain: the open token orders in pools of one ordered
// pair (token A, token B), the orders entered since the last matching pass,
// and the cache of produced swap orders by swap key. Orders enter, settle
// and leave only through counted blocks; after each counted block every
// node sorts the pools and matches them by the same rule, so that every
// node produces the same swap orders (each signing its own copies) and a
// received block's swap orders can be compared with its own.
//
// Pinned where the rule leaves it open: a pool sorts by price ascending, a
// price that is not a number last, equal prices by order id ascending; two
// orders meet only when their token pair is the same; a buyer never pays
// more token B than it has left beyond its earlier matches, and buys less
// token A where that falls short at the deal's price; an amount that
// a settlement would take below zero stores 0. The book is rebuilt at
// start from its stored copies (main store, 01 2f) with nothing entered
// since a pass and nothing cached, so each open order's pending amount is
// its whole token-A amount.
//
// OrderBook is safe to share between threads: every change and every walk
// runs under one mutex. Counting (entry, settlement, cancel, upkeep,
// matching) runs on the ledger's thread; the import's check, production's
// packing, the pool's expiry and the checks and builders of the order
// classes may come from others.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "keystore/adapter/keystore_interface.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/token/tx_token_swap_order.h"
#include "zelb_chain/mining/gate/unpacked_tx.h"
#include "utils/thread_annotations.h"

namespace go_protos {
class OrderInfo;
}

namespace zelb_chain::mining {

class TxTokenNewOrder;
class TxTokenCancelOrder;

enum OrderState : int32_t {
  OrderStateNone = 0,
  OrderStateNormal = 1,
  OrderStateDone = 2,
  OrderStateCancel = 3,
};

inline const Error& kErrSwapNotInCache = ::utils::ErrorConstant("swap not found in cache pool");
inline const Error& kErrSwapBuyOrderId = ::utils::ErrorConstant("swap tx buy order id not equal");
inline const Error& kErrSwapSellOrderId = ::utils::ErrorConstant("swap tx sell order id not equal");
inline const Error& kErrSwapTokenAAmount = ::utils::ErrorConstant("swap tx tokena amount not equal");
inline const Error& kErrSwapTokenBAmount = ::utils::ErrorConstant("swap tx tokenb amount not equal");

// An order as the book keeps it; Record() is its stored form.
struct OrderInfo {
  std::string OrderId;  // the new order's id
  std::string TokenAID;
  BigInt TokenAAmount;  // still to trade
  std::string TokenBID;
  BigInt TokenBAmount;  // still open
  AddressCoin Address;  // the owner
  bool Buy = false;
  int32_t State = OrderStateNone;
  double Price = 0;
  std::vector<std::string> TxIds;  // the transactions that changed it, oldest first
  BigInt PendingTokenAAmount;      // not yet promised to a produced swap order
  // Token B promised to cached swap orders of this buyer (memory only).
  BigInt PromisedTokenBAmount;

  go_protos::OrderInfo Record() const;
  static OrderInfo FromRecord(const go_protos::OrderInfo& rec);
};

// The pinned order of a pool: -1 when a sorts before b, 1 after, 0 for the
// same order id.
int byPrice(const OrderInfo& a, const OrderInfo& b);
// The token-A id and then the token-B id, an empty one as a zero byte.
std::string GetPookKey(std::string_view tokenA, std::string_view tokenB);
// DBKEY_token_order ‖ order id.
std::string OrderBookKey(std::string_view orderId);

struct SwapTxCache {
  bool IsPackage = false;
  SwapOrderPtr Tx;
};

// What the book reads of its chain. Unset: no key store, no witness block.
struct OrderBookChain {
  std::shared_ptr<keystore::adapter::KeystoreInterface> Keystore;
  // The height of the witness chain's newest block; none while it has none.
  std::function<std::optional<uint64_t>()> LastBlockHeight;
  // The chain's stores: the orders' stored copies; none, none are kept.
  db::Stores Stores;
};

class OrderBook {
 public:
  explicit OrderBook(OrderBookChain chain = {});
  // The chain's stores opened again (Chain::SetStores).
  void SetStores(const db::Stores& stores) { chain_.Stores = stores; }
  OrderBook(const OrderBook&) = delete;
  OrderBook& operator=(const OrderBook&) = delete;

  // Rebuilds the open orders from their stored copies in state Normal.
  void Initialize();

  // A counted new order enters its pool; returns the amount to lock.
  std::vector<AddrToken> NewOrder(const TxTokenNewOrder& tx);
  // The named open orders are cancelled; returns what to unlock.
  std::vector<AddrToken> CancelOrder(const TxTokenCancelOrder& tx);
  struct Settlement {
    std::vector<AddrToken> Changes;  // buyer A+, buyer B-, seller A-, seller B+
    std::vector<AddrToken> Unlocks;  // buyer B, the buyer's remainder, seller A
  };
  // A counted swap order settles its two orders; nothing when either has
  // left the book or both are on one side.
  Settlement UpdateOrderV3(const TxTokenSwapOrder& tx);
  // A counted swap order leaves the cache.
  void RemoveTxCache(const TxTokenSwapOrder& tx);
  // An expired swap order leaves the cache and gives its token-A amount
  // back to both orders' pending amounts.
  void DelTxCache(const TxTokenSwapOrder& tx);
  // Every cached swap order at or below the height, in insertion order.
  void CleanOverTime(uint64_t height);

  // Pool upkeep: orders no longer open leave, empty pools go, changed
  // pools are sorted.
  void handlePool();
  // Nothing while the chain is not synchronised; otherwise one matching
  // pass whose new swap orders join the cache.
  void Matching(bool synchronised);
  // One pass over every pool (the caller caches its results).
  std::vector<SwapOrderPtr> matchingRuleV3();

  // Every cached signed swap order not yet handed out, in insertion
  // order, marked handed out; their ids in the same order.
  std::pair<std::vector<TxItrPtr>, std::vector<std::string>> SwapTxPackage();
  // Each swap order of a block must be one of the cached matches.
  Status CheckSwap(const std::vector<TxItrPtr>& txs) const;

  // Lookups of the order classes' checks and builders.
  std::optional<AddressCoin> OpenOrderOwner(std::string_view orderId) const;
  // The state of an open order, else of its stored copy; none when unknown.
  std::optional<int32_t> KnownOrderState(std::string_view orderId) const;
  std::optional<OrderInfo> GetOrder(std::string_view orderId) const;
  // Views for tests and queries, copies taken under the lock.
  std::vector<std::string> PoolOrderIds(std::string_view poolKey) const;
  std::vector<SwapTxCache> CachedSwaps() const;
  size_t NewOrdersCount() const;
  size_t OpenOrdersCount() const;
  // Tests: a cache entry under a key of the caller's choice.
  void CacheSwapUnder(std::string key, SwapOrderPtr tx);

 private:
  using OrderPtr = std::shared_ptr<OrderInfo>;
  // An order in its pool, with the fields its sort and its match read
  // copied beside it (none of them changes while it is open).
  struct PoolEntry {
    double Price = 0;
    uint64_t IdHead = 0;  // the id's first 8 bytes, big-endian, zero-padded
    bool Buy = false;
    bool NotANumber = false;
    uint64_t Pass = 0;  // the matching pass it entered before; 0: none
    uint64_t Seq = 0;   // its entry number in that pass
    OrderPtr Order;
  };
  struct Pool {
    std::vector<PoolEntry> Entries;
    bool Sorted = true;
    bool Stale = false;  // holds an order no longer open
  };
  struct CacheEntry {
    std::string Key;
    SwapTxCache Item;
  };

  void addToPool(const OrderPtr& o, bool entered) REQUIRES(mu_);
  // The order is no longer open: its pool drops it at the next upkeep.
  void markLeft(const OrderInfo& o) REQUIRES(mu_);
  void store(const OrderInfo& o) const;
  OrderPtr findOpen(std::string_view orderId) const REQUIRES(mu_);
  std::vector<SwapOrderPtr> matchLocked() REQUIRES(mu_);
  void matchPool(Pool& pool, std::vector<SwapOrderPtr>& out, std::optional<Result<SwapOrderSigner>>& signer)
      REQUIRES(mu_);
  // Entry order in this pass; none when not entered since the last pass.
  std::optional<uint64_t> enteredSeq(const PoolEntry& e) const REQUIRES(mu_);
  void eraseCache(std::list<CacheEntry>::iterator it) REQUIRES(mu_);
  // Within a count (CountUndo), how to go back: o as it is now before it
  // changes in place, o entered now, the cache entry at it dropped now.
  // mu_ held; the notes take it when they run.
  void noteChange(const OrderPtr& o) REQUIRES(mu_);
  void noteEntered(const OrderPtr& o) REQUIRES(mu_);
  void noteUncached(std::list<CacheEntry>::iterator it) REQUIRES(mu_);

  OrderBookChain chain_;
  mutable utils::Mutex mu_;
  std::map<std::string, Pool> pools_ GUARDED_BY(mu_);                 // by pool key
  std::unordered_map<std::string, OrderPtr> orders_ GUARDED_BY(mu_);  // by book key, open only
  uint64_t pass_ GUARDED_BY(mu_) = 1;         // the coming matching pass
  uint64_t newOrderSeq_ GUARDED_BY(mu_) = 0;  // orders entered since the last pass
  std::list<CacheEntry> cache_ GUARDED_BY(mu_);  // insertion order
  std::unordered_map<std::string, std::list<CacheEntry>::iterator> cacheIndex_ GUARDED_BY(mu_);
};

class BalanceManager;
// The ledger's last counting steps on its chain's order book (none: they do
// nothing): pool upkeep, then a matching pass once the chain is
// synchronised.
void HandleBookPool(BalanceManager& bm);
void MatchBook(BalanceManager& bm);

}  // namespace zelb_chain::mining
