#include "zelb_chain/mining/chain.h"

#include <cstring>
#include <deque>
#include <map>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "keystore/v2/config/check_hash.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/ntp/ntp.h"
#include "utils/hex.h"
#include "utils/string_hash.h"
#include "utils/task_pool.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/big.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/gate/tx_check.h"
#include "zelb_chain/mining/import_plan.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/ledger_steps.h"
#include "zelb_chain/mining/tx/contract_vm.h"
#include "zelb_chain/mining/pool/coin_charges.h"
#include "zelb_chain/mining/pool/id_set.h"
#include "zelb_chain/mining/pool/import_reads.h"
#include "zelb_chain/mining/pool/tx_address_bind.h"
#include "zelb_chain/mining/pool/tx_manager.h"
#include "zelb_chain/mining/pool/tx_roles.h"
#include "zelb_chain/mining/production_links.h"
#include "zelb_chain/mining/snapshot/snapshot.h"
#include "zelb_chain/mining/tx/stored_head.h"
#include "zelb_chain/mining/token/order_book.h"
#include "zelb_chain/mining/token/swap_manager.h"
#include "zelb_chain/mining/token/token.h"
#include "zelb_chain/mining/tx/spread.h"
#include "zelb_chain/mining/tx/tx_cache.h"
#include "zelb_chain/mining/tx/tx_classes.h"
#include "zelb_chain/mining/tx/tx_load.h"
#include "zelb_chain/mining/witness/witness_backup.h"
#include "zelb_chain/mining/witness/witness_roots.h"
#include "zelb_chain/mining/witness/witness_whitelist.h"

namespace zelb_chain::mining {

namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

void OfferSync(Chain& chain) {
  if (chain.SyncSignal().TryPush(false) == utils::BoundedQueue<bool>::PushResult::kOk) Log().Info("Put in sync queue");
}

// Gives the work-mode lock back on every way out.
struct LockBack {
  WorkModeLock& lock;
  ~LockBack() { lock.BackLock(); }
};

// Raises the check gate's import flag for the whole import.
struct ImportTag {
  TxCheck& gate;
  explicit ImportTag(TxCheck& g) : gate(g) { gate.SetImportTag(); }
  ~ImportTag() { gate.ResetImportTag(); }
};

}  // namespace

// ---- process-wide state

Forks& forks() {
  static auto* const f = new Forks();  // lives for the process
  return *f;
}

std::string FindWitnessName(const db::Stores& stores, const AddressCoin& addr) {
  if (!stores.state) return {};
  std::string key(cfg::WitnessAddr);
  key.append(addr.Bytes());
  auto r = stores.state->Get(key);
  if (!r || !*r) return {};
  return **r;
}

bool WorkModeLock::CheckBlockSign(const BlockHeadVO& bhvo, Chain& chain) {
  const BlockHead& bh = bhvo.BH;
  auto& wc = *chain.WitnessChain;
  auto [w, beyond] = wc.FindWitnessForBlockOnly(bhvo);
  if (!w) {
    Log().Info("CheckSign 找不到这个见证人 {} {}", bh.GroupHeight, bh.Height);
    return false;
  }
  if (w->SignExist) {
    Log().Info("CheckSign 已经签过名了 {} {}", bh.GroupHeight, bh.Height);
    return false;
  }
  if (chain.GetCurrentBlock() >= bh.Height) {
    Log().Info("CheckSign 高度太小 {} {}", bh.GroupHeight, bh.Height);
    return false;
  }
  Witness* p = wc.FindPreWitnessForBlock(bh.Previousblockhash);
  if (!p || !p->Block) {
    Log().Info("CheckSign 查找前置区块失败 {} {}", bh.GroupHeight, bh.Height);
    return false;
  }
  if (bh.Height != p->Block->Height + 1) {
    Log().Info("CheckSign 高度不连续 {} {}", bh.GroupHeight, bh.Height);
    return false;
  }
  if (p != w) return true;
  if (w->Group) {
    for (const auto& s : w->Group->Witness) {
      if (s->Block && s->Block->Height == bh.Height) {
        Log().Info("CheckSign 相同组内不能有相同高度的区块 {} {}", bh.GroupHeight, bh.Height);
        return false;
      }
    }
  }
  return true;
}

// ---- storing a received block

