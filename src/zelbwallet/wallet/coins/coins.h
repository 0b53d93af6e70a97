// The wallet's coin registry (coinCollect in coins.cpp): one ICoin per
// upper-case coin name, filled on first use with the chain coins and the
// tokens SHIB, UNI, USDC and DAI, and by InitErc20 at start-up with the
// other tokens and the own chain's coin.
// Users get clones, so each owns an unbound copy.
//
// Safe from any thread: the registry is written only by its first use and
// InitErc20, under a lock that readers share.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zelbwallet/wallet/common/coin.h"
#include "zelbwallet/wallet/common/decimal.h"

namespace zelbwallet::wallet::coins {

using common::ICoinPtr;

// Adds USDT, WBTC, "ETH-"+Vorlk, USD, ETH-BNB, IBTC (all of the usdt type)
// and the own chain coin under Vorlk, in that order. A key written again
// replaces its entry; a Vorlk equal to a chain coin's name is logged as a
// warning.
void InitErc20();

// A clone of the entry for `coinType` (trimmed, upper-cased; on Ethereum
// "BNB" and Vorlk name the Ethereum tokens), or ErrNoSupportCoin.
utils::Result<ICoinPtr> GetCoinWithType(std::string_view chain, std::string_view coinType);

// Registry keys, the most recently written last.
std::vector<std::string> RegisteredCoins();

// Coin name to chain name and back (fourteen pairs each; the own chain
// coin under its default name).
const std::map<std::string, std::string, std::less<>>& ChainMap();
const std::map<std::string, std::string, std::less<>>& CoinTypeMap();

// The amount in the token's smallest unit, cut toward zero; an unknown
// chain and token pair gives TransformAmountErr, a negative amount or one
// past the 256-bit word kErrAmountRange.
utils::Result<common::BigInt> transformUnitOfCoin(std::string_view chain, std::string_view token,
                                                  const common::Decimal& amount);

}  // namespace zelbwallet::wallet::coins
