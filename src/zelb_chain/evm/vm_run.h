// The contract runner: the one entry through which the chain starts a
// contract. A `VmRun` holds one transaction's context and a host state
// store; `Run` builds the top frame, runs a creation or a call, and, when
// the run belongs to a block, stores deployed code, commits the host store
// and records gas used, contract events and internal transfers in the
// chain's main store. A run without a block is read-only: nothing is
// committed or recorded.
//
// A `VmRun` and its store belong to the task that runs it: no locks.
// `CacheStorage` writes a contract-object cache (its machine's), which has
// its own mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "zelb_chain/evm/storage/state.h"
#include "zelb_chain/evm/vm/errors.h"
#include "zelb_chain/evm/vm/evm.h"
#include "zelb_chain/protos/go_protos/subscribe.pb.h"

namespace zelb_chain::evm {

using AddressCoin = keystore::v2::coin_address::AddressCoin;
using Int = common::evmutils::Int;
using vm::ExecuteResult;
using vm::environment::Block;

inline const utils::Error& ErrMiningRewardTx = ::utils::ErrorConstant("mining reward tx is warn");
inline const utils::Error& ErrCommitNeedsBlock = ::utils::ErrorConstant("committing run needs a block number and hash");
inline const utils::Error& ErrTooManyTopics = ::utils::ErrorConstant("事件数据太多");
inline const utils::Error& ErrTopicEmpty = ::utils::ErrorConstant("topic can not empty");
inline const utils::Error& ErrTopicTooLong = ::utils::ErrorConstant("topic too long");
inline const utils::Error& ErrEventDataTooLong = ::utils::ErrorConstant("事件数据太长");

// The selector of the reward contract's distribute call.
inline constexpr std::string_view DISTRIBUTE_ID{"\xd0\x55\x8c\x34", 4};

inline constexpr uint64_t kDefaultBlockGasLimit = 10'000'000'000;
inline constexpr size_t kMaxTopics = 15;
inline constexpr size_t kMaxTopicChars = 255;
inline constexpr size_t kMaxEventDataChars = 65535;

struct RunResult {
  // StorageCache is null: the frame's maps end with the run.
  ExecuteResult result;
  std::vector<go_protos::ContractEvent> events;
};

// Copies of contract records, by address text: one per contract machine,
// written by its runs; safe from any thread.
class ContractObjectCache {
 public:
  void Put(const std::string& addressText, const storage::StateObject& obj);
  // A copy of the record, if any.
  std::optional<storage::StateObject> Get(const std::string& addressText) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, storage::StateObject> objs_;  // guarded by mu_
};

class VmRun {
 public:
  AddressCoin from;
  AddressCoin to;
  std::string txHash;
  int64_t timestamp = 0;
  uint64_t height = 0;
  // None: read-only runs.
  std::optional<Block> block;
  // The events of the last committing run.
  std::vector<go_protos::ContractEvent> contractEvents;
  // The chain stores a fresh host store is made over.
  db::Stores stores;
  std::shared_ptr<storage::Storage> s;
  uint64_t gasLimit = 0;
  bool isReward = false;
  std::string payload;

  // Over stores. Non-empty: a store with those records loaded; empty: a
  // fresh store.
  void SetStorage(const std::vector<AddressCoin>& addresses);
  void SetBlock(const Block& b) { block = b; }
  void SetReward(bool flag) { isReward = flag; }
  void SetTxContext(const AddressCoin& from, const AddressCoin& to, std::string_view txhash, int64_t timestamp,
                    uint64_t height, const Int& difficulty, const Int& gasLimit);
  // Copies the store's record of the address into the cache.
  void CacheStorage(ContractObjectCache& cache, const AddressCoin& address);
  // In a reward run only, for a record the store holds.
  void UpdateCacheObjBalance(const AddressCoin& address, uint64_t value);

  // As the free Run, on a fresh host store taken right after the refusal
  // check: its writes are committed only by its own committing run.
  utils::Result<RunResult> Run(std::string_view payload, uint64_t gas, uint64_t gasPrice, uint64_t value,
                               bool isCreate);
};

// Runs over run.s, which the caller sets. A revert is a success with
// ExitOpCode 0xfd and nothing committed.
utils::Result<RunResult> Run(std::string_view payload, uint64_t gas, uint64_t gasPrice, uint64_t value, bool isCreate,
                             VmRun& run);

// The events of a result (address text order, then log order), each with
// TxId = the hex of txHash; any limit broken gives its error and no events.
utils::Result<std::vector<go_protos::ContractEvent>> emitContractEvent(const vm::storage::ResultCache& cache,
                                                                       std::string_view txHash);
// The internal transfers as one JSON array, "null" when there are none.
std::string emitContractInternalTx(const vm::storage::ResultCache& cache);

// The block a read-only run uses: from as coinbase, the time (network time
// when 0), the height (the highest the stores hold when 0), gas limit 10^10,
// no hash.
Block defaultBlock(const db::Stores& stores, const AddressCoin& from, int64_t timestamp, uint64_t height);

}  // namespace zelb_chain::evm
