/*
 * Keeps an address prefix in one function-local string, empty until InitRewardContractToLight sets
 * it; ChainAddrPre returns a reference.
 */
#include "zelb_chain/evm/reward.h"

namespace zelb_chain::evm {
namespace {
std::string& addr_pre() {
  static std::string pre;
  return pre;
}
}  // namespace

void InitRewardContractToLight(std::string_view addrPre) { addr_pre() = std::string(addrPre); }

const std::string& ChainAddrPre() { return addr_pre(); }

}  // namespace zelb_chain::evm
