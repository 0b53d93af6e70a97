// The L2 balance history: numbered items, each one side of a transaction
// that involves the node's addresses, and per address a numbered list of
// transaction ids, both in the state store.
//
// Counters are recovered from the store on first use, so a restarted node
// goes on numbering instead of overwriting; a store that cannot be read
// for them makes `Add` fail and write nothing, and they are read again on
// the next use. `Add` runs under the history's one lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelb_chain/evm/common/types.h"
#include "zelb_l2/l2_chain/mining/tx_base.h"

namespace zelb_l2::l2_chain::mining {

using ::zelb_chain::evm::common::BigInt;

inline const Error& ErrNilTxItr = ::utils::ErrorConstant("nil txitr");

struct HistoryItem {
  std::optional<BigInt> GenerateId;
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

  // The HistoryItemL2 encoding.
  Result<std::string> Proto() const;
};

class BalanceHistory {
 public:
  Status Add(HistoryItem item);

  // The item key: 01 03 and "<fork>_<id>".
  std::string ItemKey(const BigInt& id) const;
  // The list key of an address: 01 17, "_" and its lower-case text.
  static std::string AccountKey(const AddressCoin& addr);

  BigInt GenerateMaxId();

 private:
  Status recover();
  Status addTx(const TxItrPtr& tx);
  Status addAccountTxToDb(const AddressCoin& addr, std::string_view id);

  std::mutex mu_;
  bool recovered_ = false;                          // guarded by mu_
  BigInt generateMaxId_ = 0;                        // guarded by mu_
  std::map<std::string, uint64_t> maxIdForAccount_;  // guarded by mu_
  int64_t forkNo_ = 0;
};

BalanceHistory& balanceHistoryManager();

}  // namespace zelb_l2::l2_chain::mining