namespace {

// Each transaction's record and its not-imported marker, the keys in one
// buffer and the pairs borrowing them; false when one does not encode. The
// records are encoded side by side: each touches only its own transaction.
struct TxRecords {
  std::string keys;
  std::vector<std::string> values;
  std::vector<db::leveldb::KVView> pairs;
};

bool BhvoTxRecords(BlockHeadVO& bhvo, TxRecords& out) {
  const size_t n = bhvo.Txs.size();
  const size_t prefixes = cfg::DBKEY_Block_tx.size() + cfg::DB_PRE_Tx_Not_Import.size();
  // Each id's two keys at its own offset, so that the encodings fill them
  // side by side.
  std::vector<size_t> at(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    internal::PrefetchTxsAhead(bhvo.Txs, i);
    TxItr& tx = *bhvo.Txs[i];
    tx.BuildHash();
    at[i + 1] = at[i] + prefixes + 2 * tx.GetHash().size();
  }
  out.keys.resize(at[n]);
  out.values.assign(n, std::string());
  std::vector<std::optional<Error>> failed(n);
  std::vector<char> done(n, 0);
  internal::SpreadOverCpus(n, 256, [&](size_t i) {
    internal::PrefetchEncodeAhead(bhvo.Txs, i);
    TxItr& tx = *bhvo.Txs[i];
    auto bs = tx.Proto();
    if (!bs) {
      failed[i] = bs.error();
      return;
    }
    const std::string& id = tx.GetHash();
    char* p = out.keys.data() + at[i];
    for (std::string_view part : {cfg::DBKEY_Block_tx, std::string_view(id), cfg::DB_PRE_Tx_Not_Import,
                                  std::string_view(id)}) {
      if (!part.empty()) std::memcpy(p, part.data(), part.size());
      p += part.size();
    }
    out.values[i] = std::move(*bs);
    done[i] = 1;
  });
  for (size_t i = 0; i < n; ++i) {
    if (failed[i]) {
      Log().Error("tx proto error：{}", failed[i]->message());
      return false;
    }
    // A pool task whose encoding threw left its slot unfilled.
    if (!done[i]) return false;
  }
  out.pairs.reserve(n * 2 + 1);
  for (size_t i = 0; i < n; ++i) {
    // The id's size from its keys' room: the transactions are not walked again.
    const size_t idSize = (at[i + 1] - at[i] - prefixes) / 2;
    const std::string_view keys(out.keys.data() + at[i], at[i + 1] - at[i]);
    const size_t recordKey = cfg::DBKEY_Block_tx.size() + idSize;
    out.pairs.push_back({keys.substr(0, recordKey), out.values[i]});
    out.pairs.push_back({keys.substr(recordKey), std::string_view()});
  }
  return true;
}

}  // namespace

bool SignedHead(const Chain& chain, const BlockHead& bh) {
  if (!chain.WitnessBackup) return false;
  auto puk = chain.WitnessBackup->WitnessPuk(bh.Witness);
  // The check serialises once for the signature and the fresh hash.
  return puk && bh.CheckBlockHead(*puk);
}

bool VerifiedHead(const Chain& chain, const BlockHeadVO& b) {
  if (b.BH.Hash.empty()) return false;
  // The bodies are the head's transactions, all of them and in its order
  // (a peer's are parsed with their ids rebuilt from what it sent).
  if (b.Txs.size() != b.BH.Tx.size()) return false;
  for (size_t i = 0; i < b.Txs.size(); ++i) {
    if (!b.Txs[i] || b.Txs[i]->GetHash() != b.BH.Tx[i]) return false;
  }
  // The hash leaves the producer's signature out: both are checked.
  return SignedHead(chain, b.BH);
}

void SaveBhvoTxs(const db::Stores& stores, BlockHeadVO& bhvo) {
  if (!stores.main) return;
  TxRecords records;
  if (!BhvoTxRecords(bhvo, records)) return;
  if (auto s = stores.main->CommitWith(std::span<const db::leveldb::KVView>(records.pairs), {}); !s) {
    Log().Error("chain store write failed: {}", s.error().message());
  }
}

std::pair<bool, Status> SaveBlockHead(const Chain& chain, BlockHeadVO& bhvo, const std::function<void()>& encoded) {
  db::leveldb::LevelDB* store = chain.Stores().main;
  if (!store) return {false, std::unexpected(db::kErrStoreNotOpen)};
  TxCache& cache = chain.Cache();
  bhvo.BH.BuildBlockHash();
  // The transactions go out with the head, in one batch.
  TxRecords records;
  if (!BhvoTxRecords(bhvo, records)) records.pairs.clear();
  if (encoded) encoded();
  std::string prev(cfg::DBKEY_BlockHead);
  prev.append(bhvo.BH.Previousblockhash);
  // A missing previous head is no error of the read: only a failed read
  // stops the import here.
  const bool prevRead = store->Get(prev).has_value();
  auto bs = bhvo.BH.ProtoLendingIds();
  if (!bs) return {false, std::unexpected(bs.error())};
  std::string key(cfg::DBKEY_BlockHead);
  key.append(bhvo.BH.Hash);
  auto stored = ReadStoredHead(*store, bhvo.BH.Hash);
  if (!stored) return {false, std::unexpected(stored.error())};
  // A stored head is kept, its next hash with it, unless it decodes to
  // content of another hash: a neighbour's, stored before heads were
  // verified, which this verified one replaces in the store and the cache.
  const bool forged = stored->head && !stored->holds;
  auto fresh = std::make_shared<const BlockHead>(bhvo.BH);
  if (forged) {
    cache.FlashBlockHeadCacheFrom(key, fresh, cache.FindBlockHeadCache(key));
  } else {
    cache.AddBlockHeadCache(key, std::move(fresh));
  }
  // One still pending goes out as it is.
  std::vector<std::string> pending;
  if (!stored->present || forged) {
    records.pairs.push_back({key, *bs});
  } else {
    pending.push_back(std::move(key));
  }
  if (auto s = store->CommitWith(std::span<const db::leveldb::KVView>(records.pairs), pending); !s) {
    return {false, s};
  }
  return {prevRead, {}};
}

