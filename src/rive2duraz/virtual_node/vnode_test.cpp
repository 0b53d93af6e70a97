#include "rive2duraz/virtual_node/vnode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/virtual_node/testing/fixtures.h"

namespace rive2duraz::virtual_node {
namespace {

using namespace std::chrono_literals;
using engine::testing::Eventually;
using testing::A;
using testing::Info;
using testing::Ring;

// A virtual node with its own queues and area latch. Unless the test sets
// the latch its search task stays in the area's convergence wait, so the
// search trigger can be watched without the task taking it.
struct Fixture {
  explicit Fixture(AddressNet owner = A(0), uint64_t index = 0, Timing timing = {.second = 1ms})
      : vnode(Vnode::NewVnode(index, owner, findNear, area.get_token(), latch, closed, timing)) {}

  std::shared_ptr<FindNearQueue> findNear = std::make_shared<FindNearQueue>(1000);
  std::shared_ptr<CloseQueue> closed = std::make_shared<CloseQueue>(100);
  std::shared_ptr<AutonomyLatch> latch = std::make_shared<AutonomyLatch>();
  std::stop_source area;
  std::shared_ptr<Vnode> vnode;
};

std::set<AddressNetExtend> Vids(const std::vector<Vnodeinfo>& list) {
  std::set<AddressNetExtend> out;
  for (const Vnodeinfo& v : list) out.insert(v.Vid);
  return out;
}

TEST(Vnode, NewVnodeRefusesIndexAboveTheHighest) {
  Fixture f;
  EXPECT_EQ(Vnode::NewVnode(max_vnode_index + 1, A(0), f.findNear, {}, f.latch, f.closed), nullptr);
  auto top = Vnode::NewVnode(max_vnode_index, A(0), f.findNear, {}, f.latch, f.closed);
  ASSERT_NE(top, nullptr);
  EXPECT_TRUE(top->GetSelfVnodeinfo().Check());
}

TEST(Vnode, SelectionRefusesIndexZeroAndTheOwnId) {
  Fixture f;
  Vnode& v = *f.vnode;
  EXPECT_FALSE(v.AddLogicVnodeinfosCheckChange({Info(7, 1000, 0), Vnodeinfo{A(9), 1, A(0)}}));
  EXPECT_TRUE(v.GetVnodeinfoAllNotSelf().empty());
  EXPECT_FALSE(v.SearchPending());
  // The first candidate is always taken; offering it again changes nothing.
  EXPECT_TRUE(v.AddLogicVnodeinfosCheckChange({Info(1 << 20)}));
  EXPECT_TRUE(v.SearchPending());
  EXPECT_FALSE(v.AddLogicVnodeinfos({Info(1 << 20)}));
  EXPECT_EQ(v.GetVnodeinfoAllNotSelf().size(), 1u);
}

TEST(Vnode, SelectionKeepsTheNearestPerTargetAndDropsIdsThatHoldNone) {
  Fixture f;  // own id 0: target i is 2^i
  Vnode& v = *f.vnode;
  ASSERT_TRUE(v.AddLogicVnodeinfos({Info(1, 100)}));  // holds every target
  // 32 = 2^5 is nearer to target 5 alone; 1 keeps the rest.
  EXPECT_TRUE(v.AddLogicVnodeinfos({Info(32, 200)}));
  EXPECT_EQ(Vids(v.GetVnodeinfoAllNotSelf()), (std::set{A(1), A(32)}));
  // 3 takes target 1 from 1; then 2 is nearer to target 1 than 3, the only
  // target 3 held, so 3 leaves, and its owner with it.
  EXPECT_TRUE(v.AddLogicVnodeinfos({Info(3, 300)}));
  EXPECT_TRUE(v.CheckVnodeinfoExistByNid(A(300)));
  EXPECT_TRUE(v.AddLogicVnodeinfos({Info(2, 400)}));
  EXPECT_EQ(Vids(v.GetVnodeinfoAllNotSelf()), (std::set{A(1), A(2), A(32)}));
  EXPECT_FALSE(v.FindVnodeinfo(A(3)));
  EXPECT_FALSE(v.CheckVnodeinfoExistByNid(A(300)));
  // A far id that is nearer to no target than those held is refused.
  EXPECT_FALSE(v.AddLogicVnodeinfos({Info(33, 500)}));
  // The result does not depend on the order of the offers.
  Fixture g;
  g.vnode->AddLogicVnodeinfos({Info(33, 500), Info(2, 400), Info(3, 300), Info(32, 200), Info(1, 100)});
  EXPECT_EQ(Vids(g.vnode->GetVnodeinfoAllNotSelf()), Vids(v.GetVnodeinfoAllNotSelf()));
}

TEST(Vnode, ARemovedNeighbourIsTakenAgainWhenOfferedAgain) {
  struct Case {
    const char* name;
    std::function<void(Vnode&)> remove;
  } cases[] = {
      {"by owner", [](Vnode& v) { v.DeleteNid(A(100)); }},
      {"by record", [](Vnode& v) { v.DeleteVid(Info(1, 100)); }},
      {"from the ring", [](Vnode& v) { v.VnodeDelAddr(A(1)); }},
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.vnode->AddLogicVnodeinfos({Info(1, 100), Info(32, 200)}));
    c.remove(*f.vnode);
    EXPECT_TRUE(f.vnode->AddLogicVnodeinfos({Info(1, 100)})) << c.name;
    EXPECT_EQ(Vids(f.vnode->GetVnodeinfoAllNotSelf()), (std::set{A(1), A(32)})) << c.name;
  }
}

TEST(Vnode, EveryRecordOfAListIsOfferedAfterAChange) {
  Fixture f;
  EXPECT_TRUE(f.vnode->AddLogicVnodeinfos({Info(1), Info(32), Info(64)}));
  EXPECT_EQ(f.vnode->GetVnodeinfoAllNotSelf().size(), 3u);
}

TEST(Vnode, LogicNodesLackAnyTellsWhetherSomeRecordIsNotANeighbour) {
  Fixture f;
  f.vnode->AddLogicVnodeinfos({Info(1), Info(32)});
  EXPECT_FALSE(f.vnode->LogicNodesLackAny({}));
  EXPECT_FALSE(f.vnode->LogicNodesLackAny({Info(1), Info(32)}));
  EXPECT_TRUE(f.vnode->LogicNodesLackAny({Info(1), Info(5)}));
}

TEST(Vnode, Removals) {
  struct Case {
    const char* name;
    std::function<void(Vnode&)> remove;
    std::set<AddressNetExtend> left;
    bool trigger;
  } cases[] = {
      {"owner with two neighbours", [](Vnode& v) { v.DeleteNid(A(100)); }, {A(32)}, true},
      {"owner with none", [](Vnode& v) { v.DeleteNid(A(999)); }, {A(1), A(32), A(64)}, false},
      {"one record", [](Vnode& v) { v.DeleteVid(Info(1, 100)); }, {A(32), A(64)}, true},
      {"record of a known owner, not held", [](Vnode& v) { v.DeleteVid(Info(5, 100)); }, {A(1), A(32), A(64)}, true},
      {"record of an unknown owner", [](Vnode& v) { v.DeleteVid(Info(5, 999)); }, {A(1), A(32), A(64)}, false},
      {"record without owner", [](Vnode& v) { v.DeleteVid(Vnodeinfo{"", 1, A(1)}); }, {A(1), A(32), A(64)}, false},
      {"held id under another owner", [](Vnode& v) { v.DeleteVid(Info(32, 999)); }, {A(1), A(64)}, true},
      {"ring removal", [](Vnode& v) { v.VnodeDelAddr(A(64)); }, {A(1), A(32)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Vnode& v = *f.vnode;
    ASSERT_TRUE(v.AddLogicVnodeinfos({Info(1, 100), Info(32, 200), Info(64, 100)}));
    ASSERT_EQ(v.GetVnodeinfoAllNotSelf().size(), 3u);
    v.SetUpVnodeInfo(Ring(64, 100));
    v.SetDownVnodeInfo(Ring(64, 100));
    c.remove(v);
    EXPECT_EQ(Vids(v.GetVnodeinfoAllNotSelf()), c.left);
    EXPECT_EQ(v.SearchPending(), c.trigger);
    // The by-owner index follows the neighbours exactly.
    EXPECT_EQ(v.CheckVnodeinfoExistByNid(A(100)), c.left.contains(A(1)) || c.left.contains(A(64)));
    EXPECT_EQ(v.CheckVnodeinfoExistByNid(A(200)), c.left.contains(A(32)));
    EXPECT_FALSE(v.CheckVnodeinfoExistByNid(A(999)));
  }
}

TEST(Vnode, RingRemovalClearsBothRingTables) {
  Fixture f;
  Vnode& v = *f.vnode;
  v.SetUpVnodeInfo(Ring(64));
  v.SetDownVnodeInfo(Ring(64));
  v.SetUpVnodeInfo(Ring(70));
  v.VnodeDelAddr(A(64));
  EXPECT_TRUE(v.GetDownVnodeInfo().empty());
  ASSERT_EQ(v.GetUpVnodeInfo().size(), 1u);
  EXPECT_EQ(v.GetUpVnodeInfo()[0].Vid, A(70));
}

TEST(Vnode, RingListIsDownThenUpThenSelf) {
  Fixture f;
  Vnode& v = *f.vnode;
  auto own = v.GetOnebyoneVnodeInfo();
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0], VnodeinfoS(v.GetSelfVnodeinfo()));
  v.SetDownVnodeInfo(Ring(3));
  v.SetUpVnodeInfo(Ring(9));
  auto all = v.GetOnebyoneVnodeInfo();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Vid, A(3));
  EXPECT_EQ(all[1].Vid, A(9));
  EXPECT_EQ(all[2].Vid, A(0));
  EXPECT_FALSE(v.GetHeadTail());
}

