// The counting of witness deposits, community and light-node deposits and
// votes of one block into the ledger's tables and the state store, and the
// community registry's part of it.
//
// Both run in the block-counting thread, one block at a time; each table
// entry is replaced whole, the steps of one transaction are not atomic as a
// group. A store read that fails is returned as the error; what was
// changed until then is noted for the count's undo.
#pragma once

#include "zelb_chain/mining/ledger/balance_manager.h"

namespace zelb_chain::mining {

Status CountDepositAndVote(BalanceManager& ledger, const BlockHeadVO& bhvo);
Status CountCommunityVoteReward(const db::Stores& stores, const BlockHeadVO& bhvo);

}  // namespace zelb_chain::mining
