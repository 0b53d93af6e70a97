// The production's own finders of a slot's previous block and the
// unconfirmed blocks behind it, with the reward rule: the chain's selection
// links where its options leave them unset. They read the witness schedule
// alone; the chain takes them without knowing the producer. Safe from any
// thread that holds the schedule as its other readers do.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "zelb_chain/mining/block_reward.h"
#include "zelb_chain/mining/witness/witness_chain.h"

namespace zelb_chain::mining {

std::optional<UnconfirmedBlocks> FindUnconfirmedBlock(Witness& slot);
std::optional<UnconfirmedBlocks> CheckUnconfirmedBlock(Witness& slot, const std::string& preHash);
// The reward rule reads the role names in the stores given at each use.
ProductionLinks RealProductionLinks(std::function<db::Stores()> stores);

}  // namespace zelb_chain::mining
