/*
 * Files each counted item in the state store under a number from one counter, and appends the
 * transaction's id to a numbered list per address it touches. `Add` does the lists first, then
 * takes the number, then writes the item; `ReadDown` walks the numbers backwards for both `Get`
 * and `GetDesc`. The counter, fork number and links share `mu_`, held only for short copies or
 * updates, while the per-address counts live in their own table. Snapshots carry the counters, not
 * the items.
 */
#include "zelb_chain/mining/ledger/balance_history.h"

#include <algorithm>

#include "rive2duraz/engine/log.h"
#include "utils/codec.h"
#include "utils/hex.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/evm/precompiled/reward_contract.h"
#include "zelb_chain/mining/ledger/count_undo.h"
#include "zelb_chain/mining/tx/tx_load.h"
#include "zelb_chain/protos/go_protos/snapshot_balancehistory.pb.h"

namespace zelb_chain::mining {
namespace {

using rive2duraz::engine::Log;
namespace cfg = zelb_chain::config;

std::string HistLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

Result<std::string> HistoryItem::Proto() const {
  auto opt = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional<std::string>(s); };
  go_protos::HistoryItem rec;
  rec.GenerateId = opt(db::BigToBytes(GenerateId.value_or(0)));
  rec.IsIn = IsIn;
  rec.Type = Type;
  for (const auto& a : InAddr) rec.InAddr.push_back(a.Bytes());
  for (const auto& a : OutAddr) rec.OutAddr.push_back(a.Bytes());
  rec.Value = Value;
  rec.Txid = opt(Txid);
  rec.Height = Height;
  rec.Payload = opt(Payload);
  return rec.Marshal();
}

Result<std::optional<HistoryItem>> ParseHistoryItem(std::string_view bs) {
  if (bs.empty()) return std::optional<HistoryItem>{};
  go_protos::HistoryItem rec;
  if (auto st = rec.Unmarshal(bs); !st) return utils::Fail(st.error());
  HistoryItem it;
  // An absent number is 0 here, because Proto leaves the field out for item 0, whose number
  // encodes to no bytes.
  it.GenerateId = db::BytesToBig(rec.GenerateId.value_or(std::string()));
  it.IsIn = rec.IsIn;
  it.Type = rec.Type;
  for (const auto& a : rec.InAddr) it.InAddr.emplace_back(a);
  for (const auto& a : rec.OutAddr) it.OutAddr.emplace_back(a);
  it.Value = rec.Value;
  it.Txid = rec.Txid.value_or(std::string());
  it.Height = rec.Height;
  it.Payload = rec.Payload.value_or(std::string());
  return std::optional<HistoryItem>(std::move(it));
}

HistoryItem HistoryItemFromRecord(const go_protos::HistoryItem& rec) {
  HistoryItem it;
  // Left unset when missing: reading it as 0 would make Add rewrite item 0 once the counter has
  // moved past it.
  if (rec.GenerateId && !rec.GenerateId->empty()) it.GenerateId = db::BytesToBig(*rec.GenerateId);
  it.IsIn = rec.IsIn;
  it.Type = rec.Type;
  for (const auto& a : rec.InAddr) it.InAddr.emplace_back(a);
  for (const auto& a : rec.OutAddr) it.OutAddr.emplace_back(a);
  it.Value = rec.Value;
  it.Txid = rec.Txid.value_or(std::string());
  it.Height = rec.Height;
  it.Payload = rec.Payload.value_or(std::string());
  return it;
}

// Takes mu_ through ForkNo, so it must not be called with the lock held. The number is unpadded
// big-endian: 256 becomes 01 00, and 0 adds nothing after the underscore. Keys therefore do not
// sort by number (256 comes before 2).
std::string BalanceHistory::ItemKey(const db::BigInt& id) const {
  std::string k(cfg::LEVELDB_Head_history_balance);
  k += std::to_string(ForkNo());
  k += '_';
  k += db::BigToBytes(id);
  return k;
}

db::BigInt BalanceHistory::GenerateMaxId() const {
  std::lock_guard lock(mu_);
  return generateMaxId_;
}

uint64_t BalanceHistory::ForkNo() const {
  std::lock_guard lock(mu_);
  return forkNo_;
}

uint64_t BalanceHistory::AccountCount(std::string_view b58) const {
  auto p = accounts_.Load(HistLower(std::string(b58)));
  return p ? *p : 0;
}

void BalanceHistory::SetLinks(HistoryLinks links) {
  std::lock_guard lock(mu_);
  links_ = std::move(links);
}

Status BalanceHistory::addAccountTxToDb(const AddressCoin& addr, std::string_view txid) {
  const std::string l = HistLower(addr.B58String());
  // The count grows even when the write below fails.
  NoteEntry(accounts_, l);
  // The new count doubles as the position of this entry, so an address's first transaction is
  // stored under 1, not 0.
  auto n = accounts_.Compute(l, [](const std::shared_ptr<const uint64_t>& cur) {
    return std::make_shared<const uint64_t>(cur ? *cur + 1 : 1);
  });
  db::leveldb::LevelDB* state = StoresNow().state;
  if (!state) return utils::Fail(db::kErrStoreNotOpen);
  auto r = state->HSet(db::HistoryRecordKey(cfg::Address_history_tx, l), utils::Uint64ToBytes(*n), txid);
  if (!r) return utils::Fail(r.error());
  return {};
}

// Lists the transaction once for the sender, then once per output to another address, so two
// outputs to one address give it two entries. A failure on the sender ends the listing; one on an
// output is only logged.
Status BalanceHistory::addTx(const TxItrPtr& tx) {
  if (!tx) return utils::Fail(kErrNilTxitr);
  auto& vin = tx->GetVin();
  if (vin.empty()) return utils::Fail("vin error" + utils::HexEncode(tx->GetHash()));
  const AddressCoin& in = vin[0].GetPukToAddr();
  if (auto st = addAccountTxToDb(in, tx->GetHash()); !st) return st;
  for (const auto& v : tx->GetVout()) {
    if (v.Address.Bytes() == in.Bytes()) continue;
    if (auto st = addAccountTxToDb(v.Address, tx->GetHash()); !st) Log().Warn("add tx to db err");
  }
  return {};
}

// The link is copied under the lock and called after its release, so a callback that uses this
// object again cannot deadlock on mu_.
db::Stores BalanceHistory::StoresNow() const {
  std::function<db::Stores()> stores;
  {
    std::lock_guard lock(mu_);
    stores = links_.Stores;
  }
  return stores ? stores() : db::Stores{};
}

bool BalanceHistory::IsRewardContract(const std::vector<AddressCoin>& out) const {
  std::function<std::optional<AddressCoin>()> rc;
  {
    std::lock_guard lock(mu_);
    rc = links_.RewardContract;
  }
  if (out.empty() || !rc) return false;
  auto a = rc();
  return a && out[0].Bytes() == a->Bytes();
}

// Listing problems are logged and do not keep the item from being numbered; only failing to encode
// or store the item itself is returned.
Status BalanceHistory::Add(HistoryItem item) {
  if (item.Height > 1) {
    if (item.isCustomTx) {
      for (const auto& a : item.OutAddr) {
        if (!addAccountTxToDb(a, item.Txid)) Log().Warn("add vout custom tx err");
      }
    } else {
      std::function<TxItrPtr(std::string_view)> find;
      {
        std::lock_guard lock(mu_);
        find = links_.FindTx;
      }
      TxItrPtr tx = find ? find(item.Txid) : nullptr;
      if (auto st = addTx(tx); !st) Log().Warn("add tx err {}", st.error().message());
    }
  }
  const bool toReward = IsRewardContract(item.OutAddr);
  // Tested after the listing above, so a mining reward to the contract can appear in the address
  // lists though it gets no number.
  if (item.Type == cfg::Wallet_tx_type_mining && toReward) return {};
  {
    std::lock_guard lock(mu_);
    if (!item.GenerateId || *item.GenerateId == generateMaxId_) {
      // The old value is captured before the change. The undo step locks mu_ itself, so it must
      // run after this block has released it.
      if (CountUndo* undo = CountUndo::Current()) {
        undo->Note([this, was = generateMaxId_] {
          std::lock_guard back(mu_);
          generateMaxId_ = was;
        });
      }
      item.GenerateId = generateMaxId_;
      // Up to height 1 an item paying the contract does not use up its number: with the counter at
      // 0 it is stored as item 0, and the next item to be numbered gets 0 too and replaces it.
      if (!(item.Height <= 1 && toReward)) generateMaxId_ += 1;
    }
  }
  // The counter may have moved by now, so an error from here on can leave a gap in the numbers,
  // which ReadDown steps over.
  auto bs = item.Proto();
  if (!bs) return utils::Fail(bs.error());
  db::leveldb::LevelDB* state = StoresNow().state;
  if (!state) return utils::Fail(db::kErrStoreNotOpen);
  return state->Set(ItemKey(*item.GenerateId), *bs);
}

// n counts the numbers tried, not the items found. Items that are missing, unreadable or
// unparsable are skipped without an error, and the walk ends below 0.
std::vector<HistoryItem> BalanceHistory::ReadDown(const db::BigInt& start, uint64_t n) const {
  std::vector<HistoryItem> out;
  db::leveldb::LevelDB* state = StoresNow().state;
  if (!state) return out;
  for (uint64_t i = 0; i < n; ++i) {
    db::BigInt id = start - i;
    if (id < 0) break;
    auto v = state->Get(ItemKey(id));
    if (!v || !*v) continue;
    auto it = ParseHistoryItem(**v);
    if (!it || !*it) continue;
    out.push_back(std::move(**it));
  }
  return out;
}

std::vector<HistoryItem> BalanceHistory::Get(const std::optional<db::BigInt>& start, uint64_t count) const {
  db::BigInt s = start ? *start : GenerateMaxId() - 1;
  return ReadDown(s, count == 0 ? 10 : count);
}

// Skips offset numbers from the newest: with the counter at 5, an offset of 4 starts at item 0,
// and one of 5 yields nothing.
std::vector<HistoryItem> BalanceHistory::GetDesc(uint64_t offset, uint64_t count) const {
  db::BigInt base = GenerateMaxId() - offset;
  return ReadDown(base - 1, count == 0 ? 10 : count);
}

Result<std::string> BalanceHistory::SnapshotSerialize() {
  go_protos::SnapshotBalanceHistory rec;
  {
    std::lock_guard lock(mu_);
    std::string id = db::BigToBytes(generateMaxId_);
    if (!id.empty()) rec.GenerateMaxId = std::move(id);
    rec.ForkNo = forkNo_;
  }
  auto entries = accounts_.Entries();
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [k, v] : entries) rec.GenerateMaxIdForAccount.emplace(k, *v);
  return rec.Marshal();
}

