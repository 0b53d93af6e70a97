// The witness chain's and the candidate registry's parts of the chain
// snapshot, and the whole record.
#include <algorithm>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "rive2duraz/engine/log.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/mining/snapshot_chain.h"

namespace zelb_chain::mining {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

namespace {

// Times go into the record in whole seconds and come back multiplied, so the part below a second
// is lost: 5'900'000'000 ns is saved as 5 and restored as 5'000'000'000.
constexpr int64_t kSnapshotNanosPerSecond = 1'000'000'000;

// Each refusal returns the same error code; the reason is only in the log. Failures a caller has
// to tell apart, such as kErrSnapshotTooBig and kErrSnapshotSkip, go through utils::Fail directly
// and are not logged here.
std::unexpected<Error> SnapshotRefused(std::string_view why) {
  Log().Error("snapshot record refused: {}", why);
  return utils::Fail(kErrSnapshotInternal);
}

std::string SnapshotMapKey(const std::string& k) { return k; }

// A member of a restored big group: the slot made from its record (kept
// only if the not-grouped list claims it) and what identifies it.
struct SnapshotMember {
  // Becomes empty once a waiting record claims it, which is how a second claim on the same member
  // is noticed.
  std::unique_ptr<Witness> slot;
  int64_t createBlockTime = 0;
  bool replaced = false;  // a chain slot took its place
};

// members runs parallel to big->Witnesses and big->Slots: index j means the same member in all
// three, and the replacement step in toWitnessChain relies on it.
struct SnapshotBig {
  std::shared_ptr<WitnessBigGroup> big;
  std::vector<SnapshotMember> members;
};

// Where an identity token leads.
struct SnapshotIdentity {
  Witness* slot = nullptr;
  SnapshotMember* member = nullptr;  // null: a chain slot
};

}  // namespace

// The same slot gets the same token for as long as this Tokens object lives, so a slot written in
// several places of the record can be recognised as one on restore. The token is the counter in
// hex: 26 gives "1a".
const std::string& SnapshotChain::Tokens::Of(const Witness* w) {
  auto [it, inserted] = ids_.try_emplace(w);
  if (inserted) it->second = fmt::format("{:x}", ++next_);
  return it->second;
}

// Draws from the same counter as Of but is tied to no slot, so the token differs from those
// already handed out and no later call returns it again.
std::string SnapshotChain::Tokens::Fresh() { return fmt::format("{:x}", ++next_); }

// Written into a big group's Keys on save and rebuilt from the slot on restore to find its big
// group. Both sides must build the same text, so a change of format breaks the lookup for records
// already saved.
std::string SnapshotChain::witnessKey(const AddressCoin& addr, int64_t createBlockTime) {
  return addr.B58String() + "_" + std::to_string(createBlockTime);
}

go_protos::VoteScore SnapshotChain::toSnapshotVoteScore(const VoteScore& v) {
  go_protos::VoteScore r;
  r.Witness = v.Witness.Bytes();
  r.Addr = v.Addr.Bytes();
  r.Scores = v.Scores;
  r.Vote = v.Vote;
  return r;
}

VoteScore SnapshotChain::toVoteScore(const go_protos::VoteScore& r) {
  return VoteScore{AddressCoin(r.GetWitness()), AddressCoin(r.GetAddr()), r.Scores, r.Vote};
}

go_protos::SnapshotBlock SnapshotChain::toSnapshotBlock(const Block& b) {
  go_protos::SnapshotBlock r;
  r.Id = b.Id;
  r.PreBlockID = b.PreBlockID;
  r.Height = b.Height;
  r.IsCount = b.isCount.load();
  return r;
}

// The block comes back without links. PreBlockID is not taken from the record here; toWitnessChain
// sets it when it links a block to the next older one.
std::unique_ptr<Block> SnapshotChain::toBlock(const go_protos::SnapshotBlock& r) {
  auto b = std::make_unique<Block>();
  b->Id = r.GetId();
  b->Height = r.Height;
  b->isCount.store(r.IsCount);
  return b;
}

go_protos::SnapshotGroup SnapshotChain::toSnapshotGroup(const Group& g) {
  go_protos::SnapshotGroup r;
  r.Height = g.Height;
  r.Blocks.reserve(g.Blocks.size());
  for (const Block* b : g.Blocks) {
    // Null entries are left out, so the saved list can be shorter than the group's; the order of
    // the rest is kept.
    if (b) r.Blocks.push_back(toSnapshotBlock(*b));
  }
  return r;
}

go_protos::SnapshotWitness SnapshotChain::toSnapshotWitness(const Witness& w, Tokens& tokens) {
  go_protos::SnapshotWitness r;
  r.Addr = w.Addr.Bytes();
  r.Puk = w.Puk;
  // A slot without a block leaves the field unset, and toWitness then restores it without one.
  if (w.Block) r.Block = toSnapshotBlock(*w.Block);
  r.Score = w.Score;
  r.CommunityVotes.reserve(w.CommunityVotes.size());
  for (const auto& v : w.CommunityVotes) r.CommunityVotes.push_back(toSnapshotVoteScore(v));
  r.Votes.reserve(w.Votes.size());
  for (const auto& v : w.Votes) r.Votes.push_back(toSnapshotVoteScore(v));
  r.VoteNum = w.VoteNum;
  r.BlockHeight = w.BlockHeight;
  r.CreateBlockTime = w.CreateBlockTime;
  r.CheckIsMining = w.CheckIsMining;
  r.SignExist = w.SignExist;
  r.CreateTime = w.createTime / kSnapshotNanosPerSecond;
  r.SleepTime = w.sleepTime;
  // The height is how toWitnessChain finds the slot's group again; a slot without a group is
  // written as 0.
  r.SmallGroupHeight = w.Group ? w.Group->Height : 0;
  r.PtrAddr = tokens.Of(&w);
  return r;
}

// Restores the slot's own values only. Group, big group and neighbour links stay unset for the
// caller, which also has to read SmallGroupHeight and PtrAddr from the record itself.
std::unique_ptr<Witness> SnapshotChain::toWitness(const go_protos::SnapshotWitness& r) {
  auto w = std::make_unique<Witness>();
  w->Addr = AddressCoin(r.GetAddr());
  w->Puk = r.GetPuk();
  // This block belongs to the slot alone. For chain slots toWitnessChain later exchanges it for
  // the linked block of the same id.
  if (r.Block) w->SetBlock(toBlock(*r.Block));
  w->Score = r.Score;
  w->CommunityVotes.reserve(r.CommunityVotes.size());
  for (const auto& v : r.CommunityVotes) w->CommunityVotes.push_back(toVoteScore(v));
  w->Votes.reserve(r.Votes.size());
  for (const auto& v : r.Votes) w->Votes.push_back(toVoteScore(v));
  w->VoteNum = r.VoteNum;
  w->BlockHeight = r.BlockHeight;
  w->CreateBlockTime = r.CreateBlockTime;
  w->CheckIsMining = r.CheckIsMining;
  w->SignExist = r.SignExist;
  w->createTime = r.CreateTime * kSnapshotNanosPerSecond;
  w->sleepTime = r.SleepTime;
  return w;
}

go_protos::SnapshotWitnessSmallGroup SnapshotChain::toSnapshotWitnessSmallGroup(const WitnessSmallGroup& g,
                                                                                Tokens& tokens) {
  go_protos::SnapshotWitnessSmallGroup r;
  r.Task = g.Task.load();
  r.Height = g.Height;
  r.Witness.reserve(g.Witness.size());
  for (const auto& w : g.Witness) r.Witness.push_back(toSnapshotWitness(*w, tokens));
  if (g.BlockGroup) r.BlockGroup = toSnapshotGroup(*g.BlockGroup);
  r.IsBuildGroup = g.IsBuildGroup;
  r.Tag = g.tag;
  r.IsCount = g.IsCount.load();
  return r;
}

// BlockGroup is not resolved here, because it may have to be one of the shared chain records;
// toWitnessChain does that once its blocks are known.
std::unique_ptr<WitnessSmallGroup> SnapshotChain::toWitnessSmallGroup(const go_protos::SnapshotWitnessSmallGroup& r) {
  auto g = std::make_unique<WitnessSmallGroup>();
  g->Height = r.Height;
  g->Witness.reserve(r.Witness.size());
  // In a chain restore these slots mainly hold the positions: toWitnessChain fills the list from
  // its end with the linked chain slots and destroys the ones they replace.
  for (const auto& w : r.Witness) {
    auto slot = toWitness(w);
    // A plain back pointer. It stays valid when the unique_ptr is moved, since the group itself
    // does not change its address.
    slot->Group = g.get();
    g->Witness.push_back(std::move(slot));
  }
  g->IsBuildGroup = r.IsBuildGroup;
  g->tag = r.Tag;
  g->IsCount.store(r.IsCount);
  return g;
}

// The opening slot is the first one of its big group met on the walk from the newest slot. Its key
// is put in here; toSnapshotWitnessChain appends the keys of the slots that follow in the same big
// group.
go_protos::SnapshotWitnessBigGroup SnapshotChain::toSnapshotWitnessBigGroupV2(const Witness& opening, Tokens& tokens) {
  go_protos::SnapshotWitnessBigGroup r;
  const WitnessBigGroup* big = opening.WitnessBigGroup.get();
  if (big) {
    r.Witnesses.reserve(big->Witnesses.size());
    for (size_t i = 0; i < big->Witnesses.size(); ++i) {
      // Slots may be shorter than Witnesses; a member beyond its end is treated like one whose
      // slot is gone.
      const Witness* slot = i < big->Slots.size() ? big->Slots[i] : nullptr;
      if (slot) {
        go_protos::SnapshotWitness m = toSnapshotWitness(*slot, tokens);
        // Blocks and group positions are restored from the chain's own slot list, so a member
        // carries neither. Its token is kept, and that is what ties it to a chain slot or a
        // waiting slot.
        m.Block = nullptr;
        m.SleepTime = 0;
        m.SmallGroupHeight = 0;
        r.Witnesses.push_back(std::move(m));
        continue;
      }
      // The member's slot was released with its group: what the election
      // gave it.
      const ElectedWitness& e = big->Witnesses[i];
      go_protos::SnapshotWitness m;
      if (e.Key) {
        m.Addr = e.Addr().Bytes();
        m.Puk = e.Puk();
      }
      m.Score = e.Score;
      m.VoteNum = e.VoteNum;
      // No slot stands behind this member, so it gets a token that no chain slot or waiting slot
      // in the record shares.
      m.PtrAddr = tokens.Fresh();
      r.Witnesses.push_back(std::move(m));
    }
    r.WitnessBackup.reserve(big->WitnessBackup.size());
    for (const ElectedWitness& e : big->WitnessBackup) {
      go_protos::SnapshotWitness m;
      if (e.Key) m.Addr = e.Addr().Bytes();
      m.SleepTime = 1;
      r.WitnessBackup.push_back(std::move(m));
    }
  }
  r.Keys.push_back(witnessKey(opening));
  return r;
}

protort::FlatMap<std::string, protort::Nested<go_protos::BackupWitness>> SnapshotChain::toSnapshotBackupWitnessMap(
    const ShardedMap<std::string, BackupWitness>& m) {
  auto entries = m.Entries();
  std::vector<std::pair<std::string, protort::Nested<go_protos::BackupWitness>>> out;
  out.reserve(entries.size());
  for (auto& [k, v] : entries) {
    // A null value keeps its key with an empty record; toWitnessBackup skips such entries when it
    // reads the table back.
    protort::Nested<go_protos::BackupWitness> rec;
    if (v) {
      auto& b = rec.Emplace();
      b.Addr = v->Addr.Bytes();
      b.Puk = v->Puk;
      b.Score = v->Score;
      b.VoteNum = v->VoteNum;
    }
    out.emplace_back(std::move(k), std::move(rec));
  }
  return protort::FlatMap<std::string, protort::Nested<go_protos::BackupWitness>>(std::move(out));
}

protort::FlatMap<std::string, protort::Nested<go_protos::VoteScore>> SnapshotChain::toSnapshotVoteScoreMap(
    const std::map<std::string, std::shared_ptr<VoteScore>>& m) {
  protort::FlatMap<std::string, protort::Nested<go_protos::VoteScore>> out;
  out.reserve(m.size());
  // The source is in key order: each insert lands at the end.
  for (const auto& [k, v] : m) {
    protort::Nested<go_protos::VoteScore> rec;
    // A null value is kept as an empty record under its key, and toVoteScoreSyncMap turns it back
    // into null.
    if (v) rec = toSnapshotVoteScore(*v);
    out.try_emplace(SnapshotMapKey(k), std::move(rec));
  }
  return out;
}

std::map<std::string, std::shared_ptr<VoteScore>> SnapshotChain::toVoteScoreSyncMap(
    const protort::FlatMap<std::string, protort::Nested<go_protos::VoteScore>>& r) {
  std::map<std::string, std::shared_ptr<VoteScore>> out;
  for (const auto& [k, v] : r) out.emplace(k, v ? std::make_shared<VoteScore>(toVoteScore(*v)) : nullptr);
  return out;
}

protort::FlatMap<std::string, protort::Nested<go_protos::VoteScoreArr>> SnapshotChain::toSnapshotVoteScoreMapArr(
    const std::map<std::string, VoteList>& m) {
  protort::FlatMap<std::string, protort::Nested<go_protos::VoteScoreArr>> out;
  out.reserve(m.size());
  for (const auto& [k, list] : m) {
    protort::Nested<go_protos::VoteScoreArr> rec;
    // The array is created even for an empty list, so a key without votes survives the round trip.
    // Null votes inside a list are dropped.
    auto& arr = rec.Emplace().VoteScoreArr_;
    arr.reserve(list.size());
    for (const auto& v : list) {
      if (v) arr.push_back(toSnapshotVoteScore(*v));
    }
    out.try_emplace(SnapshotMapKey(k), std::move(rec));
  }
  return out;
}

// Restores the vote lists so that they share objects with the table in shared, where the values
// agree. If a list holds a vote of A with Scores 5 and shared[A] equals it in all four fields,
// both get one object and a change through either is seen in both. With Scores 7 in the table the
// list gets an object of its own.
std::map<std::string, SnapshotChain::VoteList> SnapshotChain::toVoteScoreSyncMapArr(
    const protort::FlatMap<std::string, protort::Nested<go_protos::VoteScoreArr>>& r,
    const std::map<std::string, std::shared_ptr<VoteScore>>& shared) {
  auto same = [](const VoteScore& a, const VoteScore& b) {
    return a.Witness == b.Witness && a.Addr == b.Addr && a.Scores == b.Scores && a.Vote == b.Vote;
  };
  std::map<std::string, VoteList> out;
  for (const auto& [k, arr] : r) {
    VoteList list;
    if (arr) {
      list.reserve(arr->VoteScoreArr_.size());
      for (const auto& v : arr->VoteScoreArr_) {
        VoteScore vs = toVoteScore(v);
        // The table is searched by the raw address bytes of the voter, so sharing happens only
        // where the table's keys have that form.
        auto it = shared.find(vs.Addr.Bytes());
        if (it != shared.end() && it->second && same(*it->second, vs)) {
          list.push_back(it->second);
        } else {
          list.push_back(std::make_shared<VoteScore>(std::move(vs)));
        }
      }
    }
    out.emplace(k, std::move(list));
  }
  return out;
}

// A null registry gives an unset record, which restore refuses. The list lock and the vote lock
// are taken one after the other and not nested, so this method sets no order between them.
protort::Nested<go_protos::SnapshotWitnessBackup> SnapshotChain::toSnapshotWitnessBackup(const WitnessBackup* wb) {
  protort::Nested<go_protos::SnapshotWitnessBackup> out;
  if (!wb) return out;
  go_protos::SnapshotWitnessBackup& r = out.Emplace();
  {
    std::shared_lock lock(wb->lock_);
    r.Witnesses.reserve(wb->witnesses_.size());
    for (const auto& w : wb->witnesses_) {
      go_protos::BackupWitness& b = r.Witnesses.emplace_back();
      b.Addr = w->Addr.Bytes();
      b.Puk = w->Puk;
      b.Score = w->Score;
      b.VoteNum = w->VoteNum;
    }
  }
  r.WitnessesMap = toSnapshotBackupWitnessMap(wb->witnessesMap_);
  {
    // All five vote tables are read under one hold of the lock, so the lists and the tables they
    // share votes with come from the same moment.
    std::lock_guard lock(wb->votesMu_);
    r.VoteCommunity = toSnapshotVoteScoreMapArr(wb->voteCommunity_);
    r.VoteCommunityList = toSnapshotVoteScoreMap(wb->voteCommunityList_);
    r.Vote = toSnapshotVoteScoreMapArr(wb->vote_);
    r.VoteList = toSnapshotVoteScoreMap(wb->voteList_);
    r.LightNode = toSnapshotVoteScoreMap(wb->lightNode_);
  }
  auto black = wb->blacklist_.Entries();
  std::vector<std::pair<std::string, uint64_t>> list;
  list.reserve(black.size());
  for (auto& [k, v] : black) {
    // Entries without a value are dropped: the record's map holds plain numbers and cannot express
    // null.
    if (v) list.emplace_back(std::move(k), *v);
  }
  r.Blacklist = protort::FlatMap<std::string, uint64_t>(std::move(list));
  return out;
}

std::shared_ptr<WitnessBackup> SnapshotChain::toWitnessBackup(const go_protos::SnapshotWitnessBackup* r) {
  if (!r) return nullptr;
  auto wb = std::make_shared<WitnessBackup>();
  // The registry owns the keys and candidates point into its container, so that container must not
  // move its elements when it grows.
  auto newKey = [&](const AddressCoin& a, const std::string& puk) {
    return &wb->keys_->keys.emplace_back(WitnessKey{a, puk});
  };
  // Listed candidates by address bytes, for the table below. If an address is listed twice, the
  // first one is the one shared.
  std::unordered_map<std::string, std::shared_ptr<BackupWitness>> listed;
  for (const auto& rec : r->Witnesses) {
    auto w = std::make_shared<BackupWitness>();
    w->Addr = AddressCoin(rec.GetAddr());
    w->Puk = rec.GetPuk();
    w->Score = rec.Score;
    w->VoteNum = rec.VoteNum;
    w->Key = newKey(w->Addr, w->Puk);
    listed.try_emplace(w->Addr.Bytes(), w);
    wb->witnesses_.push_back(std::move(w));
  }
  // The live registry holds one record per candidate in both the list and
  // the table (vote totals are written through the table): an entry equal
  // to a listed candidate shares it.
  for (const auto& [k, rec] : r->WitnessesMap) {
    if (!rec) continue;
    // Built without a key at first, because the comparison does not need one. A table entry with
    // VoteNum 12 against a listed 10 becomes a separate candidate and gets its own key; equal
    // values reuse the listed object and add no key.
    BackupWitness c{AddressCoin(rec->GetAddr()), rec->GetPuk(), rec->Score, rec->VoteNum, nullptr};
    auto it = listed.find(k);
    if (it != listed.end() && it->second->Addr == c.Addr && it->second->Puk == c.Puk &&
        it->second->Score == c.Score && it->second->VoteNum == c.VoteNum) {
      wb->witnessesMap_.Store(k, it->second);
      continue;
    }
    c.Key = newKey(c.Addr, c.Puk);
    wb->witnessesMap_.Store(k, std::make_shared<BackupWitness>(std::move(c)));
  }
  // The single-vote tables come first, since the lists restored after them take their shared votes
  // from voteCommunityList_ and voteList_.
  wb->voteCommunityList_ = toVoteScoreSyncMap(r->VoteCommunityList);
  wb->voteList_ = toVoteScoreSyncMap(r->VoteList);
  wb->lightNode_ = toVoteScoreSyncMap(r->LightNode);
  wb->voteCommunity_ = toVoteScoreSyncMapArr(r->VoteCommunity, wb->voteCommunityList_);
  wb->vote_ = toVoteScoreSyncMapArr(r->Vote, wb->voteList_);
  for (const auto& [k, v] : r->Blacklist) wb->blacklist_.Store(k, std::make_shared<const uint64_t>(v));
  return wb;
}

// Flattens the linked chain into lists, newest first. From the current group it moves forward to
// the newest slot, then walks back once over PreWitness, noting where the block, chain record and
// group lists start. Those three are then followed along their own links, so blocks no slot holds
// any more are saved as well.
utils::Result<go_protos::SnapshotWitnessChain> SnapshotChain::toSnapshotWitnessChain(const WitnessChain& wc,
                                                                                    Tokens& tokens) {
  const WitnessSmallGroup* current = wc.GetCurrGroup();
  // The current group's first slot is the only entry into the chain here, so without it there is
  // nothing to walk from.
  if (!current || current->Witness.empty()) return SnapshotRefused("the chain has no current group or it has no slot");
  const Witness* newest = current->Witness.front().get();
  while (newest->NextWitness) newest = newest->NextWitness;
  const WitnessBigGroup* newestBig = newest->WitnessBigGroup.get();

  go_protos::SnapshotWitnessChain r;
  const int64_t limit = 3 * static_cast<int64_t>(cfg::Witness_backup_group_new) + 600;
  int64_t n = 0;
  const Block* firstBlock = nullptr;
  std::shared_ptr<const Group> firstRecord;
  const WitnessSmallGroup* firstGroup = nullptr;
  const WitnessBigGroup* lastBig = nullptr;
  for (const Witness* w = newest; w; w = w->PreWitness) {
    // Checked before the slot is added, so limit + 1 slots still pass. If the configured group
    // size were 100, limit would be 900, 901 slots would be saved and the next would end the walk.
    if (n > limit) return utils::Fail(kErrSnapshotTooBig);
    if (!w->Group) return SnapshotRefused("a slot without a group");
    r.Witness.push_back(toSnapshotWitness(*w, tokens));
    ++n;
    if (!firstBlock && w->Block) firstBlock = w->Block.get();
    if (!firstRecord && w->Group->BlockGroup) firstRecord = w->Group->BlockGroup;
    if (!firstGroup) firstGroup = w->Group;
    if (w->WitnessBigGroup) {
      // Only the big group of the last slot that had one is compared. Slots in A, A, B give two
      // records, A with two keys and B with one; A, B, A gives three, and toWitnessChain has to
      // cope with the repeated A.
      if (w->WitnessBigGroup.get() == lastBig) {
        r.BigGroup.back().Keys.push_back(witnessKey(*w));
      } else {
        r.BigGroup.push_back(toSnapshotWitnessBigGroupV2(*w, tokens));
        lastBig = w->WitnessBigGroup.get();
      }
    }
  }
  for (const Block* b = firstBlock; b; b = b->PreBlock) r.Block.push_back(toSnapshotBlock(*b));
  // PreGroup is a weak link, so the list ends at the first older record that has already been
  // released.
  for (std::shared_ptr<const Group> g = firstRecord; g; g = g->PreGroup.lock()) r.Group.push_back(toSnapshotGroup(*g));
  int32_t position = 0;
  for (const WitnessSmallGroup* g = firstGroup; g; g = g->PreGroup, ++position) {
    r.SmallGroup.push_back(toSnapshotWitnessSmallGroup(*g, tokens));
    // Counted back from the newest group: 0 if the current group is the newest, 2 if two newer
    // groups follow it. toWitnessChain uses it as an index into the same list.
    if (g == current) r.CurrentSmallGroupIndex = position;
  }
  for (const auto& w : wc.WaitingWitnesses()) {
    // Waiting slots are restored by taking over members of the saved big groups. Those of a big
    // group other than the newest slot's are not written; the whole snapshot is given up with its
    // own error code instead.
    if (w->WitnessBigGroup.get() != newestBig) return utils::Fail(kErrSnapshotSkip);
    r.WitnessNotGroup.push_back(toSnapshotWitness(*w, tokens));
  }
  r.BigGroupNotGroup.Emplace();
  return r;
}

// Rebuilds the graph in stages that need each other's results: blocks, chain records and groups,
// then big groups with their lookup tables, then slots. After that ids and tokens are turned into
// pointers, and ownership is handed over last. Record contents that do not fit together are
// refused rather than repaired.
utils::Result<RestoredWitnessChain> SnapshotChain::toWitnessChain(const go_protos::SnapshotWitnessChain& rec,
                                                                  uint64_t currentBlock, bool trim) {
  // The slot loop falls back to big group 0 for a slot whose key is unknown, so at least one must
  // exist.
  if (!rec.Witness.empty() && rec.BigGroup.empty()) return SnapshotRefused("slots without a big group");
  // Passing this check also proves that there is at least one group, which the use of
  // groups.back() at the end depends on.
  if (rec.CurrentSmallGroupIndex < 0 || static_cast<size_t>(rec.CurrentSmallGroupIndex) >= rec.SmallGroup.size())
    return SnapshotRefused("the current group's position is outside the groups");

  // Blocks, newest first, each linked to the older one after it.
  std::vector<std::unique_ptr<Block>> blocks;
  blocks.reserve(rec.Block.size());
  std::unordered_map<std::string, size_t> blockById;
  for (const auto& b : rec.Block) {
    blocks.push_back(toBlock(b));
    Block* nb = blocks.back().get();
    // Holds positions, not pointers, because the unique_ptr at that position is moved out later.
    // For a repeated id the newest block counts.
    blockById.try_emplace(nb->Id, blocks.size() - 1);
    if (blocks.size() > 1) {
      Block* newer = blocks[blocks.size() - 2].get();
      newer->PreBlock = nb;
      newer->PreBlockID = nb->Id;
      nb->NextBlock = newer;
    }
  }

  // Chain records, linked the same way; their blocks are found by id once
  // the slots hold theirs.
  std::vector<std::shared_ptr<Group>> records;
  records.reserve(rec.Group.size());
  for (const auto& g : rec.Group) {
    auto ng = std::make_shared<Group>();
    ng->Height = g.Height;
    if (!records.empty()) {
      records.back()->PreGroup = ng;
      ng->NextGroup = records.back();
    }
    records.push_back(std::move(ng));
  }

  // Witness groups, newest first; ownership goes to the oldest at the end.
  std::vector<std::unique_ptr<WitnessSmallGroup>> groups;
  groups.reserve(rec.SmallGroup.size());
  for (const auto& g : rec.SmallGroup) {
    groups.push_back(toWitnessSmallGroup(g));
    if (groups.size() > 1) {
      WitnessSmallGroup* newer = groups[groups.size() - 2].get();
      newer->PreGroup = groups.back().get();
    }
  }

  // Big groups with the key table and the identity table.
  std::vector<SnapshotBig> bigs(rec.BigGroup.size());
  std::unordered_map<std::string, size_t> keyTable;
  std::unordered_map<std::string, SnapshotIdentity> identity;
  for (size_t i = 0; i < rec.BigGroup.size(); ++i) {
    const auto& bg = rec.BigGroup[i];
    SnapshotBig& rb = bigs[i];
    rb.big = std::make_shared<WitnessBigGroup>();
    // A deque keeps the addresses of its elements when more are appended, so the key pointers
    // taken below stay valid. The big group holds the table through KeyTable and so keeps the keys
    // alive.
    auto keys = std::make_shared<std::deque<WitnessKey>>();
    rb.big->KeyTable = keys;
    // If several records list the same key, the last and therefore oldest one wins: a key in
    // records 0 and 2 leads to 2.
    for (const auto& k : bg.Keys) keyTable[k] = i;
    rb.members.reserve(bg.Witnesses.size());
    for (const auto& m : bg.Witnesses) {
      SnapshotMember member;
      member.slot = toWitness(m);
      member.slot->WitnessBigGroup = rb.big;
      member.createBlockTime = m.CreateBlockTime;
      const WitnessKey* key = &keys->emplace_back(WitnessKey{member.slot->Addr, member.slot->Puk});
      rb.big->Witnesses.push_back({key, m.Score, m.VoteNum});
      rb.big->Slots.push_back(member.slot.get());
      rb.members.push_back(std::move(member));
    }
    for (const auto& m : bg.WitnessBackup) {
      const WitnessKey* key = &keys->emplace_back(WitnessKey{AddressCoin(m.GetAddr()), m.GetPuk()});
      rb.big->WitnessBackup.push_back({key, m.Score, m.VoteNum});
    }
    // A second pass, so that pointers to members are taken only after the vector has received all
    // of them.
    for (size_t j = 0; j < bg.Witnesses.size(); ++j) {
      const std::string& token = bg.Witnesses[j].PtrAddr;
      // Of the copies of one big group the newest record's member counts,
      // so waiting slots share the newest slot's big group.
      if (!token.empty()) identity.try_emplace(token, SnapshotIdentity{rb.members[j].slot.get(), &rb.members[j]});
    }
  }

  // Slots, newest first, linked like the blocks.
  std::vector<std::unique_ptr<Witness>> slots;
  slots.reserve(rec.Witness.size());
  std::vector<Witness*> slotPtrs;
  slotPtrs.reserve(rec.Witness.size());
  for (const auto& w : rec.Witness) {
    auto slot = toWitness(w);
    // A slot whose key no big group lists is given the first, newest big group.
    auto k = keyTable.find(witnessKey(*slot));
    slot->WitnessBigGroup = bigs[k == keyTable.end() ? 0 : k->second].big;
    if (!slotPtrs.empty()) {
      slotPtrs.back()->PreWitness = slot.get();
      slot->NextWitness = slotPtrs.back();
    }
    // Overwrites a member registered under the same token, unlike the insert for members above. A
    // waiting record with this token then finds a chain slot and is refused, so one slot cannot
    // end up with two owners.
    if (!w.PtrAddr.empty()) identity[w.PtrAddr] = SnapshotIdentity{slot.get(), nullptr};
    // Kept because the entries of slots become empty when the slots move into their groups; the
    // slots' addresses do not change.
    slotPtrs.push_back(slot.get());
    slots.push_back(std::move(slot));
  }

  // The first group of each height.
  std::unordered_map<uint64_t, WitnessSmallGroup*> groupOfHeight;
  for (const auto& g : groups) groupOfHeight.try_emplace(g->Height, g.get());
  std::unordered_map<std::string, size_t> recordOf;
  for (size_t k = 0; k < rec.Group.size(); ++k) {
    for (const auto& b : rec.Group[k].Blocks) recordOf.try_emplace(b.GetId(), k);
  }

  // Each slot takes the restored block of its id. A block no slot takes
  // was taken off its slot before the save: it stays with the group of the
  // chain record holding it, as it did then.
  std::vector<bool> taken(blocks.size(), false);
  std::unordered_map<std::string, Block*> heldById;
  std::vector<Block*> held;
  for (size_t i = 0; i < slots.size(); ++i) {
    Witness& s = *slots[i];
    if (!s.Block) continue;
    // The slot so far holds a block of its own made by toWitness. If the block list has the same
    // id, the linked block takes its place; otherwise the slot keeps its own.
    auto it = blockById.find(s.Block->Id);
    if (it != blockById.end()) {
      // A block has one owner, so a second slot with the same id could only get an already emptied
      // pointer.
      if (taken[it->second]) return SnapshotRefused("two slots hold one block");
      taken[it->second] = true;
      s.SetBlock(std::move(blocks[it->second]));
    }
    heldById.try_emplace(s.Block->Id, s.Block.get());
    held.push_back(s.Block.get());
  }
  // Hands a block without a slot to the group of the given height, which then owns it, and
  // registers it so that later lookups by id find it. With no group of that height it returns null
  // and the block is destroyed.
  auto keepDropped = [&](uint64_t recordHeight, std::unique_ptr<Block> b) -> Block* {
    auto g = groupOfHeight.find(recordHeight);
    if (g == groupOfHeight.end()) return nullptr;
    Block* p = b.get();
    heldById.try_emplace(p->Id, p);
    held.push_back(p);
    g->second->Dropped.push_back(std::move(b));
    return p;
  };
  for (size_t j = 0; j < blocks.size(); ++j) {
    if (taken[j]) continue;
    auto k = recordOf.find(blocks[j]->Id);
    // The lookup comes first, so keepDropped runs only with a known record. A block listed in a
    // chain record of height 40 goes to the group of height 40.
    if (k == recordOf.end() || !keepDropped(rec.Group[k->second].Height, std::move(blocks[j])))
      return SnapshotRefused("a block neither a slot nor a group holds");
  }
  // A chain record's blocks by id; one no slot holds is made anew and stays
  // with the group of the record's height.
  auto fill = [&](Group& g, const go_protos::SnapshotGroup& r) -> bool {
    for (const auto& b : r.Blocks) {
      // Blocks already held by a slot or a group are reused, so the chain record points at the
      // same object the slot owns. That is why this runs after slots and left-over blocks have
      // been settled.
      auto h = heldById.find(b.GetId());
      Block* p = h != heldById.end() ? h->second : keepDropped(r.Height, toBlock(b));
      if (!p) return false;
      g.Blocks.push_back(p);
    }
    return true;
  };
  for (size_t k = 0; k < rec.Group.size(); ++k) {
    if (!fill(*records[k], rec.Group[k])) return SnapshotRefused("a chain record's block has no group");
  }
  // Has to follow the fill loop, which may add newly made blocks to held. Blocks listed in no
  // chain record get no Group here.
  for (Block* b : held) {
    if (auto k = recordOf.find(b->Id); k != recordOf.end()) b->Group = records[k->second];
  }

  // Slots into their groups' positions, filled from the last.
  std::map<uint64_t, std::vector<size_t>> slotsOfHeight;
  // Indexes stay newest first within a height. For a group with three positions and slots 4, 5, 6,
  // slot 4 goes to position 2, slot 5 to position 1 and slot 6 to position 0.
  for (size_t i = 0; i < rec.Witness.size(); ++i) slotsOfHeight[rec.Witness[i].SmallGroupHeight].push_back(i);
  std::vector<bool> placed(slots.size(), false);
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    WitnessSmallGroup& g = *groups[gi];
    auto hs = slotsOfHeight.find(g.Height);
    size_t next = 0;
    for (size_t p = g.Witness.size(); p-- > 0;) {
      // With fewer slots than positions, the front positions keep the slots toWitnessSmallGroup
      // made: two slots for three positions leave position 0 as it was.
      if (hs == slotsOfHeight.end() || next >= hs->second.size()) break;
      const size_t si = hs->second[next++];
      // A second group of the same height starts again at the first slot of that height and finds
      // it already placed.
      if (placed[si]) return SnapshotRefused("two groups of one height");
      placed[si] = true;
      slots[si]->Group = &g;
      g.Witness[p] = std::move(slots[si]);
    }
    const auto& gr = rec.SmallGroup[gi];
    if (gr.BlockGroup) {
      // A chain record of the same height is shared, not duplicated, so the group and the blocks'
      // Group refer to one object.
      auto m = std::find_if(records.begin(), records.end(),
                            [&](const auto& r) { return r->Height == gr.BlockGroup->Height; });
      if (m != records.end()) {
        g.BlockGroup = *m;
      } else {
        // Not among the chain records walked: the group's own.
        auto own = std::make_shared<Group>();
        own->Height = gr.BlockGroup->Height;
        if (!fill(*own, *gr.BlockGroup)) return SnapshotRefused("a group's block group has no group");
        g.BlockGroup = std::move(own);
      }
    }
  }
  for (bool p : placed) {
    // A slot left over here would be destroyed on return while its neighbours still point to it.
    if (!p) return SnapshotRefused("a slot no group takes");
  }

