/*
 * Shares loops out between the calling thread and pool helpers, and asks the processor early for
 * memory a walk will soon read. SpreadOverCpus hands out indices from one atomic counter and keeps
 * its frame alive on a latch; HereAndAside runs on top of it with two items. The prefetch
 * functions look eight, four and two entries ahead, the nearer ones being followed through more
 * pointers.
 */
#include "zelb_chain/mining/tx/spread.h"

#include <atomic>
#include <latch>
#include <thread>

#include "utils/task_pool.h"
#include "zelb_chain/mining/tx/tx_base.h"

namespace zelb_chain::mining::internal {

void SpreadOverCpus(size_t n, size_t least, const std::function<void(size_t)>& fn) {
  // With 8 processors, 10 items and least 4 this gives 2 workers; 7 items give 1 and the plain
  // loop runs. The inner max keeps a least of 0 from dividing by zero.
  const size_t workers = std::min<size_t>(ChainCpuCount(), n / std::max<size_t>(least, 1));
  if (workers < 2) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
  };
  // Each helper's last touch of this frame is its count-down, and the frame
  // is left only after the wait, also when this thread's share throws or a
  // helper could not be started.
  std::latch done(static_cast<std::ptrdiff_t>(workers - 1));
  // Declared after the counter, the lambda and the latch, so it is destroyed first and waits while
  // they still exist.
  struct Join {
    std::latch& l;
    ~Join() { l.wait(); }
  } join{done};
  for (size_t w = 1; w < workers; ++w) {
    try {
      utils::RunGuarded([&] {
        struct Done {
          std::latch& l;
          ~Done() { l.count_down(); }
        } signal{done};
        work();
      });
    } catch (...) {
      // A helper that never started cannot count down; without this the wait would not end. Its
      // share is taken by the running threads.
      done.count_down();
    }
  }
  work();
}

void PrefetchTxsAhead(const std::vector<TxItrPtr>& txs, size_t i) {
  if (i + 8 < txs.size() && txs[i + 8]) {
    const char* p = reinterpret_cast<const char*>(txs[i + 8].get());
    __builtin_prefetch(p);
    __builtin_prefetch(p + 64);
  }
  if (i + 4 < txs.size() && txs[i + 4]) {
    auto& vin = txs[i + 4]->GetVin();
    if (!vin.empty()) {
      const char* p = reinterpret_cast<const char*>(&vin[0]);
      for (size_t o = 0; o < sizeof(Vin); o += 64) __builtin_prefetch(p + o);
    }
  }
  if (i + 2 < txs.size() && txs[i + 2]) {
    auto& vin = txs[i + 2]->GetVin();
    // Asking for the address may build it, so Puk has to be set by now.
    if (!vin.empty()) __builtin_prefetch(vin[0].GetPukToAddr().Bytes().data());
    __builtin_prefetch(txs[i + 2]->GetHash().data());
  }
}

namespace {
void PrefetchBytes(const std::string& s) {
  if (s.empty()) return;
  __builtin_prefetch(s.data());
  // The last byte may lie on another cache line than the first.
  __builtin_prefetch(s.data() + s.size() - 1);
}
}  // namespace

void PrefetchEncodeAhead(const std::vector<TxItrPtr>& txs, size_t i) {
  PrefetchTxsAhead(txs, i);
  if (i + 4 < txs.size() && txs[i + 4]) {
    if (auto& vout = txs[i + 4]->GetVout(); !vout.empty()) {
      const char* p = reinterpret_cast<const char*>(vout.data());
      __builtin_prefetch(p);
      __builtin_prefetch(p + 64);
    }
  }
  if (i + 2 < txs.size() && txs[i + 2]) {
    TxItr& tx = *txs[i + 2];
    for (const auto& in : tx.GetVin()) {
      PrefetchBytes(in.Puk);
      PrefetchBytes(in.Sign);
    }
    for (const auto& out : tx.GetVout()) PrefetchBytes(out.Address.Bytes());
  }
}

void HereAndAside(const std::function<void()>& here, const std::function<void()>& aside) {
  // Whichever thread takes which item, here() runs on this one only.
  const std::thread::id self = std::this_thread::get_id();
  bool hereRan = false;  // touched by this thread only
  std::atomic<bool> asideTaken{false};
  auto runAside = [&] {
    if (!asideTaken.exchange(true)) aside();
  };
  SpreadOverCpus(2, 1, [&](size_t) {
    // The thread test comes first, so a helper never reads hereRan. If this thread draws both
    // items, the second one goes to aside().
    if (std::this_thread::get_id() == self && !hereRan) {
      hereRan = true;
      here();
    } else {
      runAside();
    }
  });
  // Reached with hereRan false when a helper drew both items.
  if (!hereRan) here();
  runAside();
}

void PrefetchObjectsAhead(const std::vector<TxItrPtr>& txs, size_t i, bool outputs) {
  if (i + 8 < txs.size() && txs[i + 8]) PrefetchLines(txs[i + 8].get(), 2);
  if (outputs && i + 4 < txs.size() && txs[i + 4]) {
    if (auto& vout = txs[i + 4]->GetVout(); !vout.empty()) PrefetchLines(vout.data());
  }
}

}  // namespace zelb_chain::mining::internal
