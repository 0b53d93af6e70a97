// The chain's numbered transaction history: items under one chain-wide
// counter, and per address the numbered list of the transactions that touch
// it, both in the state store; read back newest first.
//
// `Add` runs in the block-counting task only; the per-address counts are a
// concurrent table that other threads may read meanwhile, and `Get`,
// `GetDesc` read the store from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelb_chain/db/big.h"
#include "zelb_chain/mining/ledger/sharded_map.h"
#include "zelb_chain/mining/snapshot/snapshot.h"
#include "zelb_chain/mining/tx/tx_base.h"
#include "zelb_chain/protos/go_protos/history_item.pb.h"

namespace zelb_chain::mining {

inline const Error& kErrNilTxitr = ::utils::ErrorConstant("nil txitr");

struct HistoryItem {
  std::optional<db::BigInt> GenerateId;
  bool IsIn = false;
  uint64_t Type = 0;
  std::vector<AddressCoin> InAddr;
  std::vector<AddressCoin> OutAddr;
  uint64_t Value = 0;
  std::string Txid;
  uint64_t Height = 0;
  std::string Payload;
  bool isCustomTx = false;
  int64_t Timestamp = 0;
  std::string BlockHash;

  Result<std::string> Proto() const;
};

// No bytes: no item and no error.
Result<std::optional<HistoryItem>> ParseHistoryItem(std::string_view bs);
// A transaction class's entry; an empty GenerateId asks for the next number.
HistoryItem HistoryItemFromRecord(const go_protos::HistoryItem& rec);

struct HistoryLinks {
  // The chain's stored transaction of an id.
  std::function<TxItrPtr(std::string_view id)> FindTx;
  // The reward contract's address, when the chain has one.
  std::function<std::optional<AddressCoin>()> RewardContract;
  // The chain's stores, which hold the items and lists (the state store),
  // asked at each use; unset: none, and nothing is read or written.
  std::function<db::Stores()> Stores;
};

class BalanceHistory : public snapshot::SnapshotMgr {
 public:
  BalanceHistory() = default;
  explicit BalanceHistory(HistoryLinks links) : links_(std::move(links)) {}

  Status Add(HistoryItem item);
  std::vector<HistoryItem> Get(const std::optional<db::BigInt>& start, uint64_t count) const;
  std::vector<HistoryItem> GetDesc(uint64_t offset, uint64_t count) const;

  std::string SnapshotName() const override { return "balance_history"; }
  Result<std::string> SnapshotSerialize() override;
  Status SnapshotDeSerialize(const std::string& record) override;

  db::BigInt GenerateMaxId() const;
  uint64_t AccountCount(std::string_view b58) const;
  uint64_t ForkNo() const;
  void SetLinks(HistoryLinks links);
  // The store key of an item number.
  std::string ItemKey(const db::BigInt& id) const;

  // Internal steps, public for tests.
  Status addTx(const TxItrPtr& tx);
  Status addAccountTxToDb(const AddressCoin& addr, std::string_view txid);

 private:
  bool IsRewardContract(const std::vector<AddressCoin>& out) const;
  db::Stores StoresNow() const;
  std::vector<HistoryItem> ReadDown(const db::BigInt& start, uint64_t n) const;

  mutable std::mutex mu_;  // guards the counter, ForkNo and links_
  HistoryLinks links_;
  db::BigInt generateMaxId_ = 0;
  uint64_t forkNo_ = 0;
  ShardedMap<std::string, const uint64_t> accounts_;  // lower-cased Base58 text → list length
};

// The links to a chain's own stores, as stores gives them at each use:
// transactions from the main store (FindStoredTx, through the cache when
// given, which they keep alive), the items and lists in the state store,
// and the reward contract of the chain's address prefix.
class TxCache;
HistoryLinks ChainHistoryLinks(std::shared_ptr<TxCache> cache, std::function<db::Stores()> stores);

// The process-wide history, registered as a snapshot participant by
// InitBalanceHistory (the package start). The package start runs before
// any chain is made and links it to the process's store handles; the long
// chain, once set, links it to its own stores (SetLongChain).
BalanceHistory& GetBalanceHistory();
void InitBalanceHistory();

}  // namespace zelb_chain::mining