void ExcludeTxs(BlockHeadVO& bhvo) {
  for (const auto& ex : cfg::Settings().Exclude_Tx) {
    if (ex.Height != bhvo.BH.Height) continue;
    for (auto it = bhvo.Txs.begin(); it != bhvo.Txs.end(); ++it) {
      if ((*it)->GetHash() == ex.TxByte) {
        bhvo.Txs.erase(it);
        break;
      }
    }
  }
}

// ---- the chain record

Chain::Chain(ChainOptions options) : options_(std::move(options)) {}

Chain::~Chain() {
  // The schedule first: its tasks may still reach the ledger and the pool.
  WitnessChain.reset();
  Whitelist.reset();
  WitnessBackup.reset();
}

void Chain::SetStartingBlock(uint64_t height, uint64_t startTime) {
  StartingBlock.store(height);
  StartBlockTime.store(startTime);
}

void Chain::SetCurrentBlock(uint64_t height, std::string hash) {
  current_.store(std::make_shared<const Current>(Current{height, std::move(hash)}));
}

std::optional<BlockHeadVO> Chain::GetTemp() const {
  std::lock_guard l(tempMu_);
  return temp_;
}

void Chain::SetTemp(BlockHeadVO bhvo) {
  std::lock_guard l(tempMu_);
  temp_ = std::move(bhvo);
}

int64_t Chain::NowNanos() const {
  if (options_.NtpNanos) return options_.NtpNanos();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(rive2duraz::ntp::GetNtpTime().time_since_epoch())
      .count();
}

void Chain::SetStores(const db::Stores& stores) {
  options_.Stores = stores;
  txContext_.Stores = stores;
  if (Balance) Balance->Chain().Stores = stores;
  if (TransactionManager) TransactionManager->SetStores(stores);
  if (WitnessBackup) WitnessBackup->Links().Stores = stores;
  if (WitnessChain) WitnessChain->Links().Stores = stores;
  if (orderBook) orderBook->SetStores(stores);
  if (transactionSwapManager) transactionSwapManager->SetStores(stores);
  if (options_.Machine) options_.Machine->SetStores(stores);
}

void Chain::SetContractMachine(std::shared_ptr<ContractMachine> machine) {
  if (machine) machine->SetStores(Stores());
  txContext_.Machine = machine.get();
  if (Balance) Balance->Chain().Machine = machine;
  options_.Machine = std::move(machine);
}

ChainView Chain::View() {
  ChainView v;
  v.Ledger = Balance.get();
  v.Stores = Stores();
  v.CurrentBlock = [this] { return GetCurrentBlock(); };
  v.LoadTxBase = [this](std::string_view id) { return LoadTxBase(Stores(), &Cache(), id); };
  v.FindWitness = [this](const AddressCoin& a) { return WitnessBackup && WitnessBackup->FindWitness(a); };
  v.FindWitnessInBlackList = [this](const AddressCoin& a) {
    return WitnessBackup && WitnessBackup->FindWitnessInBlackList(a);
  };
  v.FirstGroupWalk = [this] { return WitnessChain ? WitnessChain->ComingSlotAddrs() : std::vector<AddressCoin>{}; };
  v.Keystore = options_.Keystore;
  return v;
}

