/*
 * Each operation tests the depth before it calls the base's, so a refused call has moved no item.
 */
#include "zelb_l2/l2_chain/evm/vm/stack/stack.h"

#include "zelb_l2/l2_chain/evm/vm/errors.h"

namespace zelb_l2::l2_chain::evm::vm::stack {

utils::Result<Int> Stack::Pop() {
  if (Len() < 1) return utils::Fail(ErrStackUnderFlow);
  return Base::Pop();
}

utils::Result<std::vector<Int>> Stack::PopN(int64_t n) {
  if (n < 0 || Len() < n) return utils::Fail(ErrStackUnderFlow);
  return Base::PopN(n);
}

utils::Status Stack::Swap(int64_t n) {
  // The item n places below the top needs n + 1 items: Swap(2) on two items fails.
  if (n < 1 || Len() < n + 1) return utils::Fail(ErrStackUnderFlow);
  Base::Swap(n);
  return {};
}

utils::Status Stack::Dup(int64_t n) {
  if (n < 1 || Len() < n) return utils::Fail(ErrStackUnderFlow);
  Base::Dup(n);
  return {};
}

}  // namespace zelb_l2::l2_chain::evm::vm::stack
