/*
 * Takes and returns limiter tokens for transactions and removes their entries from the duplicate
 * cache. A return recomputes the amount with LimitTokens, so a transaction's class and gas used
 * must be the same as when the tokens were taken.
 */
#include "zelb_chain/mining/gate/tx_admission.h"

#include <string>

#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/mining/cache/cache.h"
#include "zelb_chain/rpc/limiter/limiter.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;
namespace limiter = zelb_chain::rpc::limiter;

std::mutex txLimitLock;  // every take and return of limiter tokens

uint64_t LimitTokens(TxItr& tx) {
  uint64_t n = tx.GetGasUsed();
  const uint64_t c = tx.Class();
  // A contract transaction with 100 gas used costs 100 + ContractExtraUsed; one of a class not
  // listed here costs 100.
  if (c == cfg::Wallet_tx_type_deposit_in || c == cfg::Wallet_tx_type_deposit_out ||
      c == cfg::Wallet_tx_type_contract) {
    n += limiter::ContractExtraUsed;
  }
  return n;
}

}  // namespace

Error WrapTxError(std::string_view msg, const Error& cause) {
  return Error(std::string(msg) + ": " + cause.message(), cause);
}

bool AddTxLimit(TxItr& tx) {
  std::lock_guard l(txLimitLock);
  if (tx.Class() == cfg::Wallet_tx_type_mining) return true;
  auto lim = limiter::RpcReqLimiter();
  // With no limiter the transaction is refused, whereas the return in DelTxLimit then does
  // nothing.
  return lim && lim->AllowN(limiter_handletx, LimitTokens(tx));
}

void DelTxLimit(TxItr& tx) {
  std::lock_guard l(txLimitLock);
  if (tx.Class() == cfg::Wallet_tx_type_mining) return;
  if (auto lim = limiter::RpcReqLimiter()) lim->RecoverN(limiter_handletx, LimitTokens(tx));
}

void DelCacheTx(cache::Cache& dups, std::string_view key) {
  std::lock_guard l(addtxlock);
  dups.GetAndDel(key);
}

void DelCacheTxAndLimit(cache::Cache& dups, std::string_view key, TxItr& tx) {
  DelCacheTx(dups, key);
  DelTxLimit(tx);
}

void DelCacheTxsAndLimit(cache::Cache& dups, const std::vector<TxItrPtr>& txs) {
  if (txs.empty()) return;
  std::vector<std::string_view> ids;
  ids.reserve(txs.size());
  for (const auto& tx : txs) ids.push_back(tx->GetHash());
  {
    // The inner scope frees addtxlock before txLimitLock is taken; the two are never held together
    // here, so they need no fixed order.
    std::lock_guard l(addtxlock);
    dups.DelJoined(cfg::DBKEY_Block_tx, ids);
  }
  // The bucket only adds what comes back, capped at its burst: one return
  // of the sum leaves it as the returns one by one would.
  uint64_t tokens = 0;
  for (const auto& tx : txs) {
    // Mining transactions took no tokens, so counting them would return more than was taken.
    if (tx->Class() != cfg::Wallet_tx_type_mining) tokens += LimitTokens(*tx);
  }
  std::lock_guard l(txLimitLock);
  if (auto lim = limiter::RpcReqLimiter()) lim->RecoverN(limiter_handletx, tokens);
}

}  // namespace zelb_chain::mining