std::shared_ptr<Chain> NewChain(ChainOptions options) {
  auto c = std::make_shared<Chain>(std::move(options));
  Chain* self = c.get();
  const ChainOptions& o = self->options_;
  LedgerChain lc;
  lc.GetNtpTime = [self] { return self->NowNanos(); };
  lc.PrevBlockTime = [self]() -> std::optional<int64_t> {
    auto cur = self->GetCurrent();
    if (cur->Hash.empty()) return std::nullopt;
    // The cached head is read in place: a copy would copy every id.
    std::string key(cfg::DBKEY_BlockHead);
    key.append(cur->Hash);
    if (auto cached = self->Cache().FindBlockHeadCache(key)) return cached->Time;
    Block probe;
    probe.Schedule = self->WitnessChain.get();
    probe.Id = cur->Hash;
    auto head = probe.Load();
    if (!head) return std::nullopt;
    return head->Time;
  };
  lc.getTokenFrozenBalance = [self](std::string_view token, const AddressCoin& a) -> uint64_t {
    return self->TransactionManager ? self->TransactionManager->GetUnpackedTransaction().getTokenFrozenBalance(token, a)
                                    : 0;
  };
  // The stores are read at each call: SetStores may hand new ones.
  lc.GetTokenLockedBalance = [self](std::string_view token, const AddressCoin& a) {
    return GetTokenLockedBalance(self->Stores(), token, a);
  };
  lc.Keystore = o.Keystore;
  lc.Stores = o.Stores;
  // The order book comes back from its stored orders before any block is
  // counted.
  self->orderBook = std::make_shared<OrderBook>(OrderBookChain{
      .Keystore = o.Keystore,
      .LastBlockHeight = [self]() -> std::optional<uint64_t> {
        Block* b = self->GetLastBlock().second;
        return b ? std::optional<uint64_t>(b->Height) : std::nullopt;
      },
      .Stores = o.Stores});
  self->orderBook->Initialize();
  lc.Book = [self] { return self->orderBook.get(); };
  lc.SyncBlockFinish = [self] { return self->SyncBlockFinish(); };
  lc.Parts = self->parts_;
  // The chain's machine runs over the chain's stores, whatever it was made
  // over.
  if (o.Machine) o.Machine->SetStores(o.Stores);
  lc.Machine = o.Machine;
  // Filled below, before anything counts.
  lc.Tx = &self->txContext_;
  self->Balance = std::make_shared<BalanceManager>(o.Steps ? o.Steps : NewLedgerSteps(), std::move(lc));
  self->freeGas_ = FreeGasLookupOf(*self->Balance, [self] { return self->GetCurrentBlock(); });
  self->roles_ = RoleChain{
      .Ledger = self->Balance.get(),
      .CurrentHeight = [self] { return self->GetCurrentBlock(); },
      .HaveWitness = [self](const AddressCoin& a) { return self->WitnessBackup && self->WitnessBackup->haveWitness(a); }};
  // The model's hooks: the host's, with what this chain answers itself.
  self->services_ = o.Services;
  InstallFreeGasServices(*self->Balance, self->services_);
  if (!self->services_.CheckAddressFrozenStatus) {
    self->services_.CheckAddressFrozenStatus = [self](const AddressCoin& a) {
      return CheckAddressFrozenStatus(self->Stores(), a);
    };
  }
  if (!self->services_.BalanceHistoryAdd) {
    self->services_.BalanceHistoryAdd = [](go_protos::HistoryItem rec) {
      return GetBalanceHistory().Add(HistoryItemFromRecord(rec));
    };
  }
  // What the token and swap classes read of this chain.
  self->tokens_ = TokenChain{
      .Ledger = [self] { return self->Balance.get(); },
      .CurrentHeight = [self] { return self->GetCurrentBlock(); },
      .LastBlockHeight = [self]() -> std::optional<uint64_t> {
        Block* b = self->GetLastBlock().second;
        return b ? std::optional<uint64_t>(b->Height) : std::nullopt;
      },
      .Keystore = o.Keystore,
      .SwapManager = [self] { return self->GetTransactionSwapManager(); },
      .Book = [self] { return self->GetOrderBook(); },
      .SendMulticastMsg = {}};
  if (auto net = o.Net ? o.Net : (o.Area ? AreaWhitelistNet(o.Area) : nullptr)) {
    self->tokens_.SendMulticastMsg = [net](uint64_t id, std::string_view content) {
      return net->SendMulticastMsg(id, content);
    };
  }
  self->txContext_ = TxContext{.Stores = o.Stores, .FreeGas = &self->freeGas_, .Roles = &self->roles_,
                               .MultLinks = &self->options_.MultLinks, .Machine = o.Machine.get(),
                               .Services = &self->services_, .Tokens = &self->tokens_};
  PoolChain pc;
  pc.View = self->View();
  pc.Tx = &self->txContext_;
  pc.HighestBlock = [self] { return self->GetHighestBlock(); };
  pc.FreeGasDeposit = [self](const AddressCoin& a) { return self->Balance->GetFreeGasAddrInfo(a); };
  pc.CleanSwapOrderCache = [self](uint64_t h) { self->orderBook->CleanOverTime(h); };
  // One duplicate cache for both pools of the chain.
  auto dups = std::make_shared<cache::Cache>();
  pc.Duplicates = dups;
  self->TransactionManager = std::make_shared<mining::TransactionManager>(std::move(pc));
  // The swap pool reserves its offers in the pool's table; the stored
  // offers come back at once.
  self->transactionSwapManager = std::make_shared<TransactionSwapManager>(SwapPoolChain{
      .CurrentHeight = [self] { return self->GetCurrentBlock(); },
      .Pending = &self->TransactionManager->GetUnpackedTransaction(),
      .Duplicates = dups,
      .Stores = o.Stores,
      .Tx = &self->txContext_,
      .Cache = &self->parts_->Cache});
  self->transactionSwapManager->Initialize();

  WitnessRootsOptions ro;
  ro.Ledger = self->Balance.get();
  ro.Stores = o.Stores;
  ro.Keystore = o.Keystore;
  ro.HashRandom = [self] { return self->HashRandom(); };
  ro.NtpNanos = [self] { return self->NowNanos(); };
  ro.Parts = self->parts_;
  ro.Tasks = o.Tasks;
  ro.Selection.Production = o.Production;
  // Unset entries take production's own rules.
  const ProductionLinks real = RealProductionLinks([self] { return self->Stores(); });
  if (!ro.Selection.Production.CheckUnconfirmedBlock) ro.Selection.Production.CheckUnconfirmedBlock = real.CheckUnconfirmedBlock;
  if (!ro.Selection.Production.FindUnconfirmedBlock) ro.Selection.Production.FindUnconfirmedBlock = real.FindUnconfirmedBlock;
  if (!ro.Selection.Production.ExpectedRewards) ro.Selection.Production.ExpectedRewards = real.ExpectedRewards;
  self->options_.Production = ro.Selection.Production;
  ro.Selection.PendingForSender = [self](std::span<const TxItrPtr> txs, std::span<const std::string> serialized,
                                         std::span<char> pending) {
    self->TransactionManager->GetUnpackedTransaction().ExistCheckedTxs(txs, serialized, pending);
  };
  ro.Selection.SetPulledStates = [self](uint64_t h) { self->SetPulledStates(h); };
  ro.Selection.Tx = &self->txContext_;
  ro.Area = o.Area;
  ro.Net = o.Net;
  ro.KeystorePassword = o.KeystorePassword;
  auto roots = MakeWitnessRoots(std::move(ro));
  self->WitnessBackup = std::move(roots.Backup);
  self->WitnessChain = std::move(roots.Chain);
  self->Whitelist = std::move(roots.Whitelist);
  return c;
}

