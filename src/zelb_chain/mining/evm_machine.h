// The contract machine of the pool and the ledger over the chain's own
// interpreter (zelb_chain/evm): runs, state stores, token probes and the
// reward contract's decoders and light list.
//
// A run's machine state (VmRun::s) is the interpreter's own run context;
// a VmRun prepared by another machine must not be passed in. Safe from any
// thread as long as each VmRun is used by one task at a time.
#pragma once

#include <memory>

#include "zelb_chain/mining/tx/contract_vm.h"

namespace zelb_chain::mining {

// A machine whose runs read and commit to the chain's stores given (open
// while the machine lives); one per chain, none shared between chains.
std::shared_ptr<ContractMachine> NewEvmContractMachine(const db::Stores& stores);

}  // namespace zelb_chain::mining
