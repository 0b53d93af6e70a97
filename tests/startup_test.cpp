// Started areas over loopback with the real handshake: a proxy node with
// listeners and an app node behind it that joins over QUIC (TCP when QUIC
// is refused), converges at once, sees its proxy go offline once and comes
// back when the proxy does. Also the message-cache store and the
// housekeeping of a started area.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "rive2duraz/area.h"
#include "rive2duraz/config/config.h"
#include "rive2duraz/engine/quic_transport.h"
#include "rive2duraz/engine/tcp_transport.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/fake_session.h"
#include "rive2duraz/message_center/message_cache.h"
#include "rive2duraz/message_center/testing/area_node.h"
#include "rive2duraz/nodestore/testing/fake_keystore.h"
#include "utils/codec.h"

namespace rive2duraz {
namespace {

using namespace std::chrono_literals;
using engine::testing::Eventually;
namespace fs = std::filesystem;

const std::string kArea(32, 'S');

std::string TempDir(const std::string& name) {
  auto d = fs::temp_directory_path() / ("startup_test_" + std::to_string(::getpid()) + "_" + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d.string();
}

// A port that was free a moment ago, for TCP and UDP alike.
uint16_t FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// One node: its process context, area, transports and folders.
struct Node {
  Node(char seed, const std::string& name, bool withQuic) {
    dir = TempDir(name);
    keys = std::make_shared<nodestore::testing::FakeKeystore>(std::string(32, seed), "pwd");
    g = std::make_unique<global::Global>(name, engine::Engine::Options{.connecting_delete_delay = 1ms});
    area = Area::NewAreaByGlobal(kArea, keys, "pwd", *g, AreaOptions{.confDir = dir}).value();
    area->SetLeveldbPath(dir + "/p2pmessage");
    tcp = std::make_unique<engine::TcpTransport>(g->GetEngine(), message_center::testing::AreaNode::Settings());
    if (withQuic) quic = std::make_unique<engine::QuicTransport>(g->GetEngine());
    area->SetTransports({.tcp = tcp.get(), .quic = quic.get()});
  }
  ~Node() { Stop(); }
  void Stop() {
    if (!g) return;
    area->DestroyByGlobal(g.get());
    area.reset();
    g->GetEngine().Shutdown();
    quic.reset();
    tcp.reset();
    g.reset();
  }

  std::string dir;
  std::shared_ptr<nodestore::testing::FakeKeystore> keys;
  std::unique_ptr<global::Global> g;
  std::shared_ptr<Area> area;
  std::unique_ptr<engine::TcpTransport> tcp;
  std::unique_ptr<engine::QuicTransport> quic;
};

// A proxy with listeners on port (TCP and, with QUIC, UDP).
std::unique_ptr<Node> StartProxy(char seed, const std::string& name, uint16_t port, bool withQuic) {
  auto n = std::make_unique<Node>(seed, name, withQuic);
  EXPECT_TRUE(n->area->StartUPGlobal(false, *n->g, "127.0.0.1", port).has_value());
  return n;
}

std::string ConnTypeToGod(Area& a) {
  for (const auto& s : a.SessionEngine().GetAllSession(kArea)) {
    if (s->GetName() == a.GodID()) return s->GetConnType();
  }
  return "";
}

TEST(StartUp, AppNodeJoinsItsProxyConvergesAndComesBack) {
  struct Case {
    const char* name;
    bool proxyQuic;
    const char* transport;
  };
  const Case cases[] = {{"over QUIC", true, "QUIC"}, {"over TCP when QUIC is refused", false, "TCP"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = FreePort();
    auto proxy = StartProxy('\x31', std::string("proxy_") + c.transport, port, c.proxyQuic);
    ASSERT_EQ(proxy->area->NodeManager().NodeSelf()->TcpPort, port);
    EXPECT_TRUE(proxy->g->Listeners().StartTCP);
    EXPECT_EQ(proxy->g->Listeners().StartQuic, c.proxyQuic);

    Node app('\x32', std::string("app_") + c.transport, true);
    app.area->SetPhoneNode();
    ASSERT_TRUE(app.area->SetAreaGodAddr("127.0.0.1", port).first);
    ASSERT_TRUE(app.area->StartUPGlobal(false, *app.g, "127.0.0.1", 0).has_value());
    // The app node opens no listener and is online through its proxy.
    EXPECT_FALSE(app.g->Listeners().StartTCP);
    EXPECT_FALSE(app.g->Listeners().StartQuic);
    ASSERT_TRUE(Eventually([&] { return app.area->CheckAutonomyFinish(); }, 20s));
    EXPECT_EQ(app.area->GodID(), proxy->area->GetNetId());
    EXPECT_EQ(ConnTypeToGod(*app.area), c.transport);
    // The proxy keeps the app node's machine among those it serves.
    EXPECT_TRUE(Eventually([&] { return proxy->area->NodeManager().FindNode(app.area->GetNetId()) != nullptr; }));

    // The proxy goes: the subscriber hears it exactly once and the area
    // leaves the network and starts reconnecting.
    auto [id, slot] = app.area->RegistNodeOfflineC();
    proxy->Stop();
    ASSERT_TRUE(slot->TakeUntil(std::chrono::steady_clock::now() + 20s).has_value());
    EXPECT_FALSE(slot->TakeUntil(std::chrono::steady_clock::now() + 200ms).has_value());
    EXPECT_TRUE(Eventually([&] { return !app.area->CheckAutonomyFinish() && app.area->IsReconnecting(); }));
    auto [later, laterSlot] = app.area->RegistNodeOfflineC();
    EXPECT_GT(later, id);

    // Back on the same port: the loop finds it again and stops.
    proxy = StartProxy('\x31', std::string("proxy2_") + c.transport, port, c.proxyQuic);
    ASSERT_TRUE(Eventually([&] { return app.area->CheckAutonomyFinish(); }, 40s));
    EXPECT_TRUE(Eventually([&] { return !app.area->IsReconnecting(); }));
    EXPECT_FALSE(laterSlot->TryTake().has_value());
    // Ending the area tells the subscribers left.
    app.Stop();
    EXPECT_TRUE(laterSlot->TryTake().has_value());
  }
}

TEST(StartUp, TwoSuperNodesDialEachOtherAndListenersMoveOn) {
  const uint16_t port = FreePort();
  auto a = StartProxy('\x33', "super_a", port, true);
  // The port is taken now: the second listener family walks to the next.
  auto b = std::make_unique<Node>('\x34', "super_b", true);
  b->area->AddrManager().AddSuperPeerAddr(kArea, "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(b->area->StartUPGlobal(false, *b->g, "127.0.0.1", port).has_value());
  EXPECT_GT(b->area->NodeManager().NodeSelf()->TcpPort, port);
  EXPECT_TRUE(Eventually([&] { return b->area->CheckOnline() && a->area->CheckOnline(); }, 20s));
  EXPECT_TRUE(Eventually([&] { return a->area->NodeManager().FindNode(b->area->GetNetId()) != nullptr; }));
  // Dialling oneself is refused without a dial or an error.
  auto self = b->area->NodeManager().NodeSelf();
  auto [ok, err] = b->area->connectNet(self->Addr, self->QuicPort, false);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(err.has_value());
}

TEST(MessageCacheStore, VersionKeyAndForeignFiles) {
  const std::string dir = TempDir("store");
  {
    // A fresh folder gets the version and the current generation.
    auto db = initDB(dir + "/fresh").value();
    EXPECT_EQ(utils::BytesToUint64ByBigEndian(db->Find(config::DBKEY_version).value()), config::CUR_VERSION);
    EXPECT_TRUE(db->Find(config::DBKEY_broadcast_msg_add).has_value());
    ASSERT_TRUE(db->Save("kept", "1").has_value());
    db->Close();
  }
  {
    // With the version the content stays.
    auto db = initDB(dir + "/fresh").value();
    EXPECT_EQ(db->Find("kept").value(), "1");
    // Without it the store is made again.
    ASSERT_TRUE(db->Remove(config::DBKEY_version).has_value());
    db->Close();
  }
  {
    auto db = initDB(dir + "/fresh").value();
    EXPECT_FALSE(db->Find("kept").has_value());
    db->Close();
  }
  {
    // A folder with files of others is never emptied.
    const std::string foreign = dir + "/foreign";
    fs::create_directories(foreign);
    std::ofstream(foreign + "/notes.txt") << "mine";
    auto db = initDB(foreign);
    EXPECT_FALSE(db.has_value());
    EXPECT_TRUE(fs::exists(foreign + "/notes.txt"));
  }
}

TEST(Housekeeping, GenerationsAgeTheBroadcastCache) {
  message_center::CurBroadcastAddValue().store(1);
  config::CurBroadcastClearValue.store(1);
  Node n('\x35', "housekeeping", false);
  ASSERT_TRUE(n.area->StartUPGlobal(true, *n.g, "127.0.0.1", FreePort()).has_value());
  auto db = n.g->GetLevelDB();
  ASSERT_TRUE(db);
  const auto gen = [](uint64_t g) { return utils::Uint64ToBytesByBigEndian(g); };
  ASSERT_TRUE(db->SaveMapInMap(config::DBKEY_broadcast_msg, gen(1), "h1", "v").has_value());
  ASSERT_TRUE(db->SaveMapInMap(config::DBKEY_broadcast_msg, gen(2), "h2", "v").has_value());
  // First tick: generation 2, nothing deleted.
  n.area->cleanDataOnce({});
  EXPECT_EQ(message_center::CurBroadcastAddValue().load(), 2u);
  EXPECT_TRUE(db->FindMapInMapByKeyIn(config::DBKEY_broadcast_msg, gen(1), "h1").has_value());
  // Second tick: generation 3, generation 1 goes.
  n.area->cleanDataOnce({});
  EXPECT_EQ(message_center::CurBroadcastAddValue().load(), 3u);
  EXPECT_FALSE(db->FindMapInMapByKeyIn(config::DBKEY_broadcast_msg, gen(1), "h1").has_value());
  EXPECT_TRUE(db->FindMapInMapByKeyIn(config::DBKEY_broadcast_msg, gen(2), "h2").has_value());
  EXPECT_EQ(utils::BytesToUint64ByBigEndian(db->Find(config::DBKEY_broadcast_msg_add).value()), 3u);
  EXPECT_EQ(utils::BytesToUint64ByBigEndian(db->Find(config::DBKEY_broadcast_msg_clear).value()), 2u);
}

TEST(Convergence, LatchAndSubscriptions) {
  Node n('\x36', "latch", false);
  std::atomic<int> released{0};
  std::thread w1([&] { if (n.area->WaitAutonomyFinish({})) ++released; });
  std::thread w2([&] { if (n.area->WaitAutonomyFinish({})) ++released; });
  EXPECT_FALSE(n.area->CheckAutonomyFinish());
  n.area->autonomyFinish().Set();
  w1.join();
  w2.join();
  EXPECT_EQ(released.load(), 2);
  EXPECT_TRUE(n.area->CheckAutonomyFinish());
  n.area->ResetAutonomyFinish();
  EXPECT_FALSE(n.area->CheckAutonomyFinish());
  // Not a super white node: the hash checks end at once.
  n.area->SyncMonitor({});
  auto [id, slot] = n.area->RegistNodeOfflineC();
  auto [gone, goneSlot] = n.area->RegistNodeOfflineC();
  n.area->DeleteNodeOfflineC(gone);
  n.area->DeleteNodeOfflineC(999999);  // unknown: ignored
  ASSERT_TRUE(n.area->StartUPGlobal(true, *n.g, "127.0.0.1", FreePort()).has_value());
  n.area->autonomyFinish().Set();
  n.area->DestroyByGlobal(n.g.get());
  EXPECT_FALSE(n.area->CheckAutonomyFinish());
  EXPECT_FALSE(n.area->WaitAutonomyFinish({}));
  EXPECT_TRUE(slot->TakeUntil(std::chrono::steady_clock::now() + 10s).has_value());
  EXPECT_FALSE(goneSlot->TryTake().has_value());
}

TEST(AddressSearch, OutwardFromTheTarget) {
  // Descending ids 9 7 5 3 1, target 4: greater are 9 7 5.
  const auto id = [](char c) { return std::string(1, c); };
  const std::vector<std::string> desc = {id('9'), id('7'), id('5'), id('3'), id('1')};
  struct Case {
    size_t greater, count;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {3, 3, {id('5'), id('3'), id('7')}},  // nearest greater, nearest smaller, next greater
      {3, 10, {id('5'), id('3'), id('7'), id('1'), id('9')}},
      {0, 2, {id('9'), id('7')}},  // target above all
      {5, 2, {id('1'), id('3')}},  // target below all
      {3, 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(NearTargetOrder(desc, c.greater, c.count), c.want) << c.greater << "/" << c.count;
}

std::shared_ptr<engine::testing::FakeSession> Session(uint64_t index, const std::string& peer, const std::string& machine) {
  auto s = std::make_shared<engine::testing::FakeSession>(index, kArea, peer);
  s->SetMachineID(machine);
  return s;
}

TEST(ConnCallbacks, SessionsRecordsAndCallbacks) {
  Node n('\x37', "callbacks", false);
  Area& a = *n.area;
  std::atomic<int> opened{0}, closed{0}, proxied{0};
  a.AddNewConnCallback([&](const std::string&, const std::string&, const std::string&, int64_t) { ++opened; });
  a.AddClosedConnCallback([&](const std::string&, const std::string&, const std::string&, int64_t) { ++closed; });
  a.AddBeenGodAddrCallback([&](const std::string&, const std::string&, const std::string&, int64_t) { ++proxied; });
  const std::string peer(32, '\x51');
  auto record = [&](bool setGod) {
    auto r = message_center::testing::SuperRecord(peer);
    r->MachineIDStr = "m1";
    r->SetGod = setGod;
    r->IsApp = setGod;
    return r;
  };

  // Inbound: the node is added once; the same machine again replaces its
  // old session, which is closed; the known node keeps the new one.
  auto first = Session(1, peer, "m1");
  ASSERT_TRUE(a.serverNewConnCallback(first, record(false)).has_value());
  ASSERT_TRUE(a.NodeManager().FindNode(peer));
  EXPECT_TRUE(a.IsOnlineLatched());
  auto second = Session(2, peer, "m1");
  ASSERT_TRUE(a.serverNewConnCallback(second, record(false)).has_value());
  EXPECT_EQ(first->closes(), 1);
  EXPECT_EQ(second->closes(), 0);
  auto kept = a.NodeManager().FindNode(peer)->GetSessions();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].get(), second.get());
  // Another machine of the node adds a session.
  auto third = Session(3, peer, "m2");
  ASSERT_TRUE(a.serverNewConnCallback(third, record(true)).has_value());
  EXPECT_TRUE(Eventually([&] { return opened == 1 && proxied == 1; }));
  EXPECT_EQ(a.NodeManager().FindNode(peer)->GetSessions().size(), 2u);

  // A closing session whose node has another keeps the node.
  a.closeConnCallback(second);
  EXPECT_TRUE(a.NodeManager().FindNode(peer));
  EXPECT_TRUE(Eventually([&] { return closed == 1; }));
  // The last one forgets it; with no session left the area has left.
  a.closeConnCallback(third);
  EXPECT_FALSE(a.NodeManager().FindNode(peer));
  EXPECT_TRUE(Eventually([&] { return closed == 2; }));
  EXPECT_FALSE(a.IsOnlineLatched());
  EXPECT_FALSE(a.CheckAutonomyFinish());

  // Dialled: a node known as a proxy record is refused.
  const std::string proxyPeer(32, '\x52');
  auto proxyRecord = message_center::testing::SuperRecord(proxyPeer);
  proxyRecord->SetType(nodestore::Node_type_proxy);
  a.NodeManager().AddProxyNode(*proxyRecord);
  EXPECT_EQ(a.clientNewConnCallback(Session(4, proxyPeer, "p"), proxyRecord).error(), engine::Error_node_unwanted);
  const std::string fresh(32, '\x53');
  auto freshRecord = message_center::testing::SuperRecord(fresh);
  freshRecord->SetIsSuper(false);
  ASSERT_TRUE(a.clientNewConnCallback(Session(5, fresh, "f"), freshRecord).has_value());
  EXPECT_TRUE(freshRecord->GetIsSuper());  // a dialled peer counts as a super node
  EXPECT_TRUE(a.NodeManager().FindNode(fresh));
}

}  // namespace
}  // namespace rive2duraz
