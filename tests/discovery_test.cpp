// Areas on their own contexts over loopback: near-node discovery (113 to
// 116), the ring of direct neighbours with real sessions, dialling by the
// connection mask, the virtual-node messages (117, 213, 216, 218) and the
// super-node synchronisation messages (400 to 407).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "rive2duraz/area.h"
#include "rive2duraz/config/config.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/address/number.h"
#include "rive2duraz/protos/node.pb.h"
#include "rive2duraz/protos/vnode.pb.h"
#include "rive2duraz/testing/area_peer.h"
#include "rive2duraz/testing/signed_nodes.h"
#include "rive2duraz/virtual_node/manager/vnode_center.h"

namespace rive2duraz {
namespace discovery_test {
namespace {

using namespace std::chrono_literals;
using engine::testing::Eventually;
using testing::kArea;
using testing::Peer;
using virtual_node::Vnodeinfo;
using virtual_node::VnodeinfoS;


bool HasSession(Peer& p, const std::string& id) { return !p.g->GetEngine().GetSessionAll(kArea, id).empty(); }
bool OnRing(Peer& p, const std::string& id) { return p.g->GetEngine().IsNodeUpdownSess(kArea, id); }

go_protos::NodeRepeated NodeList(const std::optional<std::string>& bytes) {
  go_protos::NodeRepeated w;
  EXPECT_TRUE(protort::Unmarshal(bytes.value_or(""), w).has_value());
  return w;
}

// Ring neighbours per side for one test (areas read the setting from their
// configuration when made, so set it after making them).
struct RingOf {
  explicit RingOf(int64_t m) { config::GreaterThanSelfMaxConn = m; }
  ~RingOf() { config::GreaterThanSelfMaxConn = config::GreaterThanSelfMaxConn_default; }
};

// ---- 113 to 116 ----

TEST(NearNodes, NodeListLeavesOutTheAskerAndEndsWithTheOwnRecord) {
  Peer a('\x51', "machineA"), b('\x52', "machineB"), c('\x53', "machineC");
  ASSERT_TRUE(a.Dial(b));
  ASSERT_TRUE(c.Dial(b));
  a.area->NodeManager().AddNodesClient(b.Record());
  b.area->NodeManager().AddNodesClient(a.Record());
  b.area->NodeManager().AddNodesClient(c.Record());
  auto r = a.area->Sends().SendNeighborMsgWaitRequest(MSGID_getNearSuperIP, b.raw, "", 3s);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto list = NodeList(*r);
  ASSERT_FALSE(list.Nodes.empty());
  const auto& last = list.Nodes.back();
  EXPECT_EQ(last.GetIdInfo().Id.value_or(""), b.raw);
  EXPECT_EQ(last.TcpPort, b.Port());
  EXPECT_EQ(last.MachineIDStr, "machineB");
  EXPECT_TRUE(last.IsSuper);
  size_t cCount = 0;
  for (const auto& n : list.Nodes) {
    EXPECT_NE(n.GetIdInfo().Id.value_or(""), a.raw);
    EXPECT_FALSE(n.SetGod);
    EXPECT_EQ(n.SetGodTime, 0);
    EXPECT_EQ(n.ConnVer, 0);
    if (n.GetIdInfo().Id.value_or("") == c.raw) ++cCount;
  }
  // c stands in the client list and, as it dialled with "both", among the
  // ring sessions: listed once for each.
  EXPECT_EQ(cCount, OnRing(b, c.raw) ? 2u : 1u);
  EXPECT_TRUE(list.Nodes.back().GetIdInfo().Sign.has_value());
}

TEST(NearNodes, LateNodeListIsDroppedWhileTheProxyIsHeld) {
  Peer a('\x54', "machineA"), b('\x55', "machineB"), c('\x56', "machineC");
  ASSERT_TRUE(a.Dial(b));
  a.area->NodeManager().AddNodesClient(b.Record());
  go_protos::NodeRepeated list;
  list.Nodes.push_back(c.Record().ToWire());
  struct Case {
    const char* name;
    std::string god;
    bool merged;
  };
  const std::string bHost = a.g->GetEngine().GetSession(kArea, b.raw)->GetRemoteHost();
  const Case cases[] = {
      {"served by the proxy", bHost, false},
      {"no proxy", "", true},
  };
  for (const auto& c2 : cases) {
    a.area->SetGodHost(c2.god, "");
    // An answer nobody waits for: what b sends when a's wait has run out.
    message_center::Message m;
    ASSERT_TRUE(b.area->Sends().SendNeighborReplyMsg(m, MSGID_getNearSuperIP_recv, list.Marshal(),
                                                     b.g->GetEngine().GetSession(kArea, a.raw)).has_value());
    if (c2.merged) {
      EXPECT_TRUE(Eventually([&] { return HasSession(a, c.raw); })) << c2.name;
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_FALSE(HasSession(a, c.raw)) << c2.name;
    }
  }
}

TEST(NearNodes, NodeListFromTheProxyNodeIsNotMerged) {
  Peer a('\x2a', "machineA"), b('\x2b', "machineB"), c('\x2c', "machineC");
  ASSERT_TRUE(a.Dial(b));
  a.area->NodeManager().AddProxyNode(b.Record());
  go_protos::NodeRepeated list;
  list.Nodes.push_back(c.Record().ToWire());
  message_center::Message m;
  ASSERT_TRUE(b.area->Sends().SendNeighborReplyMsg(m, MSGID_getNearSuperIP_recv, list.Marshal(),
                                                   b.g->GetEngine().GetSession(kArea, a.raw)).has_value());
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(HasSession(a, c.raw));
}

TEST(NearNodes, OwnerOfADroppedRingRecordIsDisconnectedUnlessStillNeeded) {
  RingOf one(1);  // restores the setting afterwards
  for (bool logic : {false, true}) {
    Peer s('\x2d', "machineS"), x('\x2e', "machineX");
    config::GreaterThanSelfMaxConn = 1;  // the areas read their settings when made
    ASSERT_TRUE(s.Dial(x, "kad"));
    if (logic) {
      s.area->NodeManager().AddNode(x.Record());
      ASSERT_TRUE(s.area->NodeManager().IsLogicNode(x.raw));
    }
    auto low = [](char last) { return std::string(31, '\0') + last; };
    VnodeinfoS held;
    held.Nid = x.raw;
    held.Index = 1;
    held.Vid = low('\x01');
    s.area->Vm().GetVnodeDiscover()->SetDownVnodeInfo(held);
    // A nearer record without an address (no dial) displaces x's.
    VnodeinfoS nearer;
    nearer.Nid = std::string(32, '\x0c');
    nearer.Index = 1;
    nearer.Vid = low('\x02');
    nearer.TcpPort = 5;
    go_protos::VnodeinfoSRepeated list;
    list.Vnodes.push_back(nearer.ToWire());
    s.area->recvNearVnodes(list.Marshal(), testing::SignedRecord('\x0d', "m"));
    ASSERT_EQ(s.area->Vm().GetVnodeDiscover()->GetDownVnodeInfo(), std::vector<VnodeinfoS>{nearer}) << logic;
    if (logic) {
      std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(HasSession(s, x.raw));
    } else {
      EXPECT_TRUE(Eventually([&] { return !HasSession(s, x.raw); }));
    }
  }
}

TEST(NearNodes, MergedListDialsTheRingNodeAndAsksForVirtualNodes) {
  Peer a('\x57', "machineA"), b('\x58', "machineB"), c('\x59', "machineC");
  ASSERT_TRUE(a.Dial(b));
  a.area->NodeManager().AddNodesClient(b.Record());
  b.area->NodeManager().AddNodesClient(a.Record());
  go_protos::NodeRepeated list;
  list.Nodes.push_back(c.Record().ToWire());
  list.Nodes.push_back(a.Record().ToWire());  // own record: ignored
  a.area->recvNearLogicNodes(list.Marshal(), b.raw);
  EXPECT_TRUE(HasSession(a, c.raw));
  EXPECT_TRUE(OnRing(a, c.raw));
  // A second merge of the same node changes nothing.
  a.area->recvNearLogicNodes(list.Marshal(), b.raw);
  EXPECT_EQ(a.g->GetEngine().GetSessionAll(kArea, c.raw).size(), 1u);
  // Undecodable content: no merge.
  a.area->recvNearLogicNodes(std::string("\xff\xff", 2), b.raw);
}

TEST(NearNodes, VirtualNodeListOfOwnRingsWithoutTheAsker) {
  Peer a('\x5a', "machineA"), b('\x5b', "machineB");
  ASSERT_TRUE(a.Dial(b));
  a.area->NodeManager().AddNodesClient(b.Record());
  auto& vm = b.area->Vm();
  vm.IsOpen();
  vm.SetupVnodeNumber(2);
  auto own = vm.FindVnodeInSelf(*vm.GetVnodeIdByIndex(1));
  ASSERT_NE(own, nullptr);
  const std::string third(32, '\x77');
  auto ring = [](const std::string& nid, char fill) {
    VnodeinfoS v;
    v.Nid = nid;
    v.Index = 3;
    v.Vid = std::string(32, fill);
    v.Addr = "10.0.0.1";
    v.TcpPort = 9;
    return v;
  };
  own->SetUpVnodeInfo(ring(a.raw, '\xf1'));  // the asker's: left out
  own->SetUpVnodeInfo(ring(third, '\xf2'));
  vm.GetVnodeDiscover()->SetDownVnodeInfo(ring(third, '\x01'));
  vm.GetVnodeDiscover()->SetUpVnodeInfo(ring(a.raw, '\xfe'));

  auto r = a.area->Sends().SendNeighborMsgWaitRequest(MSGID_getNearConnectVnode, b.raw, "", 3s);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  go_protos::VnodeinfoSRepeated w;
  ASSERT_TRUE(protort::Unmarshal(r->value_or(""), w).has_value());
  std::vector<VnodeinfoS> got;
  for (const auto& v : w.Vnodes) got.push_back(virtual_node::VnodeinfoSFromWire(v));
  VnodeinfoS withAddr(own->GetSelfVnodeinfo());
  withAddr.Addr = "127.0.0.1";
  withAddr.TcpPort = b.Port();
  const std::vector<VnodeinfoS> want = {ring(third, '\x01'), withAddr, ring(third, '\xf2'),
                                        VnodeinfoS(own->GetSelfVnodeinfo())};
  EXPECT_EQ(got, want);
}

TEST(NearNodes, VirtualNodeAnswerAddressRules) {
  Peer a('\x5c', "machineA");
  auto peer = testing::SignedRecord('\x5d', "m");
  peer.Addr = "127.0.0.1";  // nothing listens on its ports: dials fail at once
  peer.TcpPort = 70;
  peer.QuicPort = 71;
  peer.WsPort = 72;
  auto& disc = *a.area->Vm().GetVnodeDiscover();
  const std::string self = disc.GetSelfVnodeinfo().Vid;
  auto entry = [&](char last, uint64_t index, std::string addr, uint64_t tcp, uint64_t ws) {
    VnodeinfoS v;
    v.Nid = std::string(32, '\x30');
    v.Index = index;
    v.Vid = self.substr(0, 31) + last;
    v.Addr = std::move(addr);
    v.TcpPort = tcp;
    v.QuicPort = tcp ? tcp + 1 : 0;
    v.WsPort = ws;
    return v;
  };
  // Addresses empty: no dials on this transport-less side.
  go_protos::VnodeinfoSRepeated list;
  for (const auto& v : {entry('\x01', 0, "", 0, 0), entry('\x02', 4, "", 0, 0), entry('\x03', 4, "", 0, 5),
                        entry('\x04', 4, "", 40, 0), entry('\x05', 4, "", 40, 6)}) {
    list.Vnodes.push_back(v.ToWire());
  }
  a.area->recvNearVnodes(list.Marshal(), peer);
  std::vector<VnodeinfoS> ring = disc.GetUpVnodeInfo();
  for (const auto& v : disc.GetDownVnodeInfo()) ring.push_back(v);
  auto find = [&](char last) -> std::optional<VnodeinfoS> {
    for (const auto& v : ring) {
      if (v.Vid.back() == last) return v;
    }
    return std::nullopt;
  };
  struct Case {
    char last;
    bool present;
    std::string addr;
    uint64_t tcp, quic, ws;
  };
  // The peer's host is taken only for entries without host and TCP port;
  // the WebSocket port then follows its odd rule.
  const Case cases[] = {
      {'\x01', false, "", 0, 0, 0},  // index 0
      {'\x02', true, "127.0.0.1", 70, 71, 72},
      {'\x03', true, "127.0.0.1", 70, 71, 0},
      {'\x04', true, "", 40, 41, 72},
      {'\x05', true, "", 40, 41, 6},
  };
  for (const auto& c : cases) {
    auto v = find(c.last);
    ASSERT_EQ(v.has_value(), c.present) << int(c.last);
    if (!v) continue;
    EXPECT_EQ(v->Addr, c.addr) << int(c.last);
    EXPECT_EQ(v->TcpPort, c.tcp) << int(c.last);
    EXPECT_EQ(v->QuicPort, c.quic) << int(c.last);
    EXPECT_EQ(v->WsPort, c.ws) << int(c.last);
  }
  // Undecodable: one warning, no merge.
  engine::testing::LogCapture log;
  a.area->recvNearVnodes(std::string("\x0a\xff", 2), peer);
  EXPECT_EQ(log.Count("recvNearVnodes Unmarshal fail, err:"), 1);
}

// ---- the ring with real sessions ----

// Peers sorted by address, the smallest first: the first is the node
// under test, so every other one lies above it.
std::vector<std::unique_ptr<Peer>> SortedPeers(char firstSeed, int n) {
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < n; ++i) {
    peers.push_back(std::make_unique<Peer>(static_cast<char>(firstSeed + i), "machine" + std::to_string(i)));
  }
  std::sort(peers.begin(), peers.end(), [](const auto& x, const auto& y) {
    return nodestore::address::Compare(x->raw, y->raw) < 0;
  });
  return peers;
}

TEST(Ring, NearerCandidateDisplacesTheFarthestLogicNodeStaysConnected) {
  auto p = SortedPeers('\x61', 5);
  RingOf two(2);
  Peer& self = *p[0];
  ASSERT_TRUE(self.Dial(*p[2], "onebyone"));
  ASSERT_TRUE(self.Dial(*p[3], "onebyone"));
  ASSERT_EQ(self.g->GetEngine().GetAllUpSession(kArea).size(), 2u);

  // Beyond every up neighbour: not taken into the ring.
  self.area->oneByoneRecvNode(p[4]->Record());
  EXPECT_FALSE(OnRing(self, p[4]->raw));
  EXPECT_TRUE(OnRing(self, p[3]->raw));

  // The farthest up neighbour is also a logic node: it stays connected.
  ASSERT_TRUE(self.area->NodeManager().AddNode(p[3]->Record()));
  ASSERT_TRUE(self.area->NodeManager().IsLogicNode(p[3]->raw));
  self.area->oneByoneRecvNode(p[1]->Record());
  EXPECT_TRUE(OnRing(self, p[1]->raw));
  EXPECT_TRUE(OnRing(self, p[2]->raw));
  EXPECT_FALSE(OnRing(self, p[3]->raw));
  EXPECT_TRUE(HasSession(self, p[3]->raw));
}

TEST(Ring, DisplacedNeighbourIsClosed) {
  auto p = SortedPeers('\x68', 4);
  RingOf two(2);
  Peer& self = *p[0];
  ASSERT_TRUE(self.Dial(*p[2], "onebyone"));
  ASSERT_TRUE(self.Dial(*p[3], "onebyone"));
  self.area->oneByoneRecvNode(p[1]->Record());
  EXPECT_TRUE(OnRing(self, p[1]->raw));
  EXPECT_TRUE(Eventually([&] { return !HasSession(self, p[3]->raw); }));
  EXPECT_TRUE(Eventually([&] { return !HasSession(*p[3], self.raw); }));
}

TEST(Ring, HeadTailModeEndsOnceBothSidesHoldHalf) {
  auto p = SortedPeers('\x6c', 4);
  RingOf two(2);
  Peer& mid = *p[1];  // one below, two above
  ASSERT_TRUE(mid.Dial(*p[0], "onebyone"));
  ASSERT_TRUE(mid.Dial(*p[2], "onebyone"));
  mid.area->NodeManager().SetIsHeadTailModl(true);
  mid.area->onebyoneRecvNodeHeadTail(p[3]->Record());
  EXPECT_FALSE(mid.area->NodeManager().GetIsHeadTailModl());
  EXPECT_FALSE(HasSession(mid, p[3]->raw));
}

TEST(Ring, ChoiceFromAListKeepsWhiteListedNodes) {
  auto p = SortedPeers('\x70', 4);
  RingOf two(2);
  Peer& self = *p[0];
  ASSERT_TRUE(self.Dial(*p[3], "onebyone"));
  self.area->NodeManager().AddWhiteList(p[2]->raw);
  std::vector<nodestore::NodePtr> list;
  for (int i : {1, 2}) list.push_back(std::make_shared<nodestore::Node>(p[i]->Record()));
  auto [add, remove] = self.area->CheckOneByOneRecvNodes(list);
  EXPECT_EQ(add, (nodestore::AddressSet{p[1]->raw, p[2]->raw}));
  EXPECT_EQ(remove, (nodestore::AddressSet{p[3]->raw}));
  EXPECT_TRUE(self.area->CheckOneByOneRecvNodes({}).first.empty());
}

TEST(Ring, SuperNodeListNeverClosesClientOrWhiteListedSessions) {
  auto p = SortedPeers('\x74', 5);
  RingOf two(2);
  Peer& self = *p[0];
  for (int i : {2, 3, 4}) ASSERT_TRUE(self.Dial(*p[i], "onebyone"));
  self.area->NodeManager().AddNodesClient(p[3]->Record());
  self.area->NodeManager().AddWhiteList(p[4]->raw);
  self.area->NodeManager().AddNode(p[4]->Record());
  std::vector<nodestore::NodePtr> list{std::make_shared<nodestore::Node>(p[1]->Record())};
  auto [ringAdd, kadAdd] = self.area->recvSuperNodes(list);
  EXPECT_TRUE(ringAdd.contains(p[1]->raw));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(HasSession(self, p[3]->raw));
  EXPECT_TRUE(HasSession(self, p[4]->raw));
  self.area->connectSuperNodes(list, ringAdd, kadAdd);
  EXPECT_TRUE(OnRing(self, p[1]->raw));
  EXPECT_TRUE(self.area->recvSuperNodes({}).first.empty());
}

// ---- dialling by the connection mask ----

TEST(ConnMask, TransportsTriedByMask) {
  Peer::Setup both;
  both.quicAndWs = true;
  Peer a('\x78', "machineA", both);
  Peer b('\x79', "machineB", both);
  const uint16_t quicPort = b.g->GetEngine().GetQuicPort();
  const uint16_t wsPort = b.g->GetEngine().GetWsPorts().first;
  // A UDP port held by a socket that never answers: a port merely unused
  // here may be a QUIC listener of another test process by then.
  boost::asio::io_context io;
  boost::asio::ip::udp::socket hole(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const uint16_t deadQuic = hole.local_endpoint().port();
  auto sessionType = [&]() -> std::string {
    auto s = b.g->GetEngine().GetSession(kArea, a.raw);
    return s ? s->GetConnType() : "";
  };
  auto reset = [&] {
    for (const auto& s : a.g->GetEngine().GetAllSession(kArea)) {
      a.g->GetEngine().RemoveSession(kArea, *s);
      s->Close();
    }
    return Eventually([&] { return !HasSession(b, a.raw); });
  };
  struct Case {
    const char* name;
    int16_t mask;
    uint16_t quic;
    bool ok;
    std::string type;
  };
  const Case cases[] = {
      {"all: QUIC first", 255, quicPort, true, "QUIC"},
      {"all: TCP when QUIC fails", 255, deadQuic, true, "TCP"},
      {"QUIC and WebSocket: nothing after QUIC", 6, deadQuic, false, ""},
      {"WebSocket only", 4, quicPort, true, "Websocket"},
      {"TCP only", 1, quicPort, true, "TCP"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(reset()) << c.name;
    a.area->SetConnLimitType(c.mask);
    auto st = a.area->connNetByMethod("127.0.0.1", c.quic, b.Port(), wsPort, false, "kad");
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_TRUE(Eventually([&] { return sessionType() == c.type; })) << c.name << ": " << sessionType();
    } else {
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(sessionType(), "") << c.name;
    }
  }
  a.area->SetConnLimitType(0);
  auto none = a.area->connNetByMethod("127.0.0.1", quicPort, b.Port(), wsPort, false, "kad");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), kErrNoConnMethod);
}

// ---- virtual-node messages ----

TEST(VnodeMessages, OwnVirtualNodeQuery) {
  Peer a('\x7a', "machineA"), b('\x7b', "machineB");
  ASSERT_TRUE(a.Dial(b));
  a.Know(b);
  b.Know(a);
  b.area->Vm().IsOpen();
  b.area->Vm().SetupVnodeNumber(2);
  const std::string ownVid = *b.area->Vm().GetVnodeIdByIndex(1);
  struct Case {
    std::string vid;
    char want;
  };
  const Case cases[] = {{ownVid, 6}, {std::string(32, '\x01'), 5}, {"", 5}};
  for (const auto& c : cases) {
    auto r = a.area->Sends().SendP2pMsgWaitRequest(MSGID_checkVnodeAddrOnline, b.raw, c.vid, 3s);
    ASSERT_TRUE(r.err.has_value());
    EXPECT_EQ(r.reply.value_or(""), std::string(1, c.want));
  }
}

TEST(VnodeMessages, DeletionOnlyFromTheOwner) {
  Peer a('\x7c', "machineA"), b('\x7d', "machineB"), c('\x7e', "machineC");
  ASSERT_TRUE(a.Dial(b));
  ASSERT_TRUE(c.Dial(b));
  const Vnodeinfo aVnode = *virtual_node::BuildNodeinfo(1, a.raw);
  b.area->Vm().GetVnodeDiscover()->SetUpVnodeInfo(VnodeinfoS(aVnode));
  auto held = [&] { return !b.area->Vm().GetVnodeDiscover()->GetUpVnodeInfo().empty(); };
  // Forged: another node asks to drop a's virtual node.
  ASSERT_TRUE(c.area->Sends().SendNeighborMsg(MSGID_del_vnode, b.raw, aVnode.Vid).has_value());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(held());
  // Honest: the owner.
  ASSERT_TRUE(a.area->Sends().SendNeighborMsg(MSGID_del_vnode, b.raw, aVnode.Vid).has_value());
  EXPECT_TRUE(Eventually([&] { return !held(); }));
}

TEST(VnodeMessages, AnnouncedVirtualNodesOfTheProbedOwnerOnly) {
  Peer a('\x21', "machineA"), b('\x22', "machineB"), c('\x23', "machineC");
  ASSERT_TRUE(a.Dial(b));
  a.Know(b);
  b.Know(a);
  const Vnodeinfo genuine = *virtual_node::BuildNodeinfo(1, a.raw);
  Vnodeinfo forged{a.raw, 2, std::string(32, '\x42')};
  const Vnodeinfo others = *virtual_node::BuildNodeinfo(1, c.raw);
  // b probes a; a is online, so only a's genuine record is taken.
  go_protos::VnodeinfoRepeated w;
  for (const auto& v : {genuine, forged, others}) w.Vnodes.push_back(v.ToWire());
  message_center::Message m;
  m.Body.emplace();
  m.Body->Content = w.Marshal();
  b.area->MulticastSendVnode_recv(nullptr, {}, m);
  EXPECT_TRUE(b.area->Vm().FindVnodeinfo(genuine.Vid).has_value());
  EXPECT_FALSE(b.area->Vm().FindVnodeinfo(forged.Vid).has_value());
  EXPECT_FALSE(b.area->Vm().FindVnodeinfo(others.Vid).has_value());

  // A list whose first record is the receiver's own is ignored.
  const Vnodeinfo second = *virtual_node::BuildNodeinfo(2, c.raw);
  go_protos::VnodeinfoRepeated own;
  own.Vnodes.push_back(virtual_node::BuildNodeinfo(3, b.raw)->ToWire());
  own.Vnodes.push_back(second.ToWire());
  m.Body->Content = own.Marshal();
  b.area->MulticastSendVnode_recv(nullptr, {}, m);
  EXPECT_FALSE(b.area->Vm().FindVnodeinfo(second.Vid).has_value());

  engine::testing::LogCapture log;
  m.Body->Content = std::string("\x0a\xff", 2);
  b.area->MulticastSendVnode_recv(nullptr, {}, m);
  EXPECT_EQ(log.Count("can not parse proto, err:"), 1);
}

TEST(VnodeMessages, OfflineAnnouncementActedOnOnlyAfterTheOwnerDeniesIt) {
  Peer a('\x24', "machineA"), b('\x25', "machineB"), c('\x26', "machineC");
  ASSERT_TRUE(a.Dial(b));
  ASSERT_TRUE(c.Dial(b));
  a.Know(b);
  b.Know(a);
  b.Know(c);
  c.Know(b);
  a.area->Vm().IsOpen();
  a.area->Vm().SetupVnodeNumber(2);
  const Vnodeinfo rec = *virtual_node::BuildNodeinfo(1, a.raw);
  ASSERT_TRUE(b.area->Vm().AddLogicVnodeinfo({rec}));
  auto held = [&] { return b.area->Vm().FindVnodeinfo(rec.Vid).has_value(); };
  auto announce = [&](const Vnodeinfo& v) {
    message_center::Message m;
    m.Body.emplace();
    m.Body->Content = v.Proto();
    b.area->MulticastVnodeOffline_recv(nullptr, {}, m);
  };
  announce(rec);  // a still holds it
  EXPECT_TRUE(held());
  announce(Vnodeinfo{c.raw, 1, rec.Vid});  // names a's id under c: not asked
  EXPECT_TRUE(held());
  a.area->Vm().SetupVnodeNumber(1);  // a closes it
  announce(rec);
  EXPECT_FALSE(held());
}

// ---- super-node synchronisation ----

class SuperSync : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a.Dial(b));
    a.Know(b);
    b.Know(a);
    // The reports below come from synchronisers of the super white list.
    for (const std::string& raw : {a.raw, std::string(32, '\x09')}) {
      white.push_back(nodestore::address::B58String(raw));
      config::SuperWhiteAddress.Store(white.back(), {.Ip = "127.0.0.1", .Port = 1, .Id = white.back()});
    }
  }
  void TearDown() override {
    for (const auto& id : white) config::SuperWhiteAddress.Delete(id);
  }
  message_center::WaitResult Ask(uint64_t id, std::string_view content) {
    return a.area->Sends().SendP2pMsgWaitRequest(id, b.raw, content, 3s);
  }
  // A message from a as b's handlers see it.
  message_center::Message From(Peer& p, std::optional<std::string> content) {
    message_center::Message m;
    m.Head.Sender = p.raw;
    m.Body.emplace();
    m.Body->Content = std::move(content);
    return m;
  }
  static std::string LE8(uint64_t v) {
    std::string s;
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return s;
  }
  nodestore::NodePtr Super(char seed) {
    auto n = std::make_shared<nodestore::Node>(testing::SignedRecord(seed, "m"));
    n->SetIsSuper(true);
    return n;
  }
  Peer a{'\x31', "machineA"};
  Peer b{'\x32', "machineB"};
  std::vector<std::string> white;
};

