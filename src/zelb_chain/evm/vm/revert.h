// The text of a reverted frame's data: the one place where the frames turn
// revert data into an error text. Header-only: both machines' frames use it.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"
#include "zelb_chain/evm/abi/abi.h"

namespace zelb_chain::evm::vm {

// An "Error(string)" payload gives its reason; other data of 4 bytes or
// more its lower-case hex; shorter data "invalid data for unpacking".
inline utils::Result<std::string> RevertReason(std::string_view data) { return abi::UnpackRevert(data); }

}  // namespace zelb_chain::evm::vm