TEST(Vnode, RingOrderIsDescendingAndCountsIdsAboveSelf) {
  VnodeinfoS later = Ring(20, 7);
  auto [sorted, above] = GetSortAddressNetExtend(
      {Ring(10), Ring(30), Ring(20), later, VnodeinfoS(Vnodeinfo{A(1), 1, "\x05"})}, A(15));
  // The later record of id 20 replaces the earlier one in both places; the
  // short id is left out.
  ASSERT_EQ(sorted.size(), 4u);
  EXPECT_EQ(sorted[0].Vid, A(30));
  EXPECT_EQ(sorted[1], later);
  EXPECT_EQ(sorted[2], later);
  EXPECT_EQ(sorted[3].Vid, A(10));
  EXPECT_EQ(above, 3u);
  EXPECT_EQ(GetSortAddressNetExtend({Ring(10)}, A(10)).second, 0u);  // strictly greater
}

TEST(Vnode, NextRingHop) {
  Fixture f;  // own id 0
  const std::vector<VnodeinfoS> ring{Ring(10, 110), Ring(20, 120), Ring(30, 130)};
  struct Case {
    uint64_t target;
    uint64_t want;
  } cases[] = {{25, 30}, {20, 30}, {35, 30}, {5, 10}, {10, 20}, {0, 10}};
  for (const Case& c : cases) {
    auto [nid, vid, notSelf] = f.vnode->SearchAVnodeByOnebyone(ring, A(c.target));
    EXPECT_EQ(vid, A(c.want)) << c.target;
    EXPECT_EQ(nid, A(c.want + 100)) << c.target;
    EXPECT_TRUE(notSelf);
  }
  auto [nid, vid, notSelf] = f.vnode->SearchAVnodeByOnebyone({VnodeinfoS(f.vnode->GetSelfVnodeinfo())}, A(77));
  EXPECT_EQ(vid, A(0));
  EXPECT_FALSE(notSelf);
  auto empty = f.vnode->SearchAVnodeByOnebyone({}, A(5));
  EXPECT_EQ(empty, std::make_tuple(std::optional<AddressNet>(), std::optional<AddressNetExtend>(), true));
}

