// What the pool and the contract class ask of the contract machine: a run
// with its state store, the run itself, the reward contract's address, vote
// payload decoders and light-node list. Each chain owns its machine (the host
// hands it to NewChain) and reaches it through its TxContext; a chain
// without one fails every run with "contract execution unavailable".
//
// A VmRun is used by one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelb_chain/db/big.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/tx/tx_base.h"
#include "zelb_chain/protos/go_protos/subscribe.pb.h"

namespace zelb_chain::mining {

struct ExecuteResult {
  std::string ResultData;
  uint64_t GasLeft = 0;
  uint8_t ExitOpCode = 0;  // 253: reverted
};

inline constexpr uint8_t kOpRevert = 253;

struct RunOutcome {
  std::string Result;
  ExecuteResult Exec;
  std::optional<Error> Err;
  // The contract events of a committing run.
  std::vector<go_protos::ContractEvent> Events;
};

// The block a committing run belongs to; Hash is 32 bytes, big-endian.
struct VmBlock {
  AddressCoin Coinbase;
  int64_t Timestamp = 0;
  uint64_t Number = 0;
  uint64_t Difficulty = 0;
  uint64_t GasLimit = 0;
  std::string Hash;
};

// One contract run.
struct VmRun {
  AddressCoin from, to;
  std::string txHash;
  int64_t timestamp = 0;
  uint64_t height = 0;
  bool hasBlock = false;  // none: a default block context
  VmBlock block;          // read when hasBlock
  std::vector<std::string> contractEvents;
  std::shared_ptr<void> s;  // the machine's state store
  uint64_t gasLimit = 0;
  bool isReward = false;
  std::string payload;
};

struct VotePayload {
  uint64_t Kind = 0;  // 0 none, 1 community, 2 vote, 3 light
  AddressCoin Target;
  bool Add = false;
  db::BigInt Amount;  // UnpackPayloadForCheck only
};

struct Light {
  AddressCoin Addr;
  uint64_t C = 0;
  uint64_t Vote = 0;
  uint64_t Score = 0;
  std::string Cname;
  uint64_t BlockHeight = 0;
  std::string Name;
  uint64_t Ratio = 0;
};

class ContractMachine {
 public:
  virtual ~ContractMachine() = default;
  // The chain's stores, handed anew when the chain's stores change; the
  // runs started afterwards read them.
  virtual void SetStores(const db::Stores&) {}
  // A store preloaded with the listed addresses' state, or for an empty
  // list a fresh one over the two stores.
  virtual void SetStorage(VmRun& run, const std::vector<AddressCoin>& addrs) = 0;
  // Runs on the run's state store.
  virtual RunOutcome Run(std::string_view payload, uint64_t gasLimit, uint64_t gasPrice, uint64_t value, bool deploy,
                         VmRun& run) = 0;
  // Runs on a fresh state store.
  virtual RunOutcome RunFresh(VmRun& run, std::string_view payload, uint64_t gasLimit, uint64_t gasPrice,
                              uint64_t value, bool deploy) = 0;
  // Whether a is the machine's reward contract.
  virtual bool IsRewardContract(const AddressCoin& a) = 0;
  virtual VotePayload UnpackPayloadV1(std::string_view payload) = 0;
  virtual VotePayload UnpackPayloadForCheck(std::string_view payload) = 0;
  virtual std::vector<Light> GetLightList(const std::vector<AddressCoin>& addrs) = 0;
  // Copies the run's state of the address into the process-wide contract
  // cache.
  virtual void CacheStorage(VmRun&, const AddressCoin&) {}
  // A store read of the run's state that failed (the run then rests on
  // values never read), or success.
  virtual utils::Status ReadStatus(VmRun&) { return {}; }
  // Read-only probes of a new contract: the token record and whether the
  // contract answered.
  virtual std::pair<db::Erc20Info, bool> CheckErc20(VmRun&, const AddressCoin&, const AddressCoin&) {
    return {{}, false};
  }
  virtual std::pair<db::Erc721Info, bool> CheckErc721(VmRun&, const AddressCoin&, const AddressCoin&) {
    return {{}, false};
  }
  virtual std::pair<db::Erc1155Info, bool> CheckErc1155(VmRun&, const AddressCoin&, const AddressCoin&) {
    return {{}, false};
  }
};

}  // namespace zelb_chain::mining
