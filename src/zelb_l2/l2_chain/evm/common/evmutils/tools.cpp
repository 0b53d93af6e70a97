#include "zelb_l2/l2_chain/evm/common/evmutils/tools.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

namespace zelb_l2::l2_chain::evm::common::evmutils {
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

AddressCoin AddressToAddressCoin(std::string_view h) {
  return ::zelb_chain::evm::common::evmutils::AddressToAddressCoinWithPrefix(AddrPre(), h);
}

Address AddressCoinToAddress(std::string_view a) {
  return ::zelb_chain::evm::common::evmutils::AddressCoinToAddressWithPrefix(AddrPre(), a);
}

const std::string& AddressTexts::Of(const AddressCoin& a) {
  auto it = texts_.find(a.Bytes());
  if (it == texts_.end()) it = texts_.emplace(a.Bytes(), a.B58String()).first;
  return it->second;
}

}  // namespace zelb_l2::l2_chain::evm::common::evmutils
