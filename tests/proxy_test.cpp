// Proxy records and the proxy-aware sends across areas joined over
// loopback: two super nodes and an app node that reaches the area only
// through its proxy; the handlers of 212 and 300 to 303; the area's
// settings.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rive2duraz/area.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/message_center/flood/flood.h"
#include "rive2duraz/protos/vnode.pb.h"
#include "rive2duraz/testing/area_peer.h"
#include "rive2duraz/testing/signed_nodes.h"

namespace rive2duraz {
namespace proxy_test {
namespace {

using namespace std::chrono_literals;
using engine::testing::LogCapture;
using message_center::Message;
using proxy_rec::ProxyInfo;
using testing::Eventually;
using testing::kArea;
using testing::Peer;
namespace flood = message_center::flood;

constexpr uint64_t kPing = 700;
constexpr uint64_t kPong = 701;

ProxyInfo Rec(std::string node, std::string proxy, std::string machine, int64_t version) {
  return ProxyInfo{.NodeId = std::move(node), .ProxyId = std::move(proxy), .MachineId = std::move(machine),
                   .Version = version};
}

// The ring search (135/136) belongs to the area's start-up; it stands in
// here, answering the save nodes the test names.
struct SaveNodeAnswer {
  void Set(std::vector<std::string> ids) {
    std::lock_guard lock(mu);
    nodes = std::move(ids);
  }
  std::string Proto() {
    std::lock_guard lock(mu);
    go_protos::NodeAddrRepeated list;
    for (const auto& n : nodes) list.Nodes.emplace_back().Nid = n;
    return list.Marshal();
  }
  std::mutex mu;
  std::vector<std::string> nodes;  // guarded by mu
};

// A node's application handlers: 700 is answered "pong:" + content, 701
// wakes the waiter; every 700 is recorded.
struct Echo {
  void Attach(Peer& p) {
    auto& router = p.area->MessageCenter().router();
    Area* area = p.area.get();
    router.Register(
        kPing,
        [this, area](engine::Controller*, const engine::Packet&, Message& m) {
          const std::string content = m.Body && m.Body->Content ? *m.Body->Content : "";
          {
            std::lock_guard lock(mu);
            seen.push_back(content);
          }
          (void)area->Sends().SendP2pReplyMsg(m, kPong, "pong:" + content);
        },
        false);
    router.Register(
        kPong,
        [](engine::Controller*, const engine::Packet&, Message& m) {
          if (m.Body) (void)flood::ResponseBytes(m.Body->GetHash(), m.Body->Content);
        },
        false);
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
};

void AttachSearch(Peer& p, SaveNodeAnswer& answer) {
  auto& router = p.area->MessageCenter().router();
  Area* area = p.area.get();
  router.Register(
      message_center::MSGID_searchID,
      [area, &answer](engine::Controller*, const engine::Packet&, Message& m) {
        (void)area->Sends().SendP2pReplyMsg(m, message_center::MSGID_searchID + 1, answer.Proto());
      },
      true);
  router.Register(
      message_center::MSGID_searchID + 1,
      [](engine::Controller*, const engine::Packet&, Message& m) {
        if (m.Body) (void)flood::ResponseBytes(m.Body->GetHash(), m.Body->Content);
      },
      true);
}

// s1 is the app node's proxy, s2 the far super node; app dials s1 only.
class ThreeNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    app.area->NodeManager().NodeSelf()->SetIsSuper(false);
    app.area->SetPhoneNode();
    ASSERT_TRUE(s2.Dial(s1));
    ASSERT_TRUE(app.Dial(s1));
    s1.Know(s2);
    s2.Know(s1);
    app.Know(s1);
    app.area->SetGodID(s1.raw);
    // As the binding to the proxy leaves it: the proxy is the super peer.
    app.area->NodeManager().SetSuperPeerId(s1.raw);
    for (Peer* p : {&s1, &s2, &app}) {
      AttachSearch(*p, saves);
      echo[p == &s1 ? 0 : p == &s2 ? 1 : 2].Attach(*p);
    }
  }
  // The proxy serves the app node's machine; s1 keeps the record.
  void Bind(int64_t version) {
    saves.Set({s1.raw});
    ASSERT_TRUE(s1.area->ProxyDetail().AddProxyDetail(app.raw, s1.raw, "machineA", version));
    ASSERT_TRUE(Eventually([&] { return s1.area->ProxyData().GetNodeIdProxy2(app.raw, "machineA").first; }));
  }

