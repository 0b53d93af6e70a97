/*
 * Sums what the blocks of a big group earned, splits it between role addresses and witnesses, and
 * wraps the result in a signed reward transaction. A run goes from the group's block chain to the
 * sums, then the role shares, then the witness shares of what is left, and at the end to signing
 * under a lock height that gives an unused id. The checking path, ExpectedRewardVouts, runs the
 * same sum and split functions as CountRewardToWitnessGroup, so a change to rounding or output
 * order moves both sides together. The split is done in integers, with remainders given to a fixed
 * recipient, because nodes must reach the same outputs independently.
 */
#include "zelb_chain/mining/block_reward.h"

#include <algorithm>
#include <chrono>

#include "rive2duraz/engine/log.h"
#include "utils/codec.h"
#include "utils/hex.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/evm/precompiled/reward/reward.h"
#include "zelb_chain/evm/precompiled/reward_contract.h"
#include "zelb_chain/mining/name/name.h"

namespace zelb_chain::mining {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

namespace {

using reward_u128 = unsigned __int128;

// Fixed-point scale standing for a ratio of 1, shared by the role shares and the vote ratios.
constexpr uint64_t kRewardRatioOne = 100'000'000;
constexpr uint64_t kRewardTxAttempts = 10'000;
constexpr uint64_t kRewardReleaseParts = 18;
// Ten days in seconds; 18 parts at this spacing span 180 days.
constexpr uint64_t kRewardReleaseSeconds = 864'000;

Vout RewardOut(uint64_t value, const AddressCoin& addr, uint64_t frozen = 0) {
  Vout v;
  v.Value = value;
  v.Address = addr;
  v.FrozenHeight = frozen;
  return v;
}

// Works on a copy, so the label reaches the ledger's list while the output placed in the
// transaction keeps its own AddrStr.
Vout LabelledCopy(const Vout& v, const std::string& label) {
  Vout c = v;
  c.AddrStr = label;
  return c;
}

// The input: the coinbase's public key; and the key signing it.
struct RewardSigningKey {
  // Carries just the public key; the signature is set later on each transaction's own copy of this
  // input.
  Vin in;
  std::string prk;
  db::Stores stores;  // the signer's
};

// A missing key store, a missing coinbase and an empty key all give kErrRewardNoKey, while a
// failed key lookup passes on the key store's own error.
Result<RewardSigningKey> RewardCoinbaseKey(const RewardSigner& signer) {
  if (!signer.Keystore) return std::unexpected(kErrRewardNoKey);
  auto cb = signer.Keystore->GetCoinbase();
  if (!cb || cb->Puk.empty()) return std::unexpected(kErrRewardNoKey);
  auto keys = signer.Keystore->GetKeyByPuk(cb->Puk, signer.Password);
  if (!keys) return std::unexpected(keys.error());
  // A key store that answers without a key would leave the input unsigned.
  if (keys->prk.empty()) return std::unexpected(kErrRewardNoKey);
  RewardSigningKey k;
  k.in.Puk = cb->Puk;
  k.prk = std::move(keys->prk);
  k.stores = signer.Stores;
  return k;
}

// Attempts at lock heights height + a until the id is not stored.
Result<std::shared_ptr<Tx_reward>> SignedRewardTx(const RewardSigningKey& key, uint64_t height,
                                                const std::function<void(Tx_reward&)>& fill) {
  // Each attempt builds a new transaction, since a changed lock height needs new signatures and a
  // new hash. With height 500 and the ids for 500 and 501 already stored, the result has lock
  // height 502; the last height tried is height + 9,999.
  for (uint64_t a = 0; a < kRewardTxAttempts; ++a) {
    auto tx = std::make_shared<Tx_reward>();
    tx->Type = cfg::Wallet_tx_type_mining;
    tx->Vin_total = 1;
    tx->Vin.push_back(key.in);
    tx->LockHeight = height + a;
    tx->Gas = 0;
    // Runs once per attempt, so fill must give the same outputs each time and must not move from
    // what it captured. It comes before the output count and the signing, which need the outputs
    // in place.
    fill(*tx);
    tx->Vout_total = tx->Vout.size();
    for (uint64_t i = 0; i < tx->Vin.size(); ++i) {
      auto sig = tx->GetSign(key.prk, i);
      if (!sig || sig->empty()) return std::unexpected(kErrRewardNoKey);
      tx->SetSign(i, std::move(*sig));
    }
    tx->BuildHash();
    if (!tx->CheckHashExist(key.stores)) return tx;
  }
  return std::unexpected(kErrRewardIdsTaken);
}

}  // namespace

// Finds the slot holding blockHash, then walks back through PreWitness following PreBlockID links.
// Slots without a block, or whose block is not on this chain, are passed over. Each returned slot
// has a non-null Block, which CalculateBlockRewardAndWitnesses relies on. An unknown hash gives an
// empty list.
std::vector<Witness*> CountRewardWitness(const WitnessBigGroup& big, const std::string& blockHash) {
  std::vector<Witness*> out;
  Witness* start = nullptr;
  for (Witness* s : big.Slots) {
    if (s && s->Block && s->Block->Id == blockHash) {
      start = s;
      break;
    }
  }
  if (!start) return out;
  out.push_back(start);
  std::string want = start->Block->PreBlockID;
  // The group is compared by address, so big must be the very object the slots point to; with a
  // copy the walk would stop after the first slot.
  for (Witness* w = start->PreWitness; w && w->WitnessBigGroup.get() == &big; w = w->PreWitness) {
    if (w->Block && w->Block->Id == want) {
      out.push_back(w);
      want = w->Block->PreBlockID;
    }
  }
  return out;
}

// Votes and Producers grow with each block, but VoteTable keeps one entry per address. An address
// with 50 votes that produced two blocks adds 100 to Votes, stands twice in Producers and has one
// table entry of 50.
Result<RewardSums> CalculateBlockRewardAndWitnesses(const WitnessBigGroup& big, const Block* prev) {
  RewardSums s;
  if (!prev) return s;
  for (Witness* w : CountRewardWitness(big, prev->Id)) {
    // A total without a block's gas would pay less than earned and make
    // the block differ from what validators compute: give up instead.
    uint64_t gas = 0;
    auto loaded = w->Block->VisitTxs([&](const TxItrPtr& tx) { gas += tx->GetGas(); });
    if (!loaded) {
      Log().Error("reward: block {} not loadable: {}", utils::HexEncode(w->Block->Id), loaded.error().message());
      return std::unexpected(kErrRewardBlockTxs);
    }
    s.Total += cfg::ClacRewardForBlockHeightFun(w->Block->Height);
    s.Total += gas;
    s.Producers.push_back(w->Addr);
    s.VoteTable[w->Addr.Bytes()] = w->VoteNum;
    s.Votes += w->VoteNum;
  }
  return s;
}

uint64_t RoleRatioUnits(double ratio) { return static_cast<uint64_t>(ratio * static_cast<double>(kRewardRatioOne)); }

uint64_t RoleShare(uint64_t total, uint64_t units) {
  // The product is taken in 128 bits because total * units can exceed 64 bits. A total of 1,005 at
  // 10,000,000 units (a tenth) gives 100, and the lost fraction stays in the witnesses' rest.
  return static_cast<uint64_t>(static_cast<reward_u128>(total) * units / kRewardRatioOne);
}

// An unregistered name gives an empty list and not an error, so BuildRewardVoutsV3 skips the role
// and its share stays with the witnesses.
Result<std::vector<AddressCoin>> RegistryRoleAddrs(const db::Stores& stores, const std::string& name) {
  auto info = name::ReadNameToNet(stores, name);
  if (!info) return std::unexpected(info.error());
  if (!*info) return std::vector<AddressCoin>{};
  return (*info)->AddrCoins;
}

RoleAddrLookup RegistryRoles(const db::Stores& stores) {
  // Captures its own copy of stores, so the returned lookup does not depend on the caller's
  // reference.
  return [stores](const std::string& name) { return RegistryRoleAddrs(stores, name); };
}

size_t RoleAddrIndex(std::string_view prevHash, size_t count) {
  // Guards the modulo below against a zero divisor.
  if (count == 0) return 0;
  return static_cast<size_t>(utils::BytesToUint64(prevHash) % count);
}

// Producers must stay at the front: CalculateWitnessRewards gives vote shares by position and the
// remainders to the first entry.
std::vector<AddressCoin> RewardWitnessList(const WitnessBigGroup& big, const std::vector<AddressCoin>& producers) {
  std::vector<AddressCoin> list = producers;
  // A negative setting becomes 0 here; cast directly to size_t it would turn into a huge cap.
  const size_t cap = static_cast<size_t>(std::max(cfg::Witness_backup_reward_max, 0));
  auto isProducer = [&](const AddressCoin& a) { return std::find(producers.begin(), producers.end(), a) != producers.end(); };
  // The cap is tested after each candidate, so a list the producers alone
  // fill still takes the first candidate that is not a producer.
  auto take = [&](const std::vector<ElectedWitness>& from) {
    for (const auto& e : from) {
      if (!isProducer(e.Addr())) list.push_back(e.Addr());
      if (list.size() >= cap) return true;
    }
    return false;
  };
  // Backups are considered only when the witnesses did not reach the cap.
  if (!take(big.Witnesses)) take(big.WitnessBackup);
  return list;
}

Result<RewardVouts> BuildRewardVoutsV3(const WitnessBigGroup& big, const RewardSums& sums, std::string_view prevHash,
                                       const RoleAddrLookup& roles) {
  RewardVouts r;
  uint64_t roleTotal = 0;
  for (const auto& role : cfg::Settings().RoleRewardList) {
    std::vector<AddressCoin> addrs;
    if (roles) {
      auto found = roles(role.RoleName);
      if (!found) return std::unexpected(found.error());
      addrs = std::move(*found);
    }
    if (addrs.empty()) continue;
    const uint64_t share = RoleShare(sums.Total, RoleRatioUnits(role.Ratio));
    Vout v = RewardOut(share, addrs[RoleAddrIndex(prevHash, addrs.size())]);
    // The labelled copy has to be made before v is moved from.
    r.Labelled.push_back(LabelledCopy(v, role.RoleName));
    r.Vouts.push_back(std::move(v));
    roleTotal += share;
  }
  const std::vector<AddressCoin> list = RewardWitnessList(big, sums.Producers);
  // With a total of 1,000 and roles at 0.1 and 0.05, the witnesses split 850. The comparison keeps
  // the unsigned subtraction from wrapping when the role shares exceed the total.
  const uint64_t rest = sums.Total > roleTotal ? sums.Total - roleTotal : 0;
  for (auto& v : CalculateWitnessRewards(rest, sums.Votes, list, sums.VoteTable)) {
    r.Labelled.push_back(LabelledCopy(v, kWitnessLabel));
    r.Vouts.push_back(std::move(v));
  }
  return r;
}

// Adding the deposit to each vote count gives a producer without votes a share too. With a deposit
// of 100 and two producers at 300 and 100 votes, the divisor is 600 and the ratios are 66,666,666
// and 33,333,333.
uint64_t calcWitnessVoteRatio(uint64_t votes, uint64_t totalVotes, uint64_t count) {
  const reward_u128 d = cfg::Mining_deposit;
  const reward_u128 den = static_cast<reward_u128>(count) * d + totalVotes;
  if (den == 0) return 0;
  return static_cast<uint64_t>((static_cast<reward_u128>(votes) + d) * kRewardRatioOne / den);
}

// Take a total of 1,000, an equal ratio of 40, three witnesses, and two producers with 300 and 100
// votes at a deposit of 100. The equal part is 400, or 133 each, and the vote part 600. The second
// witness gets 133 + 199 = 332, the third 133, and the first 134 + 401 = 535, which together make
// 1,000 again.
std::vector<Vout> CalculateWitnessRewards(uint64_t total, uint64_t totalVotes, const std::vector<AddressCoin>& list,
                                          const std::map<std::string, uint64_t>& voteTable) {
  // No witness: nothing to pay, rather than a division by zero.
  if (list.empty()) return {};
  const uint64_t n = list.size();
  const uint64_t k = voteTable.size();
  const uint64_t equal = static_cast<uint64_t>(static_cast<reward_u128>(total) * cfg::Witness_Ave_Ratio / 100);
  const uint64_t votePart = total - equal;
  const uint64_t e = equal / n;
  // Without votes the vote part is split evenly over the k producers; in the example above that is
  // 300 each.
  const uint64_t f = (totalVotes == 0 && k > 0) ? votePart / k : 0;
  std::vector<Vout> outs;
  outs.reserve(n);
  uint64_t sum = 0;
  // Starts at 1 because the first witness is paid last, from whatever the others leave.
  for (uint64_t i = 1; i < n; ++i) {
    uint64_t value = e;
    // Entries from k onward get just the equal part.
    if (i < k) {
      if (totalVotes > 0) {
        auto it = voteTable.find(list[i].Bytes());
        const uint64_t v = it == voteTable.end() ? 0 : it->second;
        // A witness listed twice takes its ratio twice: the vote shares
        // together never exceed the vote part, so no more than the total
        // is paid.
        const uint64_t share = std::min<uint64_t>(
            static_cast<uint64_t>(static_cast<reward_u128>(votePart) * calcWitnessVoteRatio(v, totalVotes, k) /
                                  kRewardRatioOne),
            votePart - sum);
        value += share;
        sum += share;
      } else {
        value += f;
      }
    }
    outs.push_back(RewardOut(value, list[i]));
  }
  // Collects the division remainders, so that rounding loses nothing of the total.
  uint64_t first = e + equal % n;
  if (totalVotes > 0) {
    first += votePart - sum;
  } else if (k > 0) {
    first += f + votePart % k;
  } else {
    first += votePart;
  }
  outs.push_back(RewardOut(first, list[0]));
  return MergeVouts(outs);
}

// A total of 1,003 pays 250 at once and leaves 753: 18 parts of 41, with the last raised by 15 to
// 56.
std::vector<Vout> LinearRelease180Day(const AddressCoin& addr, uint64_t total, uint64_t height) {
  if (!cfg::Settings().Enable180DayLock) return {RewardOut(total, addr)};
  std::vector<Vout> out;
  const uint64_t first = total / 4;
  out.push_back(RewardOut(first, addr));
  const uint64_t rest = total - first;
  const uint64_t part = rest / kRewardReleaseParts;
  const uint64_t secs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(cfg::Settings().Mining_block_time).count());
  // At 10 seconds per block the parts are 86,400 blocks apart. A block time under one second
  // truncates to 0, and the floor of 1 prevents a division by zero.
  const uint64_t interval = kRewardReleaseSeconds / std::max<uint64_t>(secs, 1);
  for (uint64_t k = 1; k <= kRewardReleaseParts; ++k) out.push_back(RewardOut(part, addr, height + k * interval));
  out.back().Value += rest - kRewardReleaseParts * part;
  return out;
}

