// TRON's native coin TRX: transfers built by the node (CreateTransaction2),
// checked against the request and signed here, broadcast over gRPC or the
// node's HTTP API; balance, status and bandwidth-based fee suggestions.
//
// A trx keeps no mutable state besides its key record: the gRPC client is
// the process-wide one, so one value may serve several tasks at once for
// the chain operations.
#pragma once

#include "zelbwallet/wallet/coins/base_coin.h"

namespace zelbwallet::wallet::coins {

inline const utils::Error& kErrTrxFromNeeded = ::utils::ErrorConstant(R"(from is "", from is needed to estimate fee)");
// The node built another transfer than the one asked for.
inline const utils::Error& kErrTrxMismatch = ::utils::ErrorConstant("unsigned transaction does not match the request");
inline const utils::Error& kErrBroadcastReply = ::utils::ErrorConstant("broadcast: the node's reply is not a JSON object");

// Bandwidth of a transfer, its price when paid and the cost of a new account.
inline constexpr int64_t kTrxTransferBytes = 268;
inline constexpr int64_t kTrxSunPerByte = 1000;
inline constexpr int64_t kTrxActivationSun = 1000000;

class trx final : public BaseCoin {
 public:
  using BaseCoin::BaseCoin;

  ICoinPtr Clone() const override { return std::make_shared<trx>(addr_->Clone()); }
  // Hex of the node's TransactionExtention for ⌊Amount·10^6⌋ sun.
  utils::Result<std::string> BuildTx(const common::BuildTxReq& req) override;
  // Signs only the TransferContract from the key's address to ToAddress of
  // the scaled Amount: hex of the signed Transaction and the hex txid.
  utils::Result<common::SignedTx> SignTx(const common::SignTxReq& req) override;
  // Hex of a signed Transaction over gRPC.
  utils::Status SendRawTransactionV1(std::string_view tx) override;
  // The JSON form of a signed transaction to "/wallet/broadcasttransaction";
  // only "result": true is success.
  utils::Status SendRawTransaction(std::string_view tx) override;
  // Found, with result SUCESS and contract result DEFAULT or SUCCESS.
  utils::Result<bool> TransactionSuccess(std::string_view id) override;
  utils::Result<std::string> GetBalance(std::string_view address) override;
  utils::Result<common::Fee> GetFee(std::string_view from, std::string_view to, std::string_view amount) override;
  utils::Result<common::EstimateFeeResp> EstimateFee(const common::EstimateFeeReq&) override { return {}; }
  utils::Result<int64_t> EstimateGasLimit(const common::GasLimitReq&) override { return -1; }
};

}  // namespace zelbwallet::wallet::coins
