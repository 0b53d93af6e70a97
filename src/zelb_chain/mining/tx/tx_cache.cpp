/*
 * Fills and reads the caches through three independent locks, none taken while another is held.
 * Plain adds keep the entry already stored under a key, while the Flash methods replace it. Null
 * pointers are dropped before any lock is taken, so a null result from a find means a miss.
 */
#include "zelb_chain/mining/tx/tx_cache.h"

namespace zelb_chain::mining {

TxCache::TxCache() : txitem_(40'000), txCache_(80'000), blockHeadCache_(100) {}

TxItrPtr TxCache::FindTxInCache(const std::string& key) {
  {
    utils::MutexLock lock(txCacheLock_);
    if (auto tx = txCache_.Get(key)) return *tx;
  }
  utils::MutexLock lock(txitemLock_);
  auto tx = txitem_.Get(key);
  return tx ? *tx : nullptr;
}

void TxCache::AddTxInCache(const std::string& key, TxItrPtr tx) {
  if (!tx) return;
  utils::MutexLock lock(txCacheLock_);
  if (txCache_.Get(key)) return;
  txCache_.Add(key, std::move(tx));
}

void TxCache::AddTxItem(const std::string& key, TxItrPtr tx) {
  if (!tx) return;
  utils::MutexLock lock(txitemLock_);
  if (txitem_.Get(key)) return;
  txitem_.Add(key, std::move(tx));
}

void TxCache::AddBlockHeadCache(const std::string& key, BlockHeadPtr head) {
  if (!head) return;
  utils::MutexLock lock(blockHeadCacheLock_);
  if (blockHeadCache_.Get(key)) return;
  blockHeadCache_.Add(key, std::move(head));
}

BlockHeadPtr TxCache::FindBlockHeadCache(const std::string& key) {
  utils::MutexLock lock(blockHeadCacheLock_);
  auto h = blockHeadCache_.Get(key);
  return h ? *h : nullptr;
}

void TxCache::FlashBlockHeadCache(const std::string& key, const BlockHeadPtr& head) {
  if (!head) return;
  utils::MutexLock lock(blockHeadCacheLock_);
  if (auto cached = blockHeadCache_.Get(key)) {
    // Readers may still hold the cached head, so the change goes into a copy. Only Nextblockhash
    // is taken from the given head.
    auto copy = std::make_shared<BlockHead>(**cached);
    copy->Nextblockhash = head->Nextblockhash;
    blockHeadCache_.Add(key, BlockHeadPtr(std::move(copy)));
    return;
  }
  blockHeadCache_.Add(key, head);
}

void TxCache::FlashBlockHeadCacheFrom(const std::string& key, BlockHeadPtr head, const BlockHeadPtr& from) {
  if (!head) return;
  {
    utils::MutexLock lock(blockHeadCacheLock_);
    auto cached = blockHeadCache_.Get(key);
    // Compares pointers, not contents: an equal head at another address takes the copying path
    // below.
    if (from && cached && *cached == from) {
      blockHeadCache_.Add(key, std::move(head));
      return;
    }
  }
  // The lock is released by now, since FlashBlockHeadCache takes it again and looks the key up
  // afresh.
  FlashBlockHeadCache(key, head);
}

}  // namespace zelb_chain::mining
