// Chain coins that so far only derive keys: a base coin record and the
// operations every coin shares (no-op SwitchChain, nonce 0, never a
// confirmed transaction); the chain operations fail with NotSupportChain.
// The BNB Smart Chain and Filecoin coins add their fee suggestions.
//
// A coin value is not shared between threads while it loads keys; Clone
// gives each user its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zelbwallet/wallet/common/coin.h"
#include "zelbwallet/wallet/common/coin_addres.h"

namespace zelbwallet::wallet::coins {

using common::ICoinPtr;

class BaseCoin : public common::ICoin {
 public:
  explicit BaseCoin(common::CoinAddresPtr addr) : addr_(std::move(addr)) {}

  const common::coinAddres& record() const { return *addr_; }

  utils::Result<std::string> BuildTx(const common::BuildTxReq& req) override;
  ICoinPtr Clone() const override;
  utils::Result<common::EstimateFeeResp> EstimateFee(const common::EstimateFeeReq& req) override;
  utils::Result<int64_t> EstimateGasLimit(const common::GasLimitReq& req) override;
  utils::Result<std::string> GetBalance(std::string_view address) override;
  utils::Result<common::Coin> GetChildCoin(uint32_t index, bool witness) override;
  utils::Result<common::Coin> GetCoinWithMnemonic(std::string_view mnemonic, std::string_view coinType,
                                                  uint32_t index) override;
  utils::Result<common::Fee> GetFee(std::string_view from, std::string_view to, std::string_view amount) override;
  utils::Result<uint64_t> GetNonce(std::string_view address) override;
  utils::Status SendRawTransaction(std::string_view tx) override;
  utils::Status SendRawTransactionV1(std::string_view tx) override;
  utils::Result<common::SignedTx> SignTx(const common::SignTxReq& req) override;
  utils::Status SwitchChain(std::string_view chain) override;
  utils::Result<bool> TransactionSuccess(std::string_view id) override;

 protected:
  common::CoinAddresPtr addr_;
};

// BNB Smart Chain.
class bsc final : public BaseCoin {
 public:
  using BaseCoin::BaseCoin;
  ICoinPtr Clone() const override { return std::make_shared<bsc>(addr_->Clone()); }
  // Slow, base and fast priority fee, or the history's error.
  utils::Result<std::vector<double>> GetPriorityFee();
  utils::Result<common::Fee> GetFee(std::string_view from, std::string_view to, std::string_view amount) override;
};

// Filecoin.
class fil final : public BaseCoin {
 public:
  using BaseCoin::BaseCoin;
  ICoinPtr Clone() const override { return std::make_shared<fil>(addr_->Clone()); }
  utils::Result<common::Fee> GetFee(std::string_view from, std::string_view to, std::string_view amount) override;
};

}  // namespace zelbwallet::wallet::coins
