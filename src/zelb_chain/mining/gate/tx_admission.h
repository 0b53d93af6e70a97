// What the pending pool and the swap pool share of admission: the limiter
// tokens a transaction takes and gives back, the duplicate cache's lock and
// its removals, and the refusals both give.
//
// Safe from any thread: the limiter's takes and returns run under one lock,
// the duplicate cache's test-and-store and its removals under addtxlock.
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include "zelb_chain/mining/cache/cache.h"
#include "zelb_chain/mining/tx/tx_itr.h"

namespace zelb_chain::mining {

// The limiter method the pool meters itself under.
inline constexpr std::string_view limiter_handletx = "handleTxLimit";

inline const Error& kErrOutOfMemory = ::utils::ErrorConstant("out of memory");
inline const Error& kErrTxLimited = ::utils::ErrorConstant("tx limited");
inline const Error& kErrCacheTxExisted = ::utils::ErrorConstant("cache tx existed");

// The duplicate cache's test-and-store and its removals.
inline std::mutex addtxlock;

// msg, a colon and a blank, then the cause's text; Is() finds the cause.
Error WrapTxError(std::string_view msg, const Error& cause);

// Limiter tokens of a transaction, under the limiter lock: class 1 is free;
// classes 2, 3 and 20 pay ContractExtraUsed above their gas used.
bool AddTxLimit(TxItr& tx);
void DelTxLimit(TxItr& tx);
// Removes an entry of the pool's duplicate cache under addtxlock.
void DelCacheTx(cache::Cache& dups, std::string_view key);
void DelCacheTxAndLimit(cache::Cache& dups, std::string_view key, TxItr& tx);
// DelCacheTxAndLimit of each, under one hold of each lock.
void DelCacheTxsAndLimit(cache::Cache& dups, const std::vector<TxItrPtr>& txs);

}  // namespace zelb_chain::mining
