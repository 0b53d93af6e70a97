// The L2 contract runner: the entry through which the L2 chain starts a
// contract. A `VmRun` holds one transaction's context and a host state
// store; `Run` builds the top frame, runs a creation or a call, and, when
// the run belongs to a block, stores deployed code, commits the host store,
// records the gas used in the state store and the contract events in the
// main store. A run without a block is read-only.
//
// A run that does not commit (read-only, failed or reverted) drops what it
// changed in the runner's store, so a later committing run does not write
// it. Inside a committing run the machine's own rules hold.
//
// A `VmRun` and its store belong to the task that runs it: no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "zelb_l2/l2_chain/evm/storage/storage.h"
#include "zelb_l2/l2_chain/evm/vm/errors.h"
#include "zelb_l2/l2_chain/evm/vm/evm.h"
#include "zelb_l2/proto/go_protos/L2subscribe.pb.h"

namespace zelb_l2::l2_chain::evm {

using common::evmutils::AddressCoin;
using common::evmutils::Int;
using vm::ExecuteResult;
using vm::environment::Block;

inline const utils::Error& ErrMiningRewardTx = ::utils::ErrorConstant("mining reward tx is warn");
inline const utils::Error& ErrContractAddressCollision = ::utils::ErrorConstant("contract address collision");
inline const utils::Error& ErrEventDataTooLong = ::utils::ErrorConstant("事件数据太长");
inline const utils::Error& ErrAmountOutOfRange = ::utils::ErrorConstant("amount out of range");

// The selector of the reward contract's distribute(address[],uint256,uint256).
inline constexpr std::string_view DISTRIBUTE_ID{"\xd0\x55\x8c\x34", 4};
inline constexpr uint64_t kDefaultBlockGasLimit = 10'000'000'000;
inline constexpr size_t kMaxEventDataChars = 65535;

// The reward contract's chain address; nothing assigns it, so it stays empty.
AddressCoin RewardContract();
void SetRewardContract(const AddressCoin& a);

struct RunResult {
  // StorageCache is null: the frame's maps end with the run.
  ExecuteResult result;
  std::vector<go_protos::ContractEventL2> events;
};

class VmRun {
 public:
  AddressCoin from;
  AddressCoin to;
  std::string txHash;
  // None: a read-only run, which leaves its default block here.
  std::optional<Block> block;
  // The events of the last run that produced any.
  std::vector<go_protos::ContractEventL2> contractEvents;
  std::shared_ptr<storage::Storage> s;
  uint64_t gasLimit = 0;
  bool isReward = false;

  // Present: a store with that address's object loaded; absent: a fresh one.
  void SetStorage(const std::optional<AddressCoin>& address);
  void SetBlock(const std::optional<Block>& b) { block = b; }
  void SetTxContext(const AddressCoin& from, const AddressCoin& to, std::string_view txhash, const Int& difficulty,
                    const Int& gasLimit);
  void SetReward(bool flag) { isReward = flag; }
  // In a reward run only, for an object the store holds: balance += value.
  void UpdateCacheObjBalance(const AddressCoin& address, uint64_t value);
  void CacheStorage(const AddressCoin&) {}

  // As the free Run, after making a fresh store when there is none.
  utils::Result<RunResult> Run(std::string_view payload, uint64_t gas, uint64_t gasPrice, uint64_t value,
                               bool isCreate);
};

// Runs over run.s, which the caller sets. A revert is a success with
// ExitOpCode 0xfd; nothing is recorded for it.
utils::Result<RunResult> Run(std::string_view payload, uint64_t gas, uint64_t gasPrice, uint64_t value, bool isCreate,
                             VmRun& run);

// The events of a result's logs, each with TxId = the hex of txHash; data
// over the limit gives its error and no events.
utils::Result<std::vector<go_protos::ContractEventL2>> emitContractEvent(const vm::storage::ResultCache& cache,
                                                                         std::string_view txHash);

// The block of a read-only run: from as coinbase, the local time, the
// highest L2 block, difficulty 0, gas limit 10^10, no hash.
Block defaultBlock(const AddressCoin& from);

}  // namespace zelb_l2::l2_chain::evm