  // Declared before the peers, so the handlers that use them are gone with
  // the peers' areas first.
  SaveNodeAnswer saves;
  Echo echo[3];
  Peer s1{'\x41', "machineP"};
  Peer s2{'\x42', "machineF"};
  Peer app{'\x43', "machineA"};
};

TEST_F(ThreeNodes, RecordFoundFromTheFarNodeAndSentThroughTheProxy) {
  Bind(7);
  auto found = s2.area->GetAddrProxy(app.raw, "");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, (std::vector<ProxyInfo>{Rec(app.raw, s1.raw, "machineA", 7)}));
  // A super node keeps no cache.
  EXPECT_FALSE(s2.area->ProxyCache().GetNodeIdProxy(app.raw, "").first);

  auto res = s2.area->SendP2pMsgAutoWaitRequest(kPing, app.raw, "machineA", "far", 5s, false);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_TRUE(res[0].Err.has_value()) << res[0].Err.error().message();
  EXPECT_TRUE(res[0].SendSuccess);
  EXPECT_EQ(res[0].MachineID, "machineA");
  EXPECT_EQ(res[0].Bs.value_or(""), "pong:far");
  EXPECT_EQ(echo[2].Seen(), (std::vector<std::string>{"far"}));

  auto sent = s2.area->SendP2pMsgAuto(kPing, app.raw, "machineA", "once", false);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].Err.has_value());
  EXPECT_TRUE(Eventually([&] { return echo[2].Seen().size() == 2; }));
}

TEST_F(ThreeNodes, AppNodeSendsAndLooksUpThroughItsProxy) {
  Bind(3);
  // To a super node: no look-up, once, through the proxy.
  auto res = app.area->SendP2pMsgAutoWaitRequest(kPing, s2.raw, "", "hi", 5s, true);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_TRUE(res[0].Err.has_value()) << res[0].Err.error().message();
  EXPECT_EQ(res[0].Bs.value_or(""), "pong:hi");
  EXPECT_EQ(echo[1].Seen(), (std::vector<std::string>{"hi"}));
  auto reply = app.area->SendSearchSuperMsgAutoWaitRequest(kPing, s2.raw, "search", 5s);
  ASSERT_TRUE(reply.has_value()) << reply.error().message();

  // The app node's own look-up goes through the proxy and fills its cache.
  auto found = app.area->GetAddrProxy(app.raw, "machineA");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, (std::vector<ProxyInfo>{Rec(app.raw, s1.raw, "machineA", 3)}));
  EXPECT_TRUE(app.area->ProxyCache().GetNodeIdProxy(app.raw, "machineA").first);
}

TEST_F(ThreeNodes, HigherVersionWinsAcrossSaveNodes) {
  const std::string other(32, '\x77');
  ASSERT_TRUE(s1.area->ProxyData().AddOrUpdateProxyRec({Rec(other, s1.raw, "m", 5)}, s1.raw, ""));
  ASSERT_TRUE(s2.area->ProxyData().AddOrUpdateProxyRec({Rec(other, s2.raw, "m", 7)}, s2.raw, ""));
  saves.Set({s1.raw, s2.raw});
  auto found = app.area->GetAddrProxy(other, "");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, (std::vector<ProxyInfo>{Rec(other, s2.raw, "m", 7)}));
}