  // Big-group members met again as slots become those slots; every slot's
  // wait for its block time ends.
  for (Witness* s : slotPtrs) {
    for (SnapshotBig& rb : bigs) {
      if (rb.big != s->WitnessBigGroup) continue;
      for (size_t j = 0; j < rb.members.size(); ++j) {
        SnapshotMember& m = rb.members[j];
        // A member is the same as a chain slot if address and block time agree within the same big
        // group. The time comes from the member's record, and replaced keeps the first match from
        // being overwritten by a later slot.
        if (m.replaced || !(m.slot->Addr == s->Addr) || m.createBlockTime != s->CreateBlockTime) continue;
        m.replaced = true;
        rb.big->Slots[j] = s;
      }
    }
    s->Stop();
  }

  RestoredWitnessChain out;
  // Runs after the replacement loop, which still reads the members' slots. Claiming moves the slot
  // out of its member, so a second waiting record with the same token finds it empty and is
  // refused.
  for (const auto& w : rec.WitnessNotGroup) {
    auto it = identity.find(w.PtrAddr);
    if (w.PtrAddr.empty() || it == identity.end()) return SnapshotRefused("a waiting slot names no restored slot");
    SnapshotMember* m = it->second.member;
    if (!m || !m->slot) return SnapshotRefused("a waiting slot is held already");
    out.NotGroup.push_back(std::move(m->slot));
  }

