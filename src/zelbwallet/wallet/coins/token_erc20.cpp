#include "zelbwallet/wallet/coins/token_erc20.h"

#include "zelbwallet/wallet/coins/coins.h"
#include "zelbwallet/wallet/coins/errors.h"

namespace zelbwallet::wallet::coins {

using namespace common;

std::shared_ptr<TokenERC20> TokenERC20::UnboundCopy() const {
  auto t = std::make_shared<TokenERC20>();
  t->Name = Name;
  t->ContractAddress = ContractAddress;
  return t;
}

utils::Result<std::string> TokenCoin::BuildTx(const BuildTxReq&) { return utils::Fail(NotSupportChain); }
utils::Result<EstimateFeeResp> TokenCoin::EstimateFee(const EstimateFeeReq&) { return utils::Fail(NotSupportChain); }
utils::Result<int64_t> TokenCoin::EstimateGasLimit(const GasLimitReq&) { return utils::Fail(NotSupportChain); }
utils::Result<std::string> TokenCoin::GetBalance(std::string_view) { return utils::Fail(NotSupportChain); }
utils::Result<Coin> TokenCoin::GetChildCoin(uint32_t, bool) { return utils::Fail(NotSupportChain); }
utils::Result<Fee> TokenCoin::GetFee(std::string_view, std::string_view, std::string_view) {
  return utils::Fail(NotSupportChain);
}
utils::Result<uint64_t> TokenCoin::GetNonce(std::string_view) { return utils::Fail(NotSupportChain); }
utils::Status TokenCoin::SendRawTransaction(std::string_view) { return utils::Fail(NotSupportChain); }
utils::Status TokenCoin::SendRawTransactionV1(std::string_view) { return utils::Fail(NotSupportChain); }
utils::Result<SignedTx> TokenCoin::SignTx(const SignTxReq&) { return utils::Fail(NotSupportChain); }
utils::Status TokenCoin::SwitchChain(std::string_view) { return utils::Fail(NotSupportChain); }
utils::Result<bool> TokenCoin::TransactionSuccess(std::string_view) { return utils::Fail(NotSupportChain); }

utils::Result<Coin> TokenCoin::GetCoinWithMnemonic(std::string_view mnemonic, std::string_view, uint32_t index) {
  // Asking the registry for the token's own name would hand out another
  // token, without end: the chain's native coin derives the keys instead.
  const auto& types = CoinTypeMap();
  auto native = types.find(token_->Chain);
  if (token_->Chain.empty() || native == types.end()) return utils::Fail(ErrNoSupportCoin);
  auto coin = GetCoinWithType(token_->Chain, native->second);
  if (!coin) return utils::Fail(coin.error());
  auto c = (*coin)->GetCoinWithMnemonic(mnemonic, native->second, index);
  if (!c) return utils::Fail(c.error());
  c->Name = display_;
  c->Alias = token_->Name;
  return c;
}

}  // namespace zelbwallet::wallet::coins
