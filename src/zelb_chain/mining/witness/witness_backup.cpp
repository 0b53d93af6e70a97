/*
 * Keeps the witness candidates and elects an ordered group of slots from them. Counted deposits
 * add and remove candidates, which sit both in a list, whose order settles ties, and in a table
 * for lookups by address; the two share the same records. An election drops candidates over the
 * blacklist limit, sorts the list by votes and cuts it at the configured maximum, the rest forming
 * the reserve. CreateWitnessGroup then reorders the chosen by XOR distance from the random value.
 * The vote tables have a lock of their own, released before the candidates' lock is taken.
 */
#include "zelb_chain/mining/witness/witness_backup.h"

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <utility>

#include "keystore/adapter/crypto/address_coin.h"
#include "rive2duraz/engine/log.h"
#include "utils/task_pool.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/evm/common/evmutils/tools.h"
#include "zelb_chain/evm/precompiled/reward/reward.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/tx/tx_classes.h"

namespace zelb_chain::mining {

namespace cfg = zelb_chain::config;
using boost::multiprecision::cpp_int;
using rive2duraz::engine::Log;

namespace {

// The raw address bytes follow the prefix without a separator. CountWitness builds the same key to
// store a name and to delete it, so a change here would orphan the entries already stored.
std::string Key(std::string_view prefix, const AddressCoin& a) {
  std::string k(prefix);
  k += a.Bytes();
  return k;
}

// Reads the bytes as a big-endian unsigned number: 01 02 becomes 258. Empty input gives 0, which
// is also what an unset random value turns into.
cpp_int FromBytes(std::string_view b) {
  cpp_int v;
  if (!b.empty()) boost::multiprecision::import_bits(v, b.begin(), b.end(), 8, true);
  return v;
}

// A contract number as the vote tables hold it: the low 64 bits of its
// magnitude.
uint64_t ContractU64(const cpp_int& v) {
  // The sign goes first, then the high bits: -5 gives 5, and 2^64 + 7 gives 7.
  const cpp_int low = boost::multiprecision::abs(v) & cpp_int(UINT64_MAX);
  return low.convert_to<uint64_t>();
}

AddressCoin FromContractAddr(const evm::common::Address& a) {
  return evm::common::evmutils::AddressToAddressCoin(a.Bytes());
}

// Big-endian bytes without leading zeros, so an address that starts with 00 comes out shorter than
// it was. Zero gives the empty string. NewAddrASC and AddrASC::Sort both key addrMap by this form
// and must keep using the same one.
std::string MinimalBytes(const cpp_int& v) {
  std::string out;
  if (v == 0) return out;
  boost::multiprecision::export_bits(v, std::back_inserter(out), 8, true);
  return out;
}

}  // namespace

WitnessBackup::WitnessBackup(WitnessBackupLinks links) : links_(std::move(links)) {}

uint64_t WitnessBackup::GetBackupWitnessTotal() const {
  std::shared_lock lock(lock_);
  return witnesses_.size();
}

// The records are copied whole: a shared pointer would let the caller read VoteNum after the lock
// is gone.
std::vector<BackupWitness> WitnessBackup::GetAllWitness() const {
  std::shared_lock lock(lock_);
  std::vector<BackupWitness> out;
  out.reserve(witnesses_.size());
  for (const auto& w : witnesses_) out.push_back(*w);
  return out;
}

// Asks the table and takes no lock_, while haveWitness scans the list. Adding and deleting both
// change the list first and the table second, so the two can disagree for a moment.
bool WitnessBackup::FindWitness(const AddressCoin& a) const { return witnessesMap_.Load(a.Bytes()) != nullptr; }

bool WitnessBackup::haveWitness(const AddressCoin& a) const {
  std::shared_lock lock(lock_);
  return std::any_of(witnesses_.begin(), witnesses_.end(), [&](const auto& w) { return w->Addr == a; });
}

std::optional<std::string> WitnessBackup::WitnessPuk(const AddressCoin& a) const {
  auto w = witnessesMap_.Load(a.Bytes());
  if (!w) return std::nullopt;
  return w->Puk;  // the key never changes after the record is made
}

// A known address is left as it is: a second deposit changes neither its Score nor its place in
// the list. The test and the insertion are separate steps, so this relies on candidates being
// added from one thread at a time.
void WitnessBackup::addWitness(std::string_view puk, uint64_t score) {
  AddressCoin addr = keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), puk);
  if (witnessesMap_.Load(addr.Bytes())) return;
  auto w = std::make_shared<BackupWitness>();
  w->Addr = addr;
  w->Puk = std::string(puk);
  w->Score = score;
  w->VoteNum = links_.Ledger ? links_.Ledger->GetWitnessVote(addr) : 0;
  {
    // Elements of a deque stay where they are when it grows at the end, so the raw pointer kept
    // here and in earlier elections remains valid. It is set before the record reaches the list or
    // the table, where others can read it.
    std::lock_guard lock(keys_->mu);
    w->Key = &keys_->keys.emplace_back(WitnessKey{addr, w->Puk});
  }
  {
    std::unique_lock lock(lock_);
    witnesses_.push_back(w);
  }
  witnessesMap_.Store(addr.Bytes(), std::move(w));
}