TEST_F(ThreeNodes, OnlineCheck) {
  Bind(1);
  struct Case {
    const char* name;
    Peer* asker;
    std::string node;
    std::string machine;
    bool want;
  };
  const Case cases[] = {
      {"session, any machine", &s1, app.raw, "", true},
      {"session of that machine", &s1, app.raw, "machineA", true},
      {"other machine: look-up finds none", &s1, app.raw, "machineZ", false},
      {"far node through the save node", &s2, app.raw, "machineA", true},
      {"far node, unknown machine", &s2, app.raw, "machineZ", false},
      {"no node", &s2, "", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.asker->area->CheckProxyClientIsOnline(c.node, c.machine), c.want) << c.name;
}

TEST_F(ThreeNodes, NoSaveNodeFound) {
  saves.Set({});
  auto res = s2.area->SendP2pMsgAuto(kPing, app.raw, "machineQ", "x", false);
  ASSERT_EQ(res.size(), 1u);
  ASSERT_FALSE(res[0].Err.has_value());
  EXPECT_EQ(res[0].Err.error(), kErrSaveAddrsEmpty);
  EXPECT_EQ(res[0].MachineID, "machineQ");
  EXPECT_FALSE(res[0].SendSuccess);
}

// ---- 300 to 303 ----

TEST_F(ThreeNodes, PublishedBindingsOnlyFromTheirProxy) {
  const std::string x(32, '\x61'), y(32, '\x62');
  struct Case {
    const char* name;
    ProxyInfo rec;
    bool stored;
  };
  const Case cases[] = {
      {"another proxy's binding", Rec(x, s1.raw, "m", 1), false},
      {"the sender's own binding", Rec(y, s2.raw, "m", 1), true},
  };
  for (const auto& c : cases) {
    auto content = proxy_rec::ProxyesProto({c.rec}).value();
    // Answered with 301 either way.
    auto r = s2.area->Sends().SendP2pMsgWaitRequest(MSGID_sync_proxy, s1.raw, content, 3s);
    EXPECT_TRUE(r.err.has_value()) << c.name;
    EXPECT_EQ(s1.area->ProxyData().GetNodeIdProxy2(c.rec.NodeId, "").first, c.stored) << c.name;
  }
  // A lower version is not taken, and still answered.
  ASSERT_TRUE(s2.area->Sends()
                  .SendP2pMsgWaitRequest(MSGID_sync_proxy, s1.raw, proxy_rec::ProxyesProto({Rec(y, s2.raw, "m", 9)}).value(), 3s)
                  .err.has_value());
  auto low = s2.area->Sends().SendP2pMsgWaitRequest(MSGID_sync_proxy, s1.raw,
                                                    proxy_rec::ProxyesProto({Rec(y, s2.raw, "m", 4)}).value(), 3s);
  EXPECT_TRUE(low.err.has_value());
  EXPECT_EQ(s1.area->ProxyData().GetNodeIdProxy2(y, "m").second.at(0).Version, 9);
}

TEST_F(ThreeNodes, LookUpAnswers) {
  const std::string x(32, '\x63');
  ASSERT_TRUE(
      s1.area->ProxyData().AddOrUpdateProxyRec({Rec(x, s2.raw, "m1", 1), Rec(x, s2.raw, "m2", 2)}, s2.raw, ""));
  auto ask = [&](std::string content) {
    auto r = s2.area->Sends().SendP2pMsgWaitRequest(MSGID_search_addr_proxy, s1.raw, content, 3s);
    EXPECT_TRUE(r.err.has_value());
    return proxy_rec::ParseProxyesProto(r.reply.value_or("")).value().size();
  };
  auto query = [&](std::string node, std::string machine) {
    return ProxyInfo{.NodeId = std::move(node), .ProxyId = {}, .MachineId = std::move(machine)}.Proto().value();
  };
  EXPECT_EQ(ask(query(x, "")), 2u);
  EXPECT_EQ(ask(query(x, "m2")), 1u);
  EXPECT_EQ(ask(query(x, "m3")), 0u);
  EXPECT_EQ(ask(query(std::string(32, '\x64'), "")), 0u);
  LogCapture log;
  EXPECT_EQ(ask(std::string("\x0a\x05\x01", 3)), 0u);  // undecodable: an empty answer
  EXPECT_EQ(log.Count("parse proxy info failed !!!!!!"), 1);
}

TEST(ProxyHandlers, BadMessagesAreLogged) {
  Peer p('\x44', "machineH");
  LogCapture log;
  Message bare;
  p.area->syncProxyRec(nullptr, {}, bare);
  p.area->getAddrProxy(nullptr, {}, bare);
  EXPECT_EQ(log.Count("param illegal !!!!!!"), 2);
  Message noSender;
  noSender.Body.emplace();
  noSender.Body->Content = std::string("x");
  p.area->syncProxyRec(nullptr, {}, noSender);
  EXPECT_EQ(log.Count("param illegal !!!!!!"), 3);
  Message broken;
  broken.Head.Sender = std::string(32, '\x01');
  broken.Body.emplace();
  broken.Body->Content = std::string("\x0a\x05\x01", 3);
  p.area->syncProxyRec(nullptr, {}, broken);
  EXPECT_EQ(log.Count("parse proxy info failed !!!!!!"), 1);
}

// ---- 212 ----

TEST_F(ThreeNodes, OfflineAnnouncementChecksAndReplacesKeepers) {
  // Keepers of the app node's record: the far node and a node that is gone.
  const auto gone = testing::SignedRecord('\x51', "machineG");
  saves.Set({s2.raw, gone.Idinfo.Id});
  ASSERT_TRUE(s1.area->ProxyDetail().AddProxyDetail(app.raw, s1.raw, "machineA", 1));
  ASSERT_TRUE(s1.area->ProxyDetail().CheckIsSaveAddr(gone.Idinfo.Id));
  auto announce = [&](const nodestore::Node& n) {
    Message m;
    m.Body.emplace();
    m.Body->Content = n.Proto();
    s1.area->MulticastOffline_recv(nullptr, {}, m);
  };
  // A keeper that still answers stays.
  nodestore::Node alive;
  alive.Idinfo.Id = s2.raw;
  announce(alive);
  EXPECT_TRUE(s1.area->ProxyDetail().CheckIsSaveAddr(s2.raw));
  // This node itself is ignored.
  nodestore::Node self;
  self.Idinfo.Id = s1.raw;
  announce(self);
  // A gone keeper is replaced by a new search.
  saves.Set({s2.raw});
  announce(gone);
  EXPECT_FALSE(s1.area->ProxyDetail().CheckIsSaveAddr(gone.Idinfo.Id));
  EXPECT_EQ(s1.area->ProxyDetail().Record(app.raw)->SaveNodes, (std::set<std::string>{s2.raw}));
  EXPECT_EQ(s1.area->ProxyDetail().SaveCount(s2.raw), 1u);
}

// ---- sends without a network: the shapes of the results ----

TEST(ProxySends, OneResultPerProxyOrPerMachine) {
  Peer p('\x45', "machineS");
  const std::string recv(32, '\x66'), proxyA(32, '\x67'), proxyB(32, '\x68');
  auto machines = [](const auto& results) {
    std::multiset<std::string> out;
    for (const auto& r : results) out.insert(r.MachineID);
    return out;
  };
  // Two machines behind one proxy: one plain send, one encrypted send each.
  ASSERT_TRUE(p.area->ProxyCache().AddOrUpdateProxyRec({Rec(recv, proxyA, "m1", 1), Rec(recv, proxyA, "m2", 1)}));
  auto plain = p.area->SendP2pMsgAuto(kPing, recv, "", "x", false);
  EXPECT_EQ(machines(plain), (std::multiset<std::string>{"m1"}));
  EXPECT_EQ(plain.at(0).Err.error(), config::ERROR_offline);
  auto he = p.area->SendP2pMsgHEAuto(kPing, recv, "", "x", false);
  EXPECT_EQ(machines(he), (std::multiset<std::string>{"m1", "m2"}));
  // Two proxies: one send each.
  const std::string recv2(32, '\x69');
  ASSERT_TRUE(p.area->ProxyCache().AddOrUpdateProxyRec({Rec(recv2, proxyA, "m1", 1), Rec(recv2, proxyB, "m2", 1)}));
  EXPECT_EQ(machines(p.area->SendP2pMsgAutoWaitRequest(kPing, recv2, "", "x", 1s, false)),
            (std::multiset<std::string>{"m1", "m2"}));
  // To a super node: once, the caller's machine, no look-up.
  auto super = p.area->SendP2pMsgAuto(kPing, recv2, "mc", "x", true);
  EXPECT_EQ(machines(super), (std::multiset<std::string>{"mc"}));
  // A failed look-up: one result with the caller's machine.
  auto failed = p.area->SendP2pMsgAuto(kPing, std::string(32, '\x6a'), "mq", "x", false);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].MachineID, "mq");
  EXPECT_EQ(failed[0].Err.error(), config::ERROR_offline);
  auto vnode = p.area->SendVnodeP2pMsgHEAutoWaitRequest(kPing, "v1", "v2", recv, "", "x", 1s, false);
  EXPECT_EQ(machines(vnode), (std::multiset<std::string>{"m1"}));
}