  // Taken before the groups are moved below; the pointer stays valid because only ownership
  // changes.
  out.Current = groups[static_cast<size_t>(rec.CurrentSmallGroupIndex)].get();
  if (trim && !out.Current->Witness.empty()) {
    // The block leaves its slot but stays with the group, as blocks of
    // pruned forks do, so every link to it stays valid.
    for (Witness* s = out.Current->Witness.front().get(); s; s = s->NextWitness) {
      // Walks from the current group's first slot to the newest. With currentBlock 100, an
      // uncounted block of height 101 is dropped, while a counted one of height 101 and any block
      // of height 100 stay.
      if (s->Block && !s->Block->isCount.load() && s->Block->Height > currentBlock && s->Group) s->Group->DropBlock(*s);
    }
  }

  // Each group comes to own the next newer one: with three groups, 1 takes 0, 2 takes 1, and
  // Oldest takes 2, so releasing Oldest releases them all. The loop must go upwards, since going
  // down it would use a group whose pointer was already moved away.
  for (size_t i = 0; i + 1 < groups.size(); ++i) groups[i + 1]->NextGroup = std::move(groups[i]);
  out.Oldest = std::move(groups.back());
  return out;
}

// Builds the whole snapshot as one record object, ledger included. One Tokens object serves the
// whole witness chain, because tokens mean something only within the record they were made for.
utils::Result<go_protos::SnapshotChain> SnapshotChain::snapshotRecord(const ChainSnapshotSource& src) {
  if (!src.Witnesses) return SnapshotRefused("the chain has no witness chain");
  go_protos::SnapshotChain rec;
  Tokens tokens;
  auto wc = toSnapshotWitnessChain(*src.Witnesses, tokens);
  // The error is passed on unchanged, so the caller can still tell a chain that is too long or a
  // snapshot to be skipped from a refused one.
  if (!wc) return utils::Fail(wc.error());
  rec.WitnessChain = std::move(*wc);
  rec.WitnessBackup = toSnapshotWitnessBackup(src.Backup);
  rec.Balance = toSnapshotBalanceManager(src.Balance, src.Backup);
  const ChainSnapshotCounters& c = src.Counters;
  rec.No = c.No;
  rec.StartingBlock = c.StartingBlock;
  rec.StartBlockTime = c.StartBlockTime;
  rec.CurrentBlock = c.CurrentBlock;
  rec.PulledStates = c.PulledStates;
  rec.HighestBlock = c.HighestBlock;
  rec.SyncBlockFinish = c.SyncBlockFinish;
  rec.StopSyncBlock = c.StopSyncBlock;
  rec.CurrentBlockHash = c.CurrentBlockHash;
  return rec;
}

