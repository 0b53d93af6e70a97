/*
 * Reads the state values for a block's transactions in small parts that two threads can share. The
 * first thread to enter Work builds the key lists and the part table; after that each thread
 * claims parts by index until none is left, and the one completing the last part turns the
 * balances into spendable amounts. Take joins in the work, waits for the rest and hands the values
 * out only if the transactions match, no read failed and the store's write count has not moved.
 */
#include "zelb_chain/mining/pool/import_reads.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>

#include "utils/codec.h"
#include "utils/string_hash.h"
#include "utils/task_pool.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/pool/chain_query.h"
#include "zelb_chain/mining/pool/tx_address_bind.h"
#include "zelb_chain/mining/tx/spread.h"

namespace zelb_chain::mining {

namespace cfg = zelb_chain::config;

namespace {

// Keys per read: the other thread can take over the rest at any time.
constexpr size_t kPartKeys = 256;
// The other thread is running its part then; past this the check reads
// the store itself.
constexpr std::chrono::seconds kWait{10};

// Read picks its keys and output by these values and treats whatever is not one of the first four
// as kReward, so a new family needs its own branch there.
enum Family : uint8_t { kCounted, kNonce, kSign, kBalance, kReward };

// An absent entry counts as zero.
uint64_t U64Of(const db::leveldb::Value& v) { return v ? utils::BytesToUint64(*v) : 0; }

}  // namespace

// A true answer also promises a first input, which Prepare relies on for vin[0].
// ImportValues::nonces has entries for these transactions only, so matching them up again takes
// this same test.
bool NoncedTx(TxItr& tx) {
  const uint64_t cls = tx.Class();
  return cls != cfg::Wallet_tx_type_mining && cls != cfg::Wallet_tx_type_token_swap_order && !tx.GetVin().empty();
}

std::shared_ptr<ImportReads> ImportReads::Start(const db::Stores& stores, const std::vector<TxItrPtr>& txs, bool ledger,
                                                bool onPool) {
  if (!stores.state || txs.empty()) return nullptr;
  auto r = std::make_shared<ImportReads>(Private{}, stores, txs, ledger);
  if (!onPool) return r;
  // Not started: Take does all of it.
  try {
    // The task holds its own shared pointer, so the object lives until the task ends even if the
    // importer has dropped it.
    utils::RunGuarded([r] { (void)r->Work(); });
  } catch (...) {
  }
  return r;
}

// The write count is taken before any read can begin, so a write during the reads shows as a
// difference. It is read through store_, which must stay declared ahead of writes_.
ImportReads::ImportReads(Private, const db::Stores& stores, const std::vector<TxItrPtr>& txs, bool ledger)
    : stores_(stores), store_(stores.state), writes_(store_->Writes()), txs_(txs), ledger_(ledger) {}

bool ImportReads::Unchanged() const { return store_->Writes() == writes_; }

bool ImportReads::Work() {
  // The exchange gives false to exactly one caller, who prepares; the other must wait, because
  // parts_ and the output vectors are still being sized.
  if (!claimed_.exchange(true, std::memory_order_acq_rel)) {
    Prepare();
    prepared_.Set();
  } else if (!prepared_.WaitFor(kWait)) {
    return false;
  }
  // Each index is handed out once. With 3 parts the claims 0, 1 and 2 are read, and a claim of 3
  // or more ends the loop.
  for (size_t i = next_.fetch_add(1); i < parts_.size(); i = next_.fetch_add(1)) {
    Read(parts_[i]);
    // done_ counts completed parts, not claimed ones, so Finish runs once, after every part's
    // writes; the acquire-release order makes the other thread's results visible to it.
    if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == parts_.size()) {
      Finish();
      finished_.Set();
    }
  }
  // True means only that no part is left to claim; the other thread may still be reading one,
  // hence the separate wait on finished_.
  return true;
}