// ---- settings ----

TEST(AreaSettings, MachineIdDeviceNameAndConnectionVersion) {
  auto keys = std::make_shared<nodestore::testing::FakeKeystore>(std::string(32, '\x46'), "pwd");
  auto g = testing::NewContext("settings");
  auto a = Area::NewAreaByGlobal(testing::kArea, keys, "pwd", *g, testing::Options()).value();
  LogCapture log;
  EXPECT_FALSE(a->SetMachineID(std::string(129, 'm')));
  EXPECT_EQ(log.Count("machineid is too long, max length:128, input length:129!!!!!"), 1);
  EXPECT_TRUE(a->SetMachineID(std::string(128, 'm')));
  EXPECT_FALSE(a->SetMachineID("again"));
  EXPECT_EQ(a->GetMachineID(), std::string(128, 'm'));

  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::string e = "\xc3\xa9";        // é, two bytes
  const std::string euro = "\xe2\x82\xac";  // €, three bytes
  const Case cases[] = {
      {"200 bytes", std::string(200, 'd'), std::string(128, 'd')},
      {"cut inside a two-byte character", std::string(127, 'd') + e + "x", std::string(127, 'd')},
      {"two-byte character ends at the limit", std::string(126, 'd') + e + "x", std::string(126, 'd') + e},
      {"cut inside a three-byte character", std::string(126, 'd') + euro, std::string(126, 'd')},
      {"short", "test_api", "test_api"},
  };
  for (const auto& c : cases) {
    auto b = Area::NewAreaByGlobal(std::string(32, 'B'), keys, "pwd", *g, testing::Options()).value();
    EXPECT_TRUE(b->SetDevName(c.in)) << c.name;
    EXPECT_EQ(b->GetDevName(), c.want) << c.name;
    EXPECT_FALSE(b->SetDevName("second")) << c.name;
    b->DestroyByGlobal(g.get());
  }
  EXPECT_GE(log.Count("device name have been set!!!!!"), 5);

  auto v = a->SetConnVer(5);
  EXPECT_EQ(v.first, 5);
  EXPECT_TRUE(v.second.has_value());
  auto lower = a->SetConnVer(3);
  EXPECT_EQ(lower.first, 5);
  EXPECT_FALSE(lower.second.has_value());
  EXPECT_EQ(a->GetConnVer(), 5);
  a->DestroyByGlobal(g.get());
}

