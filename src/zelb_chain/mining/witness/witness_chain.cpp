/*
 * Keeps the production schedule: elected slots wait in a queue, are cut into groups, get their
 * block times and join a linked list of groups, along which the current-group pointer moves as
 * blocks arrive. Timers armed per slot run the build and supplement tasks, and a running task
 * holds its slot's life lock so that no other thread can free the slot under it. Builders that
 * take buildGroupMu_ call helpers that take no lock, because the mutex is not re-entrant. Old
 * groups are released together once the plain pointers leading back to them are cut.
 */
#include "zelb_chain/mining/witness/witness_chain.h"

#include <time.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "rive2duraz/engine/log.h"
#include "rive2duraz/ntp/ntp.h"
#include "utils/pool_timer.h"
#include "utils/time_text.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/mining/witness/chain_view.h"

namespace zelb_chain::mining {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

namespace {

// Raised in constructors and lowered in destructors, which may run on different threads, hence
// atomic.
std::atomic<int64_t> liveSmallGroups{0}, liveSlots{0}, liveBlocks{0}, liveGroups{0};

// The block time in whole seconds.
int64_t BlockSeconds() {
  // The cast drops the fraction: a block time of 2500 ms counts as 2 seconds here, while
  // BuildMiningTime works with the full nanoseconds.
  return static_cast<int64_t>(std::chrono::duration<double>(cfg::Settings().Mining_block_time).count());
}

int64_t UnixSeconds(int64_t nanos) { return nanos / 1'000'000'000; }

}  // namespace

WitnessLiveCounts LiveWitnessObjects() {
  // The four counters are read one after another, so the result is one consistent picture only
  // while no other thread makes or frees these objects.
  return {liveSmallGroups.load(), liveSlots.load(), liveBlocks.load(), liveGroups.load()};
}

Group::Group() { liveGroups.fetch_add(1); }
Group::~Group() { liveGroups.fetch_sub(1); }
Block::Block() { liveBlocks.fetch_add(1); }
Block::~Block() { liveBlocks.fetch_sub(1); }

// The slot whose task runs on this thread, if any.
thread_local const Witness::Life* runningLife = nullptr;

Witness::Witness() { liveSlots.fetch_add(1); }
// Ends the slot in a fixed order: pending timers are stopped, the election's entry for this slot
// is nulled, then the life lock is taken exclusively, which waits for a running task to finish. A
// task that starts later finds alive false and returns without touching the slot.
Witness::~Witness() {
  {
    std::lock_guard lock(timerMu_);
    if (buildTimer_) buildTimer_->Stop();
    for (auto& t : otherTimers_) t->Stop();
  }
  if (WitnessBigGroup) {
    for (auto& s : WitnessBigGroup->Slots) {
      // The election record is shared by its slots and can outlive this one, so its plain pointer
      // must not be left dangling.
      if (s == this) s = nullptr;
    }
  }
  // When the slot is ended from inside its own task, this thread already holds life_->mu shared,
  // and asking for the exclusive side would block forever.
  if (runningLife != life_.get()) {
    std::unique_lock lock(life_->mu);
    life_->alive.store(false);
  } else {
    life_->alive.store(false);  // our own task ends us; it holds the shared side
  }
  liveSlots.fetch_sub(1);
}

Block* Witness::SetBlock(std::unique_ptr<::zelb_chain::mining::Block> b) {
  // The back link is set before ownership moves in. A block already on the slot is destroyed by
  // the assignment, so pointers to it must be gone by then.
  b->Witness = this;
  Block = std::move(b);
  return Block.get();
}

void Witness::Stop() {
  // The flag goes up before the timer is cancelled: a build task that has fired but not yet
  // checked the flag still gives up.
  StopMining.store(true);
  std::lock_guard lock(timerMu_);
  if (buildTimer_) buildTimer_->Stop();
}

void Witness::KeepTimer(bool build, std::shared_ptr<utils::PoolTimer> t) {
  std::lock_guard lock(timerMu_);
  if (build) {
    // A slot has at most one pending build task; a new one replaces the old.
    if (buildTimer_) buildTimer_->Stop();
    buildTimer_ = std::move(t);
    return;
  }
  // A dropped handle would disarm its timer: handles stay with the slot.
  otherTimers_.push_back(std::move(t));
}

WitnessSmallGroup::WitnessSmallGroup() { liveSmallGroups.fetch_add(1); }

WitnessSmallGroup::~WitnessSmallGroup() {
  // Each successor is detached from its own successor before it is freed, so its destructor finds
  // NextGroup null. Destruction depth stays constant however long the list is, where the default
  // member destruction would recurse once per group.
  auto next = std::move(NextGroup);
  while (next) {
    auto after = std::move(next->NextGroup);
    next.reset();
    next = std::move(after);
  }
  liveSmallGroups.fetch_sub(1);
}

bool WitnessSmallGroup::FirstWitness() const {
  // A group without slots also answers true.
  for (const auto& w : Witness) {
    if (w->Block) return false;
  }
  return true;
}

WitnessChain::WitnessChain(WitnessChainLinks links) : links_(std::move(links)) {
  // Parts and Tasks are filled in when not given, because later code dereferences both without a
  // check.
  if (!links_.Parts) links_.Parts = std::make_shared<ChainParts>();
  if (!links_.Tasks) links_.Tasks = std::make_shared<MiningTasks>();
}

WitnessChain::~WitnessChain() {
  // The slots first: their end waits for running tasks, which may still use
  // the rest of the chain.
  oldest_.reset();
  witnessNotGroup.clear();
}

std::optional<AddressCoin> WitnessChain::Coinbase() const {
  if (!links_.Keystore) return std::nullopt;
  auto cb = links_.Keystore->GetCoinbase();
  if (!cb) return std::nullopt;
  return cb->Addr;
}

int64_t WitnessChain::NowNanos() const {
  if (links_.NtpNanos) return links_.NtpNanos();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(rive2duraz::ntp::GetNtpTime().time_since_epoch())
      .count();
}

WitnessSmallGroup* WitnessChain::LastGroup() const {
  // Starting at the current group shortens the walk; the oldest group serves while no current one
  // is set.
  WitnessSmallGroup* g = WitnessGroup ? WitnessGroup : oldest_.get();
  if (!g) return nullptr;
  while (g->NextGroup) g = g->NextGroup.get();
  return g;
}

// Takes the next group's slots from the waiting queue, holding one election at most to refill it.
// An address appears at most once in the result, so it may hold fewer than n slots when the queue
// is full of repeats. Example with n = 2 and the queue A, A, B: A and B are taken, and the second
// A is back at the head for the next group.
std::vector<std::unique_ptr<Witness>> WitnessChain::GetOneGroupWitness() {
  uint64_t n = links_.Backup ? links_.Backup->GetBackupWitnessTotal() : 0;
  if (n > cfg::Mining_group_max) n = cfg::Mining_group_max;
  if (n < cfg::Mining_group_min) n = cfg::Mining_group_min;
  if (witnessNotGroup.size() < n) {
    auto elected = links_.Backup ? links_.Backup->CreateWitnessGroup() : std::vector<std::unique_ptr<Witness>>{};
    // Without newly elected witnesses nothing is taken, and those already waiting stay in the
    // queue.
    if (elected.empty()) return {};
    for (auto& w : elected) witnessNotGroup.push_back(std::move(w));
  }
  std::vector<std::unique_ptr<Witness>> taken;
  std::deque<std::unique_ptr<Witness>> aside;
  while (!witnessNotGroup.empty() && taken.size() < n) {
    auto w = std::move(witnessNotGroup.front());
    witnessNotGroup.pop_front();
    bool repeat = std::any_of(taken.begin(), taken.end(), [&](const auto& t) { return t->Addr == w->Addr; });
    if (repeat) {
      aside.push_back(std::move(w));
    } else {
      taken.push_back(std::move(w));
    }
  }
  // The set-aside witnesses head the waiting list, in the order met.
  while (!aside.empty()) {
    // Pushing from the back of aside to the front of the queue keeps the order: x, y set aside end
    // up as x, y, followed by the rest.
    witnessNotGroup.push_front(std::move(aside.back()));
    aside.pop_back();
  }
  for (size_t i = 0; i < taken.size(); ++i) {
    // Only links inside the group are made here; the first slot's PreWitness and the last slot's
    // NextWitness stay null until AdditionalWitnessBackup joins the group to the list.
    taken[i]->PreWitness = i > 0 ? taken[i - 1].get() : nullptr;
    taken[i]->NextWitness = i + 1 < taken.size() ? taken[i + 1].get() : nullptr;
  }
  return taken;
}

// Appends one group to the end of the schedule and returns it, or null with the schedule's groups
// unchanged when no witness is available. It takes no lock itself: the builders call it with
// buildGroupMu_ held.
WitnessSmallGroup* WitnessChain::AdditionalWitnessBackup() {
  WitnessSmallGroup* last = LastGroup();
  auto taken = GetOneGroupWitness();
  if (taken.empty()) {
    Log().Info("Too few witnesses current:{} min:{}", 0, 1);
    return nullptr;
  }
  int64_t t = 0;
  // Times continue from the last slot of the previous group: after a slot at 100 with a block time
  // of 1 second, three new slots get 101, 102 and 103. Without a previous group the count starts
  // from 0.
  if (last && !last->Witness.empty()) t = last->Witness.back()->CreateBlockTime;
  for (auto& w : taken) {
    t += BlockSeconds();
    w->CreateBlockTime = t;
  }
  auto g = std::make_unique<WitnessSmallGroup>();
  g->PreGroup = last;
  g->Height = last ? last->Height + 1 : 1;
  g->tag = last ? !last->tag : false;
  // The group lives on the heap, so this pointer stays valid when the owning unique_ptr is moved
  // into the list below.
  for (auto& w : taken) w->Group = g.get();
  g->Witness = std::move(taken);
  WitnessSmallGroup* out = g.get();
  if (last) {
    if (!last->Witness.empty()) {
      Witness* tail = last->Witness.back().get();
      // Slots form one doubly linked list across group borders; StopAllMining and the address
      // lookups rely on it to walk from the current group into later ones.
      tail->NextWitness = out->Witness.front().get();
      out->Witness.front()->PreWitness = tail;
    }
    last->NextGroup = std::move(g);
  } else {
    oldest_ = std::move(g);
  }
  std::string text = "----\n";
  for (const auto& w : out->Witness) {
    text += fmt::format("wg:{} {} {} {}\n", out->Height, w->Addr.B58String(),
                        utils::FormatTimeToSecond(w->CreateBlockTime), w->VoteNum);
  }
  text += "----";
  Log().Info("{}", text);
  publishHeights();
  return out;
}

void WitnessChain::SetCurrGroup(WitnessSmallGroup* g) {
  WitnessGroup = g;
  publishHeights();
}

// Publishes the heights GroupHeights reads from other threads, so it must run after each change of
// the current group or of the list's end. With the current group at 5 and the last at 8 it
// publishes 5 and 7; with the current group last, at 8, it publishes 8 twice.
void WitnessChain::publishHeights() {
  if (!WitnessGroup) {
    hasGroup_.store(false);
    return;
  }
  WitnessSmallGroup* last = LastGroup();
  const uint64_t h = WitnessGroup->Height;
  const uint64_t beforeLast = (last == WitnessGroup || !last->PreGroup) ? h : last->PreGroup->Height;
  currHeight_.store(h);
  beforeLastHeight_.store(beforeLast);
  // Set last, so a reader that sees the first true finds heights already stored.
  hasGroup_.store(true);
}

// The current group must be null or one of the groups owned by oldest, since only a plain pointer
// to it is kept.
void WitnessChain::InstallRestored(std::unique_ptr<WitnessSmallGroup> oldest, WitnessSmallGroup* current,
                                   std::deque<std::unique_ptr<Witness>> notGroup) {
  // The restored blocks load through this schedule.
  for (WitnessSmallGroup* g = oldest.get(); g; g = g->NextGroup.get()) {
    for (auto& w : g->Witness) {
      if (w && w->Block) w->Block->Schedule = this;
    }
    for (auto& b : g->Dropped) {
      if (b) b->Schedule = this;
    }
  }
  for (auto& w : notGroup) {
    if (w && w->Block) w->Block->Schedule = this;
  }
  // The old objects are held aside until the chain points at the new ones, so WitnessGroup does
  // not refer to a freed group while their slots end.
  auto oldGroups = std::exchange(oldest_, std::move(oldest));
  auto oldWaiting = std::exchange(witnessNotGroup, std::move(notGroup));
  WitnessGroup = current;
  publishHeights();
  // As in the destructor: the slots end first.
  oldGroups.reset();
  oldWaiting.clear();
}

std::optional<std::pair<uint64_t, uint64_t>> WitnessChain::GroupHeights() const {
  if (!hasGroup_.load()) return std::nullopt;
  return std::pair<uint64_t, uint64_t>(currHeight_.load(), beforeLastHeight_.load());
}

WitnessSmallGroup* WitnessChain::appendGroupLocked() {
  WitnessSmallGroup* g = AdditionalWitnessBackup();
  // The very first group built becomes the current one. After a failed append g is null and the
  // current group stays unset.
  if (!WitnessGroup) WitnessGroup = g;
  publishHeights();
  return g;
}

// Tops up the groups lying after the current one; with first set it adds just one. The target m is
// the larger of Witness_backup_group and a third of the backup total, and c counts the groups
// already ahead. With m = 10, c = 7 adds 3 groups, c = 10 adds none and c = 12 adds one.
void WitnessChain::BuildWitnessGroup(bool first, bool /*isPrint*/) {
  std::lock_guard lock(buildGroupMu_);
  int64_t n = 1;
  if (!first) {
    uint64_t total = links_.Backup ? links_.Backup->GetBackupWitnessTotal() : 0;
    int64_t m = std::max<int64_t>(cfg::Witness_backup_group, static_cast<int64_t>(total / 3));
    int64_t c = 0;
    if (WitnessGroup) {
      for (auto* g = WitnessGroup->NextGroup.get(); g; g = g->NextGroup.get()) ++c;
    }
    n = c > m ? 1 : m - c;
  }
  for (int64_t i = 0; i < n; ++i) appendGroupLocked();
}

// Extends the schedule until its last slot lies in the future, leaving the current group as it is.
// Example with groups of three slots one second apart, last slot at 105 and network time 110: the
// groups ending at 108 and 111 are added, then the loop stops.
void WitnessChain::BuildWitnessGroupSupplemental() {
  std::lock_guard lock(buildGroupMu_);
  WitnessSmallGroup* last = LastGroup();
  while (last && !last->Witness.empty() &&
         UnixSeconds(NowNanos()) >= last->Witness.back()->CreateBlockTime) {
    // A failed election would leave the last group unchanged and the loop without an end.
    if (!AdditionalWitnessBackup()) break;
    last = LastGroup();
  }
  Log().Info("未超时");
}

void WitnessChain::CompensateWitnessGroupByGroupHeight(uint64_t groupHeight) {
  std::lock_guard lock(buildGroupMu_);
  Log().Info("CompensateWitnessGroupByGroupHeight build group height:{}", groupHeight);
  WitnessSmallGroup* last = LastGroup();
  uint64_t v = last ? last->Height : 1;
  // Each pass adds one group: with the last height 5 and groupHeight 8, groups 6, 7 and 8 are
  // appended.
  while (v < groupHeight) {
    Log().Info("start build group height:{}", v);
    ++v;
    if (!appendGroupLocked()) break;
  }
}

// Makes sure the group of this height exists, without moving the current group. It searches
// backward or forward from the current one and appends only when the list ends too early.
void WitnessChain::BuildBlockGroupForGroupHeight(uint64_t groupHeight, const std::string* /*blockhash*/) {
  std::lock_guard lock(buildGroupMu_);
  WitnessSmallGroup* g = WitnessGroup;
  if (!g) return;
  while (g->Height > groupHeight) {
    // The list begins above the wanted height, and older groups are not rebuilt.
    if (!g->PreGroup) return;
    g = g->PreGroup;
  }
  while (g->Height < groupHeight && g->NextGroup) g = g->NextGroup.get();
  while (g->Height < groupHeight) {
    g = appendGroupLocked();
    if (!g) return;
  }
}

// Brings the schedule up to the network time after loading: missing groups first, then the node's
// witness status, then the timers, and SyncBlockFinish last, when the schedule is ready.
void WitnessChain::CompensateWitnessGroup() {
  BuildWitnessGroupSupplemental();
  ChainView view;
  view.Stores = links_.Stores;
  view.Keystore = links_.Keystore;
  view.FindWitness = links_.FindWitness;
  view.FindWitnessInBlackList = links_.FindWitnessInBlackList;
  view.FirstGroupWalk = [this] { return ComingSlotAddrs(); };
  if (GetWitnessStatus(view).IsBackup) links_.Parts->AlreadyMining.store(true);
  // BuildMiningTime passes over groups whose Task flag is set. Stopping first clears that flag for
  // groups holding one of the node's own later slots, so their tasks are armed afresh.
  StopAllMining();
  // BuildMiningTime always succeeds.
  (void)BuildMiningTime();
  links_.Parts->SyncBlockFinish.store(true);
  Log().Info("加载链端，补组完成");
}

// Advances the schedule after a block. A block of group height 1 fixes the current group and moves
// on at once; for later blocks the current group moves when the block opens a group other than its
// predecessor's.
void WitnessChain::BuildBlockGroup(const BlockHeadVO& bhvo, Witness* preWitness) {
  if (bhvo.BH.GroupHeight == 1) {
    if (WitnessGroup) WitnessGroup->BuildGroup(nullptr);
    // The following group has to exist before it can become current; the second call then refills
    // the groups ahead of the new position.
    BuildWitnessGroup(false, false);
    if (WitnessGroup) SetCurrGroup(WitnessGroup->NextGroup.get());
    BuildWitnessGroup(false, true);
    return;
  }
  if (!preWitness || !preWitness->Group) return;
  Witness* found = FindWitnessForBlock(bhvo);
  if (!found) return;
  bool isNew = bhvo.BH.GroupHeight != preWitness->Group->Height;
  // Group height 2 is left out because the branch for height 1 has already moved the current group
  // forward.
  if (isNew && bhvo.BH.GroupHeight != 2) SetCurrGroup(found->Group);
  BuildWitnessGroup(false, isNew);
}

// Arms one timer for the slot. The callback holds plain pointers to the chain and the slot, but
// shares ownership of the life record, so the lock stays valid even after the slot is gone.
void WitnessChain::startTask(MiningTaskKind kind, Witness& slot, std::chrono::nanoseconds wait) {
  // A slot stopped earlier may be started again, and the old stop flag would cancel the new build
  // task.
  if (kind == MiningTaskKind::SyncBuildBlock) slot.StopMining.store(false);
  links_.Tasks->Started(kind, slot, wait);
  auto tasks = links_.Tasks;
  Witness* w = &slot;
  auto timer = utils::PoolTimer::After(wait, [this, tasks, w, kind, life = slot.LifeOf()] {
    // The shared side lets both tasks of a slot run at once while its destructor waits for them.
    // The slot pointer may be used only after the alive check that follows.
    std::shared_lock lock(life->mu);
    if (!life->alive.load()) return;
    if (kind == MiningTaskKind::SyncBuildBlock && w->StopMining.load()) return;
    // The previous value is restored afterwards, so a task run inside another on the same thread
    // leaves the outer one's mark intact.
    const Witness::Life* outer = runningLife;
    runningLife = life.get();
    tasks->Run(kind, *this, *w);
    runningLife = outer;
  });
  slot.KeepTimer(kind == MiningTaskKind::SyncBuildBlock, std::move(timer));
}

// Arms the tasks of each slot without a block, from the current group onward. For a slot starting
// at 100 s with a 1 second block time: at 98.5 s the wait is 1.5 s, at 100.4 s it is 0, and from
// 101 s the slot is overdue and gets only the supplement task, at once.
Status WitnessChain::BuildMiningTime() {
  auto coinbase = Coinbase();
  using std::chrono::nanoseconds;
  const int64_t blockNanos = std::chrono::duration_cast<nanoseconds>(cfg::Settings().Mining_block_time).count();
  for (WitnessSmallGroup* g = WitnessGroup; g; g = g->NextGroup.get()) {
    // Checked once per group, so setting the flag for one slot below does not keep the group's
    // remaining slots from being armed.
    if (g->Task.load()) continue;
    for (auto& slot : g->Witness) {
      if (slot->Block) continue;
      links_.Parts->StopSyncBlock.store(0);
      // One reading of the network time per slot: the wait is fixed here and
      // then left to the steady clock of the timers.
      const int64_t now = NowNanos();
      const int64_t start = slot->CreateBlockTime * 1'000'000'000;
      int64_t wait = 0;
      if (start > now) {
        wait = start - now;
      } else if (now - start >= blockNanos) {
        g->Task.store(true);
        startTask(MiningTaskKind::SupplementBuildGroup, *slot, nanoseconds(0));
        continue;
      }
      // The wait is in nanoseconds. A slot whose time has already begun has wait 0 and gets a
      // build task only on a node with InitNode set.
      if (cfg::Settings().InitNode || wait > 20) {
        g->Task.store(true);
        // Only the node's own slots get a build task; the supplement task is armed for other
        // witnesses' slots too.
        if (coinbase && slot->Addr == *coinbase) startTask(MiningTaskKind::SyncBuildBlock, *slot, nanoseconds(wait));
        startTask(MiningTaskKind::SupplementBuildGroup, *slot, nanoseconds(wait));
      } else {
        startTask(MiningTaskKind::SupplementBuildGroup, *slot, nanoseconds(wait));
        Log().Warn("There's too little time for a block {} {}", LocalTimeText(start), LocalTimeText(now));
      }
    }
  }
  return {};
}

void WitnessChain::StopAllMining() {
  auto coinbase = Coinbase();
  if (!WitnessGroup || WitnessGroup->Witness.empty()) return;
  // The walk begins after the current group's first slot, which is therefore not stopped, and
  // crosses into later groups.
  for (Witness* w = WitnessGroup->Witness.front()->NextWitness; w && w->Group; w = w->NextWitness) {
    if (!w->Group->Task.load() || !coinbase || !(w->Addr == *coinbase)) continue;
    w->Stop();
    // Clearing the flag makes the loop skip the rest of this group. GetOneGroupWitness puts no
    // address twice into a group, so no second slot of the node is passed over there.
    w->Group->Task.store(false);
  }
}

// Returns the nearest coming slot of the address; the current group's first slot is not looked at.
Witness* WitnessChain::FindWitnessByAddr(const AddressCoin& addr) const {
  if (!WitnessGroup || WitnessGroup->Witness.empty()) return nullptr;
  for (Witness* w = WitnessGroup->Witness.front()->NextWitness; w && w->Group; w = w->NextWitness) {
    if (w->Addr == addr) return w;
  }
  return nullptr;
}

bool WitnessChain::FindWitness(const AddressCoin& addr) const { return FindWitnessByAddr(addr) != nullptr; }

std::vector<AddressCoin> WitnessChain::ComingSlotAddrs() const {
  std::vector<AddressCoin> out;
  if (!WitnessGroup || WitnessGroup->Witness.empty()) return out;
  for (Witness* w = WitnessGroup->Witness.front()->NextWitness; w && w->Group; w = w->NextWitness) {
    out.push_back(w->Addr);
  }
  return out;
}

Witness* WitnessChain::GetCurrGroupLastWitness() const {
  if (!WitnessGroup || WitnessGroup->Witness.empty()) return nullptr;
  // The backward links cross group borders, so the result may belong to an earlier group.
  for (Witness* w = WitnessGroup->Witness.back().get(); w; w = w->PreWitness) {
    if (w->WitnessBigGroup) return w;
  }
  return nullptr;
}

// Releases the groups older than the one holding the block 300 links behind the tip. The tip is
// the last block of the newest group with a chosen chain. That whole group is kept, and with a
// shorter chain nothing is freed.
void WitnessChain::GCWitness() {
  WitnessSmallGroup* g = LastGroup();
  while (g && !g->BlockGroup) g = g->PreGroup;
  if (!g || g->BlockGroup->Blocks.empty()) return;
  Block* b = g->BlockGroup->Blocks.back();
  for (int i = 0; i < 300; ++i) {
    if (!b->PreBlock) return;
    b = b->PreBlock;
  }
  WitnessSmallGroup* cut = b->Witness ? b->Witness->Group : nullptr;
  if (!cut) return;
  // Read before the link is cut: the previous group owns the kept part of the list and is needed
  // below to hand it over.
  WitnessSmallGroup* owner = cut->PreGroup;
  cut->PreGroup = nullptr;
  if (cut->BlockGroup) cut->BlockGroup->PreGroup.reset();
  if (!cut->Witness.empty()) {
    Witness* first = cut->Witness.front().get();
    if (first->Block) {
      first->Block->Witness->PreWitness = nullptr;
      if (first->Block->Group) first->Block->Group->PreGroup.reset();
      first->Block->PreBlock = nullptr;
    }
    first->PreWitness = nullptr;
  }
  // Any other link of the kept group that still reaches back: a block whose
  // previous block sits in an older group (the first slot had none), or a
  // chain record linked to an older chain.
  auto cutBack = [cut](Block* blk) {
    // A previous block inside the kept group remains linked; any other would be freed below and
    // leave a dangling pointer.
    if (blk->PreBlock && (!blk->PreBlock->Witness || blk->PreBlock->Witness->Group != cut)) blk->PreBlock = nullptr;
    if (blk->Group) blk->Group->PreGroup.reset();
  };
  for (auto& w : cut->Witness) {
    if (w->Block) cutBack(w->Block.get());
  }
  // Blocks taken off their slots live as long as the group, so their links need cutting as well.
  for (auto& d : cut->Dropped) cutBack(d.get());
  if (!owner) return;  // the cut group is the oldest already
  // The kept groups are moved out of their owner first, because the destructor of the older groups
  // frees every successor it can still reach. The chain already points at the new oldest group
  // when they go.
  auto kept = std::move(owner->NextGroup);
  auto older = std::move(oldest_);
  oldest_ = std::move(kept);
  older.reset();
}

std::string LocalTimeText(int64_t unixNanos) {
  time_t secs = static_cast<time_t>(unixNanos / 1'000'000'000);
  int64_t frac = unixNanos % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 give a negative remainder: -1 ns becomes
  // second -1 with fraction 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  struct tm tm {};
  if (!localtime_r(&secs, &tm)) return {};
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 5,000,000 ns is 005000000 and prints as
    // .005.
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is split off first so that hours and minutes both come out positive: -12600 seconds
  // prints as -0330.
  if (off < 0) off = -off;
  out += fmt::format(" {}{:02}{:02} {}", sign, off / 3600, (off % 3600) / 60, tm.tm_zone ? tm.tm_zone : "");
  return out;
}

}  // namespace zelb_chain::mining
