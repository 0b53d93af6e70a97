// Block counting of NFT ownership and of free-gas deposits and uses, and
// the queries of the free-gas table.
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <unordered_map>

#include "rive2duraz/engine/log.h"
#include "utils/sync.h"
#include "utils/task_pool.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/ledger/count_undo.h"
#include "zelb_chain/mining/tx/tx_classes.h"
#include "zelb_chain/mining/tx/tx_nft.h"
#include "zelb_chain/mining/tx/tx_pay.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

size_t NftParallel() {
  const unsigned n = std::thread::hardware_concurrency();
  return 6 * static_cast<size_t>(n == 0 ? 1 : n);
}

}  // namespace

void LedgerSteps::countNFT(BalanceManager& bm, const BlockHeadVO& bhvo) { bm.countNFT(bhvo); }
void LedgerSteps::countDepositFreeGas(BalanceManager& bm, const BlockHeadVO& bhvo) { bm.countDepositFreeGas(bhvo); }

void BalanceManager::countNFT(const BlockHeadVO& bhvo) {
  // Transactions on the same id (a mint's id is its hash) stay in block
  // order on one task; different ids run in parallel.
  std::vector<std::vector<TxItrPtr>> groups;
  std::unordered_map<std::string, size_t> index;
  for (const auto& tx : bhvo.Txs) {
    if (!tx || tx->Class() != cfg::Wallet_tx_type_nft) continue;
    auto* nft = dynamic_cast<Tx_nft*>(tx.get());
    if (!nft) continue;
    if (nft->Hash.empty()) nft->BuildHash();
    const std::string& id = nft->NFT_ID.empty() ? nft->Hash : nft->NFT_ID;
    auto [it, fresh] = index.try_emplace(id, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(tx);
  }
  if (groups.empty()) return;
  // The tasks only read each group's stored owner; the writes follow on
  // this thread, where a refused count puts them back. Within a group the
  // owner before a transaction is the one the previous transaction set.
  struct Shared {
    std::vector<std::vector<TxItrPtr>> groups;
    std::vector<Result<std::string>> owners;  // per group, before its first transaction
    std::atomic<size_t> next{0};
    std::atomic<size_t> running{0};
    utils::Latch done;
  };
  auto sh = std::make_shared<Shared>();
  sh->groups = std::move(groups);
  sh->owners.assign(sh->groups.size(), std::string());
  const size_t workers = std::min(sh->groups.size(), NftParallel());
  sh->running.store(workers, std::memory_order_release);
  std::vector<std::function<void()>> tasks;
  tasks.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    tasks.emplace_back([sh, stores = Stores()] {
      struct Finish {
        Shared& s;
        ~Finish() {
          if (s.running.fetch_sub(1, std::memory_order_acq_rel) == 1) s.done.Set();
        }
      } finish{*sh};
      for (size_t i; (i = sh->next.fetch_add(1, std::memory_order_acq_rel)) < sh->groups.size();) {
        auto* first = dynamic_cast<Tx_nft*>(sh->groups[i].front().get());
        if (first && !first->NFT_ID.empty()) sh->owners[i] = db::FindNFTOwner(stores, first->NFT_ID);
      }
    });
  }
  utils::RunGuardedBatch(std::move(tasks));
  sh->done.Wait();
  for (size_t i = 0; i < sh->groups.size(); ++i) {
    if (!sh->owners[i]) {
      // The old owner's set cannot be known: the count is refused.
      Log().Error("FindNFTOwner error:{}", sh->owners[i].error().message());
      CountUndo::Refuse(sh->owners[i].error());
      return;
    }
  }
  for (size_t i = 0; i < sh->groups.size(); ++i) {
    std::string owner = *sh->owners[i];
    for (const auto& tx : sh->groups[i]) countNFTOne(*tx, owner);
  }
}

void BalanceManager::countNFTOne(TxItr& tx, std::string& owner) {
  auto* nft = dynamic_cast<Tx_nft*>(&tx);
  if (!nft) return;
  if (nft->Hash.empty()) nft->BuildHash();
  const std::string& next = nft->NFT_Owner.Bytes();
  std::string id = nft->NFT_ID;
  if (!id.empty()) {
    if (auto st = db::RemoveAddrNFT(Stores(), owner, id); !st) Log().Error("RemoveAddrNFT error:{}", st.error().message());
  } else {
    id = nft->Hash;
  }
  if (auto st = db::AddAddrNFT(Stores(), next, id); !st) Log().Error("AddAddrNFT error:{}", st.error().message());
  if (auto st = db::AddNFTOwner(Stores(), id, next); !st) Log().Error("AddNFTOwner error:{}", st.error().message());
  owner = next;
}

