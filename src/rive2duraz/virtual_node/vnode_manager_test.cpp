/*
 * Exercises the table of virtual nodes that a manager keeps for one own address, from creation
 * through lookup to shutdown. Index 0 is the discovery virtual node and stays for the manager's
 * lifetime; higher indices come and go, and their removals put records on the close queue, which
 * the tests drain to see what was announced. Time is scaled through the fixture argument, so a
 * long unit rules timeouts out and a short one makes them happen within the test. The threaded
 * tests rely on shutdown order: workers end first, then the queues close and the consumers are
 * joined, and the manager goes last.
 */
#include "rive2duraz/virtual_node/vnode_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/nodestore/testing/fake_keystore.h"
#include "rive2duraz/virtual_node/testing/manager_fixture.h"

namespace rive2duraz::virtual_node {
namespace {

using namespace std::chrono_literals;
using engine::testing::Eventually;
using testing::A;
using testing::Info;
using testing::ManagerFixture;
using testing::Ring;

// Comparing sets keeps the tests independent of the order in which the manager lists its records.
// A repeated index would collapse here, so tests that care about the count check size() as well.
std::set<uint64_t> Indices(const std::vector<Vnodeinfo>& list) {
  std::set<uint64_t> out;
  for (const Vnodeinfo& v : list) out.insert(v.Index);
  return out;
}

// TryPop does not wait, so this takes what is queued at the moment of the call. That suffices
// after a removal on the same thread, because the record is already queued when the removal
// returns.
std::vector<Vnodeinfo> Drain(CloseQueue& q) {
  std::vector<Vnodeinfo> out;
  while (auto v = q.TryPop()) out.push_back(*v);
  return out;
}

TEST(VnodeManager, NewManagerHoldsOnlyTheDiscoveryVnode) {
  ManagerFixture f;
  auto self = f.m->GetVnodeSelf();
  ASSERT_EQ(self.size(), 1u);
  EXPECT_EQ(self[0], (Vnodeinfo{A(0), 0, A(0)}));
  EXPECT_TRUE(f.m->GetVnodeNumber().empty());
  EXPECT_EQ(f.m->GetVnodeDiscover()->GetSelfVnodeinfo(), self[0]);
  EXPECT_FALSE(f.m->Closed());
  EXPECT_EQ(f.m->GetFindVnodeChan()->Capacity(), 1000u);
  EXPECT_EQ(f.m->GetCloseVnodeChan()->Capacity(), 100u);
}

TEST(VnodeManager, TakesTheOwnAddressFromTheNodeManager) {
  auto key = std::make_shared<nodestore::testing::FakeKeystore>(std::string(32, '\x01'), "pwd");
  key->dhPublic.fill(0x22);
  auto nm = nodestore::NodeManager::NewNodeManager(key, "pwd");
  // Must be an ASSERT: the next lines dereference the result twice, first the wrapper and then the
  // pointer in it.
  ASSERT_TRUE(nm);
  auto m = VnodeManager::NewVnodeManager(**nm, {}, std::make_shared<AutonomyLatch>());
  EXPECT_EQ(m->SelfId(), (*nm)->SelfId());
  EXPECT_EQ(m->GetVnodeSelf()[0].Vid, (*nm)->SelfId());
}

TEST(VnodeManager, IndicesStartAtOneAndFreedOnesComeBackFirst) {
  ManagerFixture f;
  EXPECT_EQ(f.m->AddVnode()->Index, 1u);
  EXPECT_EQ(f.m->AddVnode()->Index, 2u);
  // Index 2 stays live, so the freed 1 is a gap below the highest index. The next two additions
  // therefore give 1 and then 3, not 3 and 4.
  f.m->DelVnodeByIndex(1);
  auto closed = Drain(*f.m->GetCloseVnodeChan());
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0], *BuildNodeinfo(1, A(0)));
  EXPECT_EQ(f.m->AddVnode()->Index, 1u);
  EXPECT_EQ(f.m->AddVnode()->Index, 3u);
  EXPECT_EQ(Indices(f.m->GetVnodeNumber()), (std::set<uint64_t>{1, 2, 3}));
  // The discovery virtual node is never removed.
  f.m->DelVnodeByIndex(0);
  f.m->DelVnodeByIndex(42);  // not there
  EXPECT_TRUE(Drain(*f.m->GetCloseVnodeChan()).empty());
  // Four entries are the discovery virtual node plus indices 1, 2 and 3; neither of the two
  // removals above changed the table or announced a close.
  EXPECT_EQ(f.m->GetVnodeSelf().size(), 4u);
  EXPECT_EQ(f.m->GetVnodeIdByIndex(3), BuildNodeinfo(3, A(0))->Vid);
  // The id is derived from the index and the own address, not looked up. Callers that need a live
  // virtual node must still search the table with the id. Index 0 maps to the own address itself,
  // and an index above the maximum yields no id.
  EXPECT_EQ(f.m->GetVnodeIdByIndex(77), BuildNodeinfo(77, A(0))->Vid);  // whether or not it exists
  EXPECT_EQ(f.m->GetVnodeIdByIndex(0), A(0));
  EXPECT_FALSE(f.m->GetVnodeIdByIndex(max_vnode_index + 1));
}

