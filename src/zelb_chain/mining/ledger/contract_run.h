// The contract class's pre-execution on the chain's contract machine and
// stores (the members are declared with the class in tx/tx_classes.h and
// defined here, above the model: they read the contract machine's library).
#pragma once

#include "zelb_chain/mining/tx/contract_vm.h"
#include "zelb_chain/mining/tx/tx_classes.h"

namespace zelb_chain::mining {

inline const Error& kErrGasSpendTooMany = ::utils::ErrorConstant("gas spend too many");

// Whether a is the reward contract.
bool IsRewardContract(const AddressCoin& a);

}  // namespace zelb_chain::mining
