// The coin a transaction takes from each address once it is counted: what
// its balance changes debit (outputs, promised amounts, gas) and the coin a
// new order locks. The import charges exactly this against the spendable
// balances, so counting never takes more than an address had.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "zelb_chain/mining/tx/tx_itr.h"

namespace zelb_chain::mining {

enum class ChargeRole : uint8_t {
  kPayer,    // the first input's address
  kPayFrom,  // an address transfer's paying address
  kOther,
};

using CoinChargeFn = std::function<void(std::string_view addr, uint64_t amount, ChargeRole role)>;

// A plain pay's charge, the common case, taken without a call through a
// function object: false for any other class.
bool PayCoinCharge(TxItr& tx, std::string_view& payer, uint64_t& amount);
// ForEachCoinCharge of every class but a plain pay.
void ForEachOtherCoinCharge(TxItr& tx, uint64_t height, const CoinChargeFn& fn);

// Calls fn(address bytes, amount, role) for each address tx takes coin from
// when counted at height; an amount past 64 bits is handed as UINT64_MAX,
// which no balance covers. The bytes of a kPayer or kPayFrom address are the
// transaction's own; those of kOther live only during the call.
template <class Fn>
void ForEachCoinCharge(TxItr& tx, uint64_t height, Fn&& fn) {
  std::string_view payer;
  uint64_t amount = 0;
  if (PayCoinCharge(tx, payer, amount)) {
    if (!payer.empty()) fn(payer, amount, ChargeRole::kPayer);
    return;
  }
  ForEachOtherCoinCharge(tx, height, CoinChargeFn(std::ref(fn)));
}

}  // namespace zelb_chain::mining