TEST(AreaSettings, TransportsAndSuperWhiteList) {
  auto keys = std::make_shared<nodestore::testing::FakeKeystore>(std::string(32, '\x47'), "pwd");
  auto g = testing::NewContext("transports");
  auto a = Area::NewAreaByGlobal(testing::kArea, keys, "pwd", *g, testing::Options()).value();
  struct Case {
    std::string in;
    bool ok;
    int16_t after;
  };
  const Case cases[] = {{"QUIC", true, 2}, {"udp", false, 2}, {"", false, 2}, {"tcp", true, 1},
                        {"Ws", true, 4},   {"all", true, 255}};
  for (const auto& c : cases) {
    EXPECT_EQ(a->SetP2pConnType(c.in), c.ok) << c.in;
    EXPECT_EQ(a->ConnLimitType(), c.after) << c.in;
  }
  ASSERT_TRUE(a->SetP2pConnType("ws"));
  EXPECT_TRUE(a->CheckOnlyWsConn());
  EXPECT_FALSE(a->CheckSupportTcpConn());
  EXPECT_TRUE(a->CheckSupportWsConn());
  ASSERT_TRUE(a->SetP2pConnType("all"));
  EXPECT_TRUE(a->CheckSupportTcpConn() && a->CheckSupportQuicConn() && a->CheckSupportWsConn());
  EXPECT_FALSE(a->CheckOnlyWsConn());

  EXPECT_FALSE(a->AddSuperAddrWhiteList("10.0.0.1", 0, "id1"));
  EXPECT_FALSE(a->AddSuperAddrWhiteList("10.0.0.1", 9000, ""));
  EXPECT_TRUE(a->AddSuperAddrWhiteList("10.0.0.1", 9000, "id1"));
  EXPECT_EQ(config::SuperWhiteAddress.Load("id1"), (config::WhiteAddrInfo{"10.0.0.1", 9000, "id1"}));
  EXPECT_FALSE(a->RemoveSuperAddrWhiteList(""));
  EXPECT_TRUE(a->RemoveSuperAddrWhiteList("id1"));
  EXPECT_FALSE(config::SuperWhiteAddress.Load("id1").has_value());
  a->DestroyByGlobal(g.get());
}

TEST(AreaSettings, SetOnceBeforeTheFirstConnection) {
  Peer a('\x48', "machineC");
  Peer b('\x49', "machineD");
  ASSERT_TRUE(a.Dial(b));
  EXPECT_TRUE(a.area->CheckOnline());
  LogCapture log;
  Area& area = *a.area;
  EXPECT_FALSE(area.SetMachineID("late"));  // set already
  EXPECT_FALSE(area.SetDevName("late"));
  EXPECT_EQ(log.Count("node have started, can not [SetDevName]!!!!!"), 1);
  area.CloseNet();
  EXPECT_TRUE(Eventually([&] { return !area.CheckOnline(); }));
}

