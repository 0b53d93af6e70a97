/*
 * Turns the reward outputs of counted blocks into balances, frozen parts and history events.
 * Mining outputs first gather in pools per witness and per role name; once enough blocks have
 * passed, the witness pools are split between witnesses and their communities, whose shares wait
 * in a community pool. That pool is paid to the community and its lights when a vote or reward
 * transaction names the community. Payments go through SaveRewardToAddr, which relies on the
 * import height stored at the start of distributeReward. Pools and counters are noted before they
 * change, so that the count can be undone.
 */
#include "zelb_chain/mining/reward_distribution.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>

#include "rive2duraz/engine/log.h"
#include "utils/sync.h"
#include "utils/task_pool.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/block_reward.h"
#include "zelb_chain/mining/chain.h"
#include "zelb_chain/mining/ledger/count_undo.h"
#include "zelb_chain/mining/tx/tx_cache.h"
#include "zelb_chain/mining/tx/tx_classes.h"
#include "zelb_chain/mining/witness/witness_chain.h"
#include "zelb_chain/protos/go_protos/tx_reward.pb.h"

namespace zelb_chain::mining {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

namespace {

constexpr uint64_t kRewardRatioScale = 100'000'000;

// Keeps the low 64 bits of a positive amount and turns zero or less into 0; 2^64 + 5 would come
// out as 5.
uint64_t RewardLow64(const BigInt& v) {
  if (v <= 0) return 0;
  return static_cast<uint64_t>(v & BigInt(std::numeric_limits<uint64_t>::max()));
}

BigInt RewardPoolAmount(const ShardedMap<std::string, const BigInt>& pool, const std::string& key) {
  auto p = pool.Load(key);
  return p ? *p : BigInt(0);
}

void AddToRewardPool(ShardedMap<std::string, const BigInt>& pool, const std::string& key, const BigInt& amount) {
  NoteEntry(pool, key);
  // The sum is formed inside Compute from the value found there, and a new object replaces the old
  // one, since stored amounts are const and may still be held by readers.
  pool.Compute(key, [&](const std::shared_ptr<const BigInt>& cur) {
    return std::make_shared<const BigInt>(cur ? *cur + amount : amount);
  });
}

// Go's text of a duration, enough for a log line.
std::string RewardDurationText(int64_t ns) {
  if (ns < 1'000) return std::to_string(ns) + "ns";
  if (ns < 1'000'000) return fmt::format("{}µs", static_cast<double>(ns) / 1e3);
  if (ns < 1'000'000'000) return fmt::format("{}ms", static_cast<double>(ns) / 1e6);
  return fmt::format("{}s", static_cast<double>(ns) / 1e9);
}

int64_t RewardNowOf(BalanceManager& bm) {
  if (bm.Chain().GetNtpTime) return bm.Chain().GetNtpTime();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The community a transaction names, if any.
std::optional<AddressCoin> RewardNamedCommunity(BalanceManager& bm, TxItr& tx) {
  switch (tx.Class()) {
    case cfg::Wallet_tx_type_vote_in: {
      auto* v = dynamic_cast<Tx_vote_in*>(&tx);
      // Only vote type 2 names a community here; other types give none, so no pool is paid out for
      // them.
      if (v && v->VoteType == 2) return AddressCoin(v->Vote);
      return std::nullopt;
    }
    case cfg::Wallet_tx_type_vote_out: {
      auto* v = dynamic_cast<Tx_vote_out*>(&tx);
      if (!v) return std::nullopt;
      // When a type 1 vote is withdrawn, the community is the owner of the first input, not the
      // address in Vote.
      if (v->VoteType == 1 && !tx.GetVin().empty()) return tx.GetVin()[0].GetPukToAddr();
      if (v->VoteType == 2) return AddressCoin(v->Vote);
      return std::nullopt;
    }
    case cfg::Wallet_tx_type_voting_reward: {
      if (tx.GetVout().empty()) return std::nullopt;
      const AddressCoin& a = tx.GetVout()[0].Address;
      // The first output may belong to the community itself or to a light; for a light, its
      // deposit record leads to the community it voted for.
      if (bm.depositCommunity.Load(a.Bytes())) return a;
      if (auto vote = bm.depositVote.Load(a.Bytes())) return vote->WitnessAddr;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

uint64_t RewardMainHeight() {
  auto c = forks().GetLongChain();
  // Without a main chain the height is 0, and since no block lies below 0, the cleanup of old
  // outputs then removes nothing.
  return c ? c->GetCurrentBlock() : 0;
}

}  // namespace

Status distributeReward(BalanceManager& bm, const BlockHeadVO& bhvo) {
  if (bhvo.BH.Height == 1) return {};
  const int64_t t0 = RewardNowOf(bm);
  NoteValue(bm.importBlockHeight);
  // Must precede the payments: SaveRewardToAddr compares release heights with this value.
  bm.importBlockHeight.store(bhvo.BH.Height);
  if (auto st = distributeWitnessReward(bm, bhvo); !st) return st;
  // Runs second, so a community named in this block also receives what the witness round has just
  // added to its pool.
  if (auto st = distributeCommunityAndLightReward(bm, bhvo); !st) return st;
  Log().Info("REWARD-DEBUG reward time spent:{}", RewardDurationText(RewardNowOf(bm) - t0));
  return {};
}

Status distributeWitnessReward(BalanceManager& bm, const BlockHeadVO& bhvo) {
  auto& table = bm.Chain().Parts->RewardOutputs;
  std::string rewardTxId;
  bool hasReward = false;
  for (const auto& tx : bhvo.Txs) {
    if (!tx || tx->Class() != cfg::Wallet_tx_type_mining) continue;
    rewardTxId = tx->GetHash();
    hasReward = true;
    auto outs = table.Load(bhvo.BH.Hash);
    // A mining transaction without stored outputs still counts as a reward, so it can trigger the
    // distribution below.
    if (!outs) continue;
    for (const auto& v : *outs) {
      const std::string key = v.Address.Bytes();
      // Role rewards and witness rewards wait in their pools until the interval is reached; an
      // output with another label is paid at once.
      if (cfg::IsRoleReward(v.AddrStr)) {
        saveCurrentNameNetRewardPool(bm, key, v.Value);
      } else if (v.AddrStr == kWitnessLabel) {
        saveCurrentWitnessRewardPool(bm, key, v.Value);
      } else if (auto st = SaveRewardToAddr(bm, {AddrReward{.Address = v.Address, .Value = v.Value, .Type = kRewardOther}});
                 !st) {
        return st;
      }
    }
    // A recount of a refused block finds its outputs again.
    NoteEntry(table, bhvo.BH.Hash);
    table.Delete(bhvo.BH.Hash);
  }
  // Entries of blocks below the main chain's height are never asked for
  // again; one whose block cannot be read stays.
  const uint64_t current = RewardMainHeight();
  TxCache& cache = bm.Chain().Parts->Cache;
  std::string key;
  for (const auto& [hash, outs] : table.Entries()) {
    // One cached at or above the height stays either way: its stored head
    // (every id of its block) need not be read and decoded.
    key.assign(cfg::DBKEY_BlockHead).append(hash);
    if (auto cached = cache.FindBlockHeadCache(key); cached && cached->Height >= current) continue;
    auto head = db::LoadBlockHeadByHash(bm.Chain().Stores, hash);
    if (head && head->Height < current) {
      NoteEntry(table, hash);
      table.Delete(hash);
    }
  }
  // The first comparison protects the unsigned subtraction: at height 90 with a last distribution
  // at 100, the difference would wrap to a huge number and pass as a full interval.
  if (!hasReward || bhvo.BH.Height < bm.lastDistributeHeight.load() ||
      bhvo.BH.Height - bm.lastDistributeHeight.load() < cfg::Mining_Reward_Interval) {
    return {};
  }
  std::vector<AddrReward> list;
  auto pools = bm.witnessRewardPool.Entries();
  // Sorting by key gives payments and event entries an order that does not depend on how the map
  // yields them.
  std::sort(pools.begin(), pools.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, amount] : pools) {
    const AddressCoin w(key);
    RewardSplit split = CalculateWitnessRewardAndCommunityRewardPools(bm, w, amount ? *amount : BigInt(0));
    if (split.Own > 0) list.push_back(AddrReward{.Address = w, .Value = split.Own, .Type = kRewardWitness});
    NoteEntry(bm.witnessRewardPool, key);
    bm.witnessRewardPool.Delete(key);
    for (const auto& [community, s] : split.Parts) {
      saveCurrentCommunityRewardPool(bm, community, s);
      // Records the community's pool total after the addition, not the share alone: a pool of 40
      // receiving 10 is listed as 50. Marked isPool, the entry goes into the event but is not
      // paid.
      list.push_back(AddrReward{.Address = AddressCoin(community),
                                .Value = RewardPoolAmount(bm.communityRewardPool, community),
                                .Type = kRewardCommunity,
                                .isPool = true});
    }
  }
  auto names = bm.nameNetRewardPool.Entries();
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, amount] : names) {
    if (amount && *amount > 0) list.push_back(AddrReward{.Address = AddressCoin(key), .Value = *amount, .Type = kRewardOther});
    NoteEntry(bm.nameNetRewardPool, key);
    bm.nameNetRewardPool.Delete(key);
  }
  NoteValue(bm.lastDistributeHeight);
  bm.lastDistributeHeight.store(bhvo.BH.Height);
  if (auto st = SaveRewardToAddr(bm, list); !st) return st;
  // The event is filed under the block's mining transaction, the last one if there are several.
  AddCustomRewardTxEvent(bm.Chain().Stores, rewardTxId, list);
  return {};
}

// Splits a witness's pool without losing a unit to rounding. With pool 1000, ratio 20, 300 votes
// and communities holding 100 and 200 of them, d is 200. The scaled quotas 33333333 and 66666666
// give 66 and 133, and the remaining 1 goes back to the witness, who gets 801.
RewardSplit CalculateWitnessRewardAndCommunityRewardPools(BalanceManager& bm, const AddressCoin& witness,
                                                          const BigInt& pool) {
  RewardSplit out;
  auto ratio = bm.witnessRatio.Load(witness.Bytes());
  if (!ratio) return out;
  auto voteP = bm.witnessVote.Load(witness.Bytes());
  const uint64_t votes = voteP ? *voteP : 0;
  // The ratio is the percentage passed on to communities. Without votes nothing is passed on,
  // which also keeps the later division by votes away from zero.
  const BigInt d = votes > 0 ? pool * *ratio / 100 : BigInt(0);
  if (d <= 0) {
    out.Own = pool;
    return out;
  }
  auto communities = bm.witnessMapCommunitys.Load(witness.Bytes());
  if (!communities) {
    out.Own = pool;
    return out;
  }
  BigInt rest = d;
  for (const auto& k : *communities) {
    auto cv = bm.communityVote.Load(k.Bytes());
    if (!cv || *cv == 0) continue;
    const BigInt q = BigInt(*cv) * kRewardRatioScale / votes;
    const BigInt s = q > 0 ? d * q / kRewardRatioScale : BigInt(0);
    // A share that rounds down to nothing gets no entry and so stays with the witness through
    // rest.
    if (s == 0) continue;
    rest -= s;
    out.Parts[k.Bytes()] = s;
  }
  out.Own = pool - d + rest;
  return out;
}

Status distributeCommunityAndLightReward(BalanceManager& bm, const BlockHeadVO& bhvo) {
  for (const auto& tx : bhvo.Txs) {
    if (!tx) continue;
    auto k = RewardNamedCommunity(bm, *tx);
    if (!k) continue;
    RewardSplit split = CalculateCommunityRewardAndLightReward(bm, *k);
    std::vector<AddrReward> list;
    if (split.Own > 0) list.push_back(AddrReward{.Address = *k, .Value = split.Own, .Type = kRewardCommunity});
    for (const auto& [light, s] : split.Parts) {
      list.push_back(AddrReward{.Address = AddressCoin(light), .Value = s, .Type = kRewardLight});
    }
    // The pool is emptied even if nothing was paid, so a second transaction naming the same
    // community in this block finds no pool and pays nothing.
    NoteEntry(bm.communityRewardPool, k->Bytes());
    bm.communityRewardPool.Delete(k->Bytes());
    // This zero pool entry is not paid, but it ensures that an event is written for the
    // transaction even when there was no share.
    list.push_back(AddrReward{.Address = *k, .Value = 0, .Type = kRewardCommunity, .isPool = true});
    if (auto st = SaveRewardToAddr(bm, list); !st) return st;
    AddCustomRewardTxEvent(bm.Chain().Stores, tx->GetHash(), list);
  }
  return {};
}

// Works like the witness split, one level down, with the light's deposit weighed against the
// community's votes. Pool 500 at ratio 10 sets 50 aside; lights with 1 and 2 of 3 votes get 16 and
// 33, and the community keeps 450 plus the leftover 1. The ratio comes from witnessRatio, which
// holds communities under their own address too.
RewardSplit CalculateCommunityRewardAndLightReward(BalanceManager& bm, const AddressCoin& community) {
  RewardSplit out;
  const std::string key = community.Bytes();
  auto pool = bm.communityRewardPool.Load(key);
  if (!pool || *pool == 0) return out;
  auto ratio = bm.witnessRatio.Load(key);
  auto cv = bm.communityVote.Load(key);
  auto lights = bm.communityMapLights.Load(key);
  if (!ratio || !cv || !lights) return out;
  const BigInt lp = *pool * *ratio / 100;
  BigInt rest = lp;
  if (lp > 0) {
    for (const auto& l : *lights) {
      auto dv = bm.depositVote.Load(l.Bytes());
      if (!dv) continue;
      // With zero community votes each quota is 0, so the lights' part returns whole to the
      // community.
      const BigInt q = *cv > 0 ? BigInt(dv->Value) * kRewardRatioScale / *cv : BigInt(0);
      const BigInt s = q > 0 ? lp * q / kRewardRatioScale : BigInt(0);
      rest -= s;
      if (s > 0) out.Parts[l.Bytes()] = s;
    }
  }
  out.Own = *pool - lp + rest;
  return out;
}

void saveCurrentWitnessRewardPool(BalanceManager& bm, const std::string& key, const BigInt& amount) {
  AddToRewardPool(bm.witnessRewardPool, key, amount);
}
void saveCurrentNameNetRewardPool(BalanceManager& bm, const std::string& key, const BigInt& amount) {
  AddToRewardPool(bm.nameNetRewardPool, key, amount);
}
void saveCurrentCommunityRewardPool(BalanceManager& bm, const std::string& key, const BigInt& amount) {
  AddToRewardPool(bm.communityRewardPool, key, amount);
}

// Pays every entry that is not a pool note. Workers first raise the paid totals and merge entries
// by address, so an address listed with 801 and 200 is handled once with 1001. The calling thread
// then splits each sum into spendable and frozen parts and writes them. On failure the paid totals
// have already been raised.
Status SaveRewardToAddr(BalanceManager& bm, const std::vector<AddrReward>& list) {
  if (list.empty()) return {};
  struct Shared {
    std::vector<const AddrReward*> entries;
    std::atomic<size_t> next{0};
    std::atomic<size_t> running{0};
    utils::Latch done;
    std::mutex mu;
    std::map<std::string, AddrReward> merged;  // guarded by mu
  };
  // Shared ownership keeps the counters and the latch alive for a worker that is still leaving its
  // task after the caller was woken. The entry pointers refer to the caller's list and are valid
  // because this function waits for the workers.
  auto sh = std::make_shared<Shared>();
  for (const auto& e : list) {
    if (!e.isPool) sh->entries.push_back(&e);
  }
  if (sh->entries.empty()) return {};
  // The tasks below add to the paid totals off the counting thread: their
  // entries are noted here, where the count's undo is open.
  if (CountUndo::Current()) {
    for (const auto* e : sh->entries) NoteEntry(bm.addrReward, e->Address.Bytes());
  }
  const size_t workers = std::min(sh->entries.size(), static_cast<size_t>(std::max(cfg::Settings().CPUNUM, 1)));
  // Set before a task can start; otherwise an early finisher could count down from the wrong
  // number.
  sh->running.store(workers);
  std::vector<std::function<void()>> tasks;
  tasks.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    tasks.emplace_back([&bm, sh] {
      struct Finish {
        Shared& s;
        ~Finish() {
          // The worker that takes the count from 1 to 0 opens the latch; being in a destructor,
          // this also happens when the loop is left by an exception.
          if (s.running.fetch_sub(1) == 1) s.done.Set();
        }
      } finish{*sh};
      // fetch_add hands out each index once, so no entry is paid by two workers, and a worker
      // stops when its index passes the end.
      for (size_t i; (i = sh->next.fetch_add(1)) < sh->entries.size();) {
        const AddrReward& e = *sh->entries[i];
        const std::string key = e.Address.Bytes();
        AddToRewardPool(bm.addrReward, key, e.Value);
        std::lock_guard lock(sh->mu);
        auto [it, fresh] = sh->merged.try_emplace(key, e);
        if (!fresh) it->second.Value += e.Value;
      }
    });
  }
  utils::RunGuardedBatch(std::move(tasks));
  sh->done.Wait();

  const uint64_t height = bm.importBlockHeight.load();
  std::map<std::string, uint64_t> balances;
  std::map<std::string, std::vector<FrozenValue>> frozen;
  for (const auto& [key, r] : sh->merged) {
    auto& frozenList = frozen[key];
    for (const auto& v : LinearRelease180Day(r.Address, RewardLow64(r.Value), height)) {
      // A part due at the current height or earlier is spendable now: at height 1000 a part for
      // 1000 joins the balance, one for 1001 is frozen.
      if (v.FrozenHeight > height) {
        frozenList.push_back(FrozenValue{.Addr = key, .Value = static_cast<int64_t>(v.Value), .FrozenHeight = v.FrozenHeight});
        continue;
      }
      // The stored balance is read once per address; further parts of the same reward add to the
      // copy in memory.
      auto it = balances.find(key);
      if (it == balances.end()) {
        // Paid onto a balance that was not read, the reward would replace it.
        auto stored = db::ReadNotSpendBalance(bm.Stores(), key);
        if (!stored) {
          Log().Error("reward balance read failed: {}", stored.error().message());
          return utils::Fail(stored.error());
        }
        it = balances.emplace(key, *stored).first;
      }
      it->second += v.Value;
    }
  }
  // Written only after all needed balances were read, so a failed read leaves every stored balance
  // as it was. The frozen parts follow only if this write succeeds.
  if (auto s = db::SetNotSpendBalances(bm.Stores(), balances); !s) {
    Log().Error("reward balances not written: {}", s.error().message());
    return s;
  }
  return handleFrozenHeightBalance(bm.Stores(), frozen);
}

void AddCustomRewardTxEvent(const db::Stores& stores, const std::string& txId, const std::vector<AddrReward>& list) {
  go_protos::CustomTxEvents rec;
  for (const auto& e : list) {
    go_protos::CustomTxEvent ev;
    ev.Addr = e.Address.B58String();
    ev.Value = RewardLow64(e.Value);
    ev.Type = e.Type;
    (e.isPool ? rec.RewardPools : rec.CustomTxEvents_).push_back(std::move(ev));
  }
  if (rec.CustomTxEvents_.empty() && rec.RewardPools.empty()) return;
  rec.TxId = txId;
  if (!stores.state) return;
  std::string key(cfg::Address_history_custom_tx);
  key.append(txId);
  // A failed write is only logged: the payments are already made, and the event merely describes
  // them.
  if (auto s = stores.state->Set(key, rec.Marshal()); !s) {
    Log().Error("reward event not written: {}", s.error().message());
  }
}

}  // namespace zelb_chain::mining