TEST_F(SuperSync, OwnSetHashAsEightLittleEndianBytes) {
  auto r = Ask(MSGID_GET_SYNC_HASH, "");
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.reply.value_or("<none>"), std::string(8, '\0'));
  const std::string own = nodestore::address::B58String(b.raw);
  auto& nm = b.area->NodeManager();
  nm.AddSuperNode(Super('\x41'), own, true, true);
  nm.BuildSynchronizerSuperNodesHash(own, true);
  const uint64_t h = nm.GetSynchronizerHash(own);
  ASSERT_NE(h, 0u);
  r = Ask(MSGID_GET_SYNC_HASH, "");
  EXPECT_EQ(r.reply.value_or(""), LE8(h));
}

TEST_F(SuperSync, FullSetUnlessTheAskerIsCurrent) {
  auto& nm = b.area->NodeManager();
  const std::string from = nodestore::address::B58String(a.raw);
  nm.AddSuperNodeSlice({Super('\x42'), Super('\x43')}, from, false, true);
  nm.BuildAllNodesHash(true);
  const uint64_t h = nm.GetSuperNodesSyncHash();
  ASSERT_NE(h, 0u);
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool same;
  };
  const Case cases[] = {
      {"current hash", LE8(h), true},
      {"other hash", LE8(h ^ 1), false},
      {"no content", std::nullopt, false},
      {"short content", std::string("\x01", 1), false},
  };
  for (const auto& c : cases) {
    auto r = Ask(MSGID_GET_SUPER_NODES, c.content.value_or(""));
    ASSERT_TRUE(r.err.has_value()) << c.name;
    auto list = NodeList(r.reply);
    EXPECT_EQ(list.IsSame, c.same) << c.name;
    EXPECT_EQ(list.Hash, h) << c.name;
    EXPECT_EQ(list.Nodes.size(), c.same ? 0u : 2u) << c.name;
  }
  // Listed ascending by their Base58 texts.
  auto list = NodeList(Ask(MSGID_GET_SUPER_NODES, "").reply);
  ASSERT_EQ(list.Nodes.size(), 2u);
  EXPECT_LT(nodestore::address::B58String(list.Nodes[0].GetIdInfo().Id.value_or("")),
            nodestore::address::B58String(list.Nodes[1].GetIdInfo().Id.value_or("")));
}

