/*
 * Turns stored bytes back into transactions and whole blocks. A lookup builds the store key from a
 * prefix and the id, tries the cache, then reads the main store and decodes by the class held in
 * the id. LoadTxBase reports absence as an error, FindStoredTx as null, and the block loader
 * relies on the first, so a block with a missing transaction fails.
 */
#include "zelb_chain/mining/tx/tx_load.h"

#include "utils/codec.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/tx/tx_cache.h"
#include "zelb_chain/mining/tx/tx_decode.h"

namespace zelb_chain::mining {
namespace {
namespace cfg = zelb_chain::config;
}  // namespace

Result<TxItrPtr> LoadTxBase(const db::Stores& stores, TxCache* cache, std::string_view id) {
  std::string key(cfg::DBKEY_Block_tx);
  key.append(id);
  // The cache is searched by the prefixed store key, not the bare id. A miss falls through to the
  // store, and what is read there is not added to the cache here.
  if (cache && cfg::Settings().EnableCache) {
    if (auto hit = cache->FindTxInCache(key)) return hit;
  }
  return LoadStoredTx(stores, id, key);
}

namespace {

Result<TxItrPtr> DecodeStoredTx(std::string_view id, const db::leveldb::Value& v) {
  // A missing record and an empty one give the same error.
  if (!v || v->empty()) return std::unexpected(cfg::ERROR_db_not_exist);
  auto tx = ParseTxBaseProto(utils::BytesToUint64(id), &*v);
  if (!tx) return std::unexpected(tx.error());
  // Every decoder yields a transaction for bytes it accepts; an empty answer
  // would be a controller's fault, reported as the class being unknown.
  if (!*tx) return std::unexpected(kErrUnknownTxType);
  return *tx;
}

}  // namespace

Result<TxItrPtr> LoadStoredTx(const db::Stores& stores, std::string_view id, const std::string& key) {
  if (stores.main == nullptr) return std::unexpected(db::kErrStoreNotOpen);
  auto r = stores.main->Get(key);
  if (!r) return std::unexpected(r.error());
  return DecodeStoredTx(id, *r);
}

Result<TxItrPtr> FindStoredTx(const db::Stores& stores, TxCache* cache, std::string_view id) {
  std::string key(cfg::DBKEY_Block_tx);
  key.append(id);
  if (cache && cfg::Settings().EnableCache) {
    if (auto hit = cache->FindTxInCache(key)) return hit;
  }
  if (stores.main == nullptr) return std::unexpected(db::kErrStoreNotOpen);
  auto r = stores.main->Get(key);
  // A key the store refuses for its size cannot have a record, so it counts as absent, not as a
  // failed read.
  if (!r && r.error() == db::leveldb::errKeySize) return TxItrPtr{};
  if (!r) return std::unexpected(r.error());
  auto tx = DecodeStoredTx(id, *r);
  // Missing and undecodable records both become null here, which callers must test before use.
  return tx ? *tx : TxItrPtr{};
}

Result<BlockHeadVO> loadBlockForDB(const db::Stores& stores, TxCache* cache, std::string_view hash) {
  auto head = db::LoadBlockHeadByHash(stores, hash);
  if (!head) return std::unexpected(head.error());
  BlockHeadVO vo;
  vo.BH = BlockHeadFromProto(std::move(*head));
  vo.Txs.reserve(vo.BH.Tx.size());
  // Txs keeps the order of BH.Tx, so the same index names the same transaction in both.
  for (const auto& id : vo.BH.Tx) {
    auto tx = LoadTxBase(stores, cache, id);
    if (!tx) return std::unexpected(tx.error());
    vo.Txs.push_back(std::move(*tx));
  }
  return vo;
}

}  // namespace zelb_chain::mining
