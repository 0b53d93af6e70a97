// Solana's native coin SOL over the JSON-RPC endpoint in the setting
// SolanaMainnet: the recent blockhash as the unsigned transaction, transfers
// signed offline by SolSign, broadcast as Base64, status from the node; the
// balance and the fee suggestion are constants.
//
// A sol keeps no mutable state besides its key record and makes a client
// per call: one value may serve several tasks at once.
#pragma once

#include <chrono>

#include "zelbwallet/wallet/coins/base_coin.h"

namespace zelbwallet::wallet::coins {

inline const utils::Error& kErrAmountNotNumber = ::utils::ErrorConstant("amount should be a number");
inline const utils::Error& kErrFeeNotNumber = ::utils::ErrorConstant("fee should be a number");

class sol final : public BaseCoin {
 public:
  static constexpr std::chrono::milliseconds kStatusTimeout{10000};

  using BaseCoin::BaseCoin;

  ICoinPtr Clone() const override { return std::make_shared<sol>(addr_->Clone()); }
  // The recent blockhash (Base58) of "getLatestBlockhash".
  utils::Result<std::string> BuildTx(const common::BuildTxReq& req) override;
  // ⌊Amount·10^9⌋ lamports to ToAddress with UnSignTx as the blockhash.
  utils::Result<common::SignedTx> SignTx(const common::SignTxReq& req) override;
  // "sendTransaction" of the Base64 text; an error member is an error.
  utils::Status SendRawTransaction(std::string_view tx) override;
  utils::Status SendRawTransactionV1(std::string_view tx) override { return SendRawTransaction(tx); }
  // In a slot and executed without error.
  utils::Result<bool> TransactionSuccess(std::string_view id) override;
  // Not asked of the node: always "0".
  utils::Result<std::string> GetBalance(std::string_view) override { return std::string("0"); }
  utils::Result<common::Fee> GetFee(std::string_view from, std::string_view to, std::string_view amount) override;
  utils::Result<common::EstimateFeeResp> EstimateFee(const common::EstimateFeeReq&) override { return {}; }
  utils::Result<int64_t> EstimateGasLimit(const common::GasLimitReq&) override { return -1; }
};

}  // namespace zelbwallet::wallet::coins