Result<RewardTx> CountRewardToWitnessGroup(const WitnessBigGroup& big, const RewardSigner& signer, uint64_t height,
                                           const Block* prev, const RoleAddrLookup& roles) {
  auto sums = CalculateBlockRewardAndWitnesses(big, prev);
  if (!sums) return std::unexpected(sums.error());
  auto built = BuildRewardVoutsV3(big, *sums, prev ? std::string_view(prev->Id) : std::string_view(),
                                  roles ? roles : RegistryRoles(signer.Stores));
  if (!built) {
    Log().Error("build reward error:{}", built.error().message());
    return std::unexpected(built.error());
  }
  RewardVouts& outs = *built;
  auto key = RewardCoinbaseKey(signer);
  if (!key) {
    Log().Error("build reward error:{}", key.error().message());
    return std::unexpected(key.error());
  }
  // Merges across roles and witnesses, since CalculateWitnessRewards merged its own outputs alone.
  // The labelled list is left as built.
  const std::vector<Vout> merged = MergeVouts(outs.Vouts);
  auto tx = SignedRewardTx(*key, height, [&](Tx_reward& t) {
    t.Vout = merged;
    t.AllReward = sums->Total;
  });
  if (!tx) {
    // Running out of ids is returned without a log line here; the caller can tell it by the error
    // value.
    if (tx.error() != kErrRewardIdsTaken) Log().Error("build reward error:{}", tx.error().message());
    return std::unexpected(tx.error());
  }
  return RewardTx{.Tx = std::move(*tx), .Labelled = std::move(outs.Labelled)};
}

