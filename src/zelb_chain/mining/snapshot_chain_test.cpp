/*
 * Builds witness chains and ledgers by hand, turns them into snapshot records, restores the
 * records and compares the result with the live objects. Build wires slots, blocks, chain records
 * and big groups into a WitnessChain, Save passes its record through the wire form, and
 * ExpectSameGraph pairs live and restored objects by position and checks links through those
 * pairs. The first tests call SnapshotChain directly; the later ones use a whole Chain filled by
 * SavedChain and serialise it with the work-mode lock held. A Synthetic keeps plain pointers into
 * the chain it filled, so that chain has to outlive the comparisons.
 */
#include "zelb_chain/mining/snapshot_chain.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "keystore/adapter/crypto/address_coin.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/chain_snapshot.h"
#include "zelb_chain/mining/snapshot/snapshot.h"

namespace zelb_chain::mining {
namespace snapshot_chain_test {
namespace {

namespace cfg = zelb_chain::config;

// Gives a 32-byte key: 31 equal letters picked by i modulo 26, then one byte with the low eight
// bits of i. PukOf(0) and PukOf(26) share the letter but differ in the last byte; the pair repeats
// only after 3328, the least common multiple of 26 and 256.
std::string PukOf(int i) { return std::string(31, static_cast<char>('a' + i % 26)) + static_cast<char>(i); }
AddressCoin AddrOf(int i) { return keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), PukOf(i)); }

// Initialised in the order big, block, counted: {0, true, false} is a slot of big group 0 with an
// uncounted block. counted has no effect when block is false.
struct SlotSpec {
  int big = -1;  // index into the big groups; -1: none
  bool block = false;
  bool counted = false;
};

struct GroupSpec {
  std::vector<SlotSpec> slots;
  bool confirmed = false;  // has a chain record as its block group
};

// A witness chain built by hand: groups of one to three slots, big groups
// with member slots, a line of blocks across groups, chain records of the
// confirmed groups, waiting slots.
struct Synthetic {
  // Must stay declared before chain, whose initialiser reads it. Build empties it when the caller
  // supplies a chain, and the caller then keeps the groups alive.
  std::shared_ptr<WitnessChain> owned = std::make_shared<WitnessChain>(WitnessChainLinks{});
  WitnessChain* chain = owned.get();
  std::vector<std::shared_ptr<WitnessBigGroup>> bigs;
  std::vector<WitnessSmallGroup*> groups;  // oldest first
  std::vector<Witness*> slots;             // oldest first
  std::vector<Witness*> waiting;
  std::vector<Block*> blocks;  // oldest first
  uint64_t lastCounted = 0;
};

// Entries of a big group point into the deque that KeyTable keeps alive. emplace_back on a deque
// leaves existing elements in place, so pointers taken here stay valid while JoinBig appends; a
// vector could move them.
std::shared_ptr<WitnessBigGroup> NewBig(int id) {
  auto big = std::make_shared<WitnessBigGroup>();
  auto keys = std::make_shared<std::deque<WitnessKey>>();
  big->KeyTable = keys;
  // Two reserve entries.
  for (int r = 0; r < 2; ++r) {
    const WitnessKey* k = &keys->emplace_back(WitnessKey{AddrOf(900 + 10 * id + r), PukOf(900 + 10 * id + r)});
    // Both numbers are non-zero, so the zero Score that RecordOfAMixedChain expects shows that the
    // save leaves the reserve's score out.
    big->WitnessBackup.push_back({k, 50, 5});
  }
  return big;
}

// Witnesses and Slots grow together, so a slot's index in Slots is also that of its member entry,
// which ExpectSameGraph relies on. The cast recovers the deque behind the untyped KeyTable and
// fits only big groups made by NewBig. Score and VoteNum are copied, so the slot needs its values
// before it joins.
void JoinBig(WitnessBigGroup& big, Witness* w) {
  auto& keys = *std::static_pointer_cast<std::deque<WitnessKey>>(std::const_pointer_cast<void>(big.KeyTable));
  const WitnessKey* k = &keys.emplace_back(WitnessKey{w->Addr, w->Puk});
  big.Witnesses.push_back({k, w->Score, w->VoteNum});
  big.Slots.push_back(w);
}

// Values depend on i, so a dropped or mixed-up field shows in the comparison. Addresses repeat
// after seven slots: slots 0 and 7 share one and differ in CreateBlockTime, the other half of
// witnessKey. Group, neighbours, block and big group are left to Build.
std::unique_ptr<Witness> NewSlot(int i) {
  auto w = std::make_unique<Witness>();
  w->Addr = AddrOf(i % 7);
  w->Puk = PukOf(i % 7);
  w->Score = 1000 + i;
  w->VoteNum = 10 + i;
  w->CommunityVotes = {VoteScore{AddrOf(i % 7), AddrOf(100 + i), 7, 70}};
  // Witness and Addr differ within each vote, so a conversion that swaps them is caught.
  w->Votes = {VoteScore{AddrOf(100 + i), AddrOf(200 + i), 0, 3}, VoteScore{AddrOf(100 + i), AddrOf(300 + i), 0, 4}};
  w->BlockHeight = 50 + i;
  w->CreateBlockTime = 1'700'000'000 + i;
  w->CheckIsMining = i % 2 == 0;
  w->SignExist = i % 3 == 0;
  // Nanoseconds of a whole second. The record holds this time in seconds, so a fraction would be
  // lost and the restored slot would not equal the live one.
  w->createTime = (1'600'000'000 + int64_t(i)) * 1'000'000'000;
  w->sleepTime = 1000 * i + 1;
  return w;
}

// current: index of the current group among groups (oldest first).
// into: the witness chain to install the groups in; none: one of its own.
Synthetic Build(const std::vector<GroupSpec>& spec, int nBigs, size_t current, const std::vector<int>& waitingBigs = {},
                bool releasedMember = true, WitnessChain* into = nullptr) {
  // n numbers the slots through the groups, then the waiting slots, then the released member.
  // Mixed with two waiting slots gives slots 0 to 10, waiting slots 11 and 12 and the released
  // member 13.
  Synthetic s;
  if (into) {
    s.owned.reset();
    s.chain = into;
  }
  for (int b = 0; b < nBigs; ++b) s.bigs.push_back(NewBig(b));
  std::vector<std::unique_ptr<WitnessSmallGroup>> owned;
  Witness* prevSlot = nullptr;
  Block* prevBlock = nullptr;
  std::shared_ptr<Group> prevRecord;
  uint64_t height = 0;
  int n = 0;
  for (size_t gi = 0; gi < spec.size(); ++gi) {
    auto g = std::make_unique<WitnessSmallGroup>();
    g->Height = gi + 1;
    g->tag = gi % 2 == 1;
    g->Task.store(true);
    g->IsBuildGroup = spec[gi].confirmed;
    std::shared_ptr<Group> record;
    // A record links to that of the previous confirmed group, skipping unconfirmed ones between
    // them. These links are weak, so a record lives through the shared pointers of its group and
    // blocks.
    if (spec[gi].confirmed) {
      record = std::make_shared<Group>();
      record->Height = g->Height;
      if (prevRecord) {
        record->PreGroup = prevRecord;
        prevRecord->NextGroup = record;
      }
      g->BlockGroup = record;
    }
    bool allCounted = true;
    for (const SlotSpec& ss : spec[gi].slots) {
      auto w = NewSlot(n++);
      w->Group = g.get();
      if (prevSlot) {
        prevSlot->NextWitness = w.get();
        w->PreWitness = prevSlot;
      }
      if (ss.big >= 0) {
        w->WitnessBigGroup = s.bigs[size_t(ss.big)];
        JoinBig(*s.bigs[size_t(ss.big)], w.get());
      }
      // A block links to the last one built, even across empty slots: in Mixed slot 4 has none, so
      // the block of slot 5, height 5, follows that of slot 3, height 4.
      if (ss.block) {
        auto b = std::make_unique<Block>();
        b->Height = ++height;
        b->Id = "block-" + std::to_string(b->Height);
        b->isCount.store(ss.counted);
        if (ss.counted) s.lastCounted = b->Height;
        allCounted = allCounted && ss.counted;
        if (prevBlock) {
          b->PreBlock = prevBlock;
          b->PreBlockID = prevBlock->Id;
          prevBlock->NextBlock = b.get();
        }
        if (record) {
          record->Blocks.push_back(b.get());
          b->Group = record;
        }
        // The slot owns the block from here on and b is empty, so the pointer for the next link is
        // the one SetBlock returns.
        prevBlock = w->SetBlock(std::move(b));
        s.blocks.push_back(prevBlock);
      }
      prevSlot = w.get();
      s.slots.push_back(w.get());
      g->Witness.push_back(std::move(w));
    }
    // A group without blocks leaves allCounted true, hence the test of confirmed. In Mixed, groups
    // 1 and 2 are counted; group 3 is confirmed, but its block at height 5 is uncounted, so
    // IsCount is false.
    g->IsCount.store(spec[gi].confirmed && allCounted);
    if (record) prevRecord = record;
    if (!owned.empty()) g->PreGroup = owned.back().get();
    s.groups.push_back(g.get());
    owned.push_back(std::move(g));
  }
  std::deque<std::unique_ptr<Witness>> waiting;
  for (int b : waitingBigs) {
    auto w = NewSlot(n++);
    w->CreateBlockTime = 0;
    if (b >= 0) {
      w->WitnessBigGroup = s.bigs[size_t(b)];
      JoinBig(*s.bigs[size_t(b)], w.get());
    }
    s.waiting.push_back(w.get());
    waiting.push_back(std::move(w));
  }
  if (releasedMember && !s.bigs.empty()) {
    // A member whose slot was released with its group.
    auto gone = NewSlot(n++);
    gone->WitnessBigGroup = s.bigs[0];
    JoinBig(*s.bigs[0], gone.get());
  }
  // Moves from the newest group back, so each group moved already holds its successors. Going
  // upwards would empty owned[1] first and dereference it on the next step. With five groups i
  // runs 4, 3, 2, 1; with one or none the body does not run.
  for (size_t i = owned.size(); i-- > 1;) owned[i - 1]->NextGroup = std::move(owned[i]);
  WitnessSmallGroup* cur = current < s.groups.size() ? s.groups[current] : nullptr;
  s.chain->InstallRestored(owned.empty() ? nullptr : std::move(owned[0]), cur, std::move(waiting));
  return s;
}

// Groups A A | B | B A | A A A, blocks across them, the first two groups
// confirmed and counted, the third confirmed with one uncounted block, the
// current group the fourth, the newest group without blocks.
std::vector<GroupSpec> Mixed() {
  // Eleven slots and seven blocks, heights 1 to 7 in slots 0, 1, 2, 3, 5, 6 and 8. Blocks 1 to 4
  // are counted, so lastCounted is 4; block 5 is uncounted in a confirmed group, and blocks 6 and
  // 7 are uncounted in the current group. The tests quote these positions as plain numbers, so a
  // change here must be carried into them.
  return {
      {{{0, true, true}, {0, true, true}}, true},
      {{{1, true, true}}, true},
      {{{1, true, true}, {0, false, false}, {0, true, false}}, true},
      {{{0, true, false}, {0, false, false}, {0, true, false}}, false},
      {{{0, false, false}, {0, false, false}}, false},
  };
}

go_protos::SnapshotWitnessChain Save(const Synthetic& s) {
  // A new Tokens restarts the counter for each save, which lets two saves of one state compare
  // equal.
  SnapshotChain::Tokens tokens;
  auto rec = SnapshotChain::toSnapshotWitnessChain(*s.chain, tokens);
  EXPECT_TRUE(rec) << (rec ? "" : rec.error().message());
  // Through the wire form, as a save and a restore see it.
  go_protos::SnapshotWitnessChain back;
  EXPECT_TRUE(back.Unmarshal(rec->Marshal()));
  return back;
}

// A restored graph, installed or not.
struct Graph {
  // Plain pointers, so one comparison serves both a graph still held by its RestoredWitnessChain
  // and one a chain already owns. The owner must outlive the view.
  WitnessSmallGroup* Oldest = nullptr;
  WitnessSmallGroup* Current = nullptr;
  std::vector<Witness*> NotGroup;
};

Graph ViewOf(const RestoredWitnessChain& r) {
  Graph g{r.Oldest.get(), r.Current, {}};
  for (const auto& w : r.NotGroup) g.NotGroup.push_back(w.get());
  return g;
}

Graph ViewOf(const WitnessChain& c) {
  Graph g{c.OldestGroup(), c.GetCurrGroup(), {}};
  for (const auto& w : c.WaitingWitnesses()) g.NotGroup.push_back(w.get());
  return g;
}

// The graph as lists, oldest first.
struct Walked {
  std::vector<WitnessSmallGroup*> groups;
  std::vector<Witness*> slots;
};

Walked Walk(const Graph& r) {
  Walked w;
  // Follows the owning NextGroup links, so the lists come out in the order of Synthetic's own
  // lists; pairing by index rests on that.
  for (WitnessSmallGroup* g = r.Oldest; g; g = g->NextGroup.get()) {
    w.groups.push_back(g);
    for (auto& s : g->Witness) w.slots.push_back(s.get());
  }
  return w;
}
Walked Walk(const RestoredWitnessChain& r) { return Walk(ViewOf(r)); }

// Gives the restored partner of a live object. Null stays null, while an object without a partner
// gives the address 1, which equals neither null nor a restored object, so the comparison fails
// instead of passing as a missing link. The result is for comparing, not for dereferencing.
template <class T>
T* Mapped(const std::map<const T*, T*>& m, const T* p) {
  if (!p) return nullptr;
  auto it = m.find(p);
  return it == m.end() ? reinterpret_cast<T*>(uintptr_t(1)) : it->second;
}

// Compares the restored graph with the saved one link by link. Blocks
// listed in trimmed left their slots.
void ExpectSameGraph(const Synthetic& s, const Graph& r, const std::set<const Block*>& trimmed = {}) {
  // The maps are filled before links are compared, so a link to an object further along the chain
  // can be checked. A failed ASSERT leaves this function only; the calling test goes on.
  Walked w = Walk(r);
  ASSERT_EQ(w.groups.size(), s.groups.size());
  ASSERT_EQ(w.slots.size(), s.slots.size());
  std::map<const WitnessSmallGroup*, WitnessSmallGroup*> gm;
  std::map<const Witness*, Witness*> sm;
  std::map<const Block*, Block*> bm;
  std::map<const Group*, Group*> rm;
  for (size_t i = 0; i < w.groups.size(); ++i) gm[s.groups[i]] = w.groups[i];
  for (size_t i = 0; i < w.slots.size(); ++i) {
    sm[s.slots[i]] = w.slots[i];
    const Block* ob = s.slots[i]->Block.get();
    if (ob && !trimmed.count(ob)) {
      ASSERT_TRUE(w.slots[i]->Block) << "slot " << i;
      bm[ob] = w.slots[i]->Block.get();
    }
  }
  ASSERT_EQ(r.NotGroup.size(), s.waiting.size());
  for (size_t i = 0; i < s.waiting.size(); ++i) sm[s.waiting[i]] = r.NotGroup[i];
  for (size_t i = 0; i < s.groups.size(); ++i) {
    if (s.groups[i]->BlockGroup) rm[s.groups[i]->BlockGroup.get()] = w.groups[i]->BlockGroup.get();
  }
  EXPECT_EQ(r.Current, Mapped(gm, s.chain->GetCurrGroup()));

  for (size_t i = 0; i < s.groups.size(); ++i) {
    const WitnessSmallGroup& o = *s.groups[i];
    const WitnessSmallGroup& g = *w.groups[i];
    SCOPED_TRACE("group " + std::to_string(o.Height));
    EXPECT_EQ(g.Height, o.Height);
    // Build sets Task to true, so false here shows that a restored group does not take the value
    // over.
    EXPECT_FALSE(g.Task.load());
    EXPECT_EQ(g.IsBuildGroup, o.IsBuildGroup);
    EXPECT_EQ(g.tag, o.tag);
    EXPECT_EQ(g.IsCount.load(), o.IsCount.load());
    EXPECT_EQ(g.PreGroup, Mapped(gm, o.PreGroup));
    EXPECT_EQ(g.NextGroup.get(), Mapped(gm, o.NextGroup.get()));
    EXPECT_EQ(g.BlockGroup.get(), Mapped(rm, o.BlockGroup.get()));
    ASSERT_EQ(g.Witness.size(), o.Witness.size());
    for (size_t k = 0; k < o.Witness.size(); ++k) EXPECT_EQ(g.Witness[k].get(), Mapped(sm, o.Witness[k].get()));
  }
  for (const auto& [o, g] : rm) {
    ASSERT_TRUE(g);
    EXPECT_EQ(g->Height, o->Height);
    EXPECT_EQ(g->PreGroup.lock().get(), Mapped(rm, o->PreGroup.lock().get()));
    EXPECT_EQ(g->NextGroup.lock().get(), Mapped(rm, o->NextGroup.lock().get()));
    ASSERT_EQ(g->Blocks.size(), o->Blocks.size());
    for (size_t k = 0; k < o->Blocks.size(); ++k) {
      if (trimmed.count(o->Blocks[k])) {
        EXPECT_EQ(g->Blocks[k]->Id, o->Blocks[k]->Id);
      } else {
        EXPECT_EQ(g->Blocks[k], Mapped(bm, o->Blocks[k]));
      }
    }
  }
  for (const auto& [o, b] : bm) {
    SCOPED_TRACE(o->Id);
    EXPECT_EQ(b->Id, o->Id);
    EXPECT_EQ(b->PreBlockID, o->PreBlockID);
    EXPECT_EQ(b->Height, o->Height);
    EXPECT_EQ(b->isCount.load(), o->isCount.load());
    // A link to a trimmed neighbour is not compared: with blocks 6 and 7 trimmed, the NextBlock of
    // block 5 goes unchecked.
    if (!trimmed.count(o->PreBlock)) EXPECT_EQ(b->PreBlock, Mapped(bm, o->PreBlock));
    if (!trimmed.count(o->NextBlock)) EXPECT_EQ(b->NextBlock, Mapped(bm, o->NextBlock));
    EXPECT_EQ(b->Group.get(), Mapped(rm, o->Group.get()));
    EXPECT_EQ(b->Witness, Mapped(sm, o->Witness));
  }
  // Runs of one big group share one restored big group; runs apart do not.
  std::map<const WitnessBigGroup*, std::set<const WitnessBigGroup*>> runsOf;
  const WitnessBigGroup* prevO = nullptr;
  const WitnessBigGroup* prevR = nullptr;
  for (size_t i = 0; i < s.slots.size(); ++i) {
    const Witness& o = *s.slots[i];
    const Witness& g = *w.slots[i];
    SCOPED_TRACE("slot " + std::to_string(i));
    EXPECT_EQ(g.Addr, o.Addr);
    EXPECT_EQ(g.Puk, o.Puk);
    EXPECT_EQ(g.Score, o.Score);
    EXPECT_EQ(g.VoteNum, o.VoteNum);
    EXPECT_EQ(g.BlockHeight, o.BlockHeight);
    EXPECT_EQ(g.CreateBlockTime, o.CreateBlockTime);
    EXPECT_EQ(g.CheckIsMining, o.CheckIsMining);
    EXPECT_EQ(g.SignExist, o.SignExist);
    EXPECT_EQ(g.createTime, o.createTime);
    EXPECT_EQ(g.sleepTime, o.sleepTime);
    EXPECT_TRUE(g.StopMining.load());
    ASSERT_EQ(g.Votes.size(), o.Votes.size());
    for (size_t k = 0; k < o.Votes.size(); ++k) {
      EXPECT_EQ(g.Votes[k].Witness, o.Votes[k].Witness);
      EXPECT_EQ(g.Votes[k].Addr, o.Votes[k].Addr);
      EXPECT_EQ(g.Votes[k].Vote, o.Votes[k].Vote);
    }
    ASSERT_EQ(g.CommunityVotes.size(), 1u);
    EXPECT_EQ(g.CommunityVotes[0].Witness, o.CommunityVotes[0].Witness);
    EXPECT_EQ(g.CommunityVotes[0].Addr, o.CommunityVotes[0].Addr);
    EXPECT_EQ(g.CommunityVotes[0].Scores, o.CommunityVotes[0].Scores);
    EXPECT_EQ(g.Group, Mapped(gm, o.Group));
    EXPECT_EQ(g.PreWitness, Mapped(sm, o.PreWitness));
    EXPECT_EQ(g.NextWitness, Mapped(sm, o.NextWitness));
    if (trimmed.count(o.Block.get())) EXPECT_FALSE(g.Block);
    if (!o.Block) EXPECT_FALSE(g.Block);
    const WitnessBigGroup* ob = o.WitnessBigGroup.get();
    const WitnessBigGroup* rb = g.WitnessBigGroup.get();
    // A restored slot must have a big group even if the live one has none; the content checks are
    // then skipped.
    ASSERT_TRUE(rb);
    if (!ob) continue;
    // Same content as the live one.
    ASSERT_EQ(rb->Witnesses.size(), ob->Witnesses.size());
    for (size_t k = 0; k < ob->Witnesses.size(); ++k) {
      EXPECT_EQ(rb->Witnesses[k].Addr(), ob->Witnesses[k].Addr());
      EXPECT_EQ(rb->Witnesses[k].Puk(), ob->Witnesses[k].Puk());
      EXPECT_EQ(rb->Witnesses[k].Score, ob->Witnesses[k].Score);
      EXPECT_EQ(rb->Witnesses[k].VoteNum, ob->Witnesses[k].VoteNum);
    }
    ASSERT_EQ(rb->WitnessBackup.size(), ob->WitnessBackup.size());
    for (size_t k = 0; k < ob->WitnessBackup.size(); ++k) {
      EXPECT_EQ(rb->WitnessBackup[k].Addr(), ob->WitnessBackup[k].Addr());
    }
    // A big group met again after another one is a new run. In Mixed the runs are slots 0 and 1,
    // slots 2 and 3, and slots 4 to 10, so slot 4 must not share the restored big group of slot 0
    // although the live slots share one. The set is read before rb is inserted, or the check would
    // find the entry just made.
    if (ob == prevO) EXPECT_EQ(rb, prevR) << "a run shares its big group";
    if (ob != prevO) EXPECT_FALSE(runsOf[ob].count(rb)) << "each run has a big group of its own";
    runsOf[ob].insert(rb);
    prevO = ob;
    prevR = rb;
    // The member entry of this slot is the slot itself.
    auto at = std::find(ob->Slots.begin(), ob->Slots.end(), &o);
    ASSERT_NE(at, ob->Slots.end());
    // The index comes from the live Slots and is used in the restored ones, so this also requires
    // that the member order is kept. Slot 4 of Mixed is member 2 of big group 0, after slots 0 and
    // 1.
    EXPECT_EQ(rb->Slots[size_t(at - ob->Slots.begin())], &g);
  }
  // Waiting slots: their records come from the newest slot's big group.
  for (size_t i = 0; i < s.waiting.size(); ++i) {
    const Witness& o = *s.waiting[i];
    const Witness& g = *r.NotGroup[i];
    EXPECT_EQ(g.Addr, o.Addr);
    EXPECT_EQ(g.WitnessBigGroup, w.slots.back()->WitnessBigGroup);
    const auto& ob = o.WitnessBigGroup;
    if (!ob) continue;
    auto at = std::find(ob->Slots.begin(), ob->Slots.end(), &o);
    ASSERT_NE(at, ob->Slots.end());
    EXPECT_EQ(g.WitnessBigGroup->Slots[size_t(at - ob->Slots.begin())], &g);
  }
}

TEST(SnapshotWitnessChainTest, RecordOfAMixedChain) {
  Synthetic s = Build(Mixed(), 2, 3, {0, 0});
  go_protos::SnapshotWitnessChain rec = Save(s);
  ASSERT_EQ(rec.Witness.size(), s.slots.size());
  // Newest first everywhere.
  EXPECT_EQ(rec.Witness.front().CreateBlockTime, s.slots.back()->CreateBlockTime);
  EXPECT_EQ(rec.Witness.back().CreateBlockTime, s.slots.front()->CreateBlockTime);
  ASSERT_EQ(rec.Block.size(), s.blocks.size());
  EXPECT_EQ(rec.Block.front().GetId(), s.blocks.back()->Id);
  ASSERT_EQ(rec.SmallGroup.size(), 5u);
  EXPECT_EQ(rec.SmallGroup.front().Height, 5u);
  // The current group (height 4) is at position 1.
  EXPECT_EQ(rec.CurrentSmallGroupIndex, 1);
  // Records from the newest confirmed group back.
  ASSERT_EQ(rec.Group.size(), 3u);
  EXPECT_EQ(rec.Group.front().Height, 3u);
  // Runs newest first: A (7 slots), B (2), A (2) - three records.
  ASSERT_EQ(rec.BigGroup.size(), 3u);
  EXPECT_EQ(rec.BigGroup[0].Keys.size(), 7u);
  EXPECT_EQ(rec.BigGroup[1].Keys.size(), 2u);
  EXPECT_EQ(rec.BigGroup[2].Keys.size(), 2u);
  EXPECT_EQ(rec.BigGroup[0].Keys[0], SnapshotChain::witnessKey(*s.slots.back()));
  EXPECT_EQ(rec.BigGroup[0].Keys[0], s.slots.back()->Addr.B58String() + "_" +
                                         std::to_string(s.slots.back()->CreateBlockTime));
  // Members: no block, no wait, no group height; the reserve with its
  // address and a wait of 1 only.
  for (const auto& m : rec.BigGroup[0].Witnesses) {
    EXPECT_FALSE(m.Block);
    EXPECT_EQ(m.SleepTime, 0);
    EXPECT_EQ(m.SmallGroupHeight, 0u);
    EXPECT_FALSE(m.PtrAddr.empty());
  }
  ASSERT_EQ(rec.BigGroup[0].WitnessBackup.size(), 2u);
  EXPECT_EQ(rec.BigGroup[0].WitnessBackup[0].GetAddr(), AddrOf(900).Bytes());
  EXPECT_EQ(rec.BigGroup[0].WitnessBackup[0].SleepTime, 1);
  EXPECT_EQ(rec.BigGroup[0].WitnessBackup[0].Score, 0u);
  ASSERT_EQ(rec.WitnessNotGroup.size(), 2u);
  EXPECT_TRUE(rec.BigGroupNotGroup);
  EXPECT_TRUE(rec.AllWitnessNotGroup.empty());
  // Identity tokens: distinct per slot, never a memory address, the same
  // for a slot wherever it appears, and the same in a second save.
  std::set<std::string> tokens;
  for (const auto& w : rec.Witness) tokens.insert(w.PtrAddr);
  for (const auto& w : rec.WitnessNotGroup) tokens.insert(w.PtrAddr);
  // Eleven chain slots and two waiting slots must give thirteen tokens; a smaller set means two
  // slots share one.
  EXPECT_EQ(tokens.size(), rec.Witness.size() + rec.WitnessNotGroup.size());
  for (const auto& t : tokens) EXPECT_LE(t.size(), 4u) << t;
  // Slots inside a group record stay oldest first, while the chain's list runs newest first.
  // Position 1 is group 4, whose first slot is slot 6; the list has slot 10 at 0 and therefore
  // slot 6 at 4.
  EXPECT_EQ(rec.SmallGroup[1].Witness[0].PtrAddr, rec.Witness[4].PtrAddr);
  EXPECT_EQ(Save(s), rec);
  // Slot record fields.
  const auto& newest = rec.Witness.front();
  EXPECT_EQ(newest.SmallGroupHeight, 5u);
  EXPECT_EQ(newest.CreateTime, s.slots.back()->createTime / 1'000'000'000);
  // A slot record leaves its big group out; the BigGroup entries name their slots through Keys.
  EXPECT_FALSE(newest.WitnessBigGroup);
  ASSERT_EQ(newest.CommunityVotes.size(), 1u);
  EXPECT_EQ(newest.CommunityVotes[0].GetWitness(), s.slots.back()->CommunityVotes[0].Witness.Bytes());
  EXPECT_EQ(newest.CommunityVotes[0].GetAddr(), s.slots.back()->CommunityVotes[0].Addr.Bytes());
}

TEST(SnapshotWitnessChainTest, RestoredGraphEqualsTheSavedOne) {
  Synthetic s = Build(Mixed(), 2, 3, {0, 0});
  auto r = SnapshotChain::toWitnessChain(Save(s), s.lastCounted, false);
  ASSERT_TRUE(r) << r.error().message();
  ExpectSameGraph(s, ViewOf(*r));
}

TEST(SnapshotWitnessChainTest, TrimDropsUncountedBlocksAboveTheCurrentBlock) {
  Synthetic s = Build(Mixed(), 2, 3, {0, 0});
  // Blocks of the current group and later that are not counted.
  std::set<const Block*> trimmed;
  // Collects the blocks of heights 6 and 7. isCount and height need no test here, since Mixed has
  // no counted block from this group on.
  for (WitnessSmallGroup* g = s.groups[3]; g; g = g->NextGroup.get()) {
    for (auto& w : g->Witness) {
      if (w->Block) trimmed.insert(w->Block.get());
    }
  }
  ASSERT_EQ(trimmed.size(), 2u);
  go_protos::SnapshotWitnessChain rec = Save(s);
  auto full = SnapshotChain::toWitnessChain(rec, s.lastCounted, true);
  ASSERT_TRUE(full);
  ExpectSameGraph(s, ViewOf(*full), trimmed);
  // The group's uncounted block before the current group stays.
  EXPECT_TRUE(Walk(*full).slots[5]->Block);
  // The light restore keeps them all.
  auto light = SnapshotChain::toWitnessChain(rec, s.lastCounted, false);
  ASSERT_TRUE(light);
  ExpectSameGraph(s, ViewOf(*light));
  // A counted block or one at the current height stays even when trimming.
  auto low = SnapshotChain::toWitnessChain(rec, s.blocks.back()->Height, true);
  ASSERT_TRUE(low);
  ExpectSameGraph(s, ViewOf(*low));
}

TEST(SnapshotWitnessChainTest, CurrentGroupNotMetGivesPositionZero) {
  // The current group is the oldest one, and the cut below takes it out of reach of the backward
  // links. Its NextGroup still owns the others, so the forward links stay.
  Synthetic s = Build(Mixed(), 2, 0, {0});
  // Cut the groups behind the second one, as the release does.
  s.groups[1]->PreGroup = nullptr;
  s.slots[2]->PreWitness = nullptr;
  s.blocks[2]->PreBlock = nullptr;
  s.groups[1]->BlockGroup->PreGroup.reset();
  go_protos::SnapshotWitnessChain rec = Save(s);
  EXPECT_EQ(rec.CurrentSmallGroupIndex, 0);
  EXPECT_EQ(rec.SmallGroup.size(), 4u);
  auto r = SnapshotChain::toWitnessChain(rec, 0, false);
  ASSERT_TRUE(r);
  // Position 0 is the newest group, so the current group comes back with height 5, not the height
  // 1 it had when saved.
  EXPECT_EQ(r->Current->Height, 5u);
  EXPECT_EQ(r->Oldest->Height, 2u);
}

TEST(SnapshotWitnessChainTest, SlotLimit) {
  const int limit = 3 * cfg::Witness_backup_group_new + 601;
  // 781 is 3 * 60 + 601, so this fails when the configured group size is no longer 60, rather than
  // letting the limit shift unnoticed.
  ASSERT_EQ(limit, 781);
  for (int n : {limit, limit + 1}) {
    std::vector<GroupSpec> spec;
    // Groups take three slots and the last one the rest: 781 gives 260 full groups and one of a
    // single slot, 782 one of two.
    for (int left = n; left > 0; left -= 3) spec.push_back({std::vector<SlotSpec>(size_t(std::min(left, 3)), {0})});
    Synthetic s = Build(spec, 1, 0, {}, false);
    SnapshotChain::Tokens tokens;
    auto rec = SnapshotChain::toSnapshotWitnessChain(*s.chain, tokens);
    if (n == limit) {
      ASSERT_TRUE(rec) << rec.error().message();
      EXPECT_EQ(rec->Witness.size(), size_t(limit));
    } else {
      ASSERT_FALSE(rec);
      EXPECT_EQ(rec.error(), kErrSnapshotTooBig);
      EXPECT_EQ(rec.error().message(), "snapshot size is too big");
    }
  }
}

TEST(SnapshotWitnessChainTest, WaitingSlotsOfAnotherBigGroupSkip) {
  struct Case {
    const char* name;
    int newestBig;
    std::vector<int> waiting;
    bool saves;
  };
  const Case cases[] = {
      {"same big group", 0, {0, 0}, true},
      {"neither has one", -1, {-1}, true},
      {"another big group", 0, {1}, false},
      {"none while the newest has one", 0, {-1}, false},
      {"one while the newest has none", -1, {0}, false},
  };
  for (const auto& c : cases) {
    // The newest slot is the second of group 2, and its neighbour is in big group 1. A waiting
    // slot of big group 1 is still refused when the newest slot is in big group 0, so occurring
    // somewhere in the chain is not enough.
    std::vector<GroupSpec> spec = {{{{0, true, true}}, true}, {{{1}, {c.newestBig}}}};
    Synthetic s = Build(spec, 2, 1, c.waiting);
    SnapshotChain::Tokens tokens;
    auto rec = SnapshotChain::toSnapshotWitnessChain(*s.chain, tokens);
    EXPECT_EQ(bool(rec), c.saves) << c.name;
    if (!rec) EXPECT_EQ(rec.error(), kErrSnapshotSkip) << c.name;
  }
}

TEST(SnapshotWitnessChainTest, BrokenChainsRefusedOnSave) {
  {
    WitnessChain empty{WitnessChainLinks{}};
    SnapshotChain::Tokens tokens;
    auto rec = SnapshotChain::toSnapshotWitnessChain(empty, tokens);
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error(), kErrSnapshotInternal);
  }
  Synthetic s = Build(Mixed(), 2, 3);
  // One slot without a group fails the save as a whole instead of being left out. The link is put
  // back at the end of the test.
  s.slots[1]->Group = nullptr;
  SnapshotChain::Tokens tokens;
  auto rec = SnapshotChain::toSnapshotWitnessChain(*s.chain, tokens);
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error(), kErrSnapshotInternal);
  EXPECT_EQ(rec.error().message(), "snapshot internal error");
  s.slots[1]->Group = s.groups[0];
}

TEST(SnapshotWitnessChainTest, BrokenRecordsRefusedOnRestore) {
  Synthetic s = Build(Mixed(), 2, 3, {0});
  const go_protos::SnapshotWitnessChain good = Save(s);
  // The undamaged record must restore first, so that each refusal below comes from the change made
  // by breakIt.
  ASSERT_TRUE(SnapshotChain::toWitnessChain(good, 0, true));
  struct Case {
    const char* name;
    std::function<void(go_protos::SnapshotWitnessChain&)> breakIt;
  };
  // Five groups have positions 0 to 4, so the group count is the first position past the end. In
  // the last case the record of slot 8 takes the block of slot 6, which leaves one block with two
  // slots and another with none.
  const Case cases[] = {
      {"no big group", [](auto& r) { r.BigGroup.clear(); }},
      {"current position below 0", [](auto& r) { r.CurrentSmallGroupIndex = -1; }},
      {"current position past the groups", [](auto& r) { r.CurrentSmallGroupIndex = int32_t(r.SmallGroup.size()); }},
      {"no groups", [](auto& r) { r.SmallGroup.clear(); }},
      {"waiting slot names no slot", [](auto& r) { r.WitnessNotGroup[0].PtrAddr = "ffff"; }},
      {"waiting slot names a chain slot", [](auto& r) { r.WitnessNotGroup[0].PtrAddr = r.Witness[0].PtrAddr; }},
      {"waiting slot named twice", [](auto& r) { r.WitnessNotGroup.push_back(r.WitnessNotGroup[0]); }},
      {"slot of a missing group", [](auto& r) { r.Witness[0].SmallGroupHeight = 99; }},
      {"two groups of one height", [](auto& r) { r.SmallGroup[1].Height = r.SmallGroup[0].Height; }},
      {"two slots one block", [](auto& r) { r.Witness[2].Block = r.Witness[4].Block; }},
  };
  for (const auto& c : cases) {
    go_protos::SnapshotWitnessChain r = good;
    c.breakIt(r);
    auto got = SnapshotChain::toWitnessChain(r, 0, true);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), kErrSnapshotInternal) << c.name;
  }
  // No slots at all needs no big group.
  go_protos::SnapshotWitnessChain bare;
  bare.SmallGroup.emplace_back().Height = 1;
  EXPECT_TRUE(SnapshotChain::toWitnessChain(bare, 0, true));
}

