// The reward contract's chain address: the built-in contract at the machine
// address 0x1, under the chain's address prefix.
//
// InitRewardContractToLight runs in the start-up before readers start;
// readers on any thread see a whole address (each value is published once
// and kept).
#pragma once

#include <string_view>

#include "keystore/v2/coin_address/address_coin.h"

namespace zelb_chain::evm::precompiled {

// Sets the prefix as configured (not upper-cased) and RewardContract to the
// chain address of 19 zero bytes and 01; an empty prefix ends as "IM".
void InitRewardContractToLight(std::string_view str);

// Empty until InitRewardContractToLight.
const keystore::v2::coin_address::AddressCoin& RewardContract();

}  // namespace zelb_chain::evm::precompiled