TEST(Vnode, ConvergenceWait) {
  // No answer: after 60 s (60 ms here) the virtual node counts as converged.
  Fixture f;
  const auto start = std::chrono::steady_clock::now();
  f.vnode->WaitAutonomyFinish();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  EXPECT_TRUE(f.vnode->CheckAutonomyFinish());
  // Set: returns at once, and the signal stays for every later waiter.
  Fixture g(A(0), 0, {.second = 1s});
  g.vnode->SetAutonomyFinish();
  g.vnode->WaitAutonomyFinish();
  g.vnode->WaitAutonomyFinish();
  EXPECT_TRUE(g.vnode->CheckAutonomyFinish());
  // Cancelled: returns at once and leaves the signal unset.
  Fixture h(A(0), 0, {.second = 1s});
  h.vnode->Cancel();
  h.vnode->WaitAutonomyFinish();
  EXPECT_FALSE(h.vnode->CheckAutonomyFinish());
}

TEST(Vnode, SearchWaitsForTheAreaThenSendsOneBatchPerTrigger) {
  Fixture f(A(0), 0, {.second = 1s});  // the 6000 s timer never fires here
  Vnode& v = *f.vnode;
  v.AddLogicVnodeinfosCheckChange({Info(1, 100)});
  v.AddLogicVnodeinfosCheckChange({Info(32, 200)});  // trigger already set
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(f.findNear->Size(), 0u);  // the area has not converged
  f.latch->latch().Set();
  auto batch = f.findNear->PopFor(3s);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 3u);
  EXPECT_EQ((*batch)[0], (FindVnodeVO{v.GetSelfVnodeinfo(), {}}));
  std::set<AddressNetExtend> targets;
  for (size_t i = 1; i < batch->size(); ++i) {
    EXPECT_EQ((*batch)[i].Self, v.GetSelfVnodeinfo());
    targets.insert((*batch)[i].Target.Vid);
  }
  EXPECT_EQ(targets, (std::set{A(1), A(32)}));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.findNear->Size(), 0u);  // one batch for the one trigger
  v.DeleteNid(A(100));
  auto again = f.findNear->PopFor(3s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 2u);
}

