/*
 * Reads a block head record by its hash and tells apart nothing stored, a record that does not
 * decode or match, and one whose content hashes to the key.
 */
#include "zelb_chain/mining/tx/stored_head.h"

#include "zelb_chain/config/db_keys.h"

namespace zelb_chain::mining {

StoredHead StoredHeadOf(const std::string& record, std::string_view hash) {
  StoredHead out;
  out.present = true;
  if (auto head = ParseBlockHeadProto(&record)) {
    // Hashed before the move below empties head.
    out.holds = ComputedHash(*head) == hash;
    out.head = std::move(*head);
  }
  return out;
}

Result<StoredHead> ReadStoredHead(db::leveldb::LevelDB& store, std::string_view hash) {
  std::string key(config::DBKEY_BlockHead);
  key.append(hash);
  auto stored = store.Get(key);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return StoredHead{};
  return StoredHeadOf(**stored, hash);
}

}  // namespace zelb_chain::mining
