// Stand-in for the process-wide sequence counter until the shared utilities
// provide it; replaced by utils::GetAccNumber when that lands.
#pragma once

#include <atomic>
#include <cstdint>

namespace rive2duraz::engine::internal {

inline uint64_t GetAccNumber() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace rive2duraz::engine::internal
