/*
 * Turns recorded fee samples into one suggestion: Record fills a ring, and Suggest copies its
 * filled entries under the read lock, then sorts the copies after releasing it, so sorting never
 * holds up a writer. GetBNBPriority and GetFILPriority do this for the two shared histories.
 */
#include "zelbwallet/wallet/coins/priority_history.h"

#include <algorithm>
#include <mutex>

namespace zelbwallet::wallet::coins {

utils::Result<PrioritySuggestion> PriorityHistory::Suggest() const {
  std::vector<double> slow, base, fast;
  slow.reserve(kSize);
  base.reserve(kSize);
  fast.reserve(kSize);
  {
    utils::ReaderLock lock(mu_);
    for (size_t i = 0; i < kSize; ++i) {
      const auto& e = ring_[(current_ + i) % kSize];
      if (!e) continue;
      slow.push_back((*e)[0]);
      base.push_back((*e)[1]);
      fast.push_back((*e)[2]);
    }
  }
  if (slow.empty() || base.empty() || fast.empty()) return utils::Fail(notReady_);
  // Each column is sorted on its own, so the three results may come from different samples. With
  // 20 values index 10 is taken, the 11th smallest; with one, index 0.
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return PrioritySuggestion{median(slow), median(base), median(fast)};
}

utils::Status PriorityHistory::Record(std::vector<double> sample) {
  // Refused before the ring changes, because Suggest reads indexes 0 to 2 unchecked.
  if (sample.size() < 3) return utils::Fail(kErrShortSample);
  utils::WriterLock lock(mu_);
  ring_[current_] = std::move(sample);
  current_ = (current_ + 1) % kSize;
  return {};
}

void PriorityHistory::Clear() {
  utils::WriterLock lock(mu_);
  for (auto& e : ring_) e.reset();
  current_ = 0;
}

PriorityHistory& BNBPriority() {
  static PriorityHistory h(kErrBNBNotReady);
  return h;
}

PriorityHistory& FILPriority() {
  static PriorityHistory h(kErrFILNotReady);
  return h;
}

utils::Result<PrioritySuggestion> GetBNBPriority() { return BNBPriority().Suggest(); }
utils::Result<PrioritySuggestion> GetFILPriority() { return FILPriority().Suggest(); }

}  // namespace zelbwallet::wallet::coins
