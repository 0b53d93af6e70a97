/*
 * Tells which addresses lose coin when a transaction is counted, and how much, by calling back
 * with one address and amount at a time. A plain pay is answered from its first input, gas and
 * outputs alone; contract, address transfer, bind and freeze transactions follow rules of their
 * own. The remaining classes are settled by netting the balance changes the transaction lists for
 * the given height. No balance is read here: comparing the amounts with what an address has is
 * left to the caller.
 */
#include "zelb_chain/mining/pool/coin_charges.h"

#include <limits>
#include <string>

#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/pool/tx_address_bind.h"
#include "zelb_chain/mining/tx/tx_base.h"
#include "zelb_chain/mining/tx/tx_classes.h"
#include "zelb_chain/mining/token/tx_token_new_order.h"

namespace zelb_chain::mining {

namespace cfg = zelb_chain::config;

namespace {

constexpr uint64_t kPastAll = std::numeric_limits<uint64_t>::max();

// Gas plus every output, or kPastAll when the sum passes what a
// transaction may move.
uint64_t OutputsAndGas(uint64_t gas, const std::vector<Vout>& outs) {
  return SumAmounts(gas, outs).value_or(kPastAll);
}

uint64_t OutputsOnly(const std::vector<Vout>& outs) { return OutputsAndGas(0, outs); }

}  // namespace

bool PayCoinCharge(TxItr& tx, std::string_view& payer, uint64_t& amount) {
  if (tx.Class() != cfg::Wallet_tx_type_pay) return false;
  auto& vin = tx.GetVin();
  // Without an input the payer is empty but the answer stays true, so ForEachCoinCharge stops
  // there and reports no charge.
  payer = vin.empty() ? std::string_view() : std::string_view(vin[0].GetPukToAddr().Bytes());
  amount = OutputsAndGas(tx.GetGas(), tx.GetVout());
  return true;
}

void ForEachOtherCoinCharge(TxItr& tx, uint64_t height, const CoinChargeFn& fn) {
  auto& vin = tx.GetVin();
  const uint64_t cls = tx.Class();
  const std::string* payer = vin.empty() ? nullptr : &vin[0].GetPukToAddr().Bytes();
  switch (cls) {
    case cfg::Wallet_tx_type_contract: {
      // What the machine may move besides the gas bought.
      if (!payer) return;
      auto* c = dynamic_cast<Tx_Contract*>(&tx);
      uint64_t gas = 0;
      // The product can pass 64 bits, say 2^40 gas at a price of 2^30; a wrapped value would look
      // cheap, so kPastAll is charged instead.
      if (!c || __builtin_mul_overflow(c->Gas, c->GasPrice, &gas)) {
        fn(*payer, kPastAll, ChargeRole::kPayer);
        return;
      }
      fn(*payer, OutputsAndGas(gas, tx.GetVout()), ChargeRole::kPayer);
      return;
    }
    case cfg::Wallet_tx_type_address_transfer:
      if (payer) fn(*payer, tx.GetGas(), ChargeRole::kPayer);
      // PayAddress may equal the payer; that address then gets two calls, whose amounts add up.
      if (auto* t = dynamic_cast<Tx_address_transfer*>(&tx)) {
        fn(t->PayAddress.Bytes(), OutputsOnly(tx.GetVout()), ChargeRole::kPayFrom);
      }
      return;
    case cfg::Wallet_tx_type_address_bind:
    case cfg::Wallet_tx_type_address_frozen:
      // Only the gas: the class's count step writes the binding or freeze.
      if (payer) fn(*payer, tx.GetGas(), ChargeRole::kPayer);
      return;
    default:
      break;
  }
  const TxItemCountMap m = tx.CountTxItemsNew(height);
  for (const auto& [addr, byHeight] : m.AddItems) {
    // Heights are netted before the sign is judged: -100 at one and +30 at another give a debit of
    // 70, while a net gain or zero is skipped.
    __int128 sum = 0;
    for (const auto& [frozenHeight, change] : byHeight) sum += change;
    if (sum >= 0) continue;
    const __int128 debit = -sum;
    const uint64_t amount = debit > static_cast<__int128>(kPastAll) ? kPastAll : static_cast<uint64_t>(debit);
    // The payer's bytes as the transaction holds them.
    if (payer && addr == *payer) {
      fn(*payer, amount, ChargeRole::kPayer);
    } else {
      fn(addr, amount, ChargeRole::kOther);
    }
  }
  // A new order offering coin locks it in its owner's balance.
  if (cls == cfg::Wallet_tx_type_token_new_order) {
    auto* o = dynamic_cast<TxTokenNewOrder*>(&tx);
    // Comes on top of any debit above, so an owner who also pays can be called for twice, here as
    // kOther.
    if (o && o->OfferedToken().empty() && o->OfferedAmount() > 0) {
      const db::BigInt& a = o->OfferedAmount();
      fn(o->Owner().Bytes(), a > kPastAll ? kPastAll : static_cast<uint64_t>(a), ChargeRole::kOther);
    }
  }
}

}  // namespace zelb_chain::mining
