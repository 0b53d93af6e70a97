// The chain's parallel and read-ahead helpers, in one place: the import
// plan, the encoders of blocks and transactions, the pool and the packing
// use them; no rule calls them.
//
// Safe from any thread; each call's work is its own.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "zelb_chain/mining/tx/tx_itr.h"

namespace zelb_chain::mining::internal {

// Runs fn(i) for every i below n on up to ChainCpuCount() threads, this one
// among them, each taking at least `least` of the items; returns (or
// rethrows what a call on this thread threw) once every call has returned.
void SpreadOverCpus(size_t n, size_t least, const std::function<void(size_t)>& fn);

// Runs here() on this thread and aside() on another one when a second
// processor is free for it (else on this one, after here()); returns once
// both have returned. For work that keeps state per thread in here().
void HereAndAside(const std::function<void()>& here, const std::function<void()>& aside);

// Asks for `lines` cache lines from p on.
inline void PrefetchLines(const void* p, size_t lines = 1) {
  for (size_t o = 0; o < lines * 64; o += 64) __builtin_prefetch(static_cast<const char*>(p) + o);
}

// Asks for what a walk over txs reads of each one (the object, its first
// input, its sender's address and id; each a likely miss, a few hops
// apart) a few transactions ahead of i; called at each i before txs[i] is
// looked at.
void PrefetchTxsAhead(const std::vector<TxItrPtr>& txs, size_t i);

// PrefetchTxsAhead's, and what an encoding of a transaction copies of it
// besides: its inputs' key and signature and its outputs and their
// addresses, each a likely miss.
void PrefetchEncodeAhead(const std::vector<TxItrPtr>& txs, size_t i);

// What a serial walk reads of txs[i] a few transactions ahead: the object,
// and with outputs its outputs.
void PrefetchObjectsAhead(const std::vector<TxItrPtr>& txs, size_t i, bool outputs);

}  // namespace zelb_chain::mining::internal
