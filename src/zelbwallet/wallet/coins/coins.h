// The wallet's coin registry as far as the node uses it: the chain coin,
// named by the wallet's chain-coin setting. Tokens arrive with the wallet.
//
// `InitErc20` is a start-up call; `RegisteredCoins` may be read from any
// thread afterwards.
#pragma once

#include <string>
#include <vector>

namespace zelbwallet::wallet::coins {

// Registers the chain coin under `config::Vorlk` (once per name).
void InitErc20();

std::vector<std::string> RegisteredCoins();

}  // namespace zelbwallet::wallet::coins
