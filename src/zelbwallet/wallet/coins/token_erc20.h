// Token coins: one ERC-20 or TRC-20 token on one chain, and the token types
// that wrap it with their display names. A registered token carries only its
// name and contract; SwitchChain binds a copy to a chain before use.
//
// A token value is not shared between threads; Clone gives each user an
// unbound copy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zelbwallet/wallet/common/coin.h"

namespace zelbwallet::wallet::coins {

using common::ICoinPtr;

struct TokenERC20 {
  std::string Name;
  std::string Chain;
  std::string NetWork;
  int64_t ChainID = 0;
  std::string ContractAddress;

  // Name and contract only: unbound.
  std::shared_ptr<TokenERC20> UnboundCopy() const;
};

using TokenPtr = std::shared_ptr<TokenERC20>;

// Ethereum, TRON, Polygon, or the chain coin's name.
bool checkChain(const TokenERC20& t);

// The gas of a transfer when no estimate is asked for or it fails.
int64_t DefaultTransferGas(std::string_view chain, std::string_view name);
// Three fee tiers and the totals of a token transfer, in gwei, from the fee
// history and a gas estimate at `endpoint` (the table above without both
// addresses or when the estimate fails); gas is taken × 1.2.
utils::Result<common::Fee> GetFeeContract(std::string_view chain, std::string_view token, std::string_view from,
                                          std::string_view to, std::string_view contract, std::string_view amount,
                                          std::string_view endpoint);

// The operations shared by every token type. On Ethereum and Polygon the
// balance, build, sign, send and fee operations run over the EVM client
// layer, on TRON the balance, build, sign, send and fee operations over the
// TRON layer (EstimateFee and EstimateGasLimit are EVM operations).
class TokenCoin : public common::ICoin {
 public:
  TokenCoin(TokenPtr token, std::string_view displayName) : token_(std::move(token)), display_(displayName) {}

  const TokenERC20& token() const { return *token_; }
  const std::string& DisplayName() const { return display_; }

  utils::Result<std::string> BuildTx(const common::BuildTxReq& req) override;
  utils::Result<common::EstimateFeeResp> EstimateFee(const common::EstimateFeeReq& req) override;
  utils::Result<int64_t> EstimateGasLimit(const common::GasLimitReq& req) override;
  utils::Result<std::string> GetBalance(std::string_view address) override;
  utils::Result<common::Coin> GetChildCoin(uint32_t index, bool witness) override;
  // Derives with the native coin of the token's chain (ETH, MATIC, TRX) and
  // names the coin after the token: ErrNoSupportCoin while unbound.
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
  TokenPtr token_;
  const std::string display_;
};

template <class Self>
class TokenType : public TokenCoin {
 public:
  explicit TokenType(TokenPtr token) : TokenCoin(std::move(token), Self::kDisplayName) {}
  ICoinPtr Clone() const override { return std::make_shared<Self>(token_->UnboundCopy()); }
};

class shib final : public TokenType<shib> {
 public:
  static constexpr std::string_view kDisplayName = "Shiba";
  using TokenType::TokenType;
};

class uniswap final : public TokenType<uniswap> {
 public:
  static constexpr std::string_view kDisplayName = "Uniswap";
  using TokenType::TokenType;
};

class usdc final : public TokenType<usdc> {
 public:
  static constexpr std::string_view kDisplayName = "USD Coin";
  using TokenType::TokenType;
};

class usdt final : public TokenType<usdt> {
 public:
  static constexpr std::string_view kDisplayName = "Tether";
  using TokenType::TokenType;
};

class dai final : public TokenType<dai> {
 public:
  static constexpr std::string_view kDisplayName = "Dai Stablecoin";
  using TokenType::TokenType;
};

// A token of type T with only name and contract set.
template <class T>
ICoinPtr NewToken(std::string name, std::string contract) {
  auto t = std::make_shared<TokenERC20>();
  t->Name = std::move(name);
  t->ContractAddress = std::move(contract);
  return std::make_shared<T>(std::move(t));
}

}  // namespace zelbwallet::wallet::coins