void SetLongChain(std::shared_ptr<Chain> chain) {
  // The process-wide history finds the long chain's transactions through
  // its cache, held with the chain's parts, and keeps its records in the
  // stores of the chain's ledger, held with the ledger (stores opened again
  // are seen): set before the long chain, so that no reader sees the new
  // chain with the old cache or stores.
  std::shared_ptr<TxCache> historyCache;
  // No long chain: the host's handles, as at the package start.
  std::function<db::Stores()> historyStores = [] { return db::ProcessStores(); };
  if (chain) {
    historyCache = std::shared_ptr<TxCache>(chain->Parts(), &chain->Cache());
    historyStores = [ledger = std::shared_ptr<const BalanceManager>(chain->Balance)] { return ledger->Stores(); };
  }
  GetBalanceHistory().SetLinks(ChainHistoryLinks(std::move(historyCache), std::move(historyStores)));
  forks().SetLongChain(chain);
  forks().Init.store(chain != nullptr);
  if (!chain) {
    SetCheckTargets({});
    return;
  }
  Chain* c = chain.get();
  // The long chain stays set while the process runs checks against it.
  CheckTargets t;
  t.CurrentHeight = [c] { return c->GetCurrentBlock(); };
  t.Tx = &c->TxRules();
  t.PoolAddTx = [c](const TxItrPtr& tx) { (void)c->TransactionManager->AddTx(tx); };
  t.SwapAddTx = SwapCheckTarget(*c->transactionSwapManager);
  SetCheckTargets(std::move(t));
}

// ---- import

Status Chain::AddBlockOther(BlockHeadVO bhvo) { return ImportBlockOther(std::move(bhvo)).status; }

ImportResult Chain::ImportBlockOther(BlockHeadVO bhvo) {
  WorkModeLock& lock = workMode_;
  lock.GetLock();
  LockBack back{lock};
  ImportResult r;
  r.status = addBlock(bhvo, r.outcome);
  return r;
}

Status Chain::AddBlockSelf(BlockHeadVO bhvo) {
  LockBack back{workMode_};
  ImportOutcome outcome;
  return addBlock(bhvo, outcome);
}

Status Chain::strictAddBlock(const BlockHeadVO& bhvo) {
  if (bhvo.BH.Height == 1) return {};
  auto [w, beyond] = WitnessChain->FindWitnessForBlockOnly(bhvo);
  if (!w || !w->Group) return std::unexpected(cfg::ERROR_not_font_witness);
  bool passed = false;
  for (const auto& s : w->Group->Witness) {
    if (s.get() == w) passed = true;
    if (passed && s->Block && s->Block->Id == bhvo.BH.Previousblockhash) {
      return std::unexpected(ERROR_not_strict_import_block);
    }
  }
  return {};
}

Status Chain::checkTxOfImportBlock(const BlockHeadVO& bhvo, ImportReads* reads) {
  // Borrowed: the caller keeps the reads.
  ImportPlan plan(std::shared_ptr<ImportReads>(std::shared_ptr<void>(), reads));
  return checkTxOfImportBlock(bhvo, plan);
}

