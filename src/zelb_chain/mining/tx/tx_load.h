// Stored transactions and blocks read back from the main store, decoded by
// class. These belong with the store's accessors but decode through the
// class decoder, which is built on the stores, so they live here.
#pragma once

#include <string_view>

#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/tx/block_head.h"
#include "zelb_chain/mining/tx/tx_itr.h"

namespace zelb_chain::mining {
class TxCache;
}

namespace zelb_chain::mining {

// The transaction stored under its id: from the chain's transaction cache
// when one is given and caching is enabled (a hit is returned as cached,
// shared), else read from the main store and decoded under the class of the id's first 8 bytes. "db key
// not find" when nothing (or an empty value) is stored. Stored records keep
// their carried ids.
Result<TxItrPtr> LoadTxBase(const db::Stores& stores, TxCache* cache, std::string_view id);

// The same read from the main store alone, for a caller that has looked in
// the cache already; `key` is the id's store key.
Result<TxItrPtr> LoadStoredTx(const db::Stores& stores, std::string_view id, const std::string& key);

// For counting: the transaction as LoadTxBase gives it, or null when none
// is stored or its bytes do not decode; only a failed store read is an
// error.
Result<TxItrPtr> FindStoredTx(const db::Stores& stores, TxCache* cache, std::string_view id);

// The head stored under its hash and each of its transactions in block
// order; the first failure is returned, with nothing else.
Result<BlockHeadVO> loadBlockForDB(const db::Stores& stores, TxCache* cache, std::string_view hash);

}  // namespace zelb_chain::mining
