/*
 * Holds the stack's slower paths: making and enlarging its buffer, the depth test, and the copies
 * of several words.
 */
#include "zelb_chain/evm/vm/stack/stack.h"

#include <algorithm>

#include "zelb_chain/evm/vm/errors.h"

namespace zelb_chain::evm::vm::stack {

// The body reads the max argument, not max_, so an unlimited stack starts with 16 words.
Stack::Stack(int64_t max) : max_(max <= 0 ? std::numeric_limits<int64_t>::max() : max) {
  // One buffer for a bounded frame stack; an unbounded one grows.
  const size_t cap = max > 0 && max <= 4096 ? static_cast<size_t>(max) : 16;
  buf_ = Allocate(cap);
  cap_ = cap;
}

void Stack::Regrow(size_t n) {
  // Doubling keeps repeated pushes cheap: a full buffer of 16 asked for 17 becomes 32.
  const size_t cap = std::max(n, cap_ * 2);
  auto bigger = Allocate(cap);
  std::copy(buf_.get(), buf_.get() + size_, bigger.get());
  buf_ = std::move(bigger);
  cap_ = cap;
}

void Stack::Grow(Int v) {
  Regrow(size_ + 1);
  buf_[size_++] = v;
}

utils::Status Stack::CheckStackDepth(int64_t minRequire, int64_t willAdd) const {
  if (Len() < minRequire) return utils::Fail(ErrStackUnderFlow);
  // Subtracts from the limit because Len() + willAdd could overflow on an unlimited stack. With a
  // limit of 1024 and one word to add, 1023 words pass and 1024 fail.
  if (willAdd > 0 && Len() > max_ - willAdd) return utils::Fail(ErrStackOverFlow);
  return {};
}

std::vector<Int> Stack::PopN(int64_t n) {
  std::vector<Int> out;
  out.reserve(static_cast<size_t>(n));
  // Needs n between 0 and Len(), which the depth test must have established.
  for (int64_t i = 0; i < n; ++i) out.push_back(buf_[size_ - 1 - static_cast<size_t>(i)]);
  size_ -= static_cast<size_t>(n);
  return out;
}

std::vector<Int> Stack::PeekN(int64_t n) const {
  if (n < 0 || Len() < n) return {};
  return std::vector<Int>(buf_.get() + size_ - static_cast<size_t>(n), buf_.get() + size_);
}

}  // namespace zelb_chain::evm::vm::stack
