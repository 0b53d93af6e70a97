/*
 * Forwards key derivation to the held record and answers the chain operations with a fixed result,
 * without looking at their arguments. For BNB Smart Chain and Filecoin, a fee query instead takes
 * the history's medians and passes them to FeeOf, which turns them into text beside the record's
 * name and chain. While a history is empty, its error comes back from GetFee unchanged.
 */
#include "zelbwallet/wallet/coins/base_coin.h"

#include <fmt/format.h>

#include "zelbwallet/wallet/coins/errors.h"
#include "zelbwallet/wallet/coins/priority_history.h"

namespace zelbwallet::wallet::coins {

using namespace common;

utils::Result<std::string> BaseCoin::BuildTx(const BuildTxReq&) { return utils::Fail(NotSupportChain); }
// Builds a plain BaseCoin whatever the object's real type, so a subclass must override it or its
// clones lose their own GetFee.
ICoinPtr BaseCoin::Clone() const { return std::make_shared<BaseCoin>(addr_->Clone()); }
utils::Result<EstimateFeeResp> BaseCoin::EstimateFee(const EstimateFeeReq&) { return utils::Fail(NotSupportChain); }
utils::Result<int64_t> BaseCoin::EstimateGasLimit(const GasLimitReq&) { return utils::Fail(NotSupportChain); }
utils::Result<std::string> BaseCoin::GetBalance(std::string_view) { return utils::Fail(NotSupportChain); }
utils::Result<Coin> BaseCoin::GetChildCoin(uint32_t index, bool witness) { return addr_->GetChildCoin(index, witness); }
utils::Result<Coin> BaseCoin::GetCoinWithMnemonic(std::string_view mnemonic, std::string_view coinType,
                                                  uint32_t index) {
  return addr_->GetCoinWithMnemonic(mnemonic, coinType, index);
}
utils::Result<Fee> BaseCoin::GetFee(std::string_view, std::string_view, std::string_view) {
  return utils::Fail(NotSupportChain);
}
// Reports success, so callers can't take this 0 as proof that an account is unused.
utils::Result<uint64_t> BaseCoin::GetNonce(std::string_view) { return 0; }
utils::Status BaseCoin::SendRawTransaction(std::string_view) { return utils::Fail(NotSupportChain); }
utils::Status BaseCoin::SendRawTransactionV1(std::string_view) { return utils::Fail(NotSupportChain); }
utils::Result<SignedTx> BaseCoin::SignTx(const SignTxReq&) { return utils::Fail(NotSupportChain); }
utils::Status BaseCoin::SwitchChain(std::string_view) { return {}; }
utils::Result<bool> BaseCoin::TransactionSuccess(std::string_view) { return false; }

namespace {

// Number and View fields carry the same text, in fmt's shortest form: 1.5 gives "1.5".
Fee FeeOf(const coinAddres& a, const PrioritySuggestion& s) {
  Fee f;
  f.CoinType = a.name;
  f.Chain = a.chain;
  f.FeeUnit = a.name;
  f.Slow = f.SlowView = fmt::format("{}", s.slow);
  f.Base = f.BaseView = fmt::format("{}", s.base);
  f.Fast = f.FastView = fmt::format("{}", s.fast);
  return f;
}

}  // namespace

utils::Result<std::vector<double>> bsc::GetPriorityFee() {
  auto s = GetBNBPriority();
  if (!s) return utils::Fail(s.error());
  // GetFee reads these by position, so the order slow, base, fast and the length of three must
  // hold.
  return std::vector<double>{s->slow, s->base, s->fast};
}

utils::Result<Fee> bsc::GetFee(std::string_view, std::string_view, std::string_view) {
  auto p = GetPriorityFee();
  if (!p) return utils::Fail(p.error());
  return FeeOf(*addr_, {(*p)[0], (*p)[1], (*p)[2]});
}

utils::Result<Fee> fil::GetFee(std::string_view, std::string_view, std::string_view) {
  auto s = GetFILPriority();
  if (!s) return utils::Fail(s.error());
  return FeeOf(*addr_, *s);
}

}  // namespace zelbwallet::wallet::coins
