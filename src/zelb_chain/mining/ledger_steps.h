// The chain's full counting steps of a block: the ledger's own, with the
// steps whose rules sit above the ledger (the reward distribution, the
// multi-signature classes, the order book). Every ledger that counts
// blocks as the chain does is built with them.
#pragma once

#include <memory>

#include "zelb_chain/mining/ledger/balance_manager.h"

namespace zelb_chain::mining {

class ChainLedgerSteps : public LedgerSteps {
 public:
  Status distributeReward(BalanceManager& bm, const BlockHeadVO& bhvo) override;  // reward_distribution.cpp
  void CountMultTx(BalanceManager& bm, const BlockHeadVO& bhvo) override;         // pool/tx_multsign.cpp
  void handlePool(BalanceManager& bm) override;                                    // token/order_book.cpp
  void Matching(BalanceManager& bm) override;                                      // token/order_book.cpp
};

std::shared_ptr<LedgerSteps> NewLedgerSteps();

}  // namespace zelb_chain::mining
