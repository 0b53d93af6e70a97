// The name resolver, the built-in contract at the machine address 0x5:
// does a domain name resolve to a destination for a coin type.
//
// Each resolution is a read-only run on its own VmRun and a fresh host
// store; the interface is parsed once, at first use. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "zelb_chain/db/db.h"
#include "zelb_chain/evm/abi/abi.h"

namespace zelb_chain::evm::precompiled::ens {

using common::BigInt;

extern const std::string_view kResolverAbiText;

const abi::ABI& ResolverAbi();

// The resolver's answer to addr(NameHash(name), coinType) asked by the
// address text from, run over the chain stores given, as text; empty on any
// failure.
std::string getDomainResolver(const db::Stores& stores, std::string_view from, std::string_view name,
                              const BigInt& coinType);

// False without asking when the coin type's low 64 bits exceed 10; else the
// answer must be non-empty and equal dst byte for byte.
bool CheckDomainResolve(const db::Stores& stores, std::string_view from, std::string_view name, std::string_view dst,
                        const BigInt& coinType);

}  // namespace zelb_chain::evm::precompiled::ens
