// The counting of witness deposits, community and light-node deposits and
// votes of one block into the ledger's tables and the state store, and the
// community registry's part of it.
//
// Both run in the block-counting thread, one block at a time; each table
// entry is replaced whole, the steps of one transaction are not atomic as a
// group.
#pragma once

#include "zelb_chain/mining/balance_manager.h"

namespace zelb_chain::mining {

void CountDepositAndVote(BalanceManager& ledger, const BlockHeadVO& bhvo);
void CountCommunityVoteReward(const BlockHeadVO& bhvo);

}  // namespace zelb_chain::mining
