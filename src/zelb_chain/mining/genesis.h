// The first block of a chain and its installation. Block 1 has no
// predecessor slot for the import to attach it to, so a host whose stores
// are empty installs it directly: stored and counted, made the current
// block, held by its producer's slot in group 1 (whose chain it alone
// confirms), and the schedule laid out ahead of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelb_chain/mining/tx/block_head.h"

namespace zelb_chain::mining {

class Chain;

struct GenesisWitness {
  std::string Prk;  // Ed25519 private key (seed and public key)
  std::string Name;
  uint16_t Rate = 0;
};

struct GenesisBalance {
  AddressCoin Addr;
  uint64_t Value = 0;
};

struct GenesisOptions {
  // In deposit order. The producer is the witness the chain's first
  // election puts in the first slot.
  std::vector<GenesisWitness> Witnesses;
  // Paid by the block's reward transaction. The deposits of block 1 take
  // nothing from their witnesses' balances.
  std::vector<GenesisBalance> Balances;
  int64_t Time = 0;  // Unix seconds
  uint64_t Deposit = 0;  // 0: the configured witness deposit
};

inline const Error& kErrGenesisNoWitness = ::utils::ErrorConstant("genesis: no witness");
inline const Error& kErrGenesisNotEmpty = ::utils::ErrorConstant("genesis: the chain already has blocks");
inline const Error& kErrGenesisNoSlot = ::utils::ErrorConstant("genesis: the producer holds no slot of group 1");
inline const Error& kErrGenesisStoresHoldState = ::utils::ErrorConstant(
    "genesis: the stores hold counted state but no snapshot of it (an install that did not finish); start on empty "
    "stores");

// Block 1: a reward transaction paying the balances, then one deposit-in
// per witness, in the witnesses' order; signed by the producer.
Result<BlockHeadVO> BuildGenesisBlock(const GenesisOptions& o);

// Installs block 1 into a chain that has none, and stores that hold no
// counted state; the stores are written out with the snapshot of height 1
// in one commit (under the work-mode lock, which the caller must not hold).
Status InstallGenesis(Chain& chain, BlockHeadVO genesis);

}  // namespace zelb_chain::mining