Result<std::shared_ptr<Tx_reward>> CountRewardToWitnessGroupByContract(const WitnessBigGroup& big,
                                                                       const RewardSigner& signer, uint64_t height,
                                                                       const Block* prev) {
  const auto t0 = std::chrono::steady_clock::now();
  auto sums = CalculateBlockRewardAndWitnesses(big, prev);
  if (!sums) return std::unexpected(sums.error());
  std::vector<AddressCoin> list = sums->Producers;
  std::vector<std::string> producerTexts;
  for (const auto& a : sums->Producers) producerTexts.push_back(a.B58String());
  // Counts candidates looked at across both lists, including producers that are then skipped,
  // whereas RewardWitnessList caps the length of the list. With a cap of 3 and two producers among
  // the first three candidates, one address is added.
  size_t taken = 0;
  auto consider = [&](const std::vector<ElectedWitness>& from) {
    for (const auto& e : from) {
      if (taken++ >= static_cast<size_t>(cfg::Witness_backup_reward_max)) return;
      const std::string text = e.Addr().B58String();
      if (std::find(producerTexts.begin(), producerTexts.end(), text) == producerTexts.end()) list.push_back(e.Addr());
    }
  };
  consider(big.Witnesses);
  consider(big.WitnessBackup);
  const std::string payload =
      evm::precompiled::reward::BuildDistributeInput(list, sums->Producers.size(), sums->Total);
  const auto t1 = std::chrono::steady_clock::now();
  auto key = RewardCoinbaseKey(signer);
  if (!key) {
    Log().Error("build reward error:{}", key.error().message());
    return std::unexpected(key.error());
  }
  auto tx = SignedRewardTx(*key, height, [&](Tx_reward& t) {
    t.Vout = {RewardOut(sums->Total, evm::precompiled::RewardContract())};
    t.Payload = payload;
  });
  const auto t2 = std::chrono::steady_clock::now();
  // Both times run from t0, so the second includes the first.
  Log().Info("构建见证人奖励消耗时间 {},{}", std::chrono::duration<double>(t1 - t0).count(),
             std::chrono::duration<double>(t2 - t0).count());
  if (!tx && tx.error() != kErrRewardIdsTaken) Log().Error("build reward error:{}", tx.error().message());
  return tx;
}

RewardVouts ExpectedRewardVouts(const db::Stores& stores, const WitnessBigGroup& big, const UnconfirmedBlocks& u,
                                uint64_t /*height*/, const std::string& preHash) {
  auto sums = CalculateBlockRewardAndWitnesses(big, u.Prev);
  // The block that could not be loaded has already been logged at this point.
  if (!sums) return {};
  // Unreadable role names expect nothing: the received reward then does
  // not match and its block is refused.
  auto built = BuildRewardVoutsV3(big, *sums, preHash, RegistryRoles(stores));
  if (!built) {
    Log().Error("expected reward error:{}", built.error().message());
    return {};
  }
  return std::move(*built);
}

}  // namespace zelb_chain::mining