// snapshotRecord's record encoded, without the ledger's record: its
// large tables are written on pool tasks straight from the live tables
// while this thread builds the rest. The fields before the ledger's (10)
// and after it are two records of their own.
utils::Result<std::string> SnapshotChain::snapshotSerialize(const ChainSnapshotSource& src) {
  if (!src.Witnesses) return SnapshotRefused("the chain has no witness chain");
  std::optional<LedgerEncoding> ledger;
  // Created before the witness chain is converted, so that its pool tasks run while this thread
  // works. Without a ledger the record simply has no field 10.
  if (src.Balance) ledger.emplace(*src.Balance);
  go_protos::SnapshotChain before;
  Tokens tokens;
  auto wc = toSnapshotWitnessChain(*src.Witnesses, tokens);
  if (!wc) return utils::Fail(wc.error());
  before.WitnessChain = std::move(*wc);
  before.WitnessBackup = toSnapshotWitnessBackup(src.Backup);
  const ChainSnapshotCounters& c = src.Counters;
  before.No = c.No;
  before.StartingBlock = c.StartingBlock;
  before.StartBlockTime = c.StartBlockTime;
  before.CurrentBlock = c.CurrentBlock;
  before.PulledStates = c.PulledStates;
  before.HighestBlock = c.HighestBlock;
  before.SyncBlockFinish = c.SyncBlockFinish;
  // A protobuf message is encoded as its fields one after another, so the three pieces joined read
  // back as one record. A newly added field belongs in before or after according to its number, to
  // keep the order.
  go_protos::SnapshotChain after;
  after.StopSyncBlock = c.StopSyncBlock;
  after.CurrentBlockHash = c.CurrentBlockHash;
  std::string out = before.Marshal();
  if (ledger) {
    if (auto st = ledger->AppendField(src.Backup, 10, out); !st) return utils::Fail(st.error());
  }
  out += after.Marshal();
  return out;
}

