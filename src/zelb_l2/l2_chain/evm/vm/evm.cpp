/*
 * Instantiates the shared frame template for the L2 machine and ties each frame's interpreter to a
 * memory budget, which children take over from their parent.
 */
#include "zelb_l2/l2_chain/evm/vm/evm.h"

#include "zelb_chain/evm/vm/frame_impl.h"

template class zelb_chain::evm::vm::frame::Frame<zelb_l2::l2_chain::evm::vm::EVM,
                                                zelb_l2::l2_chain::evm::vm::FrameRules>;

namespace zelb_l2::l2_chain::evm::vm {

EVM::EVM(const EVMParam& param, std::unique_ptr<environment::Context> owned, instructions::RunMemory* run)
    : Frame(param, std::move(owned)) {
  // Null marks a top frame, as in New. ownedRun_ dies before the inherited instructions_, which is
  // why the destructor resets the interpreter while the budget still exists.
  if (run == nullptr) {
    ownedRun_ = std::make_unique<instructions::RunMemory>();
    run = ownedRun_.get();
  }
  instructions_ = std::make_unique<instructions::InstructionsContext>(std::any(this), &stack_, &memory_, &storage_,
                                                                      context_, nullptr, &EVM::closure, run);
}

// The interpreter gives the frame's memory back to the run's budget first.
EVM::~EVM() { instructions_.reset(); }

std::unique_ptr<EVM> EVM::New(const EVMParam& param) {
  return std::unique_ptr<EVM>(new EVM(param, nullptr, nullptr));
}

}  // namespace zelb_l2::l2_chain::evm::vm
