// The cost of a TRC-20 transfer on TRON: the energy the call needs and 345
// bytes of bandwidth, priced in sun where the sender's resources do not
// cover them. Always for the USDT contract TrxUsdtAddr.
#pragma once

#include <cstdint>
#include <string_view>

#include "utils/error.h"
#include "zelbwallet/wallet/common/coin.h"

namespace zelbwallet::wallet::coins {

// Never fails: a failed estimate answers 27 TRX, the cause logged.
common::Fee TrxGetFee(std::string_view token, std::string_view from, std::string_view to, std::string_view amount);
utils::Result<common::Fee> estimateTRC20TotalTRXCost(std::string_view token, std::string_view from,
                                                    std::string_view to, std::string_view amount,
                                                    std::string_view contract);
// The energy of transfer(to, amount) as the node simulates it over its HTTP API.
utils::Result<int64_t> GetGasUsed(std::string_view from, std::string_view to, std::string_view contract,
                                  std::string_view amount);
// The chain's sun per energy unit; 0 when the node names none.
utils::Result<int64_t> estimateEnergyFee();

}  // namespace zelbwallet::wallet::coins