void ImportReads::Prepare() {
  // The same flags as the check's own, read first: the balances depend on one.
  values_.bigMarks = db::StateMayHold(stores_, cfg::DBKEY_addr_value_big);
  values_.rewardsFrozen = db::StateMayHold(stores_, cfg::DBKEY_community_reward);
  countedKeys_.reserve(txs_.size());
  nonceKeys_.reserve(txs_.size());
  values_.payer.assign(txs_.size(), ImportValues::kNone);
  values_.payee.assign(txs_.size(), ImportValues::kNone);
  // Each address read once. Addresses end in a digest, as the pool's tables
  // of them take it.
  std::unordered_map<std::string_view, uint32_t, utils::DigestTailHash, std::equal_to<>> seen;
  seen.reserve(txs_.size());
  auto payer = [&](const AddressCoin& a) {
    // The index is the size before the push: the first address gets 0, the next new one 1, and a
    // repeat gets its earlier index back.
    auto [it, fresh] = seen.try_emplace(a.Bytes(), static_cast<uint32_t>(addrs_.size()));
    if (fresh) addrs_.push_back(it->first);
    return it->second;
  };
  for (size_t i = 0; i < txs_.size(); ++i) {
    internal::PrefetchTxsAhead(txs_, i);
    const TxItrPtr& tx = txs_[i];
    countedKeys_.push_back(tx->GetHash());
    auto& vin = tx->GetVin();
    if (NoncedTx(*tx)) nonceKeys_.push_back(vin[0].GetPukToAddr().Bytes());
    const uint64_t cls = tx->Class();
    if (!ledger_ || vin.empty() ||
        (cls != cfg::Wallet_tx_type_pay && cls != cfg::Wallet_tx_type_contract &&
         cls != cfg::Wallet_tx_type_address_transfer)) {
      continue;
    }
    values_.payer[i] = payer(vin[0].GetPukToAddr());
    if (cls == cfg::Wallet_tx_type_address_transfer) {
      if (auto* t = dynamic_cast<Tx_address_transfer*>(tx.get())) values_.payee[i] = payer(t->PayAddress);
    }
  }
  values_.signIds.Fill(txs_);
  // Outputs get their full size before any part runs, so two threads can fill separate ranges
  // without a reallocation.
  values_.counted.resize(countedKeys_.size());
  values_.nonces.resize(nonceKeys_.size());
  values_.signs.resize(values_.signIds.Keys().size());
  balances_.resize(addrs_.size());
  if (values_.rewardsFrozen) rewards_.resize(addrs_.size());
  // 600 keys become the ranges 0-256, 256-512 and 512-600, the end excluded; no keys give no part.
  auto split = [this](uint8_t family, size_t n) {
    for (size_t from = 0; from < n; from += kPartKeys) {
      parts_.push_back({family, static_cast<uint32_t>(from), static_cast<uint32_t>(std::min(n, from + kPartKeys))});
    }
  };
  split(kCounted, countedKeys_.size());
  split(kNonce, nonceKeys_.size());
  split(kSign, values_.signIds.Keys().size());
  split(kBalance, addrs_.size());
  if (values_.rewardsFrozen) split(kReward, addrs_.size());
  // Without parts the loop in Work never reaches a last one, so the waiters are released here.
  if (parts_.empty()) {
    Finish();
    finished_.Set();
  }
}

void ImportReads::Read(const Part& p) {
  // After a failure the remaining parts are skipped but still counted as done, so finished_ is set
  // and nobody waits in vain.
  if (failed_.load(std::memory_order_relaxed)) return;
  struct Target {
    std::string_view family;
    const std::vector<std::string_view>* keys;
    std::vector<db::leveldb::Value>* out;
  };
  const Target t = p.family == kCounted ? Target{cfg::DBKEY_tx_blockhash, &countedKeys_, &values_.counted}
                   : p.family == kNonce ? Target{cfg::DBKEY_addr_nonce, &nonceKeys_, &values_.nonces}
                   : p.family == kSign  ? Target{cfg::DBKEY_sign_counted, &values_.signIds.Keys(), &values_.signs}
                   : p.family == kBalance
                       ? Target{cfg::DBKEY_addr_value, &addrs_, &balances_}
                       : Target{cfg::DBKEY_community_reward, &addrs_, &rewards_};
  auto got = db::GetStateFamily(stores_, t.family, std::span(*t.keys).subspan(p.from, p.to - p.from));
  // Results belong to keys by position, so a wrong count is as useless as a failed read.
  if (!got || got->size() != p.to - p.from) {
    failed_.store(true, std::memory_order_relaxed);
    return;
  }
  std::move(got->begin(), got->end(), t.out->begin() + p.from);
}

void ImportReads::Finish() {
  values_.spendable.resize(addrs_.size());
  for (size_t i = 0; i < addrs_.size(); ++i) {
    // rewards_ is sized only when rewardsFrozen is set and must not be indexed otherwise.
    values_.spendable[i] = SpendableOf(U64Of(balances_[i]), values_.rewardsFrozen ? U64Of(rewards_[i]) : 0);
  }
}

void ImportReads::Join() noexcept {
  try {
    // False means the other thread did not finish preparing within kWait; no second wait follows.
    if (!Work()) return;
  } catch (...) {
    // A read of this thread failed: the other thread's are waited for.
  }
  (void)finished_.WaitFor(kWait);
}

ImportValues* ImportReads::Take(const std::vector<TxItrPtr>& txs) {
  if (txs != txs_) return nullptr;
  if (!Work() || !finished_.WaitFor(kWait)) return nullptr;
  // Checked after the last read has finished: a check made earlier would miss a write that came in
  // between.
  if (failed_.load(std::memory_order_acquire) || !Unchanged()) return nullptr;
  return &values_;
}

}  // namespace zelb_chain::mining
