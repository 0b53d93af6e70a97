#include "rive2duraz/engine/result_slot.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

namespace rive2duraz::engine {

namespace {

// Looks before sleeping: a sleep and its wake cost two system calls and
// a context switch, several microseconds each. No yielding beyond that: with
// more waiting senders than cores, yielding ones take the cores from the
// writer and the I/O threads they wait for.
constexpr int kLooks = 128;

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

bool ResultSlot::PutLeavingWake(utils::Status st) {
  if ((state_.fetch_or(kClaimed, std::memory_order_acquire) & kClaimed) != 0) return false;
  value_ = std::move(st);
  return (state_.fetch_or(kReady, std::memory_order_acq_rel) & kSleeping) != 0;
}

void ResultSlot::Wake() { WakeOne(state_); }

std::optional<utils::Status> ResultSlot::TakeUntil(std::chrono::steady_clock::time_point deadline) {
  auto take = [&]() -> std::optional<utils::Status> {
    if ((state_.fetch_or(kTaken, std::memory_order_acquire) & kTaken) != 0) return std::nullopt;
    return std::move(value_);
  };
  for (int i = 0; i < kLooks; ++i) {
    if ((state_.load(std::memory_order_acquire) & kReady) != 0) return take();
    Relax();
  }
  for (;;) {
    uint32_t s = state_.load(std::memory_order_acquire);
    if ((s & kReady) != 0) return take();
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if ((s & kSleeping) == 0) {
      if (!state_.compare_exchange_weak(s, s | kSleeping, std::memory_order_acq_rel)) continue;
      s |= kSleeping;
    }
    WaitUntil(state_, s, deadline);
  }
}

}  // namespace rive2duraz::engine
