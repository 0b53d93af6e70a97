// The chain's address prefix as the contract machine reads it: this
// configuration's `AddrPre` (config.h), the one variable. The start-up
// writes it once (InitRewardContractToLight, in evm/precompiled/); the first
// address conversion that finds it empty sets "IM".
#pragma once

#include <string>
#include <string_view>

#include "zelb_chain/config/config.h"

namespace zelb_chain::config {

inline void SetChainAddrPre(std::string_view addrPre) { SetAddrPre(addrPre); }
inline const std::string& ChainAddrPre() { return AddrPre(); }
inline const std::string& ChainAddrPreOrDefault() { return AddrPreOrDefault(); }

}  // namespace zelb_chain::config
