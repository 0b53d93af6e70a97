/*
 * Implements the plain payment and decides whether a transaction may go without gas. Gas and
 * outputs are summed with an overflow-aware helper, and the check, the spend and both balance
 * counts build on that sum. The two counts must agree: one fills maps, the other hands the same
 * changes to a sink.
 */
#include "zelb_chain/mining/tx/tx_pay.h"

#include <typeinfo>

#include "zelb_chain/config/config.h"

namespace zelb_chain::mining {
namespace {
namespace cfg = zelb_chain::config;
}  // namespace

void Tx_Pay::BuildHash() {
  if (Hash.empty()) BuildHashOf(Serialize());
}

Status Tx_Pay::CheckSign(const TxContext&) {
  if (Vin.size() != 1) return std::unexpected(cfg::ERROR_pay_vin_too_much);
  if (Vin[0].Nonce.is_zero()) return std::unexpected(cfg::ERROR_pay_nonce_is_nil);
  // Tests the declared count, before the outputs themselves are walked.
  if (Vout_total > cfg::Mining_pay_vout_max) return std::unexpected(cfg::ERROR_pay_vout_too_much);
  if (auto s = CheckBase(); !s) return s;
  for (const auto& v : Vout) {
    if (v.Value == 0) return std::unexpected(cfg::ERROR_amount_zero);
  }
  if (!SumAmounts(Gas, Vout)) return std::unexpected(cfg::ERROR_params_fail);
  return {};
}

// A total past 64 bits is more than any balance: every balance test refuses it.
uint64_t Tx_Pay::GetSpend() { return SumAmounts(Gas, Vout, UINT64_MAX).value_or(UINT64_MAX); }

TxItemCountMap Tx_Pay::CountTxItemsNew(uint64_t) {
  TxItemCountMap m;
  // What the check refuses moves nothing, should a block carry it anyway.
  auto total = SumAmounts(Gas, Vout);
  if (!total) return m;
  // Adds instead of assigning, since several outputs may share an address and a frozen height.
  for (const auto& v : Vout) m.AddItems[v.Address.Bytes()][v.FrozenHeight] += static_cast<int64_t>(v.Value);
  // A transaction without inputs has no sender to charge; the checks refuse it.
  if (Vin.empty()) return m;
  const std::string& sender = Vin[0].GetPukToAddr().Bytes();
  m.Nonce[sender] = Vin[0].Nonce;
  // The sender may also be a recipient, so this entry can already hold a credit. With gas 1, 5
  // paid to itself and 20 to another, the total is 26 and the entry goes from 5 to -21. The
  // subtraction is done unsigned, where wrapping is defined.
  auto& own = m.AddItems[sender][0];
  own = static_cast<int64_t>(static_cast<uint64_t>(own) - *total);
  return m;
}

bool Tx_Pay::CountTxItemsInto(uint64_t, TxItemSink& sink) {
  // A derived class may count differently, so only an exact Tx_Pay takes this path; others answer
  // false and the caller uses the maps.
  if (typeid(*this) != typeid(Tx_Pay)) return false;
  auto total = SumAmounts(Gas, Vout);
  // True with nothing handed over corresponds to the empty maps of CountTxItemsNew.
  if (!total) return true;
  for (const auto& v : Vout) sink.Change(v.Address.Bytes(), v.FrozenHeight, static_cast<int64_t>(v.Value));
  if (Vin.empty()) return true;
  const std::string& sender = Vin[0].GetPukToAddr().Bytes();
  sink.Nonce(sender, Vin[0].Nonce);
  // Not netted here: in the example above the sink gets +5 and -26 for the sender and must add
  // them itself.
  sink.Change(sender, 0, -static_cast<int64_t>(*total));
  return true;
}

std::string Tx_Pay::GetVOJSON() {
  utils::JsonWriter w;
  w.BeginObject();
  ConversionVO(w);
  w.EndObject();
  return w.Take();
}

// True means the transaction qualifies for free gas, false that it does not but offers at least
// the minimum, and an error that its gas is too low. Failing a free-gas condition is no refusal in
// itself; it leads to the minimum test.
Result<bool> CheckTxFreeGas(TxItr& tx, const TxContext& ctx) {
  const TxServices& s = ServicesOf(ctx);
  uint64_t gas = tx.GetGas();
  auto limitLeft = [&](const AddressCoin& sender) {
    // Without the hook, or without an answer from it, the sender has no allowance.
    if (!s.FreeGasLimitCount) return false;
    auto left = s.FreeGasLimitCount(sender);
    return left && *left > 0;
  };
  if (cfg::Settings().EnableFreeGas && !tx.GetVin().empty()) {
    uint64_t c = tx.Class();
    const AddressCoin& sender = tx.GetVin()[0].GetPukToAddr();
    if (c == cfg::Wallet_tx_type_contract) {
      // If the action cannot be determined the call counts as a creation, which is not free.
      bool create = !s.ContractAction || s.ContractAction(tx) == "create";
      if (!create && limitLeft(sender) && s.IsErc20Transfer && s.IsErc20Transfer(tx.GetPayload()) &&
          s.GetFreeGasAddr) {
        AddressCoin freeAddr = s.GetFreeGasAddr();
        AddressCoin to = tx.GetVout().empty() ? AddressCoin() : tx.GetVout()[0].Address;
        // An unset free address must not match a call without outputs, whose target is empty too.
        if (!freeAddr.empty() && freeAddr == to) return true;
      }
    } else if (c == cfg::Wallet_tx_type_pay || c == cfg::Wallet_tx_type_multsign_pay ||
               c == cfg::Wallet_tx_type_address_transfer) {
      if (limitLeft(sender)) return true;
    }
  }
  if (gas < cfg::Wallet_tx_gas_min) return std::unexpected(cfg::ERROR_tx_gas_too_little);
  return false;
}

}  // namespace zelb_chain::mining
