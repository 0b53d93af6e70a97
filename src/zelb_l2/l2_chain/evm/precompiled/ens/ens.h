// The name resolver, the built-in contract at the machine address 0x05:
// does a domain name resolve to a destination for a coin type.
//
// Each resolution is a read-only run on its own runner and a fresh host
// store; the interface is parsed once, at first use. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zelb_l2/l2_chain/evm/abi/abi.h"
#include "zelb_l2/l2_chain/evm/common/evmutils/tools.h"

namespace zelb_l2::l2_chain::evm::precompiled::ens {

extern const std::string_view kResolverAbiText;
const abi::ABI& ResolverAbi();

inline constexpr uint64_t kResolveGas = 9'000'000;
inline constexpr int64_t kMaxCoinType = 10;

// The resolver's chain address: machine address 0x05 under the L2 prefix.
common::evmutils::AddressCoin ResolverAddress();

// The resolver's answer to addr(NameHash(name), coinType) asked by the
// address text from, as text; empty on any failure.
std::string getDomainResolver(std::string_view from, std::string_view name, int64_t coinType);

// False without asking for a coin type above 10; else the answer must be
// non-empty and equal dst byte for byte.
bool CheckDomainResolve(std::string_view from, std::string_view name, std::string_view dst, int64_t coinType);

}  // namespace zelb_l2::l2_chain::evm::precompiled::ens
