/*
 * Takes the text out of revert data by handing it unchanged to abi::UnpackRevert.
 */
#include "zelb_chain/evm/vm/revert.h"

#include "zelb_chain/evm/abi/abi.h"

namespace zelb_chain::evm::vm {

utils::Result<std::string> RevertReason(std::string_view data) { return abi::UnpackRevert(data); }

}  // namespace zelb_chain::evm::vm
