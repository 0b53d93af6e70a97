// Fee histories of BNB Smart Chain and Filecoin: rings of the last 20
// samples (slow, base, fast priority fee) and the suggestions taken from
// them as medians.
//
// Each history is guarded by its own read-write lock: any number of readers
// at once, a writer alone. Safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/thread_annotations.h"

namespace zelbwallet::wallet::coins {

inline const utils::Error& kErrBNBNotReady = ::utils::ErrorConstant("not ready for getting BNB priority");
inline const utils::Error& kErrFILNotReady = ::utils::ErrorConstant("not ready for getting recommended priority");
inline const utils::Error& kErrShortSample = ::utils::ErrorConstant("a fee sample needs slow, base and fast");

struct PrioritySuggestion {
  double slow = 0;
  double base = 0;
  double fast = 0;
};

class PriorityHistory {
 public:
  static constexpr size_t kSize = 20;

  explicit PriorityHistory(utils::Error notReady) : notReady_(std::move(notReady)) {}

  // The medians (the upper middle for an even count) of every recorded
  // sample, or the history's "not ready" error while it holds none.
  utils::Result<PrioritySuggestion> Suggest() const;
  // Stores the sample in the current entry and moves on, replacing the
  // oldest once the ring is full.
  utils::Status Record(std::vector<double> sample);
  // Empties the ring (for tests).
  void Clear();

 private:
  const utils::Error notReady_;
  mutable utils::SharedMutex mu_;
  std::array<std::optional<std::vector<double>>, kSize> ring_ GUARDED_BY(mu_);
  size_t current_ GUARDED_BY(mu_) = 0;
};

// The process's histories. Nothing records into them yet: a sampler would.
PriorityHistory& BNBPriority();
PriorityHistory& FILPriority();

utils::Result<PrioritySuggestion> GetBNBPriority();
utils::Result<PrioritySuggestion> GetFILPriority();

}  // namespace zelbwallet::wallet::coins
