// The chain settings the node's start-up fixes for the contract machine:
// the address prefix of the chain's addresses. The reward contract itself
// arrives with the contract machine.
//
// Written once during start-up, before any task reads it.
#pragma once

#include <string>
#include <string_view>

namespace zelb_chain::evm {

// Records the chain's address prefix.
void InitRewardContractToLight(std::string_view addrPre);

// The prefix recorded by the start-up; empty before it.
const std::string& ChainAddrPre();

}  // namespace zelb_chain::evm