// Turns a decoded record into live objects. The witness chain and the candidate registry must be
// present; both are checked before anything is built.
utils::Result<RestoredChain> SnapshotChain::restore(
    const go_protos::SnapshotChain& rec, bool trim,
    const std::shared_ptr<keystore::adapter::KeystoreInterface>& coinbase) {
  Log().Info(">>>>>> Snapshot[还原] 快照目标 当前高度:{},同步高度:{},最高高度:{}", rec.CurrentBlock, rec.PulledStates,
             rec.HighestBlock);
  if (!rec.WitnessChain) return SnapshotRefused("no witness chain");
  if (!rec.WitnessBackup) return SnapshotRefused("no candidate record");
  // The record's own CurrentBlock is the height above which trim drops uncounted blocks.
  auto graph = toWitnessChain(*rec.WitnessChain, rec.CurrentBlock, trim);
  if (!graph) return utils::Fail(graph.error());
  RestoredChain out;
  out.Graph = std::move(*graph);
  out.Backup = toWitnessBackup(rec.WitnessBackup.get());
  out.Ledger = toBalanceManager(rec.Balance.get(), coinbase);
  ChainSnapshotCounters& c = out.Counters;
  c.No = rec.No;
  c.StartingBlock = rec.StartingBlock;
  c.StartBlockTime = rec.StartBlockTime;
  c.CurrentBlock = rec.CurrentBlock;
  c.PulledStates = rec.PulledStates;
  c.HighestBlock = rec.HighestBlock;
  // The saved flag is not taken over: a restored chain starts with its sync marked as unfinished.
  c.SyncBlockFinish = false;
  c.StopSyncBlock = rec.StopSyncBlock;
  c.CurrentBlockHash = rec.GetCurrentBlockHash();
  return out;
}

utils::Result<RestoredChain> SnapshotChain::snapshotDeSerialize(
    std::string_view record, bool trim, const std::shared_ptr<keystore::adapter::KeystoreInterface>& coinbase) {
  go_protos::SnapshotChain rec;
  // A record that cannot be decoded returns the decoder's own error and does not reach restore.
  if (auto st = rec.Unmarshal(record); !st) return utils::Fail(st.error());
  return restore(rec, trim, coinbase);
}

}  // namespace zelb_chain::mining