Status BalanceHistory::SnapshotDeSerialize(const std::string& record) {
  go_protos::SnapshotBalanceHistory rec;
  // Parsed before anything is changed, so a bad record leaves the current state as it was.
  if (auto st = rec.Unmarshal(record); !st) return st;
  accounts_.Clear();
  for (const auto& [k, v] : rec.GenerateMaxIdForAccount) accounts_.Store(k, std::make_shared<const uint64_t>(v));
  std::lock_guard lock(mu_);
  generateMaxId_ = db::BytesToBig(rec.GenerateMaxId.value_or(std::string()));
  // Part of every item key: items written under a different fork number are no longer found after
  // this.
  forkNo_ = rec.ForkNo;
  return {};
}

namespace {
std::shared_ptr<BalanceHistory>& HistoryPtr() {
  // Never destroyed, so references from GetBalanceHistory stay valid even while the process exits.
  static auto* p = new std::shared_ptr<BalanceHistory>(std::make_shared<BalanceHistory>());
  return *p;
}
}  // namespace

BalanceHistory& GetBalanceHistory() { return *HistoryPtr(); }

HistoryLinks ChainHistoryLinks(std::shared_ptr<TxCache> cache, std::function<db::Stores()> stores) {
  return HistoryLinks{
      // A counted block's transaction that cannot be read refuses the
      // count: its entries would be missing for good.
      .FindTx = [cache, stores](std::string_view id) -> TxItrPtr {
        // The captured stores is a copy made before the move into .Stores below, as designated
        // members are initialised in order.
        auto tx = FindStoredTx(stores ? stores() : db::Stores{}, cache.get(), id);
        if (!tx) {
          // Add only logs the null returned below, so this refusal is what makes countBlock stop
          // and undo the block.
          CountUndo::Refuse(tx.error());
          return nullptr;
        }
        return *tx;
      },
      // Empty until the start-up sets the chain's address prefix.
      .RewardContract = []() -> std::optional<AddressCoin> {
        const auto& a = evm::precompiled::RewardContract();
        if (a.Bytes().empty()) return std::nullopt;
        return a;
      },
      .Stores = std::move(stores),
  };
}

void InitBalanceHistory() {
  // No chain is made yet: the handles the host sets, read at each use.
  GetBalanceHistory().SetLinks(ChainHistoryLinks(nullptr, [] { return db::ProcessStores(); }));
  (void)snapshot::Add(HistoryPtr());
}

}  // namespace zelb_chain::mining
