// The chain's address prefix `AddrPre` as the contract machine reads it.
// The start-up writes it once (InitRewardContractToLight, in precompiled/);
// the first address conversion that finds it empty sets "IM".
//
// Safe from any thread: each value is published whole and never freed, so
// a reader holds a complete prefix even while another thread sets one.
#pragma once

#include <string>
#include <string_view>

namespace zelb_chain::evm {

// Replaces the prefix.
void SetChainAddrPre(std::string_view addrPre);

// The prefix as set; empty before the start-up sets it.
const std::string& ChainAddrPre();

// The prefix, first set to "IM" if it is still empty: the default is
// written once however many threads race for it.
const std::string& ChainAddrPreOrDefault();

}  // namespace zelb_chain::evm
