// A chain's caches of block transactions and block heads, keyed by their
// store keys; each chain holds its own (ChainParts). Each cache has its own lock, held for lookups
// too, since a lookup moves the entry to the front.
//
// Cached heads are shared with every caller that finds them and never
// change: refreshing a head's next-block hash swaps in a changed copy.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "utils/lru_cache.h"
#include "utils/thread_annotations.h"
#include "zelb_chain/mining/tx/block_head.h"
#include "zelb_chain/mining/tx/tx_itr.h"

namespace zelb_chain::mining {

using BlockHeadPtr = std::shared_ptr<const BlockHead>;

class TxCache {
 public:
  TxCache();

  // txCache, then txitem.
  TxItrPtr FindTxInCache(const std::string& key);
  // Adds unless the key is cached; an absent transaction is ignored.
  void AddTxInCache(const std::string& key, TxItrPtr tx);
  // The item cache, which nothing of the chain fills itself.
  void AddTxItem(const std::string& key, TxItrPtr tx);

  void AddBlockHeadCache(const std::string& key, BlockHeadPtr head);
  BlockHeadPtr FindBlockHeadCache(const std::string& key);
  // A cached head gets the given head's next-block hash (as a new copy);
  // an uncached one is added.
  void FlashBlockHeadCache(const std::string& key, const BlockHeadPtr& head);
  // The same for a head copied from the cached from with only its
  // next-block hash changed: while from is still the cached one, head
  // itself takes its place, with no second copy.
  void FlashBlockHeadCacheFrom(const std::string& key, BlockHeadPtr head, const BlockHeadPtr& from);

 private:
  utils::Mutex txitemLock_;
  utils::Cache<std::string, TxItrPtr> txitem_ GUARDED_BY(txitemLock_);
  utils::Mutex txCacheLock_;
  utils::Cache<std::string, TxItrPtr> txCache_ GUARDED_BY(txCacheLock_);
  utils::Mutex blockHeadCacheLock_;
  utils::Cache<std::string, BlockHeadPtr> blockHeadCache_ GUARDED_BY(blockHeadCacheLock_);
};

}  // namespace zelb_chain::mining
