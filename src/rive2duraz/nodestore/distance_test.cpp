#include "rive2duraz/nodestore/distance.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "rive2duraz/engine/engine.h"
#include "rive2duraz/engine/testing/fake_session.h"
#include "rive2duraz/nodestore/node_manager.h"
#include "rive2duraz/nodestore/testing/addresses.h"

namespace rive2duraz::nodestore {
namespace {

using testing::A;
using testing::Bit;
using testing::kAllOnes;
using testing::Ptr;
using testing::Rec;

NodePtr Self(const AddressNet& id) { return Ptr(id); }

TEST(Kademlia, OrdersByXorDistance) {
  Kademlia k;
  k.Add({A(8), A(1), std::string("\x01", 1), A(3)});  // 1 twice, in two widths
  EXPECT_EQ(k.nodes.size(), 3u);
  const auto got = k.Get(A(2));
  // 3^2 = 1, 1^2 = 3, 8^2 = 10.
  EXPECT_EQ(got, (std::vector<Number>{"\x03", "\x01", "\x08"}));
}

TEST(LogicNumBuider, PointsFlipOneBitEach) {
  LogicNumBuider b(A(0x0100), 256);
  const auto p = b.GetNodeNetworkNum();
  ASSERT_EQ(p.size(), 256u);
  EXPECT_EQ(p[0], "\x01\x01");
  EXPECT_EQ(p[8], "");  // 0x100 ^ 0x100: minimal bytes of zero
  EXPECT_EQ(p[255], "\x80" + std::string(29, '\0') + std::string("\x01\x00", 2));
  EXPECT_EQ(b.GetNodeNetworkNum(), p);  // cached
}

TEST(Ids, SlotsAndRemovals) {
  Ids ids(A(0), 256);
  EXPECT_EQ(ids.AddId(kAllOnes), (std::pair<bool, std::vector<AddressNet>>{true, {}}));
  EXPECT_EQ(ids.GetIds(), std::vector<AddressNet>{kAllOnes});
  // 1 is nearer to every point but 2^255: all-ones keeps that one slot.
  EXPECT_EQ(ids.AddId(A(1)), (std::pair<bool, std::vector<AddressNet>>{true, {}}));
  EXPECT_EQ(ids.GetIndex(255), kAllOnes);
  EXPECT_EQ(ids.GetIndex(0), A(1));
  // 2^255 takes the last slot of all-ones, which is then listed as removed.
  auto [changed, removed] = ids.AddId(Bit(255));
  EXPECT_TRUE(changed);
  EXPECT_EQ(removed, std::vector<AddressNet>{kAllOnes});
  EXPECT_EQ(ids.GetIndex(255), Bit(255));
  // Adding a holder again changes nothing.
  EXPECT_EQ(ids.AddId(Bit(255)), (std::pair<bool, std::vector<AddressNet>>{false, {}}));
  EXPECT_EQ(ids.count(), 3);
}

TEST(Ids, FinalSlotsDoNotDependOnOrder) {
  std::vector<AddressNet> addrs = {A(1), A(0x20), kAllOnes, Bit(200), A(0x1234), Bit(100)};
  std::vector<AddressNet> want;
  std::sort(addrs.begin(), addrs.end());
  do {
    Ids ids(A(0x77), 256);
    for (const auto& a : addrs) ids.AddId(a);
    std::vector<AddressNet> slots;
    for (size_t i = 0; i < 256; ++i) slots.push_back(ids.GetIndex(i));
    if (want.empty()) want = slots;
    ASSERT_EQ(slots, want);
  } while (std::next_permutation(addrs.begin(), addrs.begin() + 4));
}

TEST(Ids, ShortAddressesCompareAsNumbers) {
  // A 31-byte address is the same number as its 32-byte form: it keeps the
  // slots it is nearest to and never crashes a comparison.
  Ids ids(A(0), 256);
  ids.AddId(std::string(31, '\0'));
  const AddressNet shortOne = A(1).substr(1);
  ids.AddId(shortOne);
  auto [changed, removed] = ids.AddId(A(1));  // the same number
  EXPECT_FALSE(changed);
  EXPECT_TRUE(removed.empty());
  EXPECT_FALSE(ids.AddId(std::string(40, '\x01')).first);  // wider than 32 bytes: far from every point
}

class DistanceTest : public ::testing::Test {
 protected:
  DistanceTest() : m_(Self(A(0))) {}
  NodeManager m_;
};

TEST_F(DistanceTest, CheckNeedNode) {
  EXPECT_EQ(m_.CheckNeedNode(A(5)), (std::pair<bool, std::vector<AddressNet>>{true, {}}));  // empty table
  EXPECT_EQ(m_.CheckNeedNode(A(0)), (std::pair<bool, std::vector<AddressNet>>{false, {}}));  // own
  m_.AddNode(Rec(A(1)));
  EXPECT_EQ(m_.CheckNeedNode(A(1)), (std::pair<bool, std::vector<AddressNet>>{false, {}}));  // already logic
  m_.AddWhiteList(A(3));
  EXPECT_EQ(m_.CheckNeedNode(A(3)), (std::pair<bool, std::vector<AddressNet>>{true, {}}));  // white-listed
}

TEST_F(DistanceTest, CheckNeedNodes) {
  m_.AddNode(Rec(kAllOnes));
  m_.AddNode(Rec(A(1)));
  m_.AddWhiteList(A(2));
  auto [add, remove] = m_.CheckNeedNodes({});
  EXPECT_TRUE(add.empty() && remove.empty());
  // 1 took every slot of all-ones but the top one; 2^255 takes that too,
  // so all-ones is to go. 2 is needed (and white-listed); the own address,
  // absent entries and repeats are skipped.
  auto node = [](const AddressNet& a) { return Ptr(a); };
  std::tie(add, remove) = m_.CheckNeedNodes({node(Bit(255)), node(Bit(255)), nullptr, node(A(0)), node(A(2))});
  EXPECT_EQ(add, (AddressSet{Bit(255), A(2)}));
  EXPECT_EQ(remove, (AddressSet{kAllOnes}));
  // A white-listed neighbour is never to go.
  m_.AddWhiteList(kAllOnes);
  std::tie(add, remove) = m_.CheckNeedNodes({node(Bit(255))});
  EXPECT_TRUE(remove.empty());
  EXPECT_EQ(add, (AddressSet{Bit(255)}));
}

TEST_F(DistanceTest, CheckClientNodeIsLogicNode) {
  m_.AddNodesClient(Rec(A(1)));
  m_.AddNodesClient(Rec(A(2)));
  m_.AddNodesClient(Rec(A(3)));
  m_.AddNodesClient(Rec(A(9)));
  m_.AddWhiteList(A(9));  // record class 5 at once
  m_.AddNodesClient(Rec(A(9)));  // a client again, but listed
  m_.CheckClientNodeIsLogicNode();
  EXPECT_EQ(m_.FindNode(A(9))->GetType(), Node_type_white_list);
  // Whatever the order of the pass, 1 and 2 end up logic; 3 is promoted only
  // when it came before one of them and won a slot then.
  EXPECT_EQ(m_.FindNode(A(1))->GetType(), Node_type_logic);
  EXPECT_EQ(m_.FindNode(A(2))->GetType(), Node_type_logic);
}

TEST_F(DistanceTest, FindNearInSuper) {
  m_.AddNode(Rec(A(1)));
  m_.AddNode(Rec(A(2)));
  m_.AddNodesClient(Rec(A(8)));
  m_.AddProxyNode(Rec(A(9)));
  const BlockAddr blocks = {{A(8), 3}, {A(2), 2}};
  struct Case {
    const char* name;
    AddressNet target;
    std::optional<AddressNet> out;
    bool includeSelf;
    const BlockAddr* blocks;
    std::optional<AddressNet> want;
  } cases[] = {
      {"nearest client", A(9), std::nullopt, false, nullptr, A(8)},
      {"block count 3 skipped", A(9), std::nullopt, false, &blocks, A(1)},
      {"block count 2 kept", A(2), std::nullopt, false, &blocks, A(2)},
      {"outId left out", A(2), A(2), false, nullptr, A(1)},
      {"own address as target", A(0), std::nullopt, true, nullptr, A(0)},
      {"self loses to a nearer node", A(3), std::nullopt, true, nullptr, A(2)},
  };
  for (const Case& c : cases) EXPECT_EQ(m_.FindNearInSuper(c.target, c.out, c.includeSelf, c.blocks), c.want) << c.name;
  EXPECT_EQ(m_.FindNearNodeId(A(9), std::nullopt, false), A(9));  // proxies count there
}

TEST_F(DistanceTest, FindNearInSuperOverProxiesAndRingOnly) {
  m_.AddProxyNode(Rec(A(9)));
  m_.AddNode(Rec(A(1)));
  m_.AddNode(Rec(A(1)));  // already logic: now a ring neighbour
  ASSERT_EQ(m_.FindNode(A(1))->GetType(), Node_type_oneByone);
  EXPECT_EQ(m_.FindNearInSuper(A(1), std::nullopt, false, nullptr), std::nullopt);
  EXPECT_EQ(m_.FindNearInSuper(A(1), std::nullopt, true, nullptr), A(0));
}

TEST(FindNearInSuperOnebyone, PicksTheRingPeerNearestTheTarget) {
  const std::string area(32, '\x0a');
  engine::Engine e(B58String(A(5)));
  NodeManager m(Self(A(5)));
  m.SetAreaNameSelf(area);
  using engine::testing::FakeSession;
  e.AddUpSession(area, std::make_shared<FakeSession>(1, area, A(10)));
  e.AddUpSession(area, std::make_shared<FakeSession>(2, area, A(20)));
  e.AddDownSession(area, std::make_shared<FakeSession>(3, area, A(2)));
  const BlockAddr blocks = {{A(10), 3}};
  struct Case {
    const char* name;
    AddressNet target;
    std::optional<AddressNet> out;
    const BlockAddr* blocks;
    std::optional<AddressNet> want;
  } cases[] = {
      {"up side, 10 nearer to 14 than 20", A(14), std::nullopt, nullptr, A(10)},
      {"up side, 20 nearer to 16", A(16), std::nullopt, nullptr, A(20)},
      {"outId leaves one", A(14), A(10), nullptr, A(20)},
      {"blocked peer dropped", A(14), std::nullopt, &blocks, A(20)},
      {"down side for a smaller target", A(1), std::nullopt, nullptr, A(2)},
      {"down side empty after outId", A(1), A(2), nullptr, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(m.FindNearInSuperOnebyone(c.target, c.out, c.blocks, e), c.want) << c.name;
}

TEST_F(DistanceTest, GetIdsForFar) {
  m_.AddNode(Rec(A(1)));
  m_.AddNode(Rec(A(2)));
  m_.AddWhiteList(A(0x10));
  m_.AddNode(Rec(A(0x10)));
  // Distances to 3: 2 -> 1, 1 -> 2, own 0 -> 3, 0x10 -> 0x13.
  EXPECT_EQ(m_.GetIdsForFar(A(3)), std::vector<AddressNet>{A(0x10)});
}

}  // namespace
}  // namespace rive2duraz::nodestore
