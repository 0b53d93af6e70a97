// The pay transaction (class 4): the common part with the checks and balance
// changes of a payment; and the free-gas rule.
#pragma once

#include <string>

#include "zelb_chain/mining/tx/tx_base.h"

namespace zelb_chain::mining {

class Tx_Pay : public TxBase {
 public:
  Tx_Pay() { Type = 4; }

  void BuildHash() override;
  Status CheckSign(const TxContext&) override;
  uint64_t GetSpend() override;
  bool CheckRepeatedTx(const std::vector<TxItrPtr>&, const TxContext&) override { return true; }
  TxItemCountMap CountTxItemsNew(uint64_t height) override;
  // Only for this class itself: a subclass may count otherwise.
  bool CountTxItemsInto(uint64_t height, TxItemSink& sink) override;
  std::string GetVOJSON() override;
};

// Whether the transaction runs on its sender's free-gas allowance; an error
// when it pays gas and its gas is below the minimum. Changes no state. The
// allowance is what the free-gas hooks of ctx's chain answer.
Result<bool> CheckTxFreeGas(TxItr& tx, const TxContext& ctx);

}  // namespace zelb_chain::mining
