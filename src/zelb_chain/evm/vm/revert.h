// The text of a reverted frame's data: the one place where the frames turn
// revert data into an error text.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"

namespace zelb_chain::evm::vm {

// An "Error(string)" payload gives its reason; other data of 4 bytes or
// more its lower-case hex; shorter data "invalid data for unpacking".
utils::Result<std::string> RevertReason(std::string_view data);

}  // namespace zelb_chain::evm::vm
