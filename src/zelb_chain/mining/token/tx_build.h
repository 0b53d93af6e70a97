// What the node's transaction builders share: the attempts over lock heights
// h + 300 + i until an id is not stored yet, the signing of input 0, and the
// paying input of an address.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "keystore/adapter/keystore_interface.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/tx/tx_base.h"

namespace zelb_chain::mining {

class BalanceManager;

// What the builders read of the long chain.
struct RoleBuildEnv {
  BalanceManager* Ledger = nullptr;
  std::function<uint64_t()> CurrentHeight;
  std::shared_ptr<keystore::adapter::KeystoreInterface> Keystore;
  // The chain whose roles the builders look up; unset: no roles.
  const TxContext* Tx = nullptr;
};

}  // namespace zelb_chain::mining

namespace zelb_chain::mining::internal {

inline constexpr uint64_t kBuildAttempts = 10'000;

// The attempts at lock heights h + 300 + i; fill sets everything but the
// lock height, sign signs every input. Every id stored already in the
// chain's stores: "tx check fail".
template <class T, class Fill, class Sign>
Result<std::shared_ptr<T>> Attempts(const db::Stores& stores, uint64_t h, Fill&& fill, Sign&& sign) {
  for (uint64_t i = 0; i < kBuildAttempts; ++i) {
    auto t = std::make_shared<T>();
    fill(*t);
    t->LockHeight = h + config::Wallet_tx_lockHeight + i;
    if (auto s = sign(*t); !s) return std::unexpected(s.error());
    t->BuildHash();
    if (!t->CheckHashExist(stores)) return t;
  }
  return std::unexpected(config::ERROR_tx_check_fail);
}

// Signs input 0 with the given private key.
Status SignWith(TxBase& t, const std::string& prk);

struct Payer {
  mining::Vin vin;
  AddressCoin addr;
};

// The paying input: an address with at least need spendable (src, or any of
// the node's when src is empty), its key and next nonce.
Result<Payer> PayFrom(const RoleBuildEnv& env, const AddressCoin& src, uint64_t need);

}  // namespace zelb_chain::mining::internal
