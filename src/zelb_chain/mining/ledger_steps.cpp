#include "zelb_chain/mining/ledger_steps.h"

#include "zelb_chain/mining/pool/tx_multsign.h"
#include "zelb_chain/mining/reward_distribution.h"
#include "zelb_chain/mining/token/order_book.h"

namespace zelb_chain::mining {

Status ChainLedgerSteps::distributeReward(BalanceManager& bm, const BlockHeadVO& bhvo) {
  return mining::distributeReward(bm, bhvo);
}

void ChainLedgerSteps::CountMultTx(BalanceManager& bm, const BlockHeadVO& bhvo) { mining::CountMultTx(bm, bhvo); }

void ChainLedgerSteps::handlePool(BalanceManager& bm) { HandleBookPool(bm); }

void ChainLedgerSteps::Matching(BalanceManager& bm) { MatchBook(bm); }

std::shared_ptr<LedgerSteps> NewLedgerSteps() { return std::make_shared<ChainLedgerSteps>(); }

}  // namespace zelb_chain::mining
