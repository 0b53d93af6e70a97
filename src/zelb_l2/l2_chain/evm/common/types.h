// The L2 machine's Hash, Address and hex conversions: the chain machine's
// own, one implementation for both; and Sha256, the L2 transaction hash.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "zelb_chain/evm/common/bytes.h"
#include "zelb_chain/evm/common/types.h"

namespace zelb_l2::l2_chain::evm::common {

using namespace ::zelb_chain::evm::common;  // NOLINT: the L2 names are these

// SHA3-256 (FIPS 202) of the parts in order; each thread reuses its own
// hasher. Safe from any thread.
std::string Sha256(std::span<const std::string_view> parts);
std::string Sha256(std::initializer_list<std::string_view> parts);

}  // namespace zelb_l2::l2_chain::evm::common