TEST(VnodeManager, AddVnodeByIndex) {
  ManagerFixture f;
  // One past the highest index is refused with an empty result, so callers must test it before
  // dereferencing.
  EXPECT_FALSE(f.m->AddVnodeByIndex(max_vnode_index + 1));
  auto five = f.m->AddVnodeByIndex(5);
  ASSERT_TRUE(five);
  EXPECT_EQ(*five, *BuildNodeinfo(5, A(0)));
  // Keeps the pointer so the repeated call can be checked for identity; equal records alone would
  // not show that the object was left in place.
  VnodePtr first = f.m->FindVnodeInSelf(five->Vid);
  EXPECT_EQ(f.m->AddVnodeByIndex(5), five);
  EXPECT_EQ(f.m->FindVnodeInSelf(five->Vid), first);  // the same object: no second task
  // A new one learns the other own records (index 0 is never a neighbour).
  auto seven = f.m->AddVnodeByIndex(7);
  auto neighbours = f.m->FindVnodeInSelf(seven->Vid)->GetVnodeinfoAllNotSelf();
  ASSERT_EQ(neighbours.size(), 1u);
  EXPECT_EQ(neighbours[0], *five);
  EXPECT_TRUE(first->GetVnodeinfoAllNotSelf().empty());  // only the new one learns
  // Free indices below 5 are still used first.
  EXPECT_EQ(f.m->AddVnode()->Index, 1u);
}

TEST(VnodeManager, SetupVnodeNumber) {
  ManagerFixture f;
  // The number includes the discovery virtual node: 3 means index 0 plus indices 1 and 2.
  // Repeating the same number closes nothing.
  f.m->SetupVnodeNumber(3);
  EXPECT_EQ(Indices(f.m->GetVnodeNumber()), (std::set<uint64_t>{1, 2}));
  f.m->SetupVnodeNumber(3);
  EXPECT_TRUE(Drain(*f.m->GetCloseVnodeChan()).empty());
  f.m->SetupVnodeNumber(1);
  EXPECT_TRUE(f.m->GetVnodeNumber().empty());
  EXPECT_EQ(Indices(Drain(*f.m->GetCloseVnodeChan())), (std::set<uint64_t>{1, 2}));
  // Zero has the same effect as 1, since the discovery virtual node cannot be closed.
  f.m->SetupVnodeNumber(0);
  EXPECT_EQ(f.m->GetVnodeSelf().size(), 1u);
  EXPECT_TRUE(Drain(*f.m->GetCloseVnodeChan()).empty());
  // Closed virtual nodes are cancelled.
  f.m->SetupVnodeNumber(2);
  // Holding the pointer keeps the object alive after the manager drops its entry, so its cancelled
  // state can still be read.
  VnodePtr one = f.m->FindVnodeInSelf(BuildNodeinfo(1, A(0))->Vid);
  f.m->SetupVnodeNumber(1);
  EXPECT_TRUE(one->Cancelled());
  EXPECT_FALSE(f.m->GetVnodeDiscover()->Cancelled());
}