// Erasing keeps the order of the remaining candidates, on which ties in the next election depend.
// The WitnessKey stays in the key table, because earlier big groups may still point to it. An
// unknown address changes nothing.
void WitnessBackup::DelWitness(const AddressCoin& a) {
  {
    std::unique_lock lock(lock_);
    auto it = std::find_if(witnesses_.begin(), witnesses_.end(), [&](const auto& w) { return w->Addr == a; });
    if (it != witnesses_.end()) witnesses_.erase(it);
  }
  witnessesMap_.Delete(a.Bytes());
}

// Ignores an address that is no candidate. The record comes from the table, but the write needs
// lock_ all the same, since the election reads VoteNum under it.
void WitnessBackup::SetVoteNum(const AddressCoin& a, uint64_t voteNum) {
  auto w = witnessesMap_.Load(a.Bytes());
  if (!w) return;
  std::unique_lock lock(lock_);
  w->VoteNum = voteNum;
}

// Takes lock_ itself, so it must not be called by code that already holds it.
void WitnessBackup::subVoteNum(const AddressCoin& witness, uint64_t v) {
  auto w = witnessesMap_.Load(witness.Bytes());
  if (!w) return;
  std::unique_lock lock(lock_);
  w->VoteNum -= v;
}

// Works through the transactions in order: a deposit followed by its withdrawal leaves no
// candidate, the reverse order leaves one. Null entries and other classes are passed over. A
// failed store write is only logged, and the change in memory stands.
void WitnessBackup::CountWitness(const std::vector<TxItrPtr>& txs) {
  for (const auto& tx : txs) {
    if (!tx) continue;
    const uint64_t cls = tx->Class();
    if (cls == cfg::Wallet_tx_type_deposit_in) {
      auto* dep = dynamic_cast<Tx_deposit_in*>(tx.get());
      auto& vout = tx->GetVout();
      if (!dep || vout.empty()) continue;  // the checks let none through
      addWitness(dep->Puk, vout[0].Value);
      // Runs even when addWitness found the candidate already present, so a repeated deposit can
      // replace the name. An empty payload leaves the stored name alone.
      std::string payload = tx->GetPayload();
      if (!payload.empty() && links_.Stores.state) {
        AddressCoin addr = keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), dep->Puk);
        if (auto st = links_.Stores.state->Set(Key(cfg::WitnessAddr, addr), payload); !st) {
          Log().Error("save witness name error:{}", st.error().message());
        }
      }
      if (links_.Ledger) {
        links_.Ledger->witnessRatio.Store(vout[0].Address.Bytes(), std::make_shared<const uint16_t>(dep->Rate));
      }
    } else if (cls == cfg::Wallet_tx_type_deposit_out) {
      auto& vin = tx->GetVin();
      if (vin.empty()) continue;
      const AddressCoin& addr = vin[0].GetPukToAddr();
      DelWitness(addr);
      // The count goes with the deposit, so an address that deposits again starts from zero.
      DelBlackList(addr);
      if (links_.Stores.state) {
        if (auto st = links_.Stores.state->Del({Key(cfg::WitnessAddr, addr)}); !st) {
          Log().Error("delete witness name error:{}", st.error().message());
        }
      }
    }
  }
}

