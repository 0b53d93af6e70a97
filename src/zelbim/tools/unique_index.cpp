#include "zelbim/tools/unique_index.h"

#include <atomic>

#include <fmt/format.h>

namespace zelbim::tools {
namespace {

int64_t UnixNanos(const utils::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
}

std::atomic<int64_t> g_last_index{0};

}  // namespace

std::string NewMachineID(const utils::Clock& clock) {
  return fmt::format("win{:x}", static_cast<uint64_t>(UnixNanos(clock)));
}

int64_t GetUniqueIndex(const utils::Clock& clock) {
  const int64_t now = UnixNanos(clock);
  int64_t last = g_last_index.load(std::memory_order_relaxed);
  int64_t next;
  do {
    next = now > last ? now : last + 1;
  } while (!g_last_index.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return next;
}

}  // namespace zelbim::tools
