// A frame's word stack: words held by value in one array, the last the
// top. Pop, PopN, Swap and Dup rely on the depth test the interpreter makes
// before every instruction (CheckStackDepth); Push does not test the limit.
// The array is the frame's own buffer, made once for a bounded stack, so a
// push is a store and a pop a load, with no capacity test on the way.
//
// Belongs to the one task that runs its frame: no locks.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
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
  Stack(const Stack& o) : Stack(o.max_) { PushN(o.GetData()); }
  Stack& operator=(const Stack& o) {
    if (this != &o) {
      size_ = 0;
      PushN(o.GetData());
    }
    return *this;
  }

  std::span<const Int> GetData() const { return {buf_.get(), size_}; }
  int64_t Len() const { return static_cast<int64_t>(size_); }
  int64_t Max() const { return max_; }
  utils::Status CheckStackDepth(int64_t minRequire, int64_t willAdd) const;

  void Push(const Int& v) {
    if (size_ == cap_) [[unlikely]] {
      Grow(v);
      return;
    }
    buf_[size_++] = v;
  }
  void PushN(std::span<const Int> vs) {
    for (const Int& v : vs) Push(v);
  }
  Int Pop() { return buf_[--size_]; }
  // Top first.
  std::vector<Int> PopN(int64_t n);
  // The top word, or none on an empty stack.
  Int* Peek() { return size_ == 0 ? nullptr : &buf_[size_ - 1]; }
  // The top n in stack order (top last); empty when fewer are present.
  std::vector<Int> PeekN(int64_t n) const;
  // SWAPn: the top with the word n places below it.
  void Swap(int64_t n) { std::swap(buf_[size_ - 1], buf_[size_ - 1 - static_cast<size_t>(n)]); }
  // DUPn: a copy of the n-th word from the top (the top is the first).
  void Dup(int64_t n) { Push(Int(buf_[size_ - static_cast<size_t>(n)])); }

  // For the interpreter's straight-line actions: one past the top word,
  // its new place, and room for `more` words above the top (a bounded
  // stack has it from the start).
  Int* End() { return buf_.get() + size_; }
  void SetEnd(const Int* end) { size_ = static_cast<size_t>(end - buf_.get()); }
  void Reserve(size_t more) {
    if (more > cap_ - size_) [[unlikely]]
      Regrow(size_ + more);
  }
  // The word of these limbs, least significant first, into slot. Stored as
  // two 16-byte halves, as word copies read it: a read of the whole word
  // right after four 8-byte stores would wait for them.
  static void Store(Int* slot, uint64_t l0, uint64_t l1, uint64_t l2, uint64_t l3) {
#if defined(__SSE2__)
    auto* half = reinterpret_cast<__m128i*>(slot);
    _mm_storeu_si128(half, _mm_set_epi64x(static_cast<int64_t>(l1), static_cast<int64_t>(l0)));
    _mm_storeu_si128(half + 1, _mm_set_epi64x(static_cast<int64_t>(l3), static_cast<int64_t>(l2)));
#else
    *slot = Int(Int::Limbs{l0, l1, l2, l3});
#endif
  }

  // The word i places below the top (0 the top itself), for the actions.
  Int& Back(size_t i = 0) { return buf_[size_ - 1 - i]; }
  void Drop(size_t n) { size_ -= n; }

 private:
  // A larger buffer, then v on top (v may live in the old one).
  void Grow(Int v);
  // A buffer of at least n words.
  void Regrow(size_t n);

  // Raw storage: a word is written before it is read, so the buffer is
  // not cleared first.
  struct Release {
    void operator()(Int* p) const { ::operator delete(p); }
  };
  static std::unique_ptr<Int[], Release> Allocate(size_t n) {
    return std::unique_ptr<Int[], Release>(static_cast<Int*>(::operator new(n * sizeof(Int))));
  }

  std::unique_ptr<Int[], Release> buf_;
  size_t size_ = 0;
  size_t cap_ = 0;
  int64_t max_;
};

}  // namespace zelb_chain::evm::vm::stack
