// The free-gas deposit class (47): its check against the ledger's deposits,
// its balance change and its history entry.
#include "zelb_chain/config/config.h"
#include "zelb_chain/mining/tx/free_gas.h"
#include "zelb_chain/mining/tx/tx_classes.h"

namespace zelb_chain::mining {
namespace {
namespace cfg = zelb_chain::config;

// Gas and deposit, which the sender pays, when they and the outputs stay
// within what a transaction may move.
std::optional<uint64_t> FreeGasCharge(const Tx_DepositFreeGas& tx) {
  if (tx.Deposit > kMaxTxAmount || !SumAmounts(tx.Gas, tx.Vout, kMaxTxAmount - tx.Deposit)) return std::nullopt;
  return tx.Gas + tx.Deposit;
}
}  // namespace

Status Tx_DepositFreeGas::CheckSign(const TxContext& ctx) {
  if (Vin.size() != 1) return std::unexpected(cfg::ERROR_pay_vin_too_much);
  if (Vin[0].Nonce.is_zero()) return std::unexpected(cfg::ERROR_pay_nonce_is_nil);
  static const FreeGasLookup kNone;  // an unset lookup: no deposit, height 0
  const FreeGasLookup& look = ctx.FreeGas ? *ctx.FreeGas : kNone;
  auto item = [&]() -> std::optional<DepositFreeGasItem> {
    return look.Item ? look.Item(DepositAddress) : std::nullopt;
  };
  if (Deposit == cfg::FreeGasDeposit) {
    if (item()) return std::unexpected(cfg::ERROR_tx_repeated_deposit);
  } else if (Deposit == 0) {
    // Anyone may pay a deposit for an address; only that address takes it back.
    auto dep = item();
    if (!dep || Vin[0].GetPukToAddr().Bytes() != DepositAddress.Bytes()) {
      return std::unexpected(cfg::ERROR_tx_check_fail);
    }
    const uint64_t height = look.CurrentHeight ? look.CurrentHeight() : 0;
    if (height < dep->DepositHeight + cfg::CancelDepositFreeGasInterval) {
      return std::unexpected(cfg::ERROR_tx_cancel_deposit_too_often);
    }
  } else {
    return std::unexpected(cfg::ERROR_tx_check_fail);
  }
  if (auto s = VerifyInputs(OwnSignBytes()); !s) return s;
  if (!FreeGasCharge(*this)) return std::unexpected(cfg::ERROR_params_fail);
  return {};
}

TxItemCountMap Tx_DepositFreeGas::CountTxItemsNew(uint64_t) {
  TxItemCountMap m;
  // What the check refuses moves nothing, should a block carry it anyway.
  auto charge = FreeGasCharge(*this);
  if (Vin.empty() || !charge) return m;
  const std::string& sender = Vin[0].GetPukToAddr().Bytes();
  m.Nonce[sender] = Vin[0].Nonce;
  // Outputs are not credited; a cancellation's refund is the ledger's.
  m.AddItems[sender][0] = -static_cast<int64_t>(*charge);
  return m;
}

void Tx_DepositFreeGas::CountTxHistory(uint64_t height, const TxContext& ctx) {
  const auto& ks = ServicesOf(ctx).Keystore;
  const auto& add = ServicesOf(ctx).BalanceHistoryAdd;
  if (!ks || !add) return;
  go_protos::HistoryItem in;
  in.IsIn = true;
  in.Type = Type;
  in.Txid = Hash;
  in.Height = height;
  for (const auto& v : Vout) {
    if (ks->FindAddress(v.Address)) in.OutAddr.push_back(v.Address.Bytes());
  }
  if (in.OutAddr.empty()) return;
  (void)add(std::move(in));
}

}  // namespace zelb_chain::mining
