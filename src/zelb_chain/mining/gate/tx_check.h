// What stands in front of the pending pool: the check gate that holds
// duplicate tests back while a block is imported, the two check queues of
// transactions received from peers with their readers, and the memory test.
//
// TxCheck, CheckQueue and the process-wide instances are safe to use from
// any thread. The gate waits on an import generation: a waiter is released
// by the end of the import it waited for, even if another one starts at
// once, and a spurious wake-up does not release it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "utils/clock.h"
#include "utils/sync.h"
#include "utils/task_pool.h"
#include "utils/thread_annotations.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/tx/tx_itr.h"

namespace zelb_chain::mining {

class UnpackedTransaction;

class TxCheck {
 public:
  void SetImportTag();
  // Clears the flag and wakes every waiter.
  void ResetImportTag();
  // True when tx is neither pending for its sender nor stored; waits first
  // while an import runs; stored: in the main store of stores. Existence
  // tests run one at a time.
  bool WaitCheck(const db::Stores& stores, const UnpackedTransaction& pending, TxItr& tx);
  bool Importing() const;
  // Threads waiting for an import to end (tests).
  int Waiting() const;

 private:
  mutable utils::Mutex mu_;
  std::condition_variable cv_;
  bool importing_ GUARDED_BY(mu_) = false;
  uint64_t ended_ GUARDED_BY(mu_) = 0;  // imports ended so far
  int waiting_ GUARDED_BY(mu_) = 0;
};

// True when tx is stored in a block and not marked as not imported.
bool checkTxExistsForDb(const db::Stores& stores, TxItr& tx);

// Whether more than 90.0 % of physical memory is in use, from the text of
// /proc/meminfo given by the reader; false (and logged) when it cannot be
// read or makes no sense.
using MemInfoReader = std::function<std::optional<std::string>()>;
bool CheckOutOfMemory(const MemInfoReader& read);
// The same test for admissions, from the process-wide MemorySampler: the
// statistics are read at most once per kMemorySampleEvery, not once per
// transaction.
bool CheckOutOfMemory();
// Replaces the reader the process-wide sampler uses (empty: /proc/meminfo);
// the next check reads at once.
void SetMemInfoReader(MemInfoReader read);

// How long one reading of the memory statistics decides admissions.
inline constexpr std::chrono::milliseconds kMemorySampleEvery{100};

// CheckOutOfMemory(read) taken afresh only when the last reading is `every`
// old by the clock; in between, that reading's verdict. Safe to share
// between threads; a reading is taken under its lock, so callers meanwhile
// wait for the fresh verdict.
class MemorySampler {
 public:
  MemorySampler(MemInfoReader read, std::chrono::nanoseconds every,
                const utils::MonoClock& clock = utils::RealMonoClock());
  bool OutOfMemory();
  // Takes the reader (empty: /proc/meminfo) and forgets the last reading.
  void Reset(MemInfoReader read);

 private:
  const std::chrono::nanoseconds every_;
  const utils::MonoClock& clock_;
  utils::Mutex mu_;
  MemInfoReader read_ GUARDED_BY(mu_);
  std::optional<std::chrono::steady_clock::time_point> taken_ GUARDED_BY(mu_);
  bool outOfMemory_ GUARDED_BY(mu_) = false;
};

// A swap offer as the swap loop sees it; the swap classes implement it.
class SwapCheckItem {
 public:
  virtual ~SwapCheckItem() = default;
  virtual uint64_t GetLockHeight() const = 0;
};
using SwapCheckItemPtr = std::shared_ptr<SwapCheckItem>;

// Where the checked transactions go: the long chain's current height and
// pool, and the swap manager. Unset entries drop the transaction.
struct CheckTargets {
  std::function<uint64_t()> CurrentHeight;
  // The checks' chain; unset: none.
  const TxContext* Tx = nullptr;
  std::function<void(const TxItrPtr&)> PoolAddTx;
  // The swap manager's AddTx as the promoter's step.
  std::function<void(const SwapCheckItemPtr&)> SwapAddTx;
};

inline constexpr size_t kCheckQueueCapacity = 100'000;

// A queue drained by one reader that runs each item's check as a task of
// its own, at most `parallel` at once: the reader holds the next item while
// all are busy and reads no further.
template <class T>
class CheckQueue {
 public:
  using Check = std::function<void(const T&)>;
  explicit CheckQueue(size_t capacity = kCheckQueueCapacity) : queue_(capacity) {}

  // Puts an item in, waiting while the queue is full.
  utils::WaitResult Put(T item) { return queue_.Push(std::move(item)); }
  void Close() { queue_.Close(); }
  size_t Size() const { return queue_.Size(); }

  // The reader's loop: returns when the queue is closed and drained, after
  // the checks it started have ended.
  void Read(size_t parallel, const Check& check);

 private:
  utils::BoundedQueue<T> queue_;
};

template <class T>
void CheckQueue<T>::Read(size_t parallel, const Check& check) {
  auto tokens = std::make_shared<utils::BoundedQueue<bool>>(parallel == 0 ? 1 : parallel);
  while (auto item = queue_.Pop()) {
    if (tokens->Push(true) != utils::WaitResult::kReady) break;
    utils::RunGuarded([tokens, check, v = std::move(*item)] {
      struct Release {
        utils::BoundedQueue<bool>& t;
        ~Release() { t.TryPop(); }
      } release{*tokens};
      check(v);
    });
  }
  // Every started check gives its token back before the reader leaves.
  for (size_t i = 0; i < tokens->Capacity(); ++i) tokens->Push(true);
}

// The two process-wide queues.
CheckQueue<TxItrPtr>& checkTxQueue();
CheckQueue<SwapCheckItemPtr>& checkSwapTxQueue();

// The checks run for each queued transaction.
void checkMulticastTransaction(const TxItrPtr& tx, const CheckTargets& targets);
void checkMulticastSwapTransaction(const SwapCheckItemPtr& tx, const CheckTargets& targets);

// Sets where checked transactions go (the host that builds a chain).
void SetCheckTargets(CheckTargets targets);
// Starts the two readers, each on the process-wide pool under the guard,
// with CPUNUM checks at most. Once per process.
void StartCheckQueues();
// The pool packages' start, in every configuration: the duplicate cache,
// the task table, the gate, the two queues and their readers.
void InitPoolPackages();

}  // namespace zelb_chain::mining