Status Chain::checkTxOfImportBlock(const BlockHeadVO& bhvo, ImportPlan& plan) {
  const BlockHead& bh = bhvo.BH;
  // A transaction is applied once: not twice in the block, not again after
  // an uncounted block before it, not again once counted, and not with a
  // nonce its sender has used.
  std::vector<std::shared_ptr<const std::vector<TxItrPtr>>> earlier;
  std::vector<uint64_t> earlierHeights;
  if (Witness* p = WitnessChain->FindPreWitnessForBlock(bh.Previousblockhash); p && p->Block) {
    uint64_t below = p->Block->Height + 1;
    for (Block* b = p->Block.get(); b && !b->isCount && b->Height < below; b = b->PreBlock) {
      below = b->Height;
      auto loaded = b->SharedTxList();
      if (!loaded) return std::unexpected(loaded.error());
      earlier.push_back(std::move(*loaded));
      earlierHeights.push_back(b->Height);
    }
  }
  plan.BeginCheck(bhvo.Txs, earlier, earlierHeights, View());
  // By the address bytes, which the block's transactions hold while the
  // check runs, or which keys holds.
  struct Account {
    uint64_t spendable, spent;
  };
  std::unordered_map<std::string_view, Account, utils::DigestTailHash, std::equal_to<>> accounts;
  accounts.reserve(bhvo.Txs.size());
  std::deque<std::string> keys;
  // lives: a's bytes outlive the check.
  auto charge = [&](size_t i, TxItr& tx, std::string_view a, uint64_t amount, ChargeRole role, bool lives) -> Status {
    auto it = accounts.find(a);
    if (it == accounts.end()) {
      const std::string_view key = lives ? a : std::string_view(keys.emplace_back(a));
      it = accounts.emplace(key, Account{plan.Spendable(i, role, key), plan.SpentBefore(key)}).first;
    }
    Account& acc = it->second;
    uint64_t after = 0;
    if (__builtin_add_overflow(acc.spent, amount, &after) || acc.spendable < after) {
      Log().Info("余额不足:{} {} {}<{}+{}", utils::HexEncode(tx.GetHash()), AddressCoin(std::string(a)).B58String(),
                 acc.spendable, acc.spent, amount);
      return std::unexpected(cfg::ERROR_not_enough);
    }
    acc.spent = after;
    return {};
  };
  const bool bigMarks = plan.BigMarks();
  bool decided = false;
  auto checked = plan.EachTx([&](size_t i) -> Status {
    const TxItrPtr& tx = bhvo.Txs[i];
    const std::string& id = tx->GetHash();
    if (plan.SeenBefore(id)) return std::unexpected(kErrTxRepeatedInChain);
    auto counted = plan.Counted(i);
    if (!counted) return std::unexpected(counted.error());
    if (*counted) return std::unexpected(kErrTxAlreadyCounted);
    const uint64_t cls = tx->Class();
    auto& vin = tx->GetVin();
    if (NoncedTx(*tx)) {
      auto stored = plan.StoredNonce(i);
      if (!stored) return std::unexpected(stored.error());
      if (vin[0].Nonce <= *stored) return std::unexpected(kErrTxNonceNotAbove);
    }
    const bool paying = cls == cfg::Wallet_tx_type_pay || cls == cfg::Wallet_tx_type_contract ||
                        cls == cfg::Wallet_tx_type_address_transfer;
    if (paying) {
      if (vin.empty() || (cls == cfg::Wallet_tx_type_contract && tx->GetVout().empty())) {
        return std::unexpected(cfg::ERROR_params_fail);
      }
      if (bigMarks) {
        for (const auto& in : vin) {
          if (db::GetAddrValueBig(Stores(), in.GetPukToAddr().Bytes())) return std::unexpected(cfg::ERROR_addr_value_big);
        }
      }
      if (cls == cfg::Wallet_tx_type_address_transfer) {
        if (auto s = CheckTransferBalance(Stores(), *tx); !s) return s;
      }
    }
    // Every class's coin, as counting will take it.
    Status charged;
    ForEachCoinCharge(*tx, bh.Height, [&](std::string_view a, uint64_t amount, ChargeRole role) {
      if (!charged || (amount == 0 && !paying)) return;
      charged = charge(i, *tx, a, amount, role, role != ChargeRole::kOther);
    });
    if (!charged) return charged;
    if (!paying || cls == cfg::Wallet_tx_type_address_transfer || decided) return {};
    decided = true;
    if (cls != cfg::Wallet_tx_type_contract) return {};
    // The first payment or contract of the block: a contract is run.
    VmRun run;
    if (ContractMachine* m = txContext_.Machine) m->SetStorage(run, {AddressCoin()});
    run.from = vin[0].GetPukToAddr();
    run.to = tx->GetVout()[0].Address;
    run.txHash = id;
    run.timestamp = bh.Time;
    run.height = bh.Height;
    if (run.hasBlock) {
      run.block.Difficulty = 0;
      run.block.GasLimit = 0;
    }
    auto* c = dynamic_cast<Tx_Contract*>(tx.get());
    if (!c) return std::unexpected(cfg::ERROR_params_fail);
    return c->PreExecV1(txContext_, run);
  });
  if (!checked) return checked;
  auto signs = plan.CountedSigns();
  if (!signs) return std::unexpected(signs.error());
  if (auto s = CheckSignsOfBlock(signs->ids, signs->counted, earlier); !s) return s;
  // Token payments and swaps: what each address pays of a token over the
  // whole block, and the receivers' inputs and deals.
  std::vector<const std::vector<TxItrPtr>*> below;
  below.reserve(earlier.size());
  for (const auto& txs : earlier) below.push_back(txs.get());
  return CheckTokenTxsOfBlock(Stores(), tokens_, bhvo.Txs, below);
}