TEST(SnapshotWitnessChainTest, RegistryRoundTrip) {
  WitnessBackup wb;
  // Scores rise from 100 to 103 while votes fall from 40 to 10, so witness 3 has the fewest votes
  // until the total of 1000 set after the restore must bring it to the front.
  for (int i = 0; i < 4; ++i) {
    wb.addWitness(PukOf(i), 100 + i);
    wb.SetVoteNum(AddrOf(i), 10 * (4 - i));
  }
  wb.GetWitnessListSortOld();
  wb.AddBlackList(AddrOf(2));
  wb.AddBlackList(AddrOf(2));
  // One shared record goes into both the voter's table and the witness's list, as v1 does below.
  // The record writes the two tables apart, so the restore has to join them again.
  auto com = std::make_shared<VoteScore>(VoteScore{AddrOf(0), AddrOf(50), 30, 0});
  wb.SetVoteCommunityList(AddrOf(50), com);
  wb.SetVoteCommunity(AddrOf(0), {com});
  auto v1 = std::make_shared<VoteScore>(VoteScore{AddrOf(50), AddrOf(60), 5, 0});
  wb.SetVoteList(AddrOf(60), v1);
  wb.SetVote(AddrOf(50), {v1});
  wb.SetLightNode(AddrOf(70), std::make_shared<VoteScore>(VoteScore{AddrOf(50), AddrOf(70), 9, 0}));

  auto rec = SnapshotChain::toSnapshotWitnessBackup(&wb);
  ASSERT_TRUE(rec);
  go_protos::SnapshotWitnessBackup wire;
  ASSERT_TRUE(wire.Unmarshal(rec->Marshal()));
  // The address was added twice, and the record must keep that count, not just the membership.
  EXPECT_EQ(wire.Blacklist.at(AddrOf(2).Bytes()), 2u);
  auto back = SnapshotChain::toWitnessBackup(&wire);
  ASSERT_TRUE(back);
  auto want = wb.GetAllWitness();
  auto got = back->GetAllWitness();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Addr, want[i].Addr);
    EXPECT_EQ(got[i].Puk, want[i].Puk);
    EXPECT_EQ(got[i].Score, want[i].Score);
    EXPECT_EQ(got[i].VoteNum, want[i].VoteNum);
  }
  EXPECT_EQ(back->BlackListCount(AddrOf(2)), 2u);
  EXPECT_EQ(back->WitnessPuk(AddrOf(3)), PukOf(3));
  // A vote total written through the table reaches the list the election
  // sorts.
  back->SetVoteNum(AddrOf(3), 1000);
  EXPECT_EQ(back->GetWitnessListSortOld().Witnesses.front()->Addr, AddrOf(3));
  // Votes keep the witness and the voter apart.
  auto c = back->haveCommunityList(AddrOf(50));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Witness, AddrOf(0));
  EXPECT_EQ(c->Addr, AddrOf(50));
  auto light = back->haveLight(AddrOf(70));
  ASSERT_TRUE(light);
  EXPECT_EQ(light->Witness, AddrOf(50));
  EXPECT_EQ(light->Addr, AddrOf(70));
  // The voter's record and its community's list share one record again:
  // a withdrawal seen through one is seen through the other.
  back->DelVote(2, AddrOf(50), AddrOf(60), 5);
  EXPECT_FALSE(back->haveVoteList(AddrOf(60)));
  EXPECT_EQ(back->GetCommunityVote(AddrOf(50)), 0u);
  EXPECT_FALSE(SnapshotChain::toSnapshotWitnessBackup(nullptr));
  EXPECT_FALSE(SnapshotChain::toWitnessBackup(nullptr));
}


