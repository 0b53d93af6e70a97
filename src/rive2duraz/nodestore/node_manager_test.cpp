#include "rive2duraz/nodestore/node_manager.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "rive2duraz/engine/testing/fake_session.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/nodestore/testing/addresses.h"
#include "rive2duraz/nodestore/testing/fake_keystore.h"

namespace rive2duraz::nodestore {
namespace {

using testing::A;
using testing::Bit;
using testing::kAllOnes;
using testing::Rec;

class NodeManagerTest : public ::testing::Test {
 protected:
  explicit NodeManagerTest(AddressNet self = A(0)) : m_(MakeSelf(self)) {}
  static NodePtr MakeSelf(const AddressNet& id) { return testing::Ptr(id); }
  std::vector<AddressNet> Drain(utils::BoundedQueue<AddressNet>& q) {
    std::vector<AddressNet> out;
    while (auto a = q.TryPop()) out.push_back(*a);
    return out;
  }
  NodeClass ClassOf(const AddressNet& id) {
    NodePtr n = m_.FindNode(id);
    return n ? n->GetType() : -1;
  }
  NodeManager m_;
};

// ---- construction and the own record ----

TEST(NodeManagerNew, BuildsTheOwnIdentity) {
  auto ks = std::make_shared<testing::FakeKeystore>(std::string(32, '\x01'), "pwd");
  ks->dhPublic.fill(0xaa);
  {
    engine::testing::LogCapture logs;
    auto m = NodeManager::NewNodeManager(ks, "pwd");
    ASSERT_TRUE(m);
    EXPECT_TRUE(CheckIdInfo((*m)->NodeSelf()->Idinfo));
    EXPECT_EQ(B58String((*m)->SelfId()), "77ZWvRe7NMBvMW9rbwsEVeK5KQey24keY8bMW4zipRnk");
    EXPECT_EQ(logs.Count("DH pubKey is nil"), 0);
  }
  EXPECT_EQ(NodeManager::NewNodeManager(ks, "bad").error(), testing::kErrFakePassword);

  ks->dhMissing = true;
  engine::testing::LogCapture logs;
  auto m = NodeManager::NewNodeManager(ks, "pwd");
  ASSERT_TRUE(m);  // reported, not refused
  EXPECT_EQ(logs.Count("DH pubKey is nil !!!! keystore generate pubkey is empty, please check correct usage of "
                       "keystore!!!!"),
            1);
}

TEST_F(NodeManagerTest, OwnRecordSetters) {
  engine::testing::LogCapture logs;
  m_.SetMachineID("");  // empty leaves it unset
  m_.SetMachineID("m1");
  m_.SetMachineID("m2");
  EXPECT_EQ(m_.GetMachineID(), "m1");
  EXPECT_EQ(logs.Count("machineId have been set, can not repeat set!!!!"), 1);
  m_.SetDevName("d1");
  m_.SetDevName("d2");
  EXPECT_EQ(m_.GetDevName(), "d1");
  EXPECT_EQ(logs.Count("devName have been set, can not repeat set!!!"), 1);

  struct Case {
    int64_t v;
    int64_t recorded;
    const utils::Error* err;
  } cases[] = {
      {0, 0, &kErrConnVerInvalid},
      {-1, 0, &kErrConnVerInvalid},
      {5, 5, nullptr},
      {5, 5, &kErrConnVerNotLarger},
      {4, 5, &kErrConnVerNotLarger},
      {6, 6, nullptr},
  };
  for (const Case& c : cases) {
    auto [v, st] = m_.SetConnVer(c.v);
    EXPECT_EQ(v, c.recorded) << c.v;
    if (c.err) {
      ASSERT_FALSE(st) << c.v;
      EXPECT_EQ(st.error(), *c.err);
    } else {
      EXPECT_TRUE(st) << c.v;
    }
  }
  EXPECT_EQ(m_.GetConnVer(), 6);
  EXPECT_EQ(logs.Count("input connVer must be bigger than record!!!!"), 2);
  EXPECT_EQ(logs.Count("please input valid connVer!!!!!"), 2);
}

TEST(NodeManagerNoSelf, OwnRecordOperationsRefuse) {
  NodeManager m(nullptr);
  engine::testing::LogCapture logs;
  m.SetMachineID("m");
  m.SetDevName("d");
  EXPECT_EQ(m.GetMachineID(), "");
  EXPECT_EQ(m.GetDevName(), "");
  EXPECT_EQ(m.GetConnVer(), 0);
  auto [v, st] = m.SetConnVer(3);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(st.error(), kErrConnVerNotInit);
  for (const char* text : {"Node is not init, please op SetMachineID after init!!!!",
                           "node is not init,please op SetDevName after init!!!!",
                           "node is not init, you should GetMachineID after init node!!!!",
                           "node is not init,please op GetDevName after init!!!!",
                           "node is not init, please op GetConnVer after init!!!!",
                           "node is not init,please op SetConnVer after init!!!!"})
    EXPECT_EQ(logs.Count(text), 1) << text;
}

// ---- admission ----

TEST_F(NodeManagerTest, FirstNodeIsLogicAndSuperPeer) {
  EXPECT_TRUE(m_.AddNode(Rec(A(1))));
  EXPECT_EQ(ClassOf(A(1)), Node_type_logic);
  EXPECT_EQ(m_.GetSuperPeerId(), A(1));
  EXPECT_EQ(m_.HaveNewNode().Size(), 1u);
  EXPECT_NE(m_.FindNode(A(1))->GetOnlineTime(), std::chrono::system_clock::time_point{});
}

TEST_F(NodeManagerTest, WhiteListedNodeIsClassFiveAndSuperPeer) {
  m_.AddNode(Rec(A(1)));
  m_.AddWhiteList(kAllOnes);
  m_.AddNode(Rec(kAllOnes));
  EXPECT_EQ(ClassOf(kAllOnes), Node_type_white_list);
  EXPECT_EQ(ClassOf(A(1)), Node_type_logic);  // displaces nobody
  EXPECT_EQ(m_.GetSuperPeerId(), kAllOnes);
  EXPECT_TRUE(Drain(m_.OutCloseConnName()).empty());
}

// Own address 0, logic neighbour 1 holds every slot; a node differing from
// the own address only in bit 5 wins slot 5 and displaces nobody.
TEST_F(NodeManagerTest, SlotFiveExample) {
  m_.AddNode(Rec(A(1)));
  auto [needed, displaced] = m_.CheckNeedNode(Bit(5));
  EXPECT_TRUE(needed);
  EXPECT_TRUE(displaced.empty());
  m_.AddNode(Rec(Bit(5)));
  EXPECT_EQ(ClassOf(Bit(5)), Node_type_logic);
  EXPECT_EQ(ClassOf(A(1)), Node_type_logic);
  EXPECT_EQ(m_.GetSuperPeerId(), Bit(5));
  EXPECT_TRUE(Drain(m_.OutCloseConnName()).empty());
}

// All-ones keeps only the slot of 2^255 once 1 is there; 2^255 itself then
// takes it.
TEST_F(NodeManagerTest, DisplacedNeighbourBecomesClientAndIsAskedToClose) {
  m_.AddNode(Rec(kAllOnes));
  m_.AddNode(Rec(A(1)));
  EXPECT_EQ(ClassOf(kAllOnes), Node_type_logic);
  auto [needed, displaced] = m_.CheckNeedNode(Bit(255));
  EXPECT_TRUE(needed);
  EXPECT_EQ(displaced, std::vector<AddressNet>{kAllOnes});
  m_.AddNode(Rec(Bit(255)));
  EXPECT_EQ(ClassOf(Bit(255)), Node_type_logic);
  EXPECT_EQ(ClassOf(kAllOnes), Node_type_client);
  EXPECT_EQ(ClassOf(A(1)), Node_type_logic);
  EXPECT_EQ(Drain(m_.OutCloseConnName()), std::vector<AddressNet>{kAllOnes});
  EXPECT_EQ(m_.GetSuperPeerId(), Bit(255));
}

TEST_F(NodeManagerTest, UnneededNodeIsRingNeighbour) {
  m_.AddNode(Rec(A(1)));
  m_.AddNode(Rec(A(2)));
  ASSERT_EQ(m_.GetSuperPeerId(), A(2));
  m_.AddNode(Rec(A(3)));  // 1 and 2 are nearer to every point
  EXPECT_EQ(ClassOf(A(3)), Node_type_oneByone);
  EXPECT_TRUE(m_.FindOneByOneList(A(3)));
  EXPECT_EQ(m_.GetSuperPeerId(), A(2));
  EXPECT_EQ(m_.HaveNewNode().Size(), 3u);
}

TEST_F(NodeManagerTest, ReadmissionKeepsTheRecordAndSetsTheClass) {
  Node first = Rec(A(1));
  first.DevName = "first";
  m_.AddNode(first);
  Node again = Rec(A(1));
  again.DevName = "again";
  m_.AddNode(again);
  EXPECT_EQ(m_.FindNode(A(1))->DevName, "first");
  // An address already holding its slots is not needed again.
  EXPECT_EQ(ClassOf(A(1)), Node_type_oneByone);
}

TEST_F(NodeManagerTest, QueueOverflowDropsTheAnnouncementOnly) {
  for (uint64_t i = 1; i <= 101; ++i) m_.AddNode(Rec(A(i << 8)));
  EXPECT_EQ(m_.GetAllNodes().size(), 101u);
  std::vector<AddressNet> announced;
  while (auto n = m_.HaveNewNode().TryPop()) announced.push_back((*n)->Idinfo.Id);
  ASSERT_EQ(announced.size(), 100u);
  EXPECT_EQ(announced.back(), A(100 << 8));
}

TEST_F(NodeManagerTest, OtherAdmissions) {
  m_.AddProxyNode(Rec(A(7)));
  EXPECT_EQ(ClassOf(A(7)), Node_type_proxy);
  EXPECT_TRUE(m_.GetProxyNode(A(7)));
  EXPECT_FALSE(m_.GetProxyNode(A(8)));
  EXPECT_EQ(m_.HaveNewNode().Size(), 0u);
  EXPECT_EQ(m_.GetSuperPeerId(), std::nullopt);

  m_.AddNodesClient(Rec(A(8)));
  EXPECT_EQ(ClassOf(A(8)), Node_type_client);
  EXPECT_EQ(m_.HaveNewNode().Size(), 1u);
  EXPECT_EQ(m_.GetNodesClient(), std::vector<AddressNet>{A(8)});
  EXPECT_EQ(m_.GetProxyAll(), std::vector<AddressNet>{A(7)});

  m_.DelNode(A(8));
  EXPECT_EQ(m_.FindNode(A(8)), nullptr);

  // The older rule: the own address and unneeded nodes are refused.
  EXPECT_FALSE(m_.AddNode_old(Rec(A(0))));
  EXPECT_TRUE(m_.AddNode_old(Rec(A(1))));
  EXPECT_TRUE(m_.AddNode_old(Rec(A(2))));
  EXPECT_FALSE(m_.AddNode_old(Rec(A(3))));
  EXPECT_EQ(m_.FindNode(A(3)), nullptr);
  EXPECT_EQ(m_.GetSuperPeerId(), A(1));  // holder of slot 0, nearest to 0 ^ 1
}

TEST_F(NodeManagerTest, TableCopyKeepsLaterSessions) {
  Node n = Rec(A(1));
  m_.AddNode(n);
  auto s = std::make_shared<engine::testing::FakeSession>(9, "area");
  m_.FindNode(A(1))->AddSession(s);
  EXPECT_TRUE(n.GetSessions().empty());
  EXPECT_EQ(m_.FindNode(A(1))->GetSessions().size(), 1u);
}

TEST_F(NodeManagerTest, CloseNotGodNodesUseSessIndex) {
  m_.AddNode(Rec(A(1)));
  m_.AddProxyNode(Rec(A(2)));
  auto keep = std::make_shared<engine::testing::FakeSession>(1, "area");
  auto other = std::make_shared<engine::testing::FakeSession>(2, "area");
  auto third = std::make_shared<engine::testing::FakeSession>(3, "area");
  m_.FindNode(A(1))->AddSession(keep);
  m_.FindNode(A(1))->AddSession(other);
  m_.FindNode(A(2))->AddSession(third);
  m_.CloseNotGodNodesUseSessIndex(1);
  EXPECT_EQ(keep->closes(), 0);
  EXPECT_EQ(other->closes(), 1);
  EXPECT_EQ(third->closes(), 1);
}

// ---- white list and lists ----

TEST_F(NodeManagerTest, WhiteListChangesClasses) {
  EXPECT_FALSE(m_.AddWhiteList(A(5)));  // no record yet
  EXPECT_TRUE(m_.FindWhiteList(A(5)));
  m_.AddNode(Rec(A(1)));
  EXPECT_TRUE(m_.AddWhiteList(A(1)));
  EXPECT_EQ(ClassOf(A(1)), Node_type_white_list);
  EXPECT_EQ(m_.GetWhiltListNodes(), std::vector<AddressNet>{A(1)});
  EXPECT_TRUE(m_.DelWhiteList(A(1)));
  EXPECT_EQ(ClassOf(A(1)), Node_type_logic);
  EXPECT_FALSE(m_.FindWhiteList(A(1)));
  EXPECT_FALSE(m_.DelWhiteList(A(9)));
}

TEST_F(NodeManagerTest, LogicNodesChangedReportsAChange) {
  m_.AddNode(Rec(A(1)));
  m_.AddWhiteList(A(9));
  m_.AddNode(Rec(A(9)));
  m_.AddProxyNode(Rec(A(7)));
  std::vector<AddressNet> logic = m_.GetLogicNodes();
  std::sort(logic.begin(), logic.end());
  EXPECT_EQ(logic, (std::vector<AddressNet>{A(1), A(9)}));
  EXPECT_FALSE(m_.LogicNodesChanged(logic));                    // the same set: no change
  EXPECT_TRUE(m_.LogicNodesChanged({A(1)}));                    // count differs
  EXPECT_TRUE(m_.LogicNodesChanged({A(1), A(3)}));              // an address without a record
  EXPECT_FALSE(m_.LogicNodesChanged({A(1), A(7)}));             // a record of any class counts
  m_.DelNode(A(9));
  EXPECT_TRUE(m_.LogicNodesChanged(logic));
  EXPECT_TRUE(m_.IsLogicNode(A(1)));
  EXPECT_FALSE(m_.IsLogicNode(A(7)));
  EXPECT_EQ(m_.FindNodeInLogic(A(7)), nullptr);
}

TEST_F(NodeManagerTest, SuperNodeIps) {
  Node n = Rec(A(1));
  n.Addr = "::1";
  n.TcpPort = 19981;
  m_.AddNode(n);
  EXPECT_EQ(m_.GetSuperNodeIps(), std::vector<std::string>{"::1:19981"});
}

}  // namespace
}  // namespace rive2duraz::nodestore