void BalanceManager::countDepositFreeGas(const BlockHeadVO& bhvo) {
  // A use lowers an entry of this set: while it is empty (mostly nobody
  // holds a deposit) no transaction needs its look-ups. Only this count
  // adds entries.
  bool anyDeposit = freeGasAddrSet.Size() != 0;
  for (const auto& tx : bhvo.Txs) {
    if (!tx) continue;
    if (tx->Class() == cfg::Wallet_tx_type_deposit_free_gas) {
      anyDeposit = true;
      if (auto* dep = dynamic_cast<Tx_DepositFreeGas*>(tx.get())) {
        const std::string& key = dep->DepositAddress.Bytes();
        if (dep->Deposit == cfg::FreeGasDeposit) {
          NoteEntry(freeGasAddrSet, key);
          freeGasAddrSet.Store(key, std::make_shared<FreeGasEntry>(DepositFreeGasItem{
                                        dep->DepositAddress, dep->Deposit, bhvo.BH.Height,
                                        cfg::DepositFreeGasLimitCount}));
        } else {
          if (auto item = freeGasAddrSet.Load(key)) {
            // An unreadable balance refuses the count: a refund onto 0
            // would wipe the owner's coin. One that cannot be written keeps
            // the deposit, so that a later cancellation pays it back.
            const std::string& owner = item->Owner.Bytes();
            auto value = db::ReadNotSpendBalance(Stores(), owner);
            if (!value) {
              Log().Error("free gas refund: balance of {} unreadable", item->Owner.B58String());
              CountUndo::Refuse(value.error());
              return;
            }
            if (auto st = db::SetNotSpendBalance(Stores(), owner, *value + cfg::FreeGasDeposit); !st) {
              Log().Error("SetNotSpendBalance error:{}", st.error().message());
            } else {
              NoteEntry(freeGasAddrSet, key);
              freeGasAddrSet.Delete(key);
            }
          }
        }
      }
    }
    if (!anyDeposit || tx->GetVin().empty()) continue;
    // The sender's entry first: without one the check cannot matter, and
    // it changes nothing.
    auto item = freeGasAddrSet.Load(tx->GetVin()[0].GetPukToAddr().Bytes());
    if (!item) continue;
    auto free = CheckTxFreeGas(*tx, TxRules());
    if (!free || !*free) continue;
    const uint64_t was = item->LimitCount();
    if (item->Use()) {
      if (CountUndo* undo = CountUndo::Current()) undo->Note([item, was] { item->Reset(was); });
    }
  }
}

std::vector<DepositFreeGasItem> BalanceManager::ListFreeGasAddrSet() const {
  std::vector<DepositFreeGasItem> out;
  for (const auto& [k, v] : freeGasAddrSet.Entries()) out.push_back(v->Copy());
  return out;
}

std::optional<DepositFreeGasItem> BalanceManager::GetFreeGasAddrInfo(const AddressCoin& a) const {
  // A copy: counting lowers the stored count on another thread.
  auto item = freeGasAddrSet.Load(a.Bytes());
  if (!item) return std::nullopt;
  return item->Copy();
}

namespace {

// The free-gas address stored in the ledger's stores, read at each call
// (stores opened again are seen). Whether a call's gas is free hangs on it:
// a count that cannot read it is refused.
struct LedgerFreeGasAddr {
  const BalanceManager* bm;
  AddressCoin operator()() const {
    auto r = db::ReadFreeGasAddr(bm->Stores());
    if (!r) {
      CountUndo::Refuse(r.error());
      return AddressCoin();
    }
    return AddressCoin(*r);
  }
};

}  // namespace

void InstallFreeGasServices(BalanceManager& bm, TxServices& s) {
  s.FreeGasLimitCount = [&bm](const AddressCoin& a) -> std::optional<uint64_t> {
    auto item = bm.GetFreeGasAddrInfo(a);
    if (!item) return std::nullopt;
    return item->LimitCount;
  };
  // One set by hand stays; the one of an earlier ledger gives way.
  if (!s.GetFreeGasAddr || s.GetFreeGasAddr.target<LedgerFreeGasAddr>()) s.GetFreeGasAddr = LedgerFreeGasAddr{&bm};
}

FreeGasLookup FreeGasLookupOf(const BalanceManager& bm, std::function<uint64_t()> currentHeight) {
  FreeGasLookup f;
  f.Item = [&bm](const AddressCoin& a) { return bm.GetFreeGasAddrInfo(a); };
  f.CurrentHeight = std::move(currentHeight);
  return f;
}

}  // namespace zelb_chain::mining
