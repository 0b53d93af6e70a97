/*
 * Instantiates the call frame template for `EVM` and gives each new frame its own interpreter.
 */
#include "zelb_chain/evm/vm/evm.h"

#include "zelb_chain/evm/vm/frame_impl.h"

namespace zelb_chain::evm::vm {

template class frame::Frame<EVM, FrameRules>;

EVM::EVM(const EVMParam& param, std::unique_ptr<environment::Context> owned) : Frame(param, std::move(owned)) {
  // Made in the body, once the base holds the stack, memory, storage and context passed here.
  instructions_ = std::make_unique<instructions::InstructionsContext>(std::any(this), &stack_, &memory_, &storage_,
                                                                      context_, nullptr, &EVM::closure);
}

std::unique_ptr<EVM> EVM::New(const EVMParam& param) { return std::unique_ptr<EVM>(new EVM(param, nullptr)); }

}  // namespace zelb_chain::evm::vm
