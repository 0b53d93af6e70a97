#include "rive2duraz/engine/result_slot.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>
#include <utility>

namespace rive2duraz::engine {

namespace {

// A taker looks for kLookFor before it sleeps, so a batch's results,
// which mostly come within that time, cost no wake at all. No yielding:
// with more waiting senders than cores, yielding ones take the cores from
// the writer and the I/O threads they wait for.
constexpr auto kLookFor = ResultSlot::kLookFor;

// The cores this process may run on: fewer than the machine's under a CPU
// mask or a container's limit.
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// Takers looking at once, process-wide: the ones past half the usable cores
// sleep at once, so lookers never hold the cores the writers need.
std::atomic<int> lookers{0};
const int kMaxLookers = std::max(1, UsableCores() / 2);

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The steady clock counts on CLOCK_MONOTONIC, which the bitset wait takes
// as an absolute time.
void WaitUntil(std::atomic<uint32_t>& word, uint32_t expected, std::chrono::steady_clock::time_point deadline) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  if (ns < 0) ns = 0;
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected,
                  &ts, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void WaitForever(std::atomic<uint32_t>& word, uint32_t expected) {
  (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT | FUTEX_PRIVATE_FLAG, expected, nullptr,
                  nullptr, 0);
}

void WakeOne(std::atomic<uint32_t>& word) {
  (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr,
                  nullptr, 0);
}

}  // namespace

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

bool ResultSlot::TryPut(utils::Status st) {
  if ((state_.fetch_or(kClaimed, std::memory_order_acquire) & kClaimed) != 0) return false;
  value_ = std::move(st);
  if ((state_.fetch_or(kReady, std::memory_order_acq_rel) & kSleeping) != 0) WakeOne(state_);
  return true;
}

ResultSlot::Taker ResultSlot::Put(utils::Status st) {
  if ((state_.fetch_or(kClaimed, std::memory_order_acquire) & kClaimed) != 0) return Taker::kGone;
  value_ = std::move(st);
  const uint32_t was = state_.fetch_or(kReady, std::memory_order_acq_rel);
  if ((was & kTaken) != 0) return Taker::kGone;
  return (was & kSleeping) != 0 ? Taker::kAsleep : Taker::kAwake;
}

void ResultSlot::Wake() { WakeOne(state_); }

std::optional<utils::Status> ResultSlot::TakeUntil(std::chrono::steady_clock::time_point deadline, bool look) {
  // Leaving, with or without a result, is marked: a writer that lets its
  // role go counts on the senders not yet left to come by.
  auto leave = [&](bool ready) -> std::optional<utils::Status> {
    const uint32_t was = state_.fetch_or(kTaken, std::memory_order_acq_rel);
    if (!ready || (was & kTaken) != 0) return std::nullopt;
    return std::move(value_);
  };
  uint32_t s = state_.load(std::memory_order_acquire);
  if ((s & kReady) != 0) return leave(true);
  if (look && lookers.fetch_add(1, std::memory_order_relaxed) < kMaxLookers) {
    const auto until = std::chrono::steady_clock::now() + kLookFor;
    do {
      for (int i = 0; i < 32 && (s & kReady) == 0; ++i) {
        Relax();
        s = state_.load(std::memory_order_acquire);
      }
    } while ((s & kReady) == 0 && std::chrono::steady_clock::now() < until);
    lookers.fetch_sub(1, std::memory_order_relaxed);
  } else if (look) {
    lookers.fetch_sub(1, std::memory_order_relaxed);
  }
  for (;;) {
    s = state_.load(std::memory_order_acquire);
    if ((s & kReady) != 0) return leave(true);
    if (std::chrono::steady_clock::now() >= deadline) return leave(false);
    if ((s & kSleeping) == 0) {
      if (!state_.compare_exchange_weak(s, s | kSleeping, std::memory_order_acq_rel)) continue;
      s |= kSleeping;
    }
    WaitUntil(state_, s, deadline);
  }
}

bool WriteLock::try_lock_until(std::chrono::steady_clock::time_point deadline) {
  uint32_t s = 0;
  if (state_.compare_exchange_strong(s, kLocked, std::memory_order_acquire)) return true;
  const bool forever = deadline == std::chrono::steady_clock::time_point::max();
  // Marked contended before each sleep, so the holder's unlock wakes one.
  if (s != kContended) s = state_.exchange(kContended, std::memory_order_acquire);
  while (s != 0) {
    if (forever) {
      WaitForever(state_, kContended);
    } else {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      WaitUntil(state_, kContended, deadline);
    }
    s = state_.exchange(kContended, std::memory_order_acquire);
  }
  return true;
}

void WriteLock::unlock() {
  if (state_.exchange(0, std::memory_order_release) == kContended) WakeOne(state_);
}

}  // namespace rive2duraz::engine
