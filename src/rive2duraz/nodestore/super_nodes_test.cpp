#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "rive2duraz/engine/testing/fake_session.h"
#include "rive2duraz/nodestore/murmur3.h"
#include "rive2duraz/nodestore/node_manager.h"
#include "rive2duraz/nodestore/testing/addresses.h"

namespace rive2duraz::nodestore {
namespace {

using testing::A;

NodePtr N(const AddressNet& id, bool isSuper = true, bool isApp = false) { return testing::Ptr(id, isSuper, isApp); }
uint64_t H1(const std::string& joined) { return MurmurHash3_x64_128(joined, 0).first; }

class SuperNodesTest : public ::testing::Test {
 protected:
  SuperNodesTest() : m_(N(A(0))) {}
  ~SuperNodesTest() override { SetIsSuperWhiteAddress(false); }
  NodeManager m_;
  const std::string s1_ = B58String(A(0x51)), s2_ = B58String(A(0x52));
};

TEST_F(SuperNodesTest, AddTwiceThroughOneSynchronizer) {
  EXPECT_EQ(m_.AddSuperNode(N(A(1)), s1_, false, true), std::make_pair(true, true));
  EXPECT_EQ(m_.AddSuperNode(N(A(1)), s1_, false, true), std::make_pair(false, false));
  EXPECT_EQ(m_.GetKeeperCount(B58String(A(1))), 1);
}

// Two synchronizers report node 1; the hashes are h1 of the ascending
// concatenated texts.
TEST_F(SuperNodesTest, TwoSynchronizers) {
  const std::string t1 = B58String(A(1)), t2 = B58String(A(2));
  const std::string lo = std::min(t1, t2), hi = std::max(t1, t2);
  m_.SyncNodesInfo({N(A(1)), N(A(2))}, s1_);
  m_.SyncNodesInfo({N(A(1))}, s2_);
  EXPECT_EQ(m_.GetKeeperCount(t1), 2);
  EXPECT_EQ(m_.GetSynchronizerHash(s1_), H1(lo + hi));
  EXPECT_EQ(m_.GetSynchronizerHash(s2_), H1(t1));
  EXPECT_EQ(m_.GetSuperNodesSyncHash(), H1(lo + hi));
  EXPECT_NE(H1(lo + hi), H1(hi + lo));  // the order is part of the hash

  EXPECT_EQ(m_.RemoveSuperNode(t1, s1_, false, true), std::make_pair(false, true));  // s2 still holds it
  EXPECT_EQ(m_.GetSuperNode().size(), 2u);
  EXPECT_EQ(m_.RemoveSuperNode(t1, s2_, false, true), std::make_pair(true, true));
  std::vector<NodePtr> left = m_.GetSuperNode();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->Idinfo.Id, A(2));
  EXPECT_EQ(m_.GetKeeperCount(t1), 0);