TEST_F(SuperSync, OnlineReportsNeedSignedRecords) {
  auto& nm = b.area->NodeManager();
  const std::string from = nodestore::address::B58String(a.raw);
  auto honest = Super('\x44');
  auto forged = std::make_shared<nodestore::Node>(testing::Forged(*Super('\x45')));
  engine::testing::LogCapture log;
  auto m = From(a, forged->Proto());
  b.area->SyncOnlineNodeHandle(nullptr, {}, m);
  EXPECT_TRUE(nm.GetSuperNode().empty());
  EXPECT_EQ(nm.GetSynchronizerHash(from), 0u);
  EXPECT_EQ(log.Count("GetSuperNodesHandle data marshal err: " + kErrForgedNodeRecord.message()), 1);
  m = From(a, honest->Proto());
  b.area->SyncOnlineNodeHandle(nullptr, {}, m);
  ASSERT_EQ(nm.GetSuperNode().size(), 1u);
  const uint64_t all = nm.GetSuperNodesSyncHash();
  EXPECT_NE(all, 0u);
  EXPECT_NE(nm.GetSynchronizerHash(from), 0u);

  // Known to the whole set, new for another synchroniser: only that
  // synchroniser's hash is rebuilt.
  const std::string other = nodestore::address::B58String(std::string(32, '\x09'));
  auto m2 = From(a, honest->Proto());
  m2.Head.Sender = std::string(32, '\x09');
  b.area->SyncOnlineNodeHandle(nullptr, {}, m2);
  EXPECT_EQ(nm.GetSuperNodesSyncHash(), all);
  EXPECT_EQ(nm.GetSynchronizerHash(other), nm.GetSynchronizerHash(from));

  // Offline for an unknown node changes nothing.
  auto off = From(a, nodestore::address::B58String(std::string(32, '\x0e')));
  b.area->SyncOfflineNodeHandle(nullptr, {}, off);
  EXPECT_EQ(nm.GetSuperNodesSyncHash(), all);
  // Offline for the known one, from both synchronisers, empties the set.
  off = From(a, nodestore::address::B58String(honest->Idinfo.Id));
  b.area->SyncOfflineNodeHandle(nullptr, {}, off);
  off.Head.Sender = std::string(32, '\x09');
  b.area->SyncOfflineNodeHandle(nullptr, {}, off);
  EXPECT_TRUE(nm.GetSuperNode().empty());
  EXPECT_EQ(nm.GetSynchronizerHash(from), 0u);

  // Without a sender: logged, nothing else.
  message_center::Message bare;
  bare.Body.emplace();
  bare.Body->Content = honest->Proto();
  b.area->SyncOnlineNodeHandle(nullptr, {}, bare);
  EXPECT_TRUE(nm.GetSuperNode().empty());
  EXPECT_EQ(log.Count("param illegal !!!!!!"), 1);
}

