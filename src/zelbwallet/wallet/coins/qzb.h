// The coin of the network's own chain: balance, nonce, height, transaction
// state and broadcast over the chain's JSON-RPC endpoint (setting L1RpcUrl,
// credentials in the "User" and "Password" headers), fees as constants.
//
// A qzb keeps no mutable state besides its key record: one value may serve
// several tasks at once for the RPC operations.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "utils/error.h"
#include "zelbwallet/wallet/coins/base_coin.h"

namespace zelbwallet::wallet::coins {

// Plain http with the credentials to a host other than loopback.
inline const utils::Error kErrL1RpcPlainHttp{"L1RpcUrl: plain http is refused for a host other than loopback"};
inline const utils::Error kErrL1RpcScheme{"L1RpcUrl: only http and https"};

class qzb final : public BaseCoin {
 public:
  static constexpr std::chrono::milliseconds kRpcTimeout{30000};

  explicit qzb(common::CoinAddresPtr addr, std::chrono::milliseconds timeout = kRpcTimeout)
      : BaseCoin(std::move(addr)), timeout_(timeout) {}

  utils::Result<std::string> BuildTx(const common::BuildTxReq& req) override;
  ICoinPtr Clone() const override { return std::make_shared<qzb>(addr_->Clone(), timeout_); }
  utils::Result<common::EstimateFeeResp> EstimateFee(const common::EstimateFeeReq& req) override;
  utils::Result<int64_t> EstimateGasLimit(const common::GasLimitReq& req) override;
  utils::Result<std::string> GetBalance(std::string_view address) override;
  utils::Result<common::Fee> GetFee(std::string_view from, std::string_view to, std::string_view amount) override;
  utils::Result<uint64_t> GetNonce(std::string_view address) override;
  utils::Result<uint64_t> GetInfo();
  utils::Status SendRawTransaction(std::string_view tx) override;
  utils::Status SendRawTransactionV1(std::string_view tx) override { return SendRawTransaction(tx); }
  utils::Result<bool> TransactionSuccess(std::string_view id) override;

  // One exchange: the reply body, not yet decoded.
  utils::Result<std::string> sendToQzb(std::string_view method, const std::map<std::string, std::string>& params) const;

 private:
  const std::chrono::milliseconds timeout_;
};

// {"Method":...,"Params":{...}} without blanks, Params' keys in order.
std::string L1RpcBody(std::string_view method, const std::map<std::string, std::string>& params);

}  // namespace zelbwallet::wallet::coins
