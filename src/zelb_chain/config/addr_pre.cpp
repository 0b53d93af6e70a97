#include "zelb_chain/config/config.h"

#include <atomic>
#include <deque>
#include <mutex>

namespace zelb_chain::config {
namespace {

const std::string kEmpty;
const std::string kDefaultPre = "IM";

// Points at kEmpty, kDefaultPre or an entry of Kept(): a replaced prefix
// stays alive, since readers may still hold it (sets are rare: the start-up's
// one, and tests).
std::atomic<const std::string*>& Current() {
  static std::atomic<const std::string*> current{&kEmpty};
  return current;
}

}  // namespace

void SetAddrPre(std::string_view addrPre) {
  static std::mutex mu;
  // Guarded by mu; elements never move, and it lives for the process.
  static auto* const kept = new std::deque<std::string>();
  std::lock_guard lock(mu);
  const std::string* next = addrPre.empty() ? &kEmpty : &kept->emplace_back(addrPre);
  Current().store(next, std::memory_order_release);
}

const std::string& AddrPre() { return *Current().load(std::memory_order_acquire); }

const std::string& AddrPreOrDefault() {
  const std::string* cur = Current().load(std::memory_order_acquire);
  if (!cur->empty()) return *cur;
  // Only the empty setting (always kEmpty) is replaced; when another thread
  // got there first, its non-empty value stands.
  if (Current().compare_exchange_strong(cur, &kDefaultPre, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return kDefaultPre;
  }
  return *cur;
}

}  // namespace zelb_chain::config
