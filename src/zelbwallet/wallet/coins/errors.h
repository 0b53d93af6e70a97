// Error values of the coin package, compared by identity.
#pragma once

#include "utils/error.h"
#include "zelbwallet/wallet/common/decimal.h"

namespace zelbwallet::wallet::coins {

inline const utils::Error InitCoinErr{"init NetWork and ContractAddress fail"};
inline const utils::Error InvalidChainNameErr{"invalid chain name"};
inline const utils::Error TransformAmountErr{"transform the unit of coin err"};
inline const utils::Error NotSupportChain{"not support chain"};

// A recipient whose form or check bytes do not hold (a typo would lose the funds).
inline const utils::Error kErrInvalidAddress{"invalid address"};
// An amount, fee, nonce or gas limit that would wrap into another value: the
// one value the lower layers refuse with too.
using common::kErrAmountRange;
// An endpoint that cannot be dialled.
inline const utils::Error kErrClient{"client err"};
inline const utils::Error kErrMaxPriorityNotNumber{"maxPriority should be a number"};
inline const utils::Error kErrMaxFeeNotNumber{"maxFee should be a number"};
// A node-built transaction whose hex text does not decode.
inline const utils::Error kErrUnsignedHex{"encoding/hex: invalid byte in the unsigned transaction"};
inline const utils::Error kErrSignedHex{"encoding/hex: invalid byte in the signed transaction"};
// A node reply that is no JSON at all.
inline const utils::Error kErrReplyNotJson{"invalid character in the reply: not JSON"};
inline const utils::Error kErrEnergyUsed{"json: cannot unmarshal energy_used"};
inline const utils::Error kErrInvalidChain{"invalid chain"};
inline const utils::Error kErrDecimalsRange{"abi: decimals out of range"};
inline const utils::Error kErrFeeInputsNeeded{
    "maxPriority is \"\" or maxFee is \"\" or gasLimit is \"\", maxPriority, maxFee and gasLimit are needed to "
    "estimate fee"};
inline const utils::Error kErrGasInputsNeeded{
    "from is \"\" or to is \"\" or maxPriority is \"\" or maxFee is \"\", from, to, maxPriority and maxFee are "
    "needed to estimate fee"};

}  // namespace zelbwallet::wallet::coins