// voteType picks the table and the meaning of the addresses. For 1, voteAddr is a community and
// witnessAddr its witness; for 2, voteAddr is a voter and witnessAddr its community; for 3,
// voteAddr is a light node and witnessAddr is not used. Other types and unknown addresses change
// nothing.
void WitnessBackup::DelVote(uint16_t voteType, const AddressCoin& witnessAddr, const AddressCoin& voteAddr,
                            uint64_t score) {
  // Subtractions are gathered under votesMu_ and applied after its release, so votesMu_ and lock_
  // are not held together here.
  std::vector<std::pair<AddressCoin, uint64_t>> voteNumSubs;
  bool delCommunityRecord = false;
  {
    std::lock_guard lock(votesMu_);
    switch (voteType) {
      case 1: {
        auto it = voteCommunityList_.find(voteAddr.Bytes());
        if (it == voteCommunityList_.end()) break;
        auto rec = it->second;
        // Only a withdrawal of the whole score ends the community. With Scores at 100, taking 40
        // leaves 60 and stops there; taking 100 removes the record, and if its voters hold 30 and
        // 20, the witness loses 50 votes.
        const uint64_t before = rec->Scores;
        rec->Scores -= score;
        if (before != score) break;
        uint64_t sum = 0;
        if (auto v = vote_.find(voteAddr.Bytes()); v != vote_.end()) {
          for (const auto& s : v->second) sum += s->Scores;
        }
        voteNumSubs.emplace_back(witnessAddr, sum);
        delCommunityRecord = true;
        voteCommunityList_.erase(it);
        // The witness's own list names the community too, and FindScore reads that list, so the
        // entry has to go from both.
        if (auto l = voteCommunity_.find(witnessAddr.Bytes()); l != voteCommunity_.end()) {
          auto& list = l->second;
          auto f = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s->Addr == voteAddr; });
          if (f != list.end()) list.erase(f);
        }
        break;
      }
      case 2: {
        auto it = voteList_.find(voteAddr.Bytes());
        if (it == voteList_.end()) break;
        auto rec = it->second;
        rec->Scores -= score;
        // A voter's withdrawal passes up two levels: taking 10 lowers the community's Vote by 10
        // and the VoteNum of that community's witness by 10. If the community record is already
        // gone, neither happens, as case 1 took the voters' sum from the witness when it removed
        // the record.
        if (auto c = voteCommunityList_.find(witnessAddr.Bytes()); c != voteCommunityList_.end()) {
          c->second->Vote -= score;
          voteNumSubs.emplace_back(c->second->Witness, score);
        }
        if (rec->Scores == 0) {
          voteList_.erase(it);
          if (auto l = vote_.find(witnessAddr.Bytes()); l != vote_.end()) {
            auto& list = l->second;
            auto f = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s->Addr == voteAddr; });
            if (f != list.end()) list.erase(f);
          }
        }
        break;
      }
      case 3: {
        auto it = lightNode_.find(voteAddr.Bytes());
        if (it == lightNode_.end()) break;
        // Taking part of the score keeps the entry, taking all of it drops the entry. No witness
        // total is touched.
        const uint64_t before = it->second->Scores;
        it->second->Scores -= score;
        if (before == score) lightNode_.erase(it);
        break;
      }
      default:
        break;
    }
  }
  for (const auto& [w, v] : voteNumSubs) subVoteNum(w, v);
  // Only set when case 1 removed the whole record, so the stored entry outlives partial
  // withdrawals.
  if (delCommunityRecord && links_.Stores.state) {
    if (auto st = links_.Stores.state->Del({Key(cfg::DB_community_addr_hash, voteAddr)}); !st) {
      Log().Error("delete community record error:{}", st.error().message());
    }
  }
}

