// The L2 machine's big-endian encodings: the chain machine's own.
#pragma once

#include "zelb_chain/evm/common/math/big.h"

namespace zelb_l2::l2_chain::evm::common::math {

using namespace ::zelb_chain::evm::common::math;  // NOLINT: the L2 names are these

}  // namespace zelb_l2::l2_chain::evm::common::math
