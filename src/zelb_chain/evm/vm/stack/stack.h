// A frame's word stack: words held by value in one array, the last the
// top. Pop, PopN, Swap and Dup rely on the depth test the interpreter makes
// before every instruction (CheckStackDepth); Push does not test the limit.
//
// Belongs to the one task that runs its frame: no locks.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "utils/error.h"
#include "zelb_chain/evm/common/evmutils/evm_int256.h"

namespace zelb_chain::evm::vm::stack {

using Int = common::evmutils::Int;

class Stack {
 public:
  // A limit of zero or less means unlimited.
  explicit Stack(int64_t max);

  std::span<const Int> GetData() const { return data_; }
  int64_t Len() const { return static_cast<int64_t>(data_.size()); }
  int64_t Max() const { return max_; }
  utils::Status CheckStackDepth(int64_t minRequire, int64_t willAdd) const;

  void Push(const Int& v) { data_.push_back(v); }
  void PushN(std::span<const Int> vs) { data_.insert(data_.end(), vs.begin(), vs.end()); }
  Int Pop() {
    Int v = data_.back();
    data_.pop_back();
    return v;
  }
  // Top first.
  std::vector<Int> PopN(int64_t n);
  // The top word, or none on an empty stack.
  Int* Peek() { return data_.empty() ? nullptr : &data_.back(); }
  // The top n in stack order (top last); empty when fewer are present.
  std::vector<Int> PeekN(int64_t n) const;
  // SWAPn: the top with the word n places below it.
  void Swap(int64_t n) { std::swap(data_.back(), data_[data_.size() - 1 - n]); }
  // DUPn: a copy of the n-th word from the top (the top is the first).
  void Dup(int64_t n) { data_.push_back(data_[data_.size() - n]); }

  // The word i places below the top (0 the top itself), for the actions.
  Int& Back(size_t i = 0) { return data_[data_.size() - 1 - i]; }
  void Drop(size_t n) { data_.erase(data_.end() - static_cast<std::ptrdiff_t>(n), data_.end()); }

 private:
  std::vector<Int> data_;
  int64_t max_;
};

}  // namespace zelb_chain::evm::vm::stack
