// The vote reward class (16): its check, its repeat test and its balance
// changes, which are a payment's.
#include "zelb_chain/config/config.h"
#include "zelb_chain/mining/tx/tx_classes.h"

namespace zelb_chain::mining {
namespace {
namespace cfg = zelb_chain::config;
}  // namespace

Status Tx_Vote_Reward::CheckSign(const TxContext&) {
  if (Vin.size() != 1) return std::unexpected(cfg::ERROR_pay_vin_too_much);
  if (Vin[0].Nonce.is_zero()) return std::unexpected(cfg::ERROR_pay_nonce_is_nil);
  if (Vout_total > cfg::Mining_pay_vout_max) return std::unexpected(cfg::ERROR_pay_vout_too_much);
  if (auto s = VerifyInputs(OwnSignBytes()); !s) return s;
  if (!SumAmounts(Gas, Vout)) return std::unexpected(cfg::ERROR_params_fail);
  return {};
}

bool Tx_Vote_Reward::CheckRepeatedTx(const std::vector<TxItrPtr>& list, const TxContext&) {
  // Without an input there is no key to clash; the check refuses such a one.
  if (Vin.empty()) return true;
  for (const auto& item : list) {
    if (!item || item->Class() != cfg::Wallet_tx_type_voting_reward) continue;
    const auto& vins = item->GetVin();
    if (!vins.empty() && vins[0].Puk == Vin[0].Puk) return false;
  }
  return true;
}

TxItemCountMap Tx_Vote_Reward::CountTxItemsNew(uint64_t) {
  TxItemCountMap m;
  // What the check refuses moves nothing, should a block carry it anyway.
  auto total = SumAmounts(Gas, Vout);
  if (!total) return m;
  for (const auto& v : Vout) m.AddItems[v.Address.Bytes()][v.FrozenHeight] += static_cast<int64_t>(v.Value);
  if (Vin.empty()) return m;
  const std::string& sender = Vin[0].GetPukToAddr().Bytes();
  m.Nonce[sender] = Vin[0].Nonce;
  auto& own = m.AddItems[sender][0];
  own = static_cast<int64_t>(static_cast<uint64_t>(own) - *total);
  return m;
}

}  // namespace zelb_chain::mining
