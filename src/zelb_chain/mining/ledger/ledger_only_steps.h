// For tests below the chain whose ledger never counts a block: the ledger's
// own steps, without those above it. A step above the ledger that runs
// fails the test; a test that counts blocks takes the chain's full steps
// (ledger_steps.h) instead.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "zelb_chain/mining/ledger/balance_manager.h"

namespace zelb_chain::mining {

class LedgerOnlySteps final : public LedgerSteps {
 public:
  Status distributeReward(BalanceManager&, const BlockHeadVO&) override {
    ADD_FAILURE() << "distributeReward runs above the ledger";
    return {};
  }
  void CountMultTx(BalanceManager&, const BlockHeadVO&) override {
    ADD_FAILURE() << "CountMultTx runs above the ledger";
  }
  void handlePool(BalanceManager&) override { ADD_FAILURE() << "handlePool runs above the ledger"; }
  void Matching(BalanceManager&) override { ADD_FAILURE() << "Matching runs above the ledger"; }
};

inline std::shared_ptr<LedgerSteps> LedgerOnly() { return std::make_shared<LedgerOnlySteps>(); }

}  // namespace zelb_chain::mining
