#include "zelb_chain/evm/precompiled/reward_contract.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "zelb_chain/config/reward.h"
#include "zelb_chain/evm/common/evmutils/tools.h"

namespace zelb_chain::evm::precompiled {
namespace {

using keystore::v2::coin_address::AddressCoin;

const AddressCoin kNone;

std::atomic<const AddressCoin*>& Current() {
  static std::atomic<const AddressCoin*> current{&kNone};
  return current;
}

}  // namespace

void InitRewardContractToLight(std::string_view str) {
  static std::mutex mu;
  // Guarded by mu; a replaced address stays alive for its readers, and the
  // whole for the process.
  static auto* const kept = new std::deque<AddressCoin>();
  config::SetChainAddrPre(str);
  std::string one(20, '\0');
  one[19] = 1;
  AddressCoin addr = common::evmutils::AddressToAddressCoin(one);
  std::lock_guard lock(mu);
  Current().store(&kept->emplace_back(std::move(addr)), std::memory_order_release);
}

const AddressCoin& RewardContract() { return *Current().load(std::memory_order_acquire); }

}  // namespace zelb_chain::evm::precompiled
