// Error values of the coin package, compared by identity.
#pragma once

#include "utils/error.h"
#include "zelbwallet/wallet/common/decimal.h"

namespace zelbwallet::wallet::coins {

inline const utils::Error& InitCoinErr = ::utils::ErrorConstant("init NetWork and ContractAddress fail");
inline const utils::Error& InvalidChainNameErr = ::utils::ErrorConstant("invalid chain name");
inline const utils::Error& TransformAmountErr = ::utils::ErrorConstant("transform the unit of coin err");
inline const utils::Error& NotSupportChain = ::utils::ErrorConstant("not support chain");

// A recipient whose form or check bytes do not hold (a typo would lose the funds).
inline const utils::Error& kErrInvalidAddress = ::utils::ErrorConstant("invalid address");
// An amount, fee, nonce or gas limit that would wrap into another value: the
// one value the lower layers refuse with too.
using common::kErrAmountRange;
// An endpoint that cannot be dialled.
inline const utils::Error& kErrClient = ::utils::ErrorConstant("client err");
inline const utils::Error& kErrMaxPriorityNotNumber = ::utils::ErrorConstant("maxPriority should be a number");
inline const utils::Error& kErrMaxFeeNotNumber = ::utils::ErrorConstant("maxFee should be a number");
// A node-built transaction whose hex text does not decode.
inline const utils::Error& kErrUnsignedHex = ::utils::ErrorConstant("encoding/hex: invalid byte in the unsigned transaction");
inline const utils::Error& kErrSignedHex = ::utils::ErrorConstant("encoding/hex: invalid byte in the signed transaction");
// A node reply that is no JSON at all.
inline const utils::Error& kErrReplyNotJson = ::utils::ErrorConstant("invalid character in the reply: not JSON");
inline const utils::Error& kErrEnergyUsed = ::utils::ErrorConstant("json: cannot unmarshal energy_used");
inline const utils::Error& kErrInvalidChain = ::utils::ErrorConstant("invalid chain");
inline const utils::Error& kErrDecimalsRange = ::utils::ErrorConstant("abi: decimals out of range");
inline const utils::Error& kErrFeeInputsNeeded = ::utils::ErrorConstant(
    "maxPriority is \"\" or maxFee is \"\" or gasLimit is \"\", maxPriority, maxFee and gasLimit are needed to "
    "estimate fee");
inline const utils::Error& kErrGasInputsNeeded = ::utils::ErrorConstant(
    "from is \"\" or to is \"\" or maxPriority is \"\" or maxFee is \"\", from, to, maxPriority and maxFee are "
    "needed to estimate fee");

}  // namespace zelbwallet::wallet::coins