Status Chain::writeOutOverlays() {
  // The main store first, as a snapshot writes them; each overlay is
  // emptied only once its batch is written. The state store's batch is
  // encoded beside the main store's write and goes to its store only once
  // that write succeeded.
  db::leveldb::LevelDB* main = Stores().main;
  db::leveldb::LevelDB* state = Stores().state;
  db::leveldb::PreparedWrite ahead;
  Status mainWritten;
  internal::HereAndAside(
      [&] {
        if (main) mainWritten = main->StoreSnap({}, db::leveldb::Emptying::AfterSuccess);
      },
      [&] {
        if (state) state->PrepareSnap(ahead, {});
      });
  if (!mainWritten) return mainWritten;
  if (!state) return {};
  return state->StoreSnap({}, db::leveldb::Emptying::AfterSuccess, &ahead);
}

Status Chain::addBlock(BlockHeadVO& bhvo, ImportOutcome& outcome) {
  outcome = ImportOutcome::kRefused;
  const int64_t start = NowNanos();
  ImportTag tag(TransactionManager->Gate());
  // The import's speed work; done before the import returns.
  ImportPlan plan;
  BlockHead& bh = bhvo.BH;
  Log().Info("====== Import block group:{} block:{} prehash:{} hash:{} witness:{}", bh.GroupHeight, bh.Height,
             utils::HexEncode(bh.Previousblockhash), utils::HexEncode(bh.Hash), bh.Witness.B58String());
  bh.BuildBlockHash();
  // Nothing of a block is stored before it verifies: the store would keep
  // a neighbour's content under a real block's hash, and its markers.
  if (!VerifiedHead(*this, bhvo)) {
    Log().Warn("block {} at height {} does not verify: nothing of it is stored", utils::HexEncode(bh.Hash), bh.Height);
    return std::unexpected(ERROR_unverified_head);
  }
  // A block at or below the counted height is refused before anything of
  // it is stored: its transactions' not-imported markers would mark
  // counted transactions as not imported, and the pool take them again.
  const auto cur = GetCurrent();
  if (cur->Height >= bh.Height) {
    Log().Info("不能导入比统计高度低的区块");
    if (WitnessChain->CheckRepeatImportBlock(bhvo)) {
      Log().Info("重复导入区块");
      return std::unexpected(ERROR_repeat_import_block);
    }
    return std::unexpected(ERROR_fork_import_block);
  }
  // The check's state reads run beside the write of the block, once the
  // ids are final.
  auto [prevRead, saved] = SaveBlockHead(*this, bhvo, [&] { plan.ReadAhead(Stores(), bhvo.Txs, Balance != nullptr); });
  if (!saved) {
    Log().Warn("save block error {}", saved.error().message());
    return saved;
  }
  if (!prevRead) {
    Log().Error("收到的区块不连续，则从邻居节点同步");
    OfferSync(*this);
    outcome = ImportOutcome::kDeferred;
    return {};
  }
  if (!cur->Hash.empty() && bh.Height == cur->Height + 1 && bh.Previousblockhash != cur->Hash) {
    Log().Info("比已经统计的区块高度+1的区块，前置区块必须对应");
    return std::unexpected(ERROR_fork_import_block);
  }
  const int64_t nowSec = NowNanos() / 1'000'000'000;
  const int64_t allowance = std::chrono::duration_cast<std::chrono::seconds>(cfg::Settings().Mining_block_time).count();
  if (bh.Time > nowSec + allowance) {
    Log().Warn("Build block It's too late {} {}", bh.Time, nowSec);
    return std::unexpected(cfg::ERROR_advanced_by_build_block);
  }
  auto longChain = forks().GetLongChain();
  const uint64_t highest = longChain ? longChain->GetHighestBlock() : 0;
  if (highest < bh.Height) {
    if (longChain) {
      longChain->SetHighestBlock(bh.Height);
      if (auto s = db::SaveHighstBlock(longChain->Stores(), bh.Height); !s) Log().Error("chain store write failed: {}", s.error().message());
    }
    SetTemp(bhvo);
  }
  ExcludeTxs(bhvo);
  if (auto s = orderBook->CheckSwap(bhvo.Txs); !s) {
    Log().Warn("CheckSwap failed {}", s.error().message());
    return std::unexpected(ERROR_swap_tx_check_fail);
  }
  if (WitnessChain->CheckRepeatImportBlock(bhvo)) {
    Log().Info("重复导入区块");
    return std::unexpected(ERROR_repeat_import_block);
  }
  if (auto s = checkTxOfImportBlock(bhvo, plan); !s) {
    Log().Error("在导入区块时,存在交易不合法: {}", s.error().message());
    return std::unexpected(ERROR_import_block_illegal_tx);
  }
  auto& wc = *WitnessChain;
  Witness* p = wc.FindPreWitnessForBlock(bh.Previousblockhash);
  if (!p) {
    if (GetCurrentBlock() > bh.Height) {
      Log().Error("有见证人节点分叉了，还在继续出块，但是分叉的长度没有自己的链长");
      outcome = ImportOutcome::kDeferred;
      return {};
    }
    Log().Warn("The front block cannot be found, and the new block is discontinuous with a new height:{} preblockhash:{}",
               bh.Height, utils::HexEncode(bh.Previousblockhash));
    OfferSync(*this);
    return std::unexpected(ERROR_fork_import_block);
  }
  if (p->Block->Height + 1 != bh.Height) {
    Log().Error("new block height fail,pre height:{} new height:{}", p->Block->Height, bh.Height);
    return std::unexpected(ERROR_import_block_height_not_continuity);
  }
  while (p->Group && p->Group->Height == bh.GroupHeight) {
    p = wc.FindPreWitnessForBlock(p->Block->PreBlockID);
    if (!p) {
      Log().Info("ERROR_fork_import_block");
      return std::unexpected(ERROR_fork_import_block);
    }
  }
  for (WitnessSmallGroup* g = p->Group ? p->Group->NextGroup.get() : nullptr; g && g->Height < bh.GroupHeight;
       g = g->NextGroup.get()) {
    if (g->BlockGroup) {
      Log().Info("ERROR_fork_import_block");
      return std::unexpected(ERROR_fork_import_block);
    }
  }
  if (bh.GroupHeight != 1) {
    auto [only, beyond] = wc.FindWitnessForBlockOnly(bhvo);
    if (beyond) {
      Log().Info("The new height of the witness for this block cannot be found:{}", bh.Height);
      WitnessSmallGroup* last = wc.LastGroup();
      if (last && !last->Witness.empty() && options_.Production.FindUnconfirmedBlock) {
        auto u = options_.Production.FindUnconfirmedBlock(*last->Witness.back());
        if (u && u->Prev && u->Prev->Witness && u->Prev->Witness->Group) {
          WitnessSmallGroup* bg = u->Prev->Witness->Group;
          bg->BuildGroup(&u->Prev->Id);
          CountBlock(bg, &plan);
        }
      }
      wc.CompensateWitnessGroupByGroupHeight(bh.GroupHeight);
    }
  }
  auto [w, beyond] = wc.FindWitnessForBlockOnly(bhvo);
  if (!w) {
    Log().Error("not font witness");
    return std::unexpected(cfg::ERROR_not_font_witness);
  }
  if (auto s = strictAddBlock(bhvo); !s) {
    Log().Error("Not strict import block");
    return s;
  }
  std::vector<std::string> puks;
  if (w->WitnessBigGroup) {
    for (const auto& e : w->WitnessBigGroup->Witnesses) puks.push_back(e.Puk());
  }
  if (!bh.CheckExtSign(puks)) {
    Log().Warn("AddBlock verification failed, block is illegal group:{} block:{}", bh.GroupHeight, bh.Height);
    return std::unexpected(cfg::ERROR_sign_fail);
  }
  if (!wc.SetWitnessBlock(bhvo, &plan)) {
    Log().Debug("Setting witness block failed");
    return std::unexpected(kErrSetWitnessBlock);
  }
  if (w->Block) plan.Keep(*w->Block, bhvo);
  if (auto s = afterAttach(bhvo, w, plan); !s) return s;
  // BuildMiningTime always succeeds.
  (void)wc.BuildMiningTime();
  wc.GCWitness();
  const int64_t took = NowNanos() - start;
  if (took > 1'000'000'000) Log().Info("Import block Time spent too long {}", keystore::v2::config::DurationText(took));
  outcome = ImportOutcome::kImported;
  return {};
}

Status Chain::afterAttach(const BlockHeadVO& bhvo, Witness* w, ImportPlan& plan) {
  const BlockHead& bh = bhvo.BH;
  auto& wc = *WitnessChain;
  cleanFork();
  if (bh.GroupHeight == 1) {
    if (WitnessSmallGroup* cur = wc.GetCurrGroup()) cur->BuildGroup(nullptr);
    wc.BuildWitnessGroup(false, false);
    if (WitnessSmallGroup* cur = wc.GetCurrGroup()) wc.SetCurrGroup(cur->NextGroup.get());
    wc.BuildWitnessGroup(false, true);
    return {};
  }
  WitnessSmallGroup* own = w->Group;
  const std::string id = bh.Hash;
  auto [confirmed, chain] = own->CheckBlockGroup(&id);
  if (!confirmed && chain && !chain->Blocks.empty()) {
    if (Witness* q = wc.FindPreWitnessForBlock(chain->Blocks.front()->PreBlockID)) CountBlock(q->Group, &plan);
  }
  if (confirmed && chain) {
    CountBlockCustom(own, chain, &plan);
    Witness* q = chain->Blocks.empty() ? nullptr : wc.FindPreWitnessForBlock(chain->Blocks.front()->PreBlockID);
    if (q && q->Group && q->Block) {
      const std::string qid = q->Block->Id;
      q->Group->BuildGroup(&qid);
      CountBlock(q->Group, &plan);
    }
    wc.SetCurrGroup(own);
    wc.BuildWitnessGroup(false, true);
  }
  CountBlackListNumber();
  ResetDepositFreeGasCount();
  if (cfg::Settings().DisableSnapshot) return writeOutOverlays();
  if ((chain || confirmed) && SnapshotExtraCondition()) {
    // A snapshot reads the pool as the count left it.
    plan.Settle();
    const uint64_t height = GetCurrentBlock();
    if (auto s = snapshot::Save(Stores(), height); !s) {
      Log().Warn(">>>>>> Snapshot[保存] 未保存快照 {},高度 {}", s.error().message(), height);
    }
  }
  return {};
}

}  // namespace zelb_chain::mining