TEST(VnodeManager, DelSelfVnodeByAddrClosesOwnAndForgetsElsewhere) {
  ManagerFixture f;
  auto one = *f.m->AddVnode();
  // The own record is planted as a neighbour and as a ring entry of the discovery virtual node, so
  // the removal has two places to clear. Record 9 is the control that must survive.
  f.m->GetVnodeDiscover()->AddLogicVnodeinfos({one, Info(9)});
  f.m->GetVnodeDiscover()->SetUpVnodeInfo(VnodeinfoS(one));
  f.m->DelSelfVnodeByAddr(one.Vid);
  EXPECT_TRUE(f.m->GetVnodeNumber().empty());
  EXPECT_EQ(Drain(*f.m->GetCloseVnodeChan()), std::vector<Vnodeinfo>{one});
  EXPECT_FALSE(f.m->GetVnodeDiscover()->FindVnodeinfo(one.Vid));
  EXPECT_TRUE(f.m->GetVnodeDiscover()->GetUpVnodeInfo().empty());
  EXPECT_TRUE(f.m->GetVnodeDiscover()->FindVnodeinfo(A(9)));
  // The own address is the discovery virtual node: it stays.
  f.m->DelSelfVnodeByAddr(A(0));
  EXPECT_EQ(f.m->GetVnodeSelf().size(), 1u);
}

TEST(VnodeManager, DelUpdownVnodeByAddrForgetsForeignIdsOnly) {
  ManagerFixture f;
  auto one = *f.m->AddVnode();
  f.m->AddLogicVnodeinfo({Info(9, 100)});
  f.m->AddClientVnodeinfo(Info(9, 100));
  f.m->GetVnodeDiscover()->SetDownVnodeInfo(Ring(9, 100));
  // Gives the own virtual node a ring entry that bears the own address. Had the call with an own
  // id below not been ignored, this entry would be gone.
  f.m->FindVnodeInSelf(one.Vid)->SetUpVnodeInfo(VnodeinfoS(f.m->GetVnodeSelf()[0]));
  ASSERT_TRUE(f.m->FindVnodeinfo(A(9)));

  f.m->DelUpdownVnodeByAddr(A(0));  // own: nothing changes
  f.m->DelUpdownVnodeByAddr(one.Vid);
  EXPECT_EQ(f.m->FindVnodeInSelf(one.Vid)->GetUpVnodeInfo().size(), 1u);
  EXPECT_EQ(f.m->GetVnodeNumber().size(), 1u);

  f.m->DelUpdownVnodeByAddr(A(9));
  EXPECT_FALSE(f.m->FindVnodeinfo(A(9)));
  EXPECT_TRUE(f.m->GetClientVnodeinfo().empty());
  EXPECT_TRUE(f.m->GetVnodeDiscover()->GetDownVnodeInfo().empty());
  // Owner 100 was known through id 9 alone, so forgetting that id must forget the owner too.
  EXPECT_FALSE(f.m->CheckNodeinfoExistInSelf(A(100)));
}

