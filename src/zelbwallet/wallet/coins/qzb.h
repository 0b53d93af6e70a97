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
#include "zelbwallet/wallet/coins/errors.h"

namespace zelbwallet::wallet::coins {

// Plain http with the credentials to a host other than loopback.
inline const utils::Error& kErrL1RpcPlainHttp = ::utils::ErrorConstant("L1RpcUrl: plain http is refused for a host other than loopback");
inline const utils::Error& kErrL1RpcScheme = ::utils::ErrorConstant("L1RpcUrl: only http and https");

// The signer made no signature (a key of the wrong length never gets here).
inline const utils::Error& kErrSignFailed = ::utils::ErrorConstant("the pay transaction could not be signed");
inline const utils::Error& kErrUnsignedNotJson = ::utils::ErrorConstant("invalid character in the unsigned transaction: not JSON");

// What a signed pay transaction is built from, checked in the order of
// SignTx: unsigned text, key, address builder, amount, fee, recipient.
struct QzbPayPlan {
  uint64_t nonce = 0;       // the account's next nonce
  uint64_t lockHeight = 0;  // height + 300
  std::string puk;          // 32-byte Ed25519 public key
  std::string prk;          // 64-byte Ed25519 private key, wiped on destruction
  std::string from;         // the key's chain address text
  uint64_t value = 0;       // smallest units, cut toward zero
  std::string to;           // recipient address bytes, check bytes verified
  uint64_t frozenHeight = 0;
  uint64_t gas = 0;  // the fee's integer part, already in smallest units

  QzbPayPlan() = default;
  QzbPayPlan(const QzbPayPlan&) = delete;
  QzbPayPlan& operator=(const QzbPayPlan&) = delete;
  QzbPayPlan(QzbPayPlan&&) = default;
  ~QzbPayPlan();
};

utils::Result<QzbPayPlan> PrepareQzbPay(const common::SignTxReq& req);

// The 4 check bytes of a chain address in either layout.
bool CheckAddressCoin(std::string_view bytes);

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
  // The chain's pay transaction of one input and one output, signed and
  // given its id: padded Base64 of its record, and the id in hex.
  utils::Result<common::SignedTx> SignTx(const common::SignTxReq& req) override;

  // One exchange: the reply body, not yet decoded.
  utils::Result<std::string> sendToQzb(std::string_view method, const std::map<std::string, std::string>& params) const;

 private:
  const std::chrono::milliseconds timeout_;
};

// {"Method":...,"Params":{...}} without blanks, Params' keys in order.
std::string L1RpcBody(std::string_view method, const std::map<std::string, std::string>& params);

}  // namespace zelbwallet::wallet::coins
