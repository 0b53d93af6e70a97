#include "zelb_chain/evm/vm/stack/stack.h"

#include <algorithm>

#include "zelb_chain/evm/vm/errors.h"

namespace zelb_chain::evm::vm::stack {

Stack::Stack(int64_t max) : max_(max <= 0 ? std::numeric_limits<int64_t>::max() : max) {
  // One allocation for a bounded frame stack; an unbounded one grows.
  if (max > 0 && max <= 4096) data_.reserve(static_cast<size_t>(max));
}

utils::Status Stack::CheckStackDepth(int64_t minRequire, int64_t willAdd) const {
  if (Len() < minRequire) return utils::Fail(ErrStackUnderFlow);
  if (willAdd > 0 && Len() > max_ - willAdd) return utils::Fail(ErrStackOverFlow);
  return {};
}

std::vector<Int> Stack::PopN(int64_t n) {
  std::vector<Int> out(data_.rbegin(), data_.rbegin() + n);
  data_.erase(data_.end() - n, data_.end());
  return out;
}

std::vector<Int> Stack::PeekN(int64_t n) const {
  if (n < 0 || Len() < n) return {};
  return std::vector<Int>(data_.end() - n, data_.end());
}

}  // namespace zelb_chain::evm::vm::stack