TEST_F(SuperSync, SynchroniserListNeedsSignedRecords) {
  auto& nm = b.area->NodeManager();
  const std::string from = nodestore::address::B58String(a.raw);
  go_protos::NodeRepeated forgedList;
  forgedList.Nodes = nodestore::NodeSliceProto(
      {Super('\x46'), std::make_shared<nodestore::Node>(testing::Forged(*Super('\x47')))});
  auto m = From(a, forgedList.Marshal());
  b.area->SyncNodeHandle(nullptr, {}, m);
  EXPECT_TRUE(nm.GetSynchronizerSet(from).empty());
  go_protos::NodeRepeated honest;
  honest.Nodes = nodestore::NodeSliceProto({Super('\x46'), Super('\x47')});
  m = From(a, honest.Marshal());
  b.area->SyncNodeHandle(nullptr, {}, m);
  EXPECT_EQ(nm.GetSynchronizerSet(from).size(), 2u);
  engine::testing::LogCapture log;
  m = From(a, std::string("\x0a\xff", 2));
  b.area->SyncNodeHandle(nullptr, {}, m);
  EXPECT_EQ(log.Count("SyncNodeHandle ParseNodesProto err: "), 1);
}

TEST_F(SuperSync, OwnSuperNodesSentOnRequest) {
  // Nothing recorded as own: nothing sent.
  auto m = From(a, std::nullopt);
  b.area->GetClientSuperNodesHandle(nullptr, {}, m);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(a.area->NodeManager().GetSynchronizerSet(nodestore::address::B58String(b.raw)).empty());
  // b's own super nodes reach a as a list from b.
  const std::string own = nodestore::address::B58String(b.raw);
  b.area->NodeManager().AddSuperNode(Super('\x48'), own, true, true);
  ASSERT_EQ(b.area->NodeManager().GetMyClientSuperNode().size(), 1u);
  ASSERT_TRUE(a.area->Sends().SendP2pMsg(MSGID_GET_CLIENT_SUPER_NODES, b.raw, "").err.has_value());
  EXPECT_TRUE(Eventually(
      [&] { return a.area->NodeManager().GetSynchronizerSet(nodestore::address::B58String(b.raw)).size() == 1; }));
}

}  // namespace
}  // namespace discovery_test
}  // namespace rive2duraz
