// The process's budget for bytes of frames and messages still arriving,
// shared by the overlay's readers of every transport.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "utils/thread_annotations.h"

namespace rive2duraz::engine {

// What the process's partial frames may hold together, and how long a
// reader waits for room before its connection ends (an accepted session's
// idle limit).
inline constexpr size_t kPartialFrameBudget = size_t{256} << 20;
inline constexpr std::chrono::nanoseconds kPartialFrameWait = std::chrono::seconds(30);

// Bytes held in frames not yet complete, counted for the whole process, so
// that peers streaming large frames slowly cannot together grow the process
// past the limit. A reader that finds no room stops reading (the peer's
// sending stalls) until some comes or its wait ends. The TCP and QUIC
// frame cutters count here, and so does the WebSocket reading loop: the
// blocks of its large messages, and what a message Beast joins (from
// fragments, say) holds beyond one large frame.
//
// Safe to share between threads.
class PartialFrameBudget {
 public:
  explicit PartialFrameBudget(size_t limit) : limit_(limit) {}
  PartialFrameBudget(const PartialFrameBudget&) = delete;
  PartialFrameBudget& operator=(const PartialFrameBudget&) = delete;

  // False, taking nothing, when n more bytes would pass the limit.
  bool TryReserve(size_t n);
  // Gives back reserved bytes; readers waiting for room are woken.
  void Release(size_t n);
  // wake runs once (on the releasing thread, so it must not block) after
  // the next release, or at once when there is room for n already. The
  // returned id cancels it.
  uint64_t WaitForRoom(size_t n, std::function<void()> wake);
  void CancelWait(uint64_t id);

  size_t held() const;
  size_t limit() const;
  // Past the limit nothing new is reserved; what is held stays.
  void SetLimit(size_t limit);
  // How long a reader waits for room before its connection ends.
  std::chrono::nanoseconds wait_limit() const;
  void SetWaitLimit(std::chrono::nanoseconds wait);

 private:
  mutable utils::Mutex mu_;
  size_t limit_ GUARDED_BY(mu_);
  size_t held_ GUARDED_BY(mu_) = 0;
  std::chrono::nanoseconds wait_limit_ GUARDED_BY(mu_) = kPartialFrameWait;
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  std::vector<std::pair<uint64_t, std::function<void()>>> waiting_ GUARDED_BY(mu_);
};

// The process's budget, kPartialFrameBudget unless set.
PartialFrameBudget& PartialFrames();

}  // namespace rive2duraz::engine