TEST(AreaSettings, GodIdIsASnapshot) {
  Peer p('\x4a', "machineE");
  EXPECT_EQ(p.area->GodID(), "");
  const std::string first(32, '\x01'), second(32, '\x02');
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      const std::string id = p.area->GodID();
      if (!id.empty() && id != first && id != second) ++torn;
    }
  });
  for (int i = 0; i < 2000; ++i) p.area->SetGodID(i % 2 ? first : second);
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(p.area->GodID(), first);
}

}  // namespace
}  // namespace proxy_test
}  // namespace rive2duraz

namespace rive2duraz {
namespace proxy_test {
namespace {

// ---- the binding to the proxy node ----

TEST(GodBinding, RecordedFirstThenBoundToTheConnection) {
  Peer app('\x4b', "machineK");
  Peer proxy('\x4c', "machineL");
  Peer other('\x4d', "machineM");
  app.area->SetTransports({.tcp = app.tcp.get()});
  const auto self = app.area->NodeManager().NodeSelf();
  self->Addr = "127.0.0.1";
  self->TcpPort = 4000;
  self->WsPort = 4001;
  const std::string port = std::to_string(proxy.Port());
  const std::string godHost = "127.0.0.1:" + port;

  // Before any connection the binding is recorded only.
  EXPECT_EQ(app.area->SetAreaGodAddrWithConnRes("127.0.0.1", proxy.Port()), std::make_tuple(true, std::string(), false));
  EXPECT_EQ(app.area->GodID(), "");
  EXPECT_EQ(app.area->GodHosts(), std::make_pair(godHost, godHost));
  EXPECT_EQ(app.g->GetEngine().GetGodAddr(kArea), std::make_pair(std::string("127.0.0.1"), proxy.Port()));

  LogCapture log;
  struct Case {
    const char* name;
    std::string ip;
    int64_t port;
    bool ok;
  };
  const Case refused[] = {
      {"port 0", "127.0.0.1", 0, false},          {"port 65536", "127.0.0.1", 65536, false},
      {"own TCP port", "127.0.0.1", 4000, false}, {"own WebSocket port", "127.0.0.1", 4001, false},
      {"not an address", "no such host!", 80, false},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(app.area->SetAreaGodAddrWithConnRes(c.ip, c.port), std::make_tuple(false, std::string(), false)) << c.name;
    EXPECT_EQ(app.area->GodHosts(), std::make_pair(godHost, godHost)) << c.name;
  }
  EXPECT_EQ(log.Count("SetAreaGodAddr input port invalid"), 2);
  EXPECT_EQ(log.Count("can not set self been proxy!!!!!"), 2);
  EXPECT_TRUE(std::get<0>(app.area->SetAreaGodAddrWithConnRes("127.0.0.1", 65535)));
  ASSERT_TRUE(std::get<0>(app.area->SetAreaGodAddrWithConnRes("127.0.0.1", proxy.Port())));

  // Connected: the binding takes the proxy's connection and keeps only it.
  ASSERT_TRUE(app.Dial(proxy));
  ASSERT_TRUE(other.Dial(app));  // only the proxy may be dialled now
  app.Know(other);
  app.area->NodeManager().FindNode(other.raw)->AddSession(app.g->GetEngine().GetSessionAll(kArea, other.raw).at(0));
  EXPECT_EQ(app.area->SetAreaGodAddrWithConnRes("127.0.0.1", proxy.Port()),
            std::make_tuple(true, nodestore::address::B58String(proxy.raw), true));
  EXPECT_EQ(app.area->GodID(), proxy.raw);
  EXPECT_TRUE(Eventually([&] { return app.g->GetEngine().GetSessionAll(kArea, other.raw).empty(); }));
  EXPECT_EQ(app.g->GetEngine().GetSessionAll(kArea, proxy.raw).size(), 1u);

  // A proxy that cannot be reached leaves the binding as it was.
  EXPECT_EQ(app.area->SetAreaGodAddrWithConnRes("127.0.0.1", other.Port() == 1 ? 2 : 1),
            std::make_tuple(false, std::string(), false));
  EXPECT_EQ(app.area->GodHosts(), std::make_pair(godHost, godHost));
  EXPECT_EQ(app.g->GetEngine().GetGodAddr(kArea), std::make_pair(std::string("127.0.0.1"), proxy.Port()));
  EXPECT_EQ(app.area->GodID(), proxy.raw);
}

}  // namespace
}  // namespace proxy_test
}  // namespace rive2duraz
