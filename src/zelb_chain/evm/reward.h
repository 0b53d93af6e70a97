// The chain's address prefix as the contract machine reads it: the chain
// configuration's `AddrPre` (zelb_chain/config/config.h), the one variable.
// The start-up writes it once (InitRewardContractToLight, in precompiled/);
// the first address conversion that finds it empty sets "IM".
#pragma once

#include <string>
#include <string_view>

#include "zelb_chain/config/config.h"

namespace zelb_chain::evm {

inline void SetChainAddrPre(std::string_view addrPre) { config::SetAddrPre(addrPre); }
inline const std::string& ChainAddrPre() { return config::AddrPre(); }
inline const std::string& ChainAddrPreOrDefault() { return config::AddrPreOrDefault(); }

}  // namespace zelb_chain::evm