  // A text the set does not hold changes nothing; an unknown synchronizer
  // gets an empty set.
  EXPECT_EQ(m_.RemoveSuperNode(t1, s1_, false, true), std::make_pair(false, false));
  EXPECT_EQ(m_.RemoveSuperNode(t2, "unknown", false, true), std::make_pair(false, false));
  EXPECT_TRUE(m_.GetSynchronizerSet("unknown").empty());
}

TEST_F(SuperNodesTest, EmptyListEmptiesTheSynchronizer) {
  m_.SyncNodesInfo({N(A(1)), N(A(2))}, s1_);
  m_.SyncNodesInfo({N(A(2))}, s2_);
  m_.SyncNodesInfo({}, s1_);
  EXPECT_TRUE(m_.GetSynchronizerSet(s1_).empty());
  EXPECT_EQ(m_.GetSynchronizerHash(s1_), 0u);
  ASSERT_EQ(m_.GetSuperNode().size(), 1u);  // 2 is still held by s2
  EXPECT_EQ(m_.GetSuperNode()[0]->Idinfo.Id, A(2));
  EXPECT_EQ(m_.GetSuperNodesSyncHash(), H1(B58String(A(2))));
  m_.SyncNodesInfo({}, s2_);
  EXPECT_EQ(m_.GetSuperNodesSyncHash(), 0u);
}

TEST_F(SuperNodesTest, HashDoesNotDependOnOrder) {
  NodeManager other(N(A(0)));
  m_.SyncNodesInfo({N(A(3)), N(A(1)), N(A(2))}, s1_);
  other.SyncNodesInfo({N(A(2)), N(A(3)), N(A(1))}, s1_);
  EXPECT_EQ(m_.GetSynchronizerHash(s1_), other.GetSynchronizerHash(s1_));
  EXPECT_NE(m_.GetSynchronizerHash(s1_), 0u);
  std::set<std::string> texts = {B58String(A(1)), B58String(A(2)), B58String(A(3))};
  EXPECT_EQ(SuperNodeSetHash(texts), m_.GetSynchronizerHash(s1_));
  EXPECT_EQ(SuperNodeSetHash({}), 0u);
}

TEST_F(SuperNodesTest, SliceAndRemoveById) {
  const std::string self = B58String(A(0));
  EXPECT_EQ(m_.AddSuperNodeSlice({N(A(1)), N(A(2))}, self, true, true), std::make_pair(true, true));
  EXPECT_EQ(m_.AddSuperNodeSlice({N(A(1))}, self, true, true), std::make_pair(false, false));
  EXPECT_EQ(m_.GetMyClientSuperNode().size(), 2u);
  m_.BuildSynchronizerSuperNodesHash(self, true);
  EXPECT_NE(m_.GetSynchronizerHash(self), 0u);
  m_.RemoveSuperNodesByID(self, true);  // this node's own set: its clients go too
  EXPECT_TRUE(m_.GetMyClientSuperNode().empty());
  EXPECT_TRUE(m_.GetSuperNode().empty());
  EXPECT_EQ(m_.GetSynchronizerHash(self), 0u);
  EXPECT_EQ(m_.GetSuperNodesSyncHash(), 0u);
}

// A super white node records its own super-node clients while it admits
// them, with the table lock held: no lock is taken twice.
TEST_F(SuperNodesTest, AdmissionFeedsTheOwnSet) {
  SetIsSuperWhiteAddress(true);
  m_.AddNode(*N(A(1)));
  m_.AddNodesClient(*N(A(2)));
  m_.AddNode(*N(A(3), true, true));  // an app node is not a super node
  m_.AddNode(*N(A(4), false));
  const std::string self = B58String(A(0));
  std::vector<std::string> set = m_.GetSynchronizerSet(self);
  std::vector<std::string> want = {B58String(A(1)), B58String(A(2))};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(set, want);
  EXPECT_EQ(m_.GetMyClientSuperNode().size(), 2u);
  EXPECT_EQ(m_.GetSynchronizerHash(self), H1(want[0] + want[1]));
  EXPECT_EQ(m_.GetSuperNodesSyncHash(), H1(want[0] + want[1]));
}

// Many tasks admit, remove, search and synchronise at once; run under the
// sanitizers this finds races on the table, the classes and the sets.
TEST(NodeManagerConcurrency, AddAndRemoveFromSeveralThreads) {
  NodeManager m(N(A(0)));
  SetIsSuperWhiteAddress(true);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < 30; ++i) {
        const AddressNet id = A((i * 4 + t + 1) << 4);
        auto n = N(id);
        m.AddNode(*n);
        if (NodePtr held = m.FindNode(id)) held->AddSession(std::make_shared<engine::testing::FakeSession>(i, "a"));
        if (i % 3 == 0) m.DelNode(id);
        if (i % 5 == 0) m.AddWhiteList(id);
        if (i % 7 == 0) m.DelWhiteList(id);
        m.HaveNewNode().TryPop();
        m.OutCloseConnName().TryPop();
      }
    });
  }
  threads.emplace_back([&] {
    for (int rounds = 0; !stop.load();) {
      (void)m.FindNearInSuper(A(12345), std::nullopt, true, nullptr);
      (void)m.LogicNodesChanged(m.GetLogicNodes());
      (void)m.GetIdsForFar(A(77));
      (void)m.GetSuperPeerId();
      if (++rounds % 8 == 0) {  // the heavy ones, now and then
        m.CheckClientNodeIsLogicNode();
        (void)m.CheckNeedNodes(m.GetAllNodes());
      }
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop.load(); ++i) {
      m.SyncNodesInfo({N(A(i % 9 + 1)), N(A(i % 4 + 1))}, "s" + std::to_string(i % 3));
      m.RemoveSuperNodesByID("s" + std::to_string((i + 1) % 3), true);
      (void)m.GetSuperNode();
      (void)m.GetSuperNodesSyncHash();
    }
  });
  for (int t = 0; t < 4; ++t) threads[t].join();
  stop.store(true);
  threads[4].join();
  threads[5].join();
  SetIsSuperWhiteAddress(false);
  for (const NodePtr& n : m.GetAllNodes()) {
    const NodeClass c = n->GetType();
    EXPECT_TRUE(c == Node_type_logic || c == Node_type_client || c == Node_type_white_list ||
                c == Node_type_oneByone)
        << c;
  }
  EXPECT_EQ(m.GetAllNodes().size(), 80u);  // 120 admitted, every third removed
}

}  // namespace
}  // namespace rive2duraz::nodestore