// Timeline on the fake clock: added at 0 s, refreshed at 30 s, still listed at 89 s, gone at 90 s.
// The limit is inclusive, and the age counts from the refresh, not from the first addition.
TEST(VnodeManager, ClientVnodesExpireSixtySecondsAfterTheLastRefresh) {
  ManagerFixture f;
  Vnodeinfo first = Info(9, 100);
  Vnodeinfo second{A(200), 4, A(9)};  // same Vid, other fields
  f.m->AddClientVnodeinfo(first);
  f.clock.Advance(30s);
  f.m->AddClientVnodeinfo(second);  // refreshes, keeps the first record
  EXPECT_EQ(f.m->GetClientVnodeinfo(), std::vector<Vnodeinfo>{first});
  f.clock.Advance(59s);
  EXPECT_EQ(f.m->GetClientVnodeinfo(), std::vector<Vnodeinfo>{first});
  f.clock.Advance(1s);  // exactly 60 s after the refresh
  EXPECT_TRUE(f.m->GetClientVnodeinfo().empty());
  f.m->AddClientVnodeinfo(second);  // still stored: only its time changes
  EXPECT_EQ(f.m->GetClientVnodeinfo(), std::vector<Vnodeinfo>{first});
  f.m->AddClientVnodeinfo(Info(10, 300));
  // Removal goes by owner address, not by id: 100 is the owner in the record of id 9, while the
  // record with owner 300 stays.
  f.m->DelClientVnodeinfo(A(100));
  EXPECT_EQ(f.m->GetClientVnodeinfo(), std::vector<Vnodeinfo>{Info(10, 300)});
}

TEST(VnodeManager, SearchAnswersMarkTheAskerConvergedWhenNothingChanged) {
  // With a real second as the unit, the 60 s timeout cannot mark anything converged during the
  // test, so the marks seen below come from the answers.
  ManagerFixture f(1s);
  auto one = *f.m->AddVnode();
  VnodePtr own = f.m->FindVnodeInSelf(one.Vid);
  VnodePtr disc = f.m->GetVnodeDiscover();
  // The first argument names the virtual node that asked, but the records are offered to the
  // others as well. Because this answer changes the tables, not even the asker is marked.
  f.m->AddLogicVnodeinfos(one.Vid, {Info(9)});  // a change for both
  EXPECT_FALSE(own->CheckAutonomyFinish());
  EXPECT_FALSE(disc->CheckAutonomyFinish());
  f.m->AddLogicVnodeinfos(one.Vid, {Info(9)});  // nothing new
  EXPECT_TRUE(own->CheckAutonomyFinish());
  EXPECT_FALSE(disc->CheckAutonomyFinish());
  // An empty answer changes nothing and so counts as convergence for its asker.
  f.m->AddLogicVnodeinfos(A(0), {});
  EXPECT_TRUE(disc->CheckAutonomyFinish());
  // Id 32 is 2^5, exactly one of the targets of the discovery virtual node with own id 0, so it
  // wins that target although 9 is already held. Offered again it changes nothing, hence false.
  EXPECT_TRUE(f.m->AddLogicVnodeinfo({Info(32)}));
  EXPECT_FALSE(f.m->AddLogicVnodeinfo({Info(32)}));
}

TEST(VnodeManager, WaitAutonomyFinish) {
  {
    ManagerFixture f(1s);
    // Called for its effect, not for a result: afterwards the wait returns without marking the
    // discovery virtual node as converged.
    f.m->IsClose();
    f.m->WaitAutonomyFinish();  // at once, else this waits 60 s
    EXPECT_FALSE(f.m->GetVnodeDiscover()->CheckAutonomyFinish());
  }
  {
    ManagerFixture f;  // 60 s is 60 ms
    const auto start = std::chrono::steady_clock::now();
    // No answer arrives, so the wait runs to its limit of 60 units of 1 ms, and the timeout itself
    // marks the virtual node as converged.
    f.m->WaitAutonomyFinish();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
    EXPECT_TRUE(f.m->GetVnodeDiscover()->CheckAutonomyFinish());
  }
  ManagerFixture f(1s);
  auto one = *f.m->AddVnode();
  std::atomic<bool> done{false};
  // Declared after the manager and the flag, so the thread is joined before either of them is
  // destroyed.
  std::jthread waiter([&] {
    f.m->WaitAutonomyFinish();
    done = true;
  });
  f.m->AddLogicVnodeinfos(A(0), {});
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(done.load());  // the own virtual node has not converged
  f.m->AddLogicVnodeinfos(one.Vid, {});
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
}

