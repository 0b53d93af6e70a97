// The head a store holds under a block hash, and whether it is that
// block's: a head stored before heads were verified may hold a neighbour's
// content under a real block's hash, which the verified block replaces.
#pragma once

#include <optional>
#include <string_view>

#include "zelb_chain/db/leveldb/leveldb.h"
#include "zelb_chain/mining/tx/block_head.h"

namespace zelb_chain::mining {

struct StoredHead {
  bool present = false;           // a record is stored under the hash
  std::optional<BlockHead> head;  // it decodes to this head
  bool holds = false;             // whose content hashes to the hash
};

// The store's head under hash; its read's failure as the error.
Result<StoredHead> ReadStoredHead(db::leveldb::LevelDB& store, std::string_view hash);
// The same for a record read already.
StoredHead StoredHeadOf(const std::string& record, std::string_view hash);

}  // namespace zelb_chain::mining
