#include "host/server_nodes.h"

#include <gtest/gtest.h>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/protos/vnode.pb.h"
#include "zelbim/bean/virtual_cluster.h"
#include "zelbim/clustermgr/server_node.h"
#include "zelbim/clustermgr/testing/fake_cluster_manager.h"
#include "zelbim/testing/im_area.h"

namespace overlay_host {
namespace {

using rive2duraz::nodestore::address::B58String;

TEST(ServerNodes, NamesTheClusterMasterFirst) {
  const std::string addr(32, '\x21');
  const std::string master(32, '\x31'), other(32, '\x32');
  const int64_t vid = zelbim::bean::GetVirtualClusterIdByAddr(B58String(addr));
  EXPECT_EQ(ServerNodesAnswer(addr), "");  // no cluster manager
  auto fake = std::make_shared<zelbim::clustermgr::testing::FakeClusterManager>();
  zelbim::clustermgr::SetClusterManager(fake);
  EXPECT_EQ(ServerNodesAnswer(addr), "");  // no such cluster
  zelbim::clustermgr::DbCluster c;
  c.masterNodeId = B58String(master);
  c.nodes = {{B58String(other), 0}, {B58String(master), 0}};
  fake->SetCluster(vid, c);
  go_protos::NodeAddrRepeated list;
  ASSERT_TRUE(list.Unmarshal(ServerNodesAnswer(addr)));
  ASSERT_EQ(list.Nodes.size(), 2u);
  EXPECT_EQ(list.Nodes[0].GetNid(), master);
  EXPECT_EQ(list.Nodes[1].GetNid(), other);
  // Only a whole address asks.
  EXPECT_EQ(ServerNodesAnswer(addr.substr(1)), "");
  EXPECT_EQ(ServerNodesAnswer(addr + "x"), "");
  EXPECT_EQ(ServerNodesAnswer(""), "");
  zelbim::clustermgr::SetClusterManager(nullptr);
}

// A node behind its god node asks over the area, as the service does.
TEST(ServerNodes, AnswersANodeThroughItsGodNode) {
  zelbim::testing::ImArea im;
  RegisterServerNodesHandler(im.god.area);
  const std::string addr(32, '\x22');
  auto fake = std::make_shared<zelbim::clustermgr::testing::FakeClusterManager>();
  zelbim::clustermgr::DbCluster c;
  c.masterNodeId = B58String(im.server.raw);
  c.nodes = {{B58String(im.god.raw), 0}};
  fake->SetCluster(zelbim::bean::GetVirtualClusterIdByAddr(B58String(addr)), c);
  zelbim::clustermgr::SetClusterManager(fake);
  auto nodes = zelbim::clustermgr::GetServerNodesForAddrByGodNode(addr);
  ASSERT_TRUE(nodes) << nodes.error().message();
  EXPECT_EQ(*nodes, (std::vector<std::string>{im.server.raw, im.god.raw}));
  // Not an address: answered, with nothing.
  auto none = zelbim::clustermgr::GetServerNodesForAddrByGodNode(std::string_view("short"));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  zelbim::clustermgr::SetClusterManager(nullptr);
}

}  // namespace
}  // namespace overlay_host
