/*
 * Builds prefixed keys, reads the raw records from the L2 stores and decodes them into model
 * types. FindTx builds on LoadTxBase, which asks the cache before the main store, and then settles
 * the state from the block-hash record or, failing that, from the fork record. The cache pointer
 * and the wait time sit in one mutex-guarded object, the fork record in a pair of atomics. What an
 * absent record gives depends on the lookup: a not-found error, an unknown state, an empty list or
 * zero.
 */
#include "zelb_l2/l2_chain/mining/lookup.h"

#include <thread>

#include "zelb_l2/l2_chain/config/config.h"
#include "zelb_l2/l2_chain/db/db.h"
#include "zelb_l2/l2_chain/evm/common/evmutils/tools.h"
#include "zelb_l2/l2_chain/mining/tx_parse.h"
#include "zelb_l2/proto/go_protos/L2blockhead.pb.h"
#include "zelb_l2/proto/go_protos/L2subscribe.pb.h"

namespace zelb_l2::l2_chain::mining {
namespace {

namespace cfg = config;

struct Settings {
  std::mutex mu;
  std::shared_ptr<Cache> txCache;                        // guarded by mu
  std::chrono::milliseconds findTxWait{10'000};          // guarded by mu
};

Settings& settings() {
  static Settings* s = new Settings;
  return *s;
}

std::string Cat(std::string_view a, std::string_view b) {
  std::string k;
  k.reserve(a.size() + b.size());
  k.append(a);
  k.append(b);
  return k;
}

// Needs at least 8 bytes, which callers check first. Going from the last byte down makes b[0] the
// lowest: 58 02 and six zero bytes give 0x0258, or 600.
uint64_t LE64(std::string_view b) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return v;
}

// Nullopt covers no store, a failed read and an absent key alike, and lets the caller try another
// store. A record of the wrong length gives 0 instead, which counts as an answer.
std::optional<uint64_t> GasRecord(db::leveldb::LevelDB* store, std::string_view key) {
  if (store == nullptr) return std::nullopt;
  auto v = store->Find(key);
  if (!v || !*v) return std::nullopt;
  if ((*v)->size() != 8) return 0;
  return LE64(**v);
}

std::string AddressText(const ::zelb_chain::evm::common::Address& a) {
  return evm::common::evmutils::AddressToAddressCoin(a.Bytes()).B58String();
}

}  // namespace

Result<BlockHead> ParseBlockHeadProto(std::string_view bytes) {
  go_protos::BlockHeadL2 p;
  if (auto st = p.Unmarshal(bytes); !st) return utils::Fail(st.error());
  BlockHead h;
  h.Hash = p.GetHash();
  h.Height = p.Height;
  h.GroupHeight = p.GroupHeight;
  h.GroupHeightGrowth = p.GroupHeightGrowth;
  h.Previousblockhash = p.GetPreviousblockhash();
  h.Nextblockhash = p.GetNextblockhash();
  h.NTx = p.NTx;
  h.MerkleRoot = p.GetMerkleRoot();
  h.Tx = std::move(p.Tx);
  h.Time = p.Time;
  h.Witness = AddressCoin(p.GetWitness());
  h.Sign = p.GetSign();
  h.ExtSign = std::move(p.ExtSign);
  return h;
}

Result<BlockHead> LoadBlockHeadByHash(std::string_view hash) {
  if (db::Database == nullptr) return utils::Fail(cfg::ERROR_db_not_exist);
  auto v = db::Database->Find(Cat(cfg::DBKEY_BlockHead, hash));
  if (!v) return utils::Fail(v.error());
  // An empty value is treated as absent, since it would otherwise parse into a head of default
  // fields.
  if (!*v || (*v)->empty()) return utils::Fail(cfg::ERROR_db_not_exist);
  return ParseBlockHeadProto(**v);
}

std::optional<TxItrPtr> Cache::FindTxInCache(std::string_view key) {
  const std::string k(key);
  {
    // The inner scope releases txMu_ before itemMu_ is taken, so the two locks are never held
    // together and cannot deadlock on order.
    std::lock_guard lock(txMu_);
    if (auto hit = txCache_.Get(k)) return *hit;
  }
  std::lock_guard lock(itemMu_);
  if (auto hit = itemCache_.Get(k)) return *hit;
  return std::nullopt;
}

void Cache::AddTx(std::string key, TxItrPtr tx) {
  std::lock_guard lock(txMu_);
  txCache_.Add(std::move(key), std::move(tx));
}

void Cache::AddItem(std::string key, TxItrPtr tx) {
  std::lock_guard lock(itemMu_);
  itemCache_.Add(std::move(key), std::move(tx));
}

void SetTxCache(std::shared_ptr<Cache> c) {
  std::lock_guard lock(settings().mu);
  settings().txCache = std::move(c);
}

std::shared_ptr<Cache> TxCache() {
  std::lock_guard lock(settings().mu);
  // The caller gets its own reference, so a cache swapped out by SetTxCache lives on until the
  // lookups using it finish.
  return settings().txCache;
}

Forks& forks() {
  static Forks* f = new Forks;
  return *f;
}

void SetFindTxWait(std::chrono::milliseconds wait) {
  std::lock_guard lock(settings().mu);
  settings().findTxWait = wait;
}

std::chrono::milliseconds FindTxWait() {
  std::lock_guard lock(settings().mu);
  return settings().findTxWait;
}

Result<TxItrPtr> LoadTxBase(std::string_view id) {
  // This must come first: LE64 below reads 8 bytes of the id without looking at its length.
  if (id.size() < 8) return utils::Fail(ErrInvalidTxId);
  const std::string key = Cat(cfg::DBKEY_Block_tx, id);
  if (cfg::EnableCache) {
    if (auto c = TxCache()) {
      // A hit hands out the cached object itself, not a copy, so a change made through it shows up
      // for other holders.
      if (auto hit = c->FindTxInCache(key)) return *hit;
    }
  }
  if (db::Database == nullptr) return utils::Fail(cfg::ERROR_db_not_exist);
  auto v = db::Database->Find(key);
  if (!v) return utils::Fail(v.error());
  if (!*v || (*v)->empty()) return utils::Fail(cfg::ERROR_db_not_exist);
  return ParseTxBaseProto(LE64(id), **v);
}

FoundTx FindTx(std::string_view id) {
  FoundTx out;
  auto tx = LoadTxBase(id);
  if (!tx) return out;
  out.tx = *tx;
  auto bh = db::GetTxToBlockHash(id);
  if (!bh) return out;
  // A block hash settles the state without the fork record, so this path never waits.
  if (!bh->empty()) {
    out.code = kTxStateInBlock;
    out.blockHash = std::move(*bh);
    return out;
  }
  // The fork record is loaded by the host; a bounded wait, then unknown.
  const auto deadline = std::chrono::steady_clock::now() + FindTxWait();
  while (!forks().init.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return out;
    // Sleeps the shorter of one second and the time left: a wait of 2.5 s sleeps 1, 1 and about
    // 0.5 s, with init read again after each.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(1), deadline - now));
  }
  // Strictly below: lock height 10 is still unknown at block 10 and expired at block 11.
  if (out.tx->GetLockHeight() < forks().currentBlock.load()) out.code = kTxStateExpired;
  return out;
}

uint64_t GetContractTxGasUsed(std::string_view id) {
  const std::string key = Cat(cfg::DBKEY_TxCONTRACT_GASUSED, id);
  if (auto v = GasRecord(db::LevelTempDB, key)) return *v;
  return GasRecord(db::Database, key).value_or(0);
}

std::string BlockEventKey(uint64_t height) {
  std::string key(cfg::DBKEY_BLOCK_EVENT);
  bool lead = true;
  for (int i = 7; i >= 0; --i) {
    const auto b = static_cast<char>((height >> (8 * i)) & 0xff);
    // Only leading zeros are dropped: 256 adds 01 00, 5 adds 05, and 0 adds nothing, leaving the
    // bare prefix.
    if (lead && b == 0) continue;
    lead = false;
    key.push_back(b);
  }
  return key;
}

Result<std::vector<evm::precompiled::LogRewardHistoryV0>> getMineTx(std::string_view id, uint64_t height) {
  std::vector<evm::precompiled::LogRewardHistoryV0> out;
  if (db::Database == nullptr) return utils::Fail(cfg::ERROR_db_not_exist);
  auto v = db::Database->HGet(BlockEventKey(height), id);
  // Must precede the general error check, which would turn a missing field into a failure.
  if (!v && v.error() == db::leveldb::ErrNotFound) return out;  // a field nobody wrote
  if (!v) return utils::Fail(v.error());
  if (!*v || (*v)->empty()) return out;
  go_protos::ContractEventInfoListL2 list;
  if (auto st = list.Unmarshal(**v); !st) return utils::Fail(st.error());
  for (const auto& e : list.ContractEvents) {
    evm::precompiled::LogRewardHistory h;
    (void)evm::precompiled::UnpackLog(h, "LogRewardHistory", e);  // an undecoded event still counts
    evm::precompiled::LogRewardHistoryV0 r;
    r.Into = AddressText(h.Into);
    // A zero sender leaves From empty instead of the text form of the zero address.
    if (h.From != ::zelb_chain::evm::common::Address()) r.From = AddressText(h.From);
    r.Reward = h.Reward;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace zelb_l2::l2_chain::mining