// Counts for any address, candidate or not, while SubBlackList acts on candidates only. The stored
// number is const and gets replaced, so a reader holding the earlier pointer keeps its value.
void WitnessBackup::AddBlackList(const AddressCoin& a) {
  blacklist_.Compute(a.Bytes(), [](const std::shared_ptr<const uint64_t>& cur) {
    return std::make_shared<const uint64_t>(cur ? *cur + 1 : 1);
  });
}

void WitnessBackup::SubBlackList(const AddressCoin& a) {
  if (!witnessesMap_.Load(a.Bytes())) return;
  blacklist_.Compute(a.Bytes(), [](const std::shared_ptr<const uint64_t>& cur) -> std::shared_ptr<const uint64_t> {
    // A count of 1 or less becomes null, which BlackListCount reads as 0; this also keeps the
    // unsigned count from going below zero.
    if (!cur || *cur <= 1) return nullptr;
    return std::make_shared<const uint64_t>(*cur - 1);
  });
}

void WitnessBackup::DelBlackList(const AddressCoin& a) { blacklist_.Delete(a.Bytes()); }

uint64_t WitnessBackup::BlackListCount(const AddressCoin& a) const {
  auto v = blacklist_.Load(a.Bytes());
  return v ? *v : 0;
}

// Divides the number of block times in 259,200 seconds by the number of candidates. At 3 seconds a
// block that is 86,400, so one candidate has a limit of 86,400 and two have 43,200. From three on
// n no longer matters: the divisor is a third of Witness_backup_max, rounded down. The block time
// must not be zero.
std::optional<uint64_t> WitnessBackup::BlackListLimit(uint64_t n) {
  if (n == 0) return std::nullopt;
  const int64_t q = std::chrono::nanoseconds(std::chrono::seconds(259'200)).count() / cfg::Settings().Mining_block_time.count();
  const uint64_t uq = static_cast<uint64_t>(q);
  if (n >= 3) return uq / static_cast<uint64_t>(cfg::Witness_backup_max / 3);
  return uq / n;
}

bool WitnessBackup::FindWitnessInBlackList(const AddressCoin& a) const {
  auto v = blacklist_.Load(a.Bytes());
  if (!v) return false;
  // With no candidates there is no limit: nobody counts as blacklisted.
  auto limit = BlackListLimit(GetBackupWitnessTotal());
  // Strictly above: a count equal to the limit is still tolerated, as in the election's own test.
  return limit && *v > *limit;
}

std::vector<ElectedWitness> WitnessBackup::sortByVotesLocked(size_t keep) {
  // One stable sort, most votes first: ties keep the list's order, which
  // every node has from the same deposits and snapshots. The keys are
  // sorted beside their positions, not through the records, and the list
  // is then permuted once. What the entries from keep on carry is read in
  // the same pass, so the records are visited once.
  const size_t n = witnesses_.size();
  // With votes 5, 9, 9 and keep at 1, the sorted keys are (9,1), (9,2), (5,0): record 1 gets the
  // slot, and records 2 and 0 are returned, in that order.
  std::vector<std::pair<uint64_t, uint32_t>> keys(n);
  std::vector<const WitnessKey*> key(n);
  std::vector<uint64_t> score(n);
  for (size_t i = 0; i < n; ++i) {
    const BackupWitness& c = *witnesses_[i];
    keys[i] = {c.VoteNum, static_cast<uint32_t>(i)};
    key[i] = c.Key;
    score[i] = c.Score;
  }
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<ElectedWitness> rest;
  if (n > keep) rest.reserve(n - keep);
  for (size_t i = keep; i < n; ++i) rest.push_back({key[keys[i].second], score[keys[i].second], keys[i].first});
  std::vector<std::shared_ptr<BackupWitness>> sorted;
  sorted.reserve(n);
  // Each position occurs once in keys, so each record is moved exactly once and none is left
  // behind.
  for (const auto& k : keys) sorted.push_back(std::move(witnesses_[k.second]));
  witnesses_ = std::move(sorted);
  return rest;
}

// The blacklist pass comes before lock_ is taken, because DelWitness locks it too and the mutex is
// not recursive. The limit is worked out once from the starting total, so removals during the pass
// do not shift it. Blacklist counts stay after a removal.
Election WitnessBackup::GetWitnessListSortOld() {
  const uint64_t n = GetBackupWitnessTotal();
  if (auto limit = BlackListLimit(n)) {
    for (const auto& [addr, count] : blacklist_.Entries()) {
      if (*count > *limit) DelWitness(AddressCoin(addr));
    }
  }
  Election e;
  e.Big = std::make_shared<WitnessBigGroup>();
  // The big group shares ownership of the key table, so its raw key pointers outlive a later
  // AdoptSnapshot.
  e.Big->KeyTable = keys_;
  std::unique_lock lock(lock_);
  const size_t max = static_cast<size_t>(std::max(cfg::Witness_backup_max, 0));
  // Sorting comes first, since the loop below takes the leading entries of the list as the
  // winners. The slots are fresh Witness objects with copied values, so later vote changes do not
  // reach them.
  e.Big->WitnessBackup = sortByVotesLocked(max);
  e.Witnesses.reserve(std::min(max, witnesses_.size()));
  for (size_t i = 0; i < witnesses_.size() && i < max; ++i) {
    const BackupWitness& c = *witnesses_[i];
    auto w = std::make_unique<Witness>();
    w->Addr = c.Addr;
    w->Puk = c.Puk;
    w->Score = c.Score;
    w->VoteNum = c.VoteNum;
    e.Witnesses.push_back(std::move(w));
  }
  return e;
}

// In the pair from FindScoreNew the communities come first and the light nodes second, matching
// the order in the tie.
Election WitnessBackup::GetWitnessListSort() {
  Election e = GetWitnessListSortOld();
  // The contract runs outside the list's lock.
  for (auto& w : e.Witnesses) std::tie(w->CommunityVotes, w->Votes) = FindScoreNew(links_.Stores, w->Addr);
  return e;
}

std::vector<std::unique_ptr<Witness>> WitnessBackup::CreateWitnessGroup() {
  // With no candidates the previous big group stays in place as the last one.
  if (GetBackupWitnessTotal() == 0) return {};
  Election e = GetWitnessListSortOld();
  bool holds = false;
  // Without a keystore, a coinbase or the slot lookup, holds stays false and no addresses are
  // handed out.
  if (links_.Keystore && links_.HoldsComingSlot) {
    if (auto cb = links_.Keystore->GetCoinbase()) holds = links_.HoldsComingSlot(cb->Addr);
  }
  if (holds && links_.AddWitnessAddrNets) {
    // Collected before OrderWitness, which takes the slots over and changes their order.
    std::vector<AddressCoin> addrs;
    addrs.reserve(e.Witnesses.size());
    for (const auto& w : e.Witnesses) addrs.push_back(w->Addr);
    utils::RunGuarded([f = links_.AddWitnessAddrNets, addrs = std::move(addrs)]() mutable { f(std::move(addrs)); });
  }
  // An empty random value counts as 0, so the slots then run in ascending address order.
  const std::string random = links_.HashRandom ? links_.HashRandom() : std::string();
  auto ordered = OrderWitness(std::move(e.Witnesses), random);
  e.Big->Witnesses.reserve(ordered.size());
  e.Big->Slots.reserve(ordered.size());
  for (const auto& w : ordered) {
    // The slots were copied out of the list, so the candidate may have been deleted since the
    // election and its shared key must be looked up again.
    auto c = witnessesMap_.Load(w->Addr.Bytes());
    const WitnessKey* key = c ? c->Key : nullptr;
    if (!key) {  // dropped meanwhile: a key of its own
      std::lock_guard lock(keys_->mu);
      key = &keys_->keys.emplace_back(WitnessKey{w->Addr, w->Puk});
    }
    e.Big->Witnesses.push_back({key, w->Score, w->VoteNum});
    // A plain pointer into the returned witnesses: whoever reads Slots depends on the caller
    // keeping those objects alive. Moving the unique_ptr does not move the object.
    e.Big->Slots.push_back(w.get());
  }
  // Witnesses own the big group while the group only points back at them, so no ownership cycle
  // forms. The group is published as lastBig_ after both its lists are filled.
  std::shared_ptr<WitnessBigGroup> big = e.Big;
  for (auto& w : ordered) w->WitnessBigGroup = big;
  {
    std::lock_guard lock(bigMu_);
    lastBig_ = big;
  }
  return ordered;
}

std::shared_ptr<WitnessBigGroup> WitnessBackup::LastBigGroup() const {
  std::lock_guard lock(bigMu_);
  return lastBig_;
}

// Answers from the vote tables in memory, whereas FindScoreNew asks the contract. The method is
// not const because it also writes each community's voter sum back into the shared record.
std::pair<std::vector<VoteScore>, std::vector<VoteScore>> WitnessBackup::FindScore(const AddressCoin& witness) {
  std::pair<std::vector<VoteScore>, std::vector<VoteScore>> out;
  std::lock_guard lock(votesMu_);
  auto it = voteCommunity_.find(witness.Bytes());
  if (it == voteCommunity_.end()) return out;
  for (const auto& c : it->second) {
    out.first.push_back(*c);
    uint64_t sum = 0;
    if (auto v = vote_.find(c->Addr.Bytes()); v != vote_.end()) {
      for (const auto& voter : v->second) {
        // The voter's Scores go into the last field and the third stays 0, the same shape
        // FindScoreNew gives its light nodes. The voters of all communities share one flat list;
        // the first field ties each to its community.
        out.second.push_back({voter->Witness, voter->Addr, 0, voter->Scores});
        sum += voter->Scores;
      }
    }
    c->Vote = sum;
  }
  return out;
}

// Runs one query for the communities and then one more for each community found, so its cost grows
// with their number. It touches no member state and needs none of the registry's locks.
std::pair<std::vector<VoteScore>, std::vector<VoteScore>> WitnessBackup::FindScoreNew(const db::Stores& stores,
                                                                                      const AddressCoin& witness) {
  namespace reward = evm::precompiled::reward;
  std::pair<std::vector<VoteScore>, std::vector<VoteScore>> out;
  for (const reward::Community& c : reward::GetCommunityListByWit(stores, witness)) {
    const AddressCoin community = FromContractAddr(c.Addr);
    out.first.push_back({FromContractAddr(c.Wit), community, ContractU64(c.Score), ContractU64(c.Vote)});
    for (const reward::Light& l : reward::GetLightListByC(stores, community)) {
      out.second.push_back({community, FromContractAddr(l.Addr), 0, ContractU64(l.Vote)});
    }
  }
  return out;
}

// Rows follow the map's order, by address bytes, not by votes. The name callback runs while
// votesMu_ is held, so it must not call a method here that takes that mutex, or it would deadlock.
std::vector<VoteScoreVO> WitnessBackup::GetCommunityListSort(
    const std::function<std::string(const AddressCoin&)>& name) const {
  std::vector<VoteScoreVO> out;
  std::lock_guard lock(votesMu_);
  for (const auto& [addr, rec] : voteCommunityList_) {
    // The vote shown is summed afresh from the voters, not taken from the record's Vote.
    uint64_t sum = 0;
    if (auto v = vote_.find(addr); v != vote_.end()) {
      for (const auto& voter : v->second) sum += voter->Scores;
    }
    out.push_back({rec->Witness.B58String(), rec->Addr.B58String(), name ? name(rec->Addr) : std::string(),
                   rec->Scores, sum});
  }
  return out;
}

// Adds up the Scores of the voters listed under the community; an address without a list gives 0.
uint64_t WitnessBackup::GetCommunityVote(const AddressCoin& a) const {
  std::lock_guard lock(votesMu_);
  auto v = vote_.find(a.Bytes());
  if (v == vote_.end()) return 0;
  uint64_t sum = 0;
  for (const auto& voter : v->second) sum += voter->Scores;
  return sum;
}

// Sorts the live list, hence the write lock, and leaves it in that order. The entries are copied
// so that logging happens after the lock is released.
void WitnessBackup::PrintWitnessBackup() {
  std::vector<BackupWitness> first;
  {
    std::unique_lock lock(lock_);
    // Keeping the full size means no reserve is built; the returned list is empty.
    sortByVotesLocked(witnesses_.size());
    for (size_t i = 0; i < witnesses_.size() && i < 21; ++i) first.push_back(*witnesses_[i]);
  }
  for (size_t i = 0; i < first.size(); ++i) Log().Info("backup witness {} {}", i, first[i].Addr.B58String());
}

namespace {
// Returns a copy, so the caller can use it after the lock is gone. The caller holds votesMu_, and
// the stored pointer must not be null, as it is dereferenced unchecked.
template <class M>
std::optional<VoteScore> LoadOne(const M& m, const std::string& k) {
  auto it = m.find(k);
  if (it == m.end()) return std::nullopt;
  return *it->second;
}
// An absent key gives nullopt and a key with an empty list gives an empty vector, so callers can
// tell the two apart.
template <class M>
std::optional<std::vector<VoteScore>> LoadList(const M& m, const std::string& k) {
  auto it = m.find(k);
  if (it == m.end()) return std::nullopt;
  std::vector<VoteScore> out;
  for (const auto& v : it->second) out.push_back(*v);
  return out;
}
}  // namespace

std::optional<VoteScore> WitnessBackup::haveCommunityList(const AddressCoin& a) const {
  std::lock_guard lock(votesMu_);
  return LoadOne(voteCommunityList_, a.Bytes());
}
std::optional<std::vector<VoteScore>> WitnessBackup::haveVote(const AddressCoin& a) const {
  std::lock_guard lock(votesMu_);
  return LoadList(vote_, a.Bytes());
}
std::optional<VoteScore> WitnessBackup::haveVoteList(const AddressCoin& a) const {
  std::lock_guard lock(votesMu_);
  return LoadOne(voteList_, a.Bytes());
}
std::optional<VoteScore> WitnessBackup::haveLight(const AddressCoin& a) const {
  std::lock_guard lock(votesMu_);
  return LoadOne(lightNode_, a.Bytes());
}
std::optional<std::vector<VoteScore>> WitnessBackup::haveVoteCommunity(const AddressCoin& a) const {
  std::lock_guard lock(votesMu_);
  return LoadList(voteCommunity_, a.Bytes());
}

// Replaces the witness's whole list instead of adding to it. The community records should be the
// same objects given to SetVoteCommunityList, since DelVote changes scores through that table and
// FindScore reads them here.
void WitnessBackup::SetVoteCommunity(const AddressCoin& witness, std::vector<std::shared_ptr<VoteScore>> list) {
  std::lock_guard lock(votesMu_);
  voteCommunity_[witness.Bytes()] = std::move(list);
}
void WitnessBackup::SetVoteCommunityList(const AddressCoin& community, std::shared_ptr<VoteScore> v) {
  std::lock_guard lock(votesMu_);
  voteCommunityList_[community.Bytes()] = std::move(v);
}
// Sharing matters here as well: DelVote lowers a voter's Scores through voteList_, and the sums
// over vote_ follow only if both hold the same record.
void WitnessBackup::SetVote(const AddressCoin& community, std::vector<std::shared_ptr<VoteScore>> list) {
  std::lock_guard lock(votesMu_);
  vote_[community.Bytes()] = std::move(list);
}
void WitnessBackup::SetVoteList(const AddressCoin& voter, std::shared_ptr<VoteScore> v) {
  std::lock_guard lock(votesMu_);
  voteList_[voter.Bytes()] = std::move(v);
}
void WitnessBackup::SetLightNode(const AddressCoin& light, std::shared_ptr<VoteScore> v) {
  std::lock_guard lock(votesMu_);
  lightNode_[light.Bytes()] = std::move(v);
}

// Swaps instead of copying, so the other registry ends up with this one's former contents. The
// steps take separate locks, and a reader in between could see a new list beside an old table.
void WitnessBackup::AdoptSnapshot(WitnessBackup& from) {
  // Without this the scoped_lock below would lock one mutex twice.
  if (&from == this) return;
  {
    // Taking both mutexes through one scoped_lock avoids a deadlock whatever order another thread
    // uses.
    std::scoped_lock lock(lock_, from.lock_);
    witnesses_.swap(from.witnesses_);
  }
  witnessesMap_.Swap(from.witnessesMap_);
  blacklist_.Swap(from.blacklist_);
  {
    std::scoped_lock lock(votesMu_, from.votesMu_);
    voteCommunity_.swap(from.voteCommunity_);
    voteCommunityList_.swap(from.voteCommunityList_);
    vote_.swap(from.vote_);
    voteList_.swap(from.voteList_);
    lightNode_.swap(from.lightNode_);
  }
  // Elections made before keep the old table through their big groups.
  keys_.swap(from.keys_);
  // The last big group was elected from the replaced candidates, so LastBigGroup answers null
  // until the next CreateWitnessGroup.
  std::lock_guard lock(bigMu_);
  lastBig_.reset();
}

bool AddrASC::Less(size_t i, size_t j) const { return (nodes[i] ^ findNode) < (nodes[j] ^ findNode); }

// Works out each distance once and sorts those, where Less would redo the XOR at every comparison.
// With findNode 5 and nodes 1, 4, 7 the distances are 4, 1, 2, giving 4, 7, 1. Nodes are left in
// the sorted order too.
std::vector<std::string> AddrASC::Sort() {
  std::vector<std::pair<cpp_int, size_t>> keyed;
  keyed.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) keyed.emplace_back(nodes[i] ^ findNode, i);
  // Strict less: the stable sort then keeps equal distances in input order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<cpp_int> sorted;
  sorted.reserve(nodes.size());
  std::vector<std::string> out;
  out.reserve(nodes.size());
  for (const auto& [k, i] : keyed) {
    sorted.push_back(nodes[i]);
    // The number has lost any leading zero bytes, so the map supplies the address as it was passed
    // in.
    out.push_back(addrMap[MinimalBytes(nodes[i])]);
  }
  nodes = std::move(sorted);
  return out;
}

AddrASC NewAddrASC(std::string_view random, const std::vector<std::string>& addrs) {
  AddrASC a;
  a.findNode = FromBytes(random);
  a.nodes.reserve(addrs.size());
  for (const auto& addr : addrs) {
    cpp_int v = FromBytes(addr);
    // For the address 00 12 the key is 12 and the value 00 12, which lets Sort return the full
    // bytes.
    a.addrMap[MinimalBytes(v)] = addr;
    a.nodes.push_back(std::move(v));
  }
  return a;
}

// Takes over the witnesses, which must not be null, and returns one for each distinct address,
// nearest to the random value first.
std::vector<std::unique_ptr<Witness>> OrderWitness(std::vector<std::unique_ptr<Witness>> ws, std::string_view random) {
  std::map<std::string, std::unique_ptr<Witness>> byAddr;
  std::vector<std::string> addrs;
  for (auto& w : ws) {
    std::string k = w->Addr.Bytes();
    // The address is listed only on first sight, so a duplicate cannot produce a second slot.
    auto [it, inserted] = byAddr.try_emplace(k);
    if (inserted) addrs.push_back(k);
    it->second = std::move(w);  // a later witness of the same address replaces the earlier
  }
  AddrASC asc = NewAddrASC(random, addrs);
  std::vector<std::unique_ptr<Witness>> out;
  out.reserve(addrs.size());
  for (const auto& a : asc.Sort()) {
    auto it = byAddr.find(a);
    // Moving out leaves a null behind, and the test keeps a null from ever entering the result.
    if (it != byAddr.end() && it->second) out.push_back(std::move(it->second));
  }
  return out;
}

}  // namespace zelb_chain::mining
