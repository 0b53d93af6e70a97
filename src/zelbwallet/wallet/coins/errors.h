// Error values of the coin package, compared by identity.
#pragma once

#include "utils/error.h"

namespace zelbwallet::wallet::coins {

inline const utils::Error InitCoinErr{"init NetWork and ContractAddress fail"};
inline const utils::Error InvalidChainNameErr{"invalid chain name"};
inline const utils::Error TransformAmountErr{"transform the unit of coin err"};
inline const utils::Error NotSupportChain{"not support chain"};

}  // namespace zelbwallet::wallet::coins
