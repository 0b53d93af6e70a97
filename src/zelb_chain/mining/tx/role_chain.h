// What the role classes' checks (deposits and votes) and the name rule's
// height read of the long chain, as a chain's TxContext hands it (its
// Roles). A chain's `RoleChain` is made with the chain and only read
// afterwards.
#pragma once

#include <cstdint>
#include <functional>

#include "zelb_chain/mining/tx/tx_base.h"

namespace zelb_chain::mining {

class BalanceManager;

// Unset: no ledger (checks that need one refuse), height 0, no witness
// candidate.
struct RoleChain {
  BalanceManager* Ledger = nullptr;
  std::function<uint64_t()> CurrentHeight;
  // The witness registry's candidate test.
  std::function<bool(const AddressCoin&)> HaveWitness;
};

// ctx's registry; an unset one answers as RoleChain{}.
inline const RoleChain& RolesOf(const TxContext& ctx) {
  static const RoleChain kNone;
  return ctx.Roles ? *ctx.Roles : kNone;
}

}  // namespace zelb_chain::mining
