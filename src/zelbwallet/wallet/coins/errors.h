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

}  // namespace zelbwallet::wallet::coins