// ---- the chain's participants

constexpr char kTookLine[] = ">>>>>> Snapshot[反序列化] 主链反序列化耗时(ms):";

// A chain holding the mixed witness chain, a registry, a ledger and
// counters.
struct SavedChain {
  // Declared before s, which is installed in this chain's witness chain. s.owned is then empty,
  // and this member keeps the groups alive that s points to.
  std::shared_ptr<Chain> chain = NewChain(ChainOptions{});
  Synthetic s;
  SavedChain() {
    s = Build(Mixed(), 2, 3, {0, 0}, true, chain->WitnessChain.get());
    chain->WitnessBackup->addWitness(PukOf(1), 100000000000000);
    chain->WitnessBackup->AddBlackList(AddrOf(5));
    chain->Balance->depositWitness.Store(
        AddrOf(1).Bytes(), std::make_shared<const DepositInfo>(DepositInfo{AddrOf(1), AddrOf(1), 7, "w", 1}));
    chain->Balance->addrReward.Store(AddrOf(2).Bytes(), std::make_shared<const BigInt>(BigInt(99)));
    chain->Balance->SetCountTotal(4);
    chain->No.store(3);
    chain->SetStartingBlock(1, 1'600'000'000);
    chain->SetCurrentBlock(s.lastCounted, "block-4");
    chain->SetPulledStates(9);
    chain->SetHighestBlock(10);
    // True here, so the false expected after a restore cannot be a copied value.
    chain->SetSyncBlockFinish(true);
    chain->Parts()->StopSyncBlock.store(1);
  }
};

// As the import calls it: under the work-mode lock.
Result<std::string> SerializeUnderLock(Chain& chain, snapshot::SnapshotMgr& m) {
  // chain supplies the lock and m does the save: they are one object for the main participant,
  // while the light adapter is passed separately. The result is held until the lock has been given
  // back.
  WorkModeLock& lock = chain.WorkMode();
  lock.GetLock();
  auto out = m.SnapshotSerialize();
  lock.BackLock();
  return out;
}
Result<std::string> SerializeUnderLock(Chain& chain) { return SerializeUnderLock(chain, chain);
}

std::set<const Block*> Uncounted(const Synthetic& s, size_t fromGroup) {
  // fromGroup is an index, so 3 starts at the group of height 4 and gives blocks 6 and 7. Heights
  // are not tested, because the uncounted blocks of Mixed all lie above height 4.
  std::set<const Block*> out;
  for (size_t i = fromGroup; i < s.groups.size(); ++i) {
    for (auto& w : s.groups[i]->Witness) {
      if (w->Block && !w->Block->isCount.load()) out.insert(w->Block.get());
    }
  }
  return out;
}

TEST(ChainSnapshotTest, RestoreInstallsOnTheChain) {
  SavedChain a;
  auto bytes = SerializeUnderLock(*a.chain);
  ASSERT_TRUE(bytes) << bytes.error().message();
  for (bool light : {false, true}) {
    SCOPED_TRACE(light ? "light" : "full");
    auto b = NewChain(ChainOptions{});
    b->SetTemp(BlockHeadVO{});
    // Taken before the restore, so the checks below can tell new contents in the old objects from
    // new objects.
    BalanceManager* ledger = b->Balance.get();
    WitnessBackup* registry = b->WitnessBackup.get();
    rive2duraz::engine::testing::LogCapture log;
    Status st = light ? b->LightSnapshotDeSerialize(*bytes) : b->SnapshotDeSerialize(*bytes);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(log.Count(kTookLine), 1);
    EXPECT_EQ(log.Count(">>>>>> Snapshot[还原] 快照目标 当前高度:4,同步高度:9,最高高度:10"), 1);
    EXPECT_EQ(b->GetCurrentBlock(), 4u);
    EXPECT_EQ(b->GetCurrentBlockHash(), "block-4");
    EXPECT_EQ(b->GetPulledStates(), 9u);
    EXPECT_EQ(b->GetHighestBlock(), 10u);
    EXPECT_EQ(b->No.load(), 3u);
    EXPECT_EQ(b->GetStartingBlock(), 1u);
    EXPECT_EQ(b->GetStartBlockTime(), 1'600'000'000u);
    EXPECT_EQ(b->Parts()->StopSyncBlock.load(), 1);
    EXPECT_FALSE(b->SyncBlockFinish()) << "restored false whatever the record holds";
    EXPECT_FALSE(b->GetTemp());
    // The ledger and the registry the pool and the schedule point to hold
    // the restored state.
    EXPECT_EQ(b->Balance.get(), ledger);
    EXPECT_EQ(b->View().Ledger, ledger);
    EXPECT_EQ(b->WitnessBackup.get(), registry);
    EXPECT_EQ(ledger->CountTotal(), 4u);
    EXPECT_EQ(*ledger->addrReward.Load(AddrOf(2).Bytes()), BigInt(99));
    EXPECT_TRUE(registry->FindWitness(AddrOf(1)));
    EXPECT_EQ(registry->BlackListCount(AddrOf(5)), 1u);
    // The current group's and later uncounted blocks above the counted
    // height leave their slots in the full restore only.
    ExpectSameGraph(a.s, ViewOf(*b->WitnessChain), light ? std::set<const Block*>{} : Uncounted(a.s, 3));
    EXPECT_EQ(b->WitnessChain->GetCurrGroup()->Height, 4u);
  }
}

// The save writes the ledger's tables straight from the live tables: the
// bytes are the whole record's, with or without a ledger and registry.
TEST(ChainSnapshotTest, SaveEqualsTheRecordEncoded) {
  SavedChain a;
  // Fifty entries in each of two tables, so equal bytes also require both encodings to write the
  // entries in the same order.
  for (int i = 0; i < 50; ++i) {
    a.chain->Balance->witnessVote.Store(AddrOf(i).Bytes(), std::make_shared<const uint64_t>(uint64_t(i) * 1000));
    a.chain->Balance->depositVote.Store(
        AddrOf(i).Bytes(), std::make_shared<const DepositInfo>(DepositInfo{AddrOf(i), AddrOf(i + 1), 7, "v", 1}));
  }
  ChainSnapshotSource src;
  src.Counters = {3, 1, 1'600'000'000, 4, 9, 10, true, 1, "block-4"};
  src.Witnesses = a.chain->WitnessChain.get();
  src.Backup = a.chain->WitnessBackup.get();
  src.Balance = a.chain->Balance.get();
  // The absences add up: pass 0 has ledger and registry, pass 1 lacks the ledger, pass 2 lacks
  // both.
  for (int absent = 0; absent < 3; ++absent) {
    SCOPED_TRACE(absent);
    if (absent == 1) src.Balance = nullptr;
    if (absent == 2) src.Backup = nullptr;
    auto rec = SnapshotChain::snapshotRecord(src);
    ASSERT_TRUE(rec);
    auto bytes = SnapshotChain::snapshotSerialize(src);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, rec->Marshal());
  }
  src.Witnesses = nullptr;
  EXPECT_FALSE(SnapshotChain::snapshotSerialize(src));
}

TEST(ChainSnapshotTest, RefusedRecordLeavesTheChainAsItWas) {
  SavedChain a;
  auto bytes = SerializeUnderLock(*a.chain);
  ASSERT_TRUE(bytes);
  go_protos::SnapshotChain good;
  ASSERT_TRUE(good.Unmarshal(*bytes));
  auto b = NewChain(ChainOptions{});
  ASSERT_TRUE(b->LightSnapshotDeSerialize(*bytes));
  // The restore above left this false. Setting it to true exposes an attempt that resets the flag
  // before it refuses the record.
  b->SetSyncBlockFinish(true);
  auto before = SerializeUnderLock(*b);
  ASSERT_TRUE(before);
  struct Case {
    const char* name;
    std::function<void(go_protos::SnapshotChain&)> breakIt;
  };
  const Case cases[] = {
      {"no witness chain", [](auto& r) { r.WitnessChain = nullptr; }},
      {"no candidate record", [](auto& r) { r.WitnessBackup = nullptr; }},
      {"slots without a big group", [](auto& r) { r.WitnessChain->BigGroup.clear(); }},
      {"current position out of range", [](auto& r) { r.WitnessChain->CurrentSmallGroupIndex = 5; }},
      {"waiting slot names no slot", [](auto& r) { r.WitnessChain->WitnessNotGroup[1].PtrAddr = "zz"; }},
  };
  // Created after the restore that set up b, so that one is not counted. Five cases tried both
  // ways and the undecodable bytes make 11 calls.
  rive2duraz::engine::testing::LogCapture log;
  int calls = 0;
  for (const auto& c : cases) {
    go_protos::SnapshotChain r = good;
    // The chain holds 4 for both of these values, so anything installed ahead of the refusal would
    // show in the comparison with before.
    r.CurrentBlock = 99;
    r.Balance->CountTotal = 77;
    c.breakIt(r);
    for (bool light : {false, true}) {
      Status st = light ? b->LightSnapshotDeSerialize(r.Marshal()) : b->SnapshotDeSerialize(r.Marshal());
      ++calls;
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error(), kErrSnapshotInternal) << c.name;
    }
  }
  // Bytes that do not decode give the decoder's error; kErrSnapshotInternal stands for records
  // that decode but do not fit together.
  Status st = b->SnapshotDeSerialize(std::string("\x0a\xff\xff", 3));
  ++calls;
  ASSERT_FALSE(st);
  EXPECT_NE(st.error(), kErrSnapshotInternal);
  // Nothing changed, and every attempt logged its time.
  EXPECT_EQ(SerializeUnderLock(*b), before);
  EXPECT_TRUE(b->SyncBlockFinish());
  EXPECT_EQ(b->GetCurrentBlock(), 4u);
  EXPECT_EQ(log.Count(kTookLine), calls);
}

TEST(ChainSnapshotTest, ParticipantsInTheRegistry) {
  SavedChain a;
  auto light = std::make_shared<LightSnapshotAdapter>(a.chain);
  EXPECT_EQ(a.chain->SnapshotName(), "snapshot_chain");
  EXPECT_EQ(light->SnapshotName(), "light_snapshot_chain");
  EXPECT_TRUE(a.chain->SnapshotExtStorage()->empty());
  a.chain->SnapshotCallback(true);
  // One state, one record: the light one is the same.
  EXPECT_EQ(SerializeUnderLock(*a.chain, *light), SerializeUnderLock(*a.chain));

  // Declared before the stores, so it is destroyed after them.
  utils::testutil::TempDir dir{"chain_snapshot_participants"};
  auto mainStore = db::leveldb::LevelDB::Open(dir.Sub("data"));
  auto stateStore = db::leveldb::LevelDB::Open(dir.Sub("temp"));
  ASSERT_TRUE(mainStore && stateStore);
  db::LevelDB = mainStore->get();
  db::LevelTempDB = stateStore->get();
  snapshot::ResetForTest();
  ASSERT_TRUE(snapshot::Add(a.chain));
  ASSERT_TRUE(snapshot::Add(light));
  WorkModeLock& lock = a.chain->WorkMode();
  // The save serialises both participants from the live chain, so the lock is held across the
  // whole call.
  lock.GetLock();
  Status saved = snapshot::Save(db::ProcessStores(), 5);
  lock.BackLock();
  ASSERT_TRUE(saved) << saved.error().message();
  for (const char* name : {"snapshot_chain", "light_snapshot_chain"}) {
    auto stored = db::LevelTempDB->Get(std::string(cfg::DBKEY_snapshot) + name);
    ASSERT_TRUE(stored && *stored) << name;
    auto b = NewChain(ChainOptions{});
    // The full restore accepts either entry, because both participants write the same record.
    ASSERT_TRUE(b->SnapshotDeSerialize(**stored)) << name;
    EXPECT_EQ(b->GetHighestBlock(), 10u);
  }
  snapshot::ResetForTest();
  // The stores end with this function, so the global pointers, which do not own them, are cleared
  // first.
  db::LevelDB = db::LevelTempDB = nullptr;
}

}  // namespace
}  // namespace snapshot_chain_test
}  // namespace zelb_chain::mining
