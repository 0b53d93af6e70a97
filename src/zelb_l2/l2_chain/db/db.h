// The L2 chain's two store handles and the accessors several parts of the
// chain share: the highest block, a transaction's block and the count of
// live contracts. A host opens the stores and sets both handles before it
// calls any accessor; the node's start-up leaves them empty.
//
// Safe from any thread once the handles are set: every store access goes
// through the overlay, and count changes run one at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zelb_chain/db/big.h"
#include "zelb_l2/l2_chain/db/leveldb/leveldb.h"

namespace zelb_l2::l2_chain::db {

using ::zelb_chain::db::BigInt;
using utils::Result;
using utils::Status;

inline constexpr int LevelDbType = 0;
inline constexpr int LevelTempDbType = 1;

// The main store and the state store.
inline leveldb::LevelDB* Database = nullptr;
inline leveldb::LevelDB* LevelTempDB = nullptr;

// 8 bytes little-endian under 00 03; 0 for anything else.
uint64_t GetHighstBlock();
std::string BuildTxToBlockHash(std::string_view id);
// The block hash of a transaction; empty when it is in no block.
Result<std::string> GetTxToBlockHash(std::string_view id);

// The magnitude, big-endian without leading zero bytes (empty for 0). The
// figure reads 0 when the record cannot be read; a change then fails and
// writes nothing.
BigInt GetContractCount();
Status SetContractCount(const BigInt& count);
Status IncContractCount(const BigInt& amount);
// Never below 0: a larger amount leaves an empty record.
Status DecContractCount(const BigInt& amount);

}  // namespace zelb_l2::l2_chain::db
