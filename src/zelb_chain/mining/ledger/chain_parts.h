// The state of one chain that its ledger, its schedule, its producer and the
// chain record share: made with the chain (or with a part built alone) and
// held by each, so two chains in one process share none of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "zelb_chain/mining/ledger/sharded_map.h"
#include "zelb_chain/mining/name/name.h"
#include "zelb_chain/mining/tx/tx_base.h"
#include "zelb_chain/mining/tx/tx_cache.h"

namespace zelb_chain::mining {

struct ChainParts {
  std::atomic<bool> SyncBlockFinish{false};
  std::atomic<int32_t> StopSyncBlock{0};
  // This node deposited as a witness or holds a coming slot.
  std::atomic<bool> AlreadyMining{false};
  // The labelled reward outputs of blocks, by block hash (raw bytes): filed
  // when a block is built or accepted, read and emptied by the rewards.
  ShardedMap<std::string, const std::vector<Vout>> RewardOutputs;
  // The block transactions and heads read or stored by this chain, by
  // their store keys: what one chain cached is never served to another.
  TxCache Cache;
  // The names this chain's counting registered (its snapshot's "name").
  name::NameTable Names;
};

}  // namespace zelb_chain::mining
