// What the classes' own rules read of the chain they run in: its stores,
// the registries it owns, its hooks (the model's services, the token
// classes' view of it) and its contract machine. The chain makes one and
// hands it to the pool, the
// import and the schedule, which pass it into the classes' checks; two
// chains in one process pass different ones, so a deposit, role or token
// one chain knows is unknown to the other. An unset registry answers as
// the registry left unset: no ledger, height 0, nothing found.
#pragma once

#include "zelb_chain/db/db.h"

namespace zelb_chain::mining {

struct FreeGasLookup;
struct RoleChain;
struct MultTxLinks;
class ContractMachine;
struct TxServices;
struct TokenChain;

struct TxContext {
  db::Stores Stores;
  const FreeGasLookup* FreeGas = nullptr;
  const RoleChain* Roles = nullptr;
  const MultTxLinks* MultLinks = nullptr;
  // None: every contract run fails with "contract execution unavailable".
  ContractMachine* Machine = nullptr;
  const TxServices* Services = nullptr;
  const TokenChain* Tokens = nullptr;
};

// The context of a chain without registries or stores: what an unset
// context pointer stands for.
inline const TxContext& NoTxContext() {
  static const TxContext none;
  return none;
}

}  // namespace zelb_chain::mining
