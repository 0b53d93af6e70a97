// The L2 block head as the transaction model reads it, and the lookups in
// the L2 stores through which the model finds stored transactions, block
// heads, gas used and reward records.
//
// Every lookup may run in many tasks at once: the caches are guarded by
// their own locks, the stores by theirs. FindTx waits for the fork record,
// at most FindTxWait().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/lru_cache.h"
#include "zelb_l2/l2_chain/evm/precompiled/precompiled.h"
#include "zelb_l2/l2_chain/mining/tx_base.h"

namespace zelb_l2::l2_chain::mining {

inline const Error& ErrInvalidTxId = ::utils::ErrorConstant("invalid transaction id");

struct BlockHead {
  std::string Hash;
  uint64_t Height = 0;
  uint64_t GroupHeight = 0;
  uint64_t GroupHeightGrowth = 0;
  std::string Previousblockhash;
  std::string Nextblockhash;
  uint64_t NTx = 0;
  std::string MerkleRoot;
  std::vector<std::string> Tx;
  int64_t Time = 0;
  AddressCoin Witness;
  std::string Sign;
  std::vector<std::string> ExtSign;
  uint64_t Nonce = 0;  // the record has none
};

Result<BlockHead> ParseBlockHeadProto(std::string_view bytes);
// "db key not find" for an absent or empty record.
Result<BlockHead> LoadBlockHeadByHash(std::string_view hash);

// The transaction and item caches, keyed by the whole store key. The LRU
// reorders itself on every hit, so each lookup takes its cache's lock
// exclusively.
class Cache {
 public:
  explicit Cache(int maxEntries = 0) : txCache_(maxEntries), itemCache_(maxEntries) {}
  std::optional<TxItrPtr> FindTxInCache(std::string_view key);
  void AddTx(std::string key, TxItrPtr tx);
  void AddItem(std::string key, TxItrPtr tx);

 private:
  std::mutex txMu_;
  utils::Cache<std::string, TxItrPtr> txCache_;  // guarded by txMu_
  std::mutex itemMu_;
  utils::Cache<std::string, TxItrPtr> itemCache_;  // guarded by itemMu_
};

// None until a host creates one.
void SetTxCache(std::shared_ptr<Cache> c);
std::shared_ptr<Cache> TxCache();

// The fork record as the lookups read it: loaded yet, and the current height.
struct Forks {
  std::atomic<bool> init{false};
  std::atomic<uint64_t> currentBlock{0};
};
Forks& forks();

// How long FindTx waits for the fork record (10 s unless set).
void SetFindTxWait(std::chrono::milliseconds wait);
std::chrono::milliseconds FindTxWait();

// The class comes from the id's first 8 bytes (little-endian); a shorter id
// is refused with "invalid transaction id".
Result<TxItrPtr> LoadTxBase(std::string_view id);

inline constexpr int kTxStateUnknown = 1;
inline constexpr int kTxStateInBlock = 2;
inline constexpr int kTxStateExpired = 3;
struct FoundTx {
  TxItrPtr tx;  // null when unknown
  int code = kTxStateUnknown;
  std::optional<std::string> blockHash;
};
FoundTx FindTx(std::string_view id);

// The state store's record (where the runner writes it), else the main
// store's; 0 unless exactly 8 bytes.
uint64_t GetContractTxGasUsed(std::string_view id);

// The reward events of a transaction in the block at height.
Result<std::vector<evm::precompiled::LogRewardHistoryV0>> getMineTx(std::string_view id, uint64_t height);

// The event record key: 00 08 and the height's minimal big-endian bytes.
std::string BlockEventKey(uint64_t height);

}  // namespace zelb_l2::l2_chain::mining