TEST(VnodeManager, Queries) {
  ManagerFixture f(1s);
  auto one = *f.m->AddVnode();
  f.m->GetVnodeDiscover()->AddLogicVnodeinfos({Info(9, 100)});
  // Id 2^40 is offered to the own virtual node alone, so finding it later proves that the queries
  // look beyond the discovery virtual node.
  f.m->FindVnodeInSelf(one.Vid)->AddLogicVnodeinfos({Info(9, 100), Info(1ull << 40, 200)});

  auto all = f.m->GetVnodeAll();
  std::set<AddressNetExtend> keys;
  for (const auto& [k, v] : all) {
    EXPECT_EQ(k, v.Vid);
    keys.insert(k);
  }
  EXPECT_TRUE(keys.contains(A(0)));
  EXPECT_TRUE(keys.contains(one.Vid));
  EXPECT_TRUE(keys.contains(A(9)));
  EXPECT_TRUE(keys.contains(A(1ull << 40)));

  EXPECT_EQ(f.m->FindVnodeinfo(A(0)), f.m->GetVnodeSelf()[0]);
  EXPECT_EQ(f.m->FindVnodeinfo(A(9)), Info(9, 100));
  EXPECT_EQ(f.m->FindVnodeinfo(A(1ull << 40)), Info(1ull << 40, 200));
  EXPECT_FALSE(f.m->FindVnodeinfo(one.Vid));  // own, but nobody's neighbour
  EXPECT_FALSE(f.m->FindVnodeinfo(A(5)));

  EXPECT_TRUE(f.m->FindInVnodeSelf(one.Vid));
  EXPECT_EQ(f.m->FindInVnodeinfoSelf(one.Vid), one);
  EXPECT_FALSE(f.m->FindInVnodeSelf(A(9)));
  // The answer holds record 9 alone, without the 2^40 record found above, so it must not be taken
  // for everything the own virtual nodes know.
  EXPECT_EQ(f.m->FindLogicInVnodeSelf(one.Vid), std::vector<Vnodeinfo>{Info(9, 100)});
  EXPECT_TRUE(f.m->FindLogicInVnodeSelf(A(9)).empty());
  EXPECT_EQ(f.m->FindVnodeInAllSelf(one.Vid), f.m->FindVnodeInSelf(one.Vid));
  EXPECT_EQ(f.m->FindVnodeInSelf(A(0)), f.m->GetVnodeDiscover());
  EXPECT_EQ(f.m->FindVnodeInSelf(A(9)), nullptr);
  EXPECT_EQ(f.m->FindVnodeInAllSelf(A(9)), nullptr);

  EXPECT_TRUE(f.m->CheckNodeinfoExistInSelf(A(0)));
  // 200 is no virtual node id but the owner of the 2^40 record; this check matches owner
  // addresses.
  EXPECT_TRUE(f.m->CheckNodeinfoExistInSelf(A(200)));
  EXPECT_FALSE(f.m->CheckNodeinfoExistInSelf(A(300)));
  EXPECT_TRUE(f.m->IsSelfVnodeNeed(A(0)));
  EXPECT_TRUE(f.m->IsSelfVnodeNeed(A(100)));
  EXPECT_FALSE(f.m->IsSelfVnodeNeed(A(300)));
  f.m->FindVnodeInSelf(one.Vid)->SetUpVnodeInfo(Ring(77, 300));
  EXPECT_TRUE(f.m->IsSelfVnodeNeed(A(300)));  // a ring neighbour's owner
  EXPECT_TRUE(f.m->IsSelfVnodeNeed(A(77)));   // or its id
}

