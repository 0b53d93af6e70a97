#include "zelbwallet/wallet/evm/fee_for_eth.h"

#include <algorithm>
#include <vector>

#include "utils/http_client.h"
#include "utils/json_log.h"
#include "zelbwallet/wallet/evm/rpc_client.h"

namespace zelbwallet::wallet::evm {

utils::Result<EthFees> GetFeeForEth(std::string_view endpoint) {
  // A request that cannot be made stands for a client that cannot dial.
  utils::HttpRequest probe;
  probe.url = std::string(endpoint);
  if (endpoint.empty() || !utils::CheckHttpRequest(probe)) return utils::Fail(kErrFeeClient);
  RpcClient c{std::string(endpoint)};
  auto latest = c.BlockNumber();
  if (!latest) return utils::Fail(kErrLatestBlock);
  auto h = c.FeeHistoryOf(20, *latest, {25, 50, 90});
  if (!h) return utils::Fail(h.error());
  std::vector<common::BigInt> tips[3];
  for (const auto& block : h->reward) {
    if (block.size() < 3) continue;
    for (int k = 0; k < 3; ++k) tips[k].push_back(block[k]);
  }
  if (tips[0].empty() || h->baseFeePerGas.empty()) {
    utils::LogZero().Debug().Msg("priority fee data invalid");
    return utils::Fail(kErrPriorityFeeData);
  }
  for (auto& t : tips) std::sort(t.begin(), t.end());
  auto tip = c.SuggestGasTipCap();
  if (!tip) return utils::Fail(tip.error());
  return EthFees{h->baseFeePerGas.back(), std::move(*tip), tips[0][tips[0].size() / 2], tips[1][tips[1].size() / 2],
                 tips[2][tips[2].size() / 2]};
}

}  // namespace zelbwallet::wallet::evm
