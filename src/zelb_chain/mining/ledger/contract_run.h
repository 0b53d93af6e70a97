// The contract class's pre-execution and the proxy test of its calls, on
// the chain's contract machine and stores (the members are declared with
// the class in tx/tx_classes.h and defined here, above the model: they run
// the machine and refuse the count they are part of).
#pragma once

#include "zelb_chain/mining/ledger/contract_vm.h"
#include "zelb_chain/mining/tx/tx_classes.h"

namespace zelb_chain::mining {

inline const Error kErrGasSpendTooMany{"gas spend too many"};

// Whether a is the reward contract.
bool IsRewardContract(const AddressCoin& a);

}  // namespace zelb_chain::mining