TEST(VnodeManager, RemoverWaitsForTheCloseQueueWithoutHoldingTheLock) {
  ManagerFixture f(1s);
  auto& q = *f.m->GetCloseVnodeChan();
  // Fills the queue to its capacity of 100, so the close record of the coming removal finds no
  // room and the remover has to wait.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(q.TryPush(Info(i)), CloseQueue::PushResult::kOk);
  f.m->AddVnode();
  std::atomic<bool> removed{false};
  std::jthread remover([&] {
    f.m->DelVnodeByIndex(1);
    removed = true;
  });
  // The consumer's side: the read side of the lock is free while the remover
  // waits (it took the entry out first), and so is the write side for
  // another caller. Polled: the remover may start late on a loaded machine.
  auto entries = [&] {
    f.m->RLock();
    const size_t n = f.m->VnodeMapLocked().size();
    f.m->RUnlock();
    return n;
  };
  // One entry left means the discovery virtual node alone: the remover has erased index 1 but
  // cannot have announced it yet.
  ASSERT_TRUE(Eventually([&] { return entries() == 1u; }));
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(removed.load());
  // Needs the write lock, so it would hang if the waiting remover held it. Getting 1 also shows
  // that the index is free before its close record is queued.
  EXPECT_EQ(f.m->AddVnode()->Index, 1u);
  // Makes room for one record: 100 minus this one plus the remover's gives 100 again.
  EXPECT_TRUE(q.TryPop());
  EXPECT_TRUE(Eventually([&] { return removed.load(); }));
  EXPECT_EQ(q.Size(), 100u);
}

TEST(VnodeManager, DestroyingTheManagerEndsEveryTaskAndClosesTheQueues) {
  ManagerFixture f(1us);
  // The search tasks wait for the area to converge; without this they would send no batches and
  // the test would stop them only in that first wait.
  f.latch->latch().Set();
  f.m->SetupVnodeNumber(4);
  auto findNear = f.m->GetFindVnodeChan();
  // Captures the queue pointer by value, so the queue outlives the manager and the loop can see it
  // close.
  std::jthread consumer([findNear] {
    while (findNear->Pop()) {
    }
  });
  std::this_thread::sleep_for(20ms);  // a few searches
  // Kept across the reset to show that cancellation reaches a virtual node even when someone else
  // still holds it.
  VnodePtr kept = f.m->FindVnodeInSelf(f.m->GetVnodeNumber()[0].Vid);
  f.m.reset();  // joins the tasks of entries nobody else holds; closes the queues
  EXPECT_TRUE(kept->Cancelled());
  consumer.join();  // the closed queue ended the consumer
  EXPECT_TRUE(findNear->Closed());
}

TEST(VnodeManager, AreaCancellationReachesEveryVnode) {
  ManagerFixture f(1s);
  auto one = *f.m->AddVnode();
  f.area.request_stop();
  EXPECT_TRUE(f.m->GetVnodeDiscover()->Cancelled());
  EXPECT_TRUE(f.m->FindVnodeInSelf(one.Vid)->Cancelled());
}

