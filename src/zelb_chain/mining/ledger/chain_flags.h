// The flags of one chain that its ledger, its schedule and the chain record
// share: made with the chain (or with a part built alone) and held by each.
#pragma once

#include <atomic>
#include <cstdint>

namespace zelb_chain::mining {

struct ChainFlags {
  std::atomic<bool> SyncBlockFinish{false};
  std::atomic<int32_t> StopSyncBlock{0};
  // This node deposited as a witness or holds a coming slot.
  std::atomic<bool> AlreadyMining{false};
};

}  // namespace zelb_chain::mining
