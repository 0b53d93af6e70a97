// ERC-20 call data: transfer(address,uint256), balanceOf(address),
// decimals(), and the 32-byte words of their answers.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"
#include "zelbwallet/wallet/common/decimal.h"

namespace zelbwallet::wallet::evm {

inline const utils::Error& kErrEmptyAnswer = ::utils::ErrorConstant("abi: attempting to unmarshal an empty string while arguments are expected");

// An amount that is negative or needs more than the 32 bytes of its word is
// refused: written longer, it would be read as another call.
utils::Result<std::string> Erc20Transfer(std::string_view to20, const common::BigInt& amount);
std::string Erc20BalanceOf(std::string_view owner20);
std::string Erc20Decimals();
// The first word of a call's answer as an unsigned number; an answer
// shorter than a word is refused.
utils::Result<common::BigInt> AbiUint(std::string_view answer);

}  // namespace zelbwallet::wallet::evm
