#include "utils/sequence.h"

#include <atomic>

namespace utils {
namespace {

std::atomic<uint64_t> counter{0};

}  // namespace

// Only uniqueness is promised, not an order with other memory, so relaxed
// is enough.
uint64_t GetAccNumber() { return counter.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace utils
