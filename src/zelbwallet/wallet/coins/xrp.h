// The XRP Ledger's native coin XRP over the JSON-RPC endpoint in the
// setting XrpMainNet: the account and ledger sequences as the unsigned
// transaction, Payments signed offline (no destination tag), submit and
// validated status, balance and sequence from the node client; the fee
// suggestion is a constant.
//
// An xrp keeps no mutable state besides its key record and makes a client
// per call: one value may serve several tasks at once.
#pragma once

#include <cstdint>
#include <string>

#include "zelbwallet/wallet/coins/base_coin.h"

namespace zelbwallet::wallet::coins {

inline const utils::Error& kErrXrpAccountNotFound = ::utils::ErrorConstant("account not found");

// The unsigned transaction: hex of {"account_seq":…,"server_seq":…}.
struct XrpTxParams {
  uint32_t AccountSeq = 0;
  uint32_t ServerSeq = 0;  // the last validated ledger + 100

  std::string Json() const;
  static utils::Result<XrpTxParams> FromJson(std::string_view text);
};

// Ledgers a signed payment stays valid after the last validated one.
inline constexpr uint32_t kXrpLedgerWindow = 100;

class xrp final : public BaseCoin {
 public:
  using BaseCoin::BaseCoin;

  ICoinPtr Clone() const override { return std::make_shared<xrp>(addr_->Clone()); }
  utils::Result<std::string> BuildTx(const common::BuildTxReq& req) override;
  // The blob and its hash, upper-case hex; Amount and Fee cut to whole drops.
  utils::Result<common::SignedTx> SignTx(const common::SignTxReq& req) override;
  // Success only on tesSUCCESS or terQUEUED.
  utils::Status SendRawTransaction(std::string_view tx) override;
  utils::Status SendRawTransactionV1(std::string_view tx) override { return SendRawTransaction(tx); }
  // Validated with the result tesSUCCESS.
  utils::Result<bool> TransactionSuccess(std::string_view id) override;
  utils::Result<std::string> GetBalance(std::string_view address) override;
  utils::Result<uint64_t> GetNonce(std::string_view address) override;
  utils::Result<common::Fee> GetFee(std::string_view from, std::string_view to, std::string_view amount) override;
  utils::Result<common::EstimateFeeResp> EstimateFee(const common::EstimateFeeReq&) override { return {}; }
  utils::Result<int64_t> EstimateGasLimit(const common::GasLimitReq&) override { return -1; }
};

}  // namespace zelbwallet::wallet::coins
