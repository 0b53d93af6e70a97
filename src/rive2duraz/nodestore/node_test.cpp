#include "rive2duraz/nodestore/node.h"

#include <gtest/gtest.h>

#include "rive2duraz/engine/testing/fake_session.h"
#include "utils/hex.h"

namespace rive2duraz::nodestore {
namespace {

using engine::testing::FakeSession;

Node Full() {
  Node n;
  n.Idinfo.Id = std::string(32, '\x01');
  n.Idinfo.EPuk = std::string(32, '\x02');
  n.Idinfo.CPuk.fill(3);
  n.Idinfo.V = 7;
  n.Idinfo.Sign = std::string(64, '\x04');
  n.SetIsSuper(true);
  n.Addr = "10.0.0.1";
  n.TcpPort = 5000;
  n.IsApp = true;
  n.MachineID = -1;
  n.Version = 1;
  n.SetGod = true;
  n.MachineIDStr = "m1";
  n.SetGodTime = -2;
  n.QuicPort = 5001;
  n.DevName = "dev";
  n.ConnVer = -3;
  n.WsPort = 5002;
  n.WssPort = 5003;
  return n;
}

// The encoding of Full() by the reference protobuf library
// (src/rive2duraz/protos/wire_vectors.py, "node_full").
constexpr std::string_view kNodeFullHex =
    "0aaa010a20010101010101010101010101010101010101010101010101010101010101010112200202020202020202020202"
    "0202020202020202020202020202020202020202021a20030303030303030303030303030303030303030303030303030303"
    "030303030320072a400404040404040404040404040404040404040404040404040404040404040404040404040404040404"
    "040404040404040404040404040404040404040404040410011a0831302e302e302e31208827280130ffffffffffffffffff"
    "01380140014a026d3150feffffffffffffffff01588927620364657668fdffffffffffffffff01708a27";

TEST(Node, WireRoundTrip) {
  const Node n = Full();
  EXPECT_EQ(utils::HexEncode(n.Proto()), kNodeFullHex);
  auto back = ParseNodeProto(n.Proto());
  ASSERT_TRUE(back) << back.error();
  go_protos::Node a = n.ToWire(), b = back->ToWire();
  EXPECT_EQ(a.Marshal(), b.Marshal());
  EXPECT_EQ(back->Idinfo, n.Idinfo);
  EXPECT_TRUE(back->GetIsSuper());
  EXPECT_EQ(back->WssPort, 0);  // not sent
  EXPECT_EQ(back->GetType(), Node_type_all);
  EXPECT_EQ(back->SetGodTime, -2);  // a single record keeps them
  EXPECT_EQ(back->ConnVer, -3);
  EXPECT_TRUE(back->GetSessions().empty());
}

TEST(Node, WireMapping) {
  struct Case {
    const char* name;
    std::function<void(go_protos::Node&)> wire;
    std::function<void(const Node&)> check;
  } cases[] = {
      {"TcpPort 70000 keeps its low 16 bits", [](go_protos::Node& w) { w.TcpPort = 70000; },
       [](const Node& n) { EXPECT_EQ(n.TcpPort, 4464); }},
      {"QuicPort and WsPort are cut alike", [](go_protos::Node& w) { w.QuicPort = 0x10001; w.WsPort = 0x2ffff; },
       [](const Node& n) { EXPECT_EQ(n.QuicPort, 1); EXPECT_EQ(n.WsPort, 0xffff); }},
      {"IsSuper false", [](go_protos::Node& w) { w.IsSuper = false; },
       [](const Node& n) { EXPECT_FALSE(n.GetIsSuper()); }},
      {"IsSuper true", [](go_protos::Node& w) { w.IsSuper = true; },
       [](const Node& n) { EXPECT_TRUE(n.GetIsSuper()); }},
  };
  for (const Case& c : cases) {
    go_protos::Node w;
    w.IdInfo.Mutable().Id = "x";
    c.wire(w);
    auto n = ParseNodeProto(w.Marshal());
    ASSERT_TRUE(n) << c.name;
    c.check(*n);
  }
}

TEST(Node, RecordsWithoutIdentityAreRefused) {
  go_protos::Node w;
  w.TcpPort = 5000;
  auto n = ParseNodeProto(w.Marshal());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), kErrNodeNoIdInfo);

  go_protos::NodeRepeated list;
  list.Nodes.push_back(Full().ToWire());
  list.Nodes.push_back(w);
  auto l = ParseNodesProto(list.Marshal());
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), kErrNodeNoIdInfo);

  auto broken = ParseNodeProto(std::string("\x02", 1));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "proto: Node: illegal tag 0 (wire type 2)");
}

TEST(Node, ParseNodesProtoDropsProxyTimeAndConnVer) {
  auto none = ParseNodesProto(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  Node a = Full();
  a.SetGodTime = 99;
  a.ConnVer = 5;
  Node b = Full();
  b.Idinfo.Id = std::string(32, '\x09');
  go_protos::NodeRepeated list;
  for (const go_protos::Node& w : NodeSliceProto({std::make_shared<Node>(a), std::make_shared<Node>(b)}))
    list.Nodes.push_back(w);
  auto l = ParseNodesProto(list.Marshal());
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0].Idinfo.Id, a.Idinfo.Id);
  EXPECT_EQ((*l)[1].Idinfo.Id, b.Idinfo.Id);
  for (const Node& n : *l) {
    EXPECT_EQ(n.SetGodTime, 0);
    EXPECT_EQ(n.ConnVer, 0);
    EXPECT_EQ(n.DevName, "dev");
  }
}

TEST(Node, Sessions) {
  Node n;
  auto s1 = std::make_shared<FakeSession>(1, "area");
  auto s1b = std::make_shared<FakeSession>(1, "area");
  auto s2 = std::make_shared<FakeSession>(2, "area");
  auto s3 = std::make_shared<FakeSession>(3, "area");
  EXPECT_FALSE(n.CheckHaveOtherSessions(*s1));  // empty
  n.AddSession(s1);
  n.AddSession(s1b);
  EXPECT_FALSE(n.CheckHaveOtherSessions(*s1));  // only the same index
  n.AddSession(s2);
  EXPECT_TRUE(n.CheckHaveOtherSessions(*s1));

  EXPECT_FALSE(n.RemoveSession(*s3));
  EXPECT_EQ(n.GetSessions().size(), 3u);
  EXPECT_TRUE(n.RemoveSession(*s1));  // both entries of index 1
  ASSERT_EQ(n.GetSessions().size(), 1u);
  EXPECT_EQ(n.GetSessions()[0], s2);

  // A copy holds the sessions of the moment; later ones go to one copy only.
  Node copy = n;
  copy.AddSession(s3);
  EXPECT_EQ(n.GetSessions().size(), 1u);
  EXPECT_EQ(copy.GetSessions().size(), 2u);
}

}  // namespace
}  // namespace rive2duraz::nodestore
