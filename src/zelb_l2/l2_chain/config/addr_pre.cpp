#include "zelb_l2/l2_chain/config/addr_pre.h"

#include <atomic>
#include <deque>
#include <mutex>

namespace zelb_l2::l2_chain::config {
namespace {

const std::string kDefaultPre = "XDD";

// Points at kDefaultPre or an entry of the set's list; replaced prefixes
// stay alive for readers that still hold them.
std::atomic<const std::string*>& Current() {
  static std::atomic<const std::string*> current{&kDefaultPre};
  return current;
}

}  // namespace

void SetAddrPre(std::string_view pre) {
  static std::mutex mu;
  // Guarded by mu; elements never move, and it lives for the process.
  static auto* const kept = new std::deque<std::string>();
  std::lock_guard lock(mu);
  Current().store(&kept->emplace_back(pre), std::memory_order_release);
}

const std::string& AddrPre() { return *Current().load(std::memory_order_acquire); }

}  // namespace zelb_l2::l2_chain::config