// Adds, removals, closes, intake and queries from many tasks at once, with
// the search tasks running and both queues drained; the sanitizers watch.
TEST(VnodeManager, ConcurrentAddRemoveCloseAndIntake) {
  ManagerFixture f(1us);  // searches every 6 ms, convergence waits of 60 us
  f.latch->latch().Set();
  auto closed = f.m->GetCloseVnodeChan();
  auto findNear = f.m->GetFindVnodeChan();
  std::atomic<int> closedSeen{0}, batchesSeen{0};
  std::jthread closeConsumer([&, closed] {
    while (closed->Pop()) {
      // The closed-vnode loop reads the table for each record.
      f.m->RLock();
      // The section can be empty because taking the lock is the point. If a remover waited for
      // queue space while holding the write lock, this consumer would block here and the queue
      // would never drain.
      f.m->RUnlock();
      closedSeen++;
    }
  });
  std::jthread findConsumer([&, findNear] {
    while (auto batch = findNear->Pop()) {
      batchesSeen++;
      // front() on an empty batch is undefined, so such a batch is counted but not answered.
      if (batch->empty()) continue;
      // Plays the network's answer to the virtual node that asked. Ids run from 1 to 64 and owners
      // from 1000 to 1004; batch 64, for example, gives id 1 with owner 1004.
      f.m->AddLogicVnodeinfos(batch->front().Self.Vid, {Info(batchesSeen.load() % 64 + 1, 1000 + batchesSeen % 5)});
    }
  });

  std::atomic<bool> stop{false};
  std::vector<std::jthread> workers;
  workers.emplace_back([&] {
    std::mt19937 rng(1);
    while (!stop) {
      // The size check and the addition are separate steps, so other workers can change the table
      // in between; 8 is a loose bound that keeps the table small, not a guarantee.
      if (f.m->GetVnodeNumber().size() < 8) f.m->AddVnode();
      f.m->DelVnodeByIndex(rng() % 10);
    }
  });
  workers.emplace_back([&] {
    std::mt19937 rng(2);
    while (!stop) {
      f.m->SetupVnodeNumber(rng() % 6);
      // Index 0 yields the own address, which must leave the discovery virtual node in place even
      // under load.
      if (auto v = f.m->GetVnodeIdByIndex(rng() % 6)) f.m->DelSelfVnodeByAddr(*v);
    }
  });
  workers.emplace_back([&] {
    std::mt19937 rng(3);
    while (!stop) {
      const uint64_t id = rng() % 4096 + 1;
      f.m->AddLogicVnodeinfo({Info(id, 1000 + id % 7)});
      f.m->AddClientVnodeinfo(Info(id, 1000 + id % 7));
      // Owners repeat across ids, so one removal by owner can hit several neighbours while other
      // threads are adding them.
      if (id % 5 == 0) f.m->GetVnodeDiscover()->DeleteNid(A(1000 + id % 7));
      if (id % 7 == 0) f.m->DelUpdownVnodeByAddr(A(id));
      f.m->RLock();
      // The read lock must span the whole loop, because an addition or removal could otherwise
      // invalidate the iteration.
      for (const auto& [_, v] : f.m->VnodeMapLocked()) v->SetDownVnodeInfo(Ring(id));
      f.m->RUnlock();
    }
  });
  workers.emplace_back([&] {
    std::mt19937 rng(4);
    BlockAddr block{{A(5), 3}};
    while (!stop) {
      const AddressNetExtend target = A(rng());
      f.m->FindNearVnodeSearchVnode(target, std::nullopt, rng() % 2, rng() % 2, &block);
      f.m->FindNearVnodeP2P(target, A(0), rng() % 2, nullptr);
      f.m->FindNearVnodesSearchVnode(std::nullopt, std::nullopt, true, true);
      f.m->IsSelfVnodeNeed(A(1000 + rng() % 7));
      f.m->GetClientVnodeinfo();
      f.m->FindVnodeinfo(target);
      // Indices 0 to 3 are in range, so the id exists even when the virtual node does not. The
      // search can still return null after a removal, and the held pointer keeps the object usable
      // if it is removed during the calls.
      if (VnodePtr v = f.m->FindVnodeInSelf(*f.m->GetVnodeIdByIndex(rng() % 4))) {
        v->GetOnebyoneVnodeInfo();
        v->VnodeDelAddr(target);
      }
    }
  });
  std::this_thread::sleep_for(300ms);
  // Overlapping readers never keep the removers out for long.
  EXPECT_TRUE(Eventually([&] { return closedSeen > 0 && batchesSeen > 0; }, 10s));
  stop = true;
  // Destroying the threads joins them. The consumers must still be running at this point, since a
  // remover may be waiting for room in the close queue.
  workers.clear();
  EXPECT_GT(closedSeen.load(), 0);
  EXPECT_GT(batchesSeen.load(), 0);
  // The consumers use the manager: end them before it goes.
  closed->Close();
  findNear->Close();
  closeConsumer.join();
  findConsumer.join();
  f.m.reset();  // every search task ends
}

}  // namespace
}  // namespace rive2duraz::virtual_node