TEST(Vnode, SearchRunsOnTheTimerWithoutTrigger) {
  Fixture f(A(0), 0, {.second = 5us});  // 6000 s is 30 ms
  f.latch->latch().Set();
  auto first = f.findNear->PopFor(3s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 1u);
  EXPECT_TRUE(f.findNear->PopFor(3s));
}

TEST(Vnode, TaskEndsOnCancellationOfTheAreaOrTheVnode) {
  {
    Fixture f(A(0), 0, {.second = 1s});
    f.area.request_stop();  // the area's signal reaches the virtual node
    EXPECT_TRUE(f.vnode->Cancelled());
  }
  {
    // Blocked on a full find-near queue: cancellation still ends the task.
    Fixture f(A(0), 0, {.second = 1us});
    f.findNear = nullptr;
    auto full = std::make_shared<FindNearQueue>(1);
    auto v = Vnode::NewVnode(0, A(0), full, {}, f.latch, f.closed, {.second = 1us});
    f.latch->latch().Set();
    ASSERT_TRUE(Eventually([&] { return full->Size() == 1; }));
    v->Cancel();
    v.reset();  // joins the task
    EXPECT_EQ(full->Size(), 1u);
  }
  // Destroy cancels and files the record for the close announcement.
  Fixture f;
  f.vnode->Destroy();
  EXPECT_TRUE(f.vnode->Cancelled());
  EXPECT_EQ(f.closed->TryPop(), f.vnode->GetSelfVnodeinfo());
}

}  // namespace
}  // namespace rive2duraz::virtual_node
