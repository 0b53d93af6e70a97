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
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <stop_token>
#include <thread>

#include "rive2duraz/area.h"
#include "rive2duraz/config/config.h"
#include "rive2duraz/engine/quic_transport.h"
#include "rive2duraz/engine/session.h"
#include "rive2duraz/engine/tcp_transport.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/fake_session.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/engine/net/testing/test_certs.h"
#include "rive2duraz/engine/ws_transport.h"
#include "rive2duraz/message_center/flood/flood.h"
#include "rive2duraz/message_center/message_cache.h"
#include "rive2duraz/message_center/testing/area_node.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/node_manager.h"
#include "rive2duraz/nodestore/testing/fake_keystore.h"
#include "utils/codec.h"
#include "utils/testing/temp_dir.h"

namespace rive2duraz {
namespace startup_test {
namespace {

using namespace std::chrono_literals;
using engine::testing::Eventually;
namespace fs = std::filesystem;

const std::string kArea(32, 'S');

// Under one folder per run, which goes at exit.
std::string TempDir(const std::string& name) {
  static auto* const root = new ::utils::testutil::TempDir("startup_test");
  auto d = fs::path(root->path()) / name;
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
  Node(char seed, const std::string& name, bool withQuic, bool withWs = false, VnodeCentreFactory centre = {}) {
    dir = TempDir(name);
    keys = std::make_shared<nodestore::testing::FakeKeystore>(std::string(32, seed), "pwd");
    g = std::make_unique<global::Global>(name, engine::Engine::Options{.connecting_delete_delay = 1ms});
    area = Area::NewAreaByGlobal(kArea, keys, "pwd", *g, AreaOptions{.confDir = dir, .vnodeCentre = std::move(centre)})
               .value();
    area->SetLeveldbPath(dir + "/p2pmessage");
    tcp = std::make_unique<engine::TcpTransport>(g->GetEngine(), message_center::testing::AreaNode::Settings());
    if (withQuic) quic = std::make_unique<engine::QuicTransport>(g->GetEngine());
    if (withWs) ws = std::make_unique<engine::WsTransport>(&g->GetEngine());
    area->SetTransports({.tcp = tcp.get(), .quic = quic.get(), .ws = ws.get()});
  }
  ~Node() { Stop(); }
  void Stop() {
    if (!g) return;
    area->DestroyByGlobal(g.get());
    area.reset();
    g->GetEngine().Shutdown();
    ws.reset();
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
  std::unique_ptr<engine::WsTransport> ws;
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

TEST(StartUp, CommitTextIsLoggedOnlyWhenSet) {
  EXPECT_EQ(CommitInfo, "");  // this build sets none
  for (const std::string commit : {"", "0a1b2c3"}) {
    CommitInfo = commit;
    engine::testing::LogCapture log;
    Node n('\x3a', "commit" + commit, false);
    ASSERT_TRUE(n.area->StartUP(true, "127.0.0.1", FreePort()).has_value());
    EXPECT_EQ(log.Count("Local netid is: "), 1);
    EXPECT_EQ(log.Count("p2p commit is "), commit.empty() ? 0 : 1);
    if (!commit.empty()) EXPECT_EQ(log.Count("p2p commit is 0a1b2c3"), 1);
  }
  CommitInfo.clear();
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
    // The port was free a moment ago, but a socket dialling out may take it
    // before the proxy listens, and the start then moves to the next one:
    // another free port is tried.
    uint16_t port = 0;
    std::unique_ptr<Node> proxy;
    for (int attempt = 0; attempt < 5; ++attempt) {
      proxy.reset();
      port = FreePort();
      proxy = StartProxy('\x31', std::string("proxy_") + c.transport, port, c.proxyQuic);
      if (proxy->area->NodeManager().NodeSelf()->TcpPort == port) break;
    }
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

TEST(StartUp, ReconnectLoopLeavesTheOnlySessionToASuperPeerAlone) {
  // Two super nodes over TCP with one session between them, each knowing
  // the other's address: a reconnect loop on either side must not dial the
  // peer it holds, which would end the live session on both.
  struct Case {
    const char* name;
    char seedA, seedB;
    bool loopOnDialler;
  };
  const Case cases[] = {{"loop on the dialling side", '\x61', '\x62', true},
                        {"loop on the accepting side", '\x63', '\x64', false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Before the nodes: their close callbacks may still run while they stop.
    std::atomic<int> closed{0};
    auto a = StartProxy(c.seedA, std::string("held_a") + c.seedA, FreePort(), false);
    auto b = std::make_unique<Node>(c.seedB, std::string("held_b") + c.seedB, false);
    const auto addrOf = [](Node& n) {
      return "127.0.0.1:" + std::to_string(n.area->NodeManager().NodeSelf()->TcpPort);
    };
    b->area->AddrManager().AddSuperPeerAddr(kArea, addrOf(*a));
    ASSERT_TRUE(b->area->StartUPGlobal(false, *b->g, "127.0.0.1", FreePort()).has_value());
    a->area->AddrManager().AddSuperPeerAddr(kArea, addrOf(*b));
    const auto only = [](Node& n) {
      auto all = n.area->SessionEngine().GetAllSession(kArea);
      return all.size() == 1 ? all.front() : engine::SessionPtr{};
    };
    ASSERT_TRUE(Eventually([&] {
      return only(*a) && only(*b) && a->area->NodeManager().FindNode(b->area->GetNetId()) &&
             b->area->NodeManager().FindNode(a->area->GetNetId());
    }, 20s));
    const engine::SessionPtr onA = only(*a), onB = only(*b);
    for (Node* n : {a.get(), b.get()}) {
      n->area->AddClosedConnCallback([&](const std::string&, const std::string&, const std::string&, int64_t) {
        ++closed;
      });
    }

    Area& looper = c.loopOnDialler ? *b->area : *a->area;
    std::stop_source stop;
    std::atomic<bool> ended{false};
    std::thread loop([&] {
      looper.reConnect(stop.get_token());
      ended = true;
    });
    // The limit spans the first back-off steps, each of which would dial.
    EXPECT_TRUE(Eventually([&] { return ended.load(); }, 10s));
    stop.request_stop();
    loop.join();
    EXPECT_FALSE(looper.IsReconnecting());
    EXPECT_EQ(only(*a), onA);
    EXPECT_EQ(only(*b), onB);
    EXPECT_EQ(closed.load(), 0);
  }
}

std::string B58(Area& a) { return nodestore::address::B58String(a.GetNetId()); }

// The super white list and this process's membership, emptied after a test.
struct WhiteList {
  ~WhiteList() {
    for (const auto& id : ids) config::SuperWhiteAddress.Delete(id);
    nodestore::SetIsSuperWhiteAddress(false);
  }
  void Add(Area& a) {
    const auto& self = *a.NodeManager().NodeSelf();
    ids.push_back(B58(a));
    config::SuperWhiteAddress.Store(ids.back(), {.Ip = self.Addr, .Port = self.TcpPort, .Id = ids.back()});
  }
  std::vector<std::string> ids;
};

TEST(StartUp, SuperNodeTakesItsListFromAWhiteNode) {
  WhiteList white;
  // Two super nodes nobody has heard of, and a white node that lists them.
  auto x = StartProxy('\x41', "listed_x", FreePort(), false);
  auto y = StartProxy('\x42', "listed_y", FreePort(), false);
  auto w = StartProxy('\x43', "white_w", FreePort(), false);
  white.Add(*w->area);
  const std::string wId = B58(*w->area);
  // On loopback only a test network probes back, so n becomes a super node.
  w->area->SetNetTypeToTest();
  for (Node* n : {x.get(), y.get()}) {
    auto record = std::make_shared<nodestore::Node>(*n->area->NodeManager().NodeSelf());
    w->area->NodeManager().AddSuperNode(record, wId, false, true);
  }
  w->area->NodeManager().BuildAllNodesHash(true);
  ASSERT_NE(w->area->NodeManager().GetSuperNodesSyncHash(), 0u);

  // A super node that joins through the white node asks it for the list,
  // connects the listed nodes and converges once the list holds still.
  Node n('\x44', "asks_white", false);
  const uint16_t wPort = w->area->NodeManager().NodeSelf()->TcpPort;
  n.area->AddrManager().AddSuperPeerAddr(kArea, "127.0.0.1:" + std::to_string(wPort));
  ASSERT_TRUE(n.area->StartUPGlobal(false, *n.g, "127.0.0.1", FreePort()).has_value());
  EXPECT_TRUE(Eventually([&] {
    return n.area->NodeManager().FindNode(x->area->GetNetId()) && n.area->NodeManager().FindNode(y->area->GetNetId());
  }, 30s));
  EXPECT_TRUE(Eventually([&] { return n.area->CheckAutonomyFinish(); }, 40s));
  EXPECT_EQ(n.area->NodeManager().GetSynchronousHashCom(), w->area->NodeManager().GetSuperNodesSyncHash());
}

TEST(StartUp, OwnStartOpensItsOwnStoreAndListeners) {
  WhiteList white;
  const uint16_t port = FreePort();
  Node a('\x45', "own_a", true);
  ASSERT_TRUE(a.area->StartUP(true, "127.0.0.1", port).has_value());
  // Its own store, not the context's; listeners not recorded there either.
  EXPECT_TRUE(a.area->GetLevelDB());
  EXPECT_FALSE(a.g->GetLevelDB());
  EXPECT_FALSE(a.g->Listeners().StartTCP);
  EXPECT_EQ(a.area->NodeManager().NodeSelf()->TcpPort, port);
  EXPECT_EQ(a.area->NodeManager().NodeSelf()->QuicPort, port);
  EXPECT_EQ(a.g->GetEngine().GetQuicPort(), port);

  // A white node: it finds itself on the list, white-lists and connects the
  // other entry, and its listeners walk past the taken port.
  white.Add(*a.area);
  Node b('\x46', "own_b", true);
  config::SuperWhiteAddress.Store(B58(*b.area), {.Ip = "127.0.0.1", .Port = port, .Id = B58(*b.area)});
  white.ids.push_back(B58(*b.area));
  ASSERT_TRUE(b.area->StartUP(false, "127.0.0.1", port).has_value());
  EXPECT_TRUE(nodestore::IsSuperWhiteAddress());
  EXPECT_GT(b.area->NodeManager().NodeSelf()->TcpPort, port);
  EXPECT_TRUE(Eventually([&] { return a.area->NodeManager().FindNode(b.area->GetNetId()) != nullptr; }, 20s));
  EXPECT_TRUE(Eventually([&] { return b.area->CheckAutonomyFinish(); }, 30s));
}

TEST(StartUp, SecureWebSocketFilesAreCheckedFirst) {
  const std::string dir = TempDir("certs");
  auto pki = engine::testing::WriteTestPki(dir + "/", "127.0.0.1");
  ASSERT_TRUE(pki);
  const std::string small = dir + "/small.pem";
  std::ofstream(small) << "123456789";  // one byte short
  const std::string missing = dir + "/missing.pem";
  struct Case {
    std::string cert, key;
    const utils::Error* want;
  };
  const Case cases[] = {
      {missing, pki->key_file, &kErrCertFileMissing},
      {small, pki->key_file, &kErrCertFileSmall},
      {pki->cert_file, missing, &kErrKeyFileMissing},
      {pki->cert_file, small, &kErrKeyFileSmall},
      {missing, missing, &kErrCertFileMissing},  // the certificate first
  };
  Node n('\x47', "wss", false, true);
  for (const Case& c : cases) {
    auto st = n.area->StartUPWithWs(true, "127.0.0.1", FreePort(), FreePort(), FreePort(), c.cert, c.key);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), *c.want) << st.error().message();
    // Nothing was set up.
    EXPECT_FALSE(n.area->GetLevelDB());
    EXPECT_EQ(n.area->NodeManager().NodeSelf()->WsPort, 0);
    EXPECT_EQ(n.area->NodeManager().NodeSelf()->TcpPort, 0);
  }
  const uint16_t ws = FreePort();
  const uint16_t wss = FreePort();
  ASSERT_TRUE(n.area->StartUPWithWs(true, "127.0.0.1", FreePort(), ws, wss, pki->cert_file, pki->key_file).has_value());
  EXPECT_EQ(n.g->GetEngine().GetCertFiles(), std::make_pair(pki->cert_file, pki->key_file));
  auto [openWs, openWss] = n.g->GetEngine().GetWsPorts();
  EXPECT_EQ(openWs, n.area->NodeManager().NodeSelf()->WsPort);
  EXPECT_EQ(openWss, n.area->NodeManager().NodeSelf()->WssPort);
  EXPECT_NE(openWs, 0);
  EXPECT_NE(openWss, 0);
}

// A request whose answer the peer holds back until told, and then sends
// (or drops) as the neighbour answer that ends a connection's wait.
struct HeldAnswer {
  static constexpr uint64_t kAsk = 9901;
  void Bind(Area& a) {
    a.MessageCenter().router().Register(kAsk, [this, area = &a](engine::Controller*, const engine::Packet& p,
                                                                message_center::Message& m) {
      ++asked;
      const bool released = release.TakeUntil(std::chrono::steady_clock::now() + 30s).has_value();
      if (released && answer.load()) {
        (void)area->Sends().SendNeighborReplyMsg(m, MSGID_getNearConnectVnode_recv, "held answer", p.Session);
      }
    }, false);
  }
  std::atomic<int> asked{0};
  std::atomic<bool> answer{true};
  utils::OneSlot<bool> release;
};

TEST(ConnCallbacks, AClosedConnectionEndsOnlyItsOwnEnginesWaits) {
  // Two app nodes behind two proxies in one process: their first sessions
  // carry the same index on their own engines.
  auto p2 = StartProxy('\x48', "wait_p2", FreePort(), false);
  auto p4 = StartProxy('\x49', "wait_p4", FreePort(), false);
  Node p1('\x4a', "wait_p1", false);
  Node p3('\x4b', "wait_p3", false);
  for (auto [app, proxy] : {std::pair{&p1, p2.get()}, std::pair{&p3, p4.get()}}) {
    app->area->SetPhoneNode();
    ASSERT_TRUE(app->area->SetAreaGodAddr("127.0.0.1", proxy->area->NodeManager().NodeSelf()->TcpPort).first);
    ASSERT_TRUE(app->area->StartUPGlobal(false, *app->g, "127.0.0.1", 0).has_value());
    ASSERT_TRUE(Eventually([&] { return app->area->CheckAutonomyFinish(); }, 20s));
  }
  const auto sessionTo = [](Node& from, Node& to) {
    return from.g->GetEngine().GetSession(kArea, to.area->GetNetId());
  };
  auto s1 = sessionTo(p1, *p2);
  auto s3 = sessionTo(p3, *p4);
  ASSERT_TRUE(s1 && s3);
  ASSERT_EQ(s1->GetIndex(), s3->GetIndex());
  std::atomic<int> p3Closed{0};
  p3.area->AddClosedConnCallback([&](const std::string&, const std::string&, const std::string&, int64_t) {
    ++p3Closed;
  });
  HeldAnswer held;
  held.Bind(*p2->area);

  // p3's connection with the same index closes while p1 waits: p1's wait
  // stays and gets its answer.
  auto waiting = std::async(std::launch::async, [&] {
    return p1.area->Sends().SendNeighborMsgWaitRequest(HeldAnswer::kAsk, p2->area->GetNetId(), "", 40s);
  });
  ASSERT_TRUE(Eventually([&] { return held.asked.load() == 1; }, 10s));
  p4->Stop();
  ASSERT_TRUE(Eventually([&] { return p3Closed.load() >= 1; }, 20s));
  held.release.TryPut(true);
  auto r = waiting.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->value_or(""), "held answer");

  // p1's own connection closing ends its wait at once with the close error
  // (an unanswered one would end with the wait's limit).
  held.answer.store(false);
  waiting = std::async(std::launch::async, [&] {
    return p1.area->Sends().SendNeighborMsgWaitRequest(HeldAnswer::kAsk, p2->area->GetNetId(), "", 40s);
  });
  ASSERT_TRUE(Eventually([&] { return held.asked.load() == 2; }, 10s));
  held.release.TryPut(true);
  s1->Close();
  r = waiting.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "send timeout error");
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

// Four started areas over the real handshake, their tables filled by the
// handshakes and discovery alone: app node A behind super node B, app node D
// behind super node C, B and C joined through B's entry address. A request
// from A to D crosses the relays B and C both ways; a message to an id
// nearest to C ends there and C's routing-failure answer comes back to A.
TEST(MultiHop, PointToPointAcrossTwoRelaysAndTheFarEndsAnswer) {
  const uint64_t kAsk = 4711, kAnswer = 4712;
  const uint16_t bPort = FreePort();
  auto b = StartProxy('\x61', "hop_b", bPort, false);
  auto c = std::make_unique<Node>('\x62', "hop_c", false);
  c->area->AddrManager().AddSuperPeerAddr(kArea, "127.0.0.1:" + std::to_string(bPort));
  ASSERT_TRUE(c->area->StartUPGlobal(false, *c->g, "127.0.0.1", FreePort()).has_value());
  ASSERT_TRUE(Eventually([&] {
    return b->area->NodeManager().FindNode(c->area->GetNetId()) && c->area->NodeManager().FindNode(b->area->GetNetId());
  }, 30s));
  const uint16_t cPort = c->area->NodeManager().NodeSelf()->TcpPort;

  Node a('\x63', "hop_a", false), d('\x64', "hop_d", false);
  for (auto [n, port] : {std::pair{&a, bPort}, std::pair{&d, cPort}}) {
    n->area->SetPhoneNode();
    ASSERT_TRUE(n->area->SetAreaGodAddr("127.0.0.1", port).first);
    ASSERT_TRUE(n->area->StartUPGlobal(false, *n->g, "127.0.0.1", 0).has_value());
    ASSERT_TRUE(Eventually([&] { return n->area->CheckAutonomyFinish(); }, 30s));
  }
  const std::string aId = a.area->GetNetId(), bId = b->area->GetNetId(), cId = c->area->GetNetId(),
                    dId = d.area->GetNetId();
  ASSERT_EQ(a.area->GodID(), bId);
  ASSERT_EQ(d.area->GodID(), cId);
  // Each relay serves its app node only once it has recorded it; a loaded
  // machine may finish the app's side first.
  ASSERT_TRUE(Eventually([&] {
    return b->area->NodeManager().FindNode(a.area->GetNetId()) != nullptr &&
           c->area->NodeManager().FindNode(d.area->GetNetId()) != nullptr;
  }, 30s));
  // Nobody holds a session that would skip a relay.
  EXPECT_TRUE(a.g->GetEngine().GetSessionAll(kArea, cId).empty());
  EXPECT_TRUE(a.g->GetEngine().GetSessionAll(kArea, dId).empty());
  EXPECT_TRUE(b->g->GetEngine().GetSessionAll(kArea, dId).empty());

  std::mutex mu;
  std::string seenSender, seenPrevHop;  // guarded by mu
  ASSERT_TRUE(d.area->MessageCenter().router().Register(
      kAsk,
      [&](engine::Controller*, const engine::Packet& p, message_center::Message& m) {
        {
          std::lock_guard lock(mu);
          seenSender = m.Head.GetSender();
          seenPrevHop = p.Session ? p.Session->GetName() : "";
        }
        (void)d.area->Messaging().SendP2pReplyMsgProxy(m, kAnswer, "pong:" + m.Body->GetContent(), cId);
      },
      false));
  ASSERT_TRUE(a.area->MessageCenter().router().Register(
      kAnswer,
      [](engine::Controller*, const engine::Packet&, message_center::Message& m) {
        (void)message_center::flood::ResponseBytes(m.Body->GetHash(), m.Body->Content);
      },
      false));
  auto r = a.area->Messaging().SendP2pMsgProxyWaitRequest(kAsk, dId, cId, bId, "ping", 10s);
  ASSERT_TRUE(r.err) << r.err.error().message();
  EXPECT_EQ(r.reply.value_or(""), "pong:ping");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seenSender, aId);
    EXPECT_EQ(seenPrevHop, cId);
  }

  // An id that differs from C's in its last bit: B hands it to C, which
  // finds no node nearer and answers A.
  std::string nearC = cId;
  nearC.back() = static_cast<char>(nearC.back() ^ 1);
  auto lost = a.area->Messaging().SendP2pMsgProxyWaitRequest(kAsk, nearC, "", bId, "ping", 10s);
  EXPECT_TRUE(lost.sent);
  ASSERT_FALSE(lost.err);
  EXPECT_EQ(lost.err.error(), message_center::flood::kErrRouterErr);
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

// A virtual-node centre that notes the connection events it is told.
struct NotedCentre final : VnodeCentre {
  struct Notes {
    std::mutex mu;
    std::vector<std::string> added, removed;  // guarded by mu
  };
  explicit NotedCentre(std::shared_ptr<Notes> n) : notes(std::move(n)) {}
  void Close() override {}
  bool CheckVnodeIsOnline(const virtual_node::Vnodeinfo&) override { return false; }
  void NoticeAddNode(const nodestore::address::AddressNet& id) override {
    std::lock_guard lock(notes->mu);
    notes->added.push_back(id);
  }
  void NoticeRemoveNode(const nodestore::address::AddressNet& id) override {
    std::lock_guard lock(notes->mu);
    notes->removed.push_back(id);
  }
  std::shared_ptr<Notes> notes;
};

TEST(ConnCallbacks, LeftNetworkCountsSessionsBySuperPeers) {
  // Each peer: kept as a super node's record, an app node's, or not kept.
  enum Peer { kSuper, kApp, kUnknown };
  struct Case {
    const char* name;
    std::vector<Peer> peers;
    bool left;
  };
  const Case cases[] = {
      {"no session", {}, true},
      {"one app node", {kApp}, true},
      {"app nodes only", {kApp, kApp}, true},
      {"one super peer", {kSuper}, false},
      {"a super peer beside an app node", {kApp, kSuper}, false},
      {"a peer not kept yet", {kUnknown}, false},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node n('\x38', "left" + std::to_string(run++), false);
    uint64_t index = 0;
    for (Peer p : c.peers) {
      const std::string peer(32, static_cast<char>('\x70' + index));
      if (p != kUnknown) {
        auto r = message_center::testing::SuperRecord(peer);
        r->IsApp = p == kApp;
        n.area->NodeManager().AddNode(*r);
      }
      n.area->SessionEngine().sessionStore().addOnlyUpSession(peer, Session(++index, peer, "m"), kArea);
    }
    EXPECT_EQ(n.area->LeftNetwork(), c.left);
  }
}

// A session whose first name read after Hold() waits until Go(): the
// reconnect loop's look at the network stopped midway.
class HeldSession final : public engine::testing::FakeSession {
 public:
  using FakeSession::FakeSession;
  std::string GetName() const override {
    if (armed_.exchange(false)) {
      looking_.set_value();
      go_.wait();
    }
    return FakeSession::GetName();
  }
  void Hold() { armed_ = true; }
  void WaitLooking() { looking_.get_future().wait(); }
  void Go() { release_.set_value(); }

 private:
  mutable std::atomic<bool> armed_{false};
  mutable std::promise<void> looking_;
  std::promise<void> release_;
  std::shared_future<void> go_ = release_.get_future().share();
};

TEST(ConnCallbacks, AReconnectAskedAsTheLoopEndsRunsItAgain) {
  // A session closes just after the reconnect loop's last look at the
  // network and asks for a reconnect while the loop still runs: the loop
  // must look again, or nothing dials until another session closes, which
  // may be never (two hosts whose crossed dials ended each other's).
  Node n('\x39', "again", false);
  Area& area = *n.area;
  const std::string peer(32, '\x7a');
  // Its peer not kept yet, the session holds the node in the network.
  auto s = std::make_shared<HeldSession>(1, kArea, peer);
  area.SessionEngine().sessionStore().addOnlyUpSession(peer, s, kArea);
  s->Hold();
  std::stop_source stop;
  std::atomic<int> ended{0};
  std::thread loop([&] {
    area.reConnect(stop.get_token());
    ++ended;
  });
  s->WaitLooking();
  // The loop has the session in hand: it closes, and asks as the close
  // callback does.
  area.SessionEngine().sessionStore().removeSession(kArea, *s);
  std::thread asked([&] {
    area.reConnect(stop.get_token());
    ++ended;
  });
  asked.join();
  EXPECT_EQ(ended.load(), 1) << "the ask started a loop of its own while one ran";
  s->Go();
  // The node is out of the network: a loop keeps running.
  EXPECT_FALSE(Eventually([&] { return !area.IsReconnecting(); }, 300ms));
  EXPECT_TRUE(area.LeftNetwork());
  stop.request_stop();
  loop.join();
  EXPECT_FALSE(area.IsReconnecting());
}

TEST(ConnCallbacks, AnAppNodeFiledAfterTheLoopEndedOnItStartsItAgain) {
  // The reconnect loop counts a session whose peer is not kept yet as one to
  // a super peer, and ends; filed as an app node's, the session leaves the
  // node out of the network, and a loop must look for its super peers.
  struct Case {
    const char* name;
    bool dialled;  // this node dialled the session
  };
  int run = 0;
  for (const Case& c : {Case{"accepted", false}, Case{"dialled", true}}) {
    SCOPED_TRACE(c.name);
    Node n('\x3a', "filed" + std::to_string(run++), false);
    Area& a = *n.area;
    const std::string peer(32, '\x7b');
    auto s = Session(1, peer, "m1");
    a.SessionEngine().sessionStore().addOnlyUpSession(peer, s, kArea);
    a.reConnect(a.Stop());
    EXPECT_FALSE(a.IsReconnecting());
    auto r = message_center::testing::SuperRecord(peer);
    r->MachineIDStr = "m1";
    r->IsApp = true;
    ASSERT_TRUE((c.dialled ? a.clientNewConnCallback(s, r) : a.serverNewConnCallback(s, r)).has_value());
    EXPECT_TRUE(a.LeftNetwork());
    EXPECT_TRUE(Eventually([&] { return a.IsReconnecting(); }, 5s));
  }
}

TEST(ConnCallbacks, SessionsRecordsAndCallbacks) {
  auto notes = std::make_shared<NotedCentre::Notes>();
  // Before the node: callbacks still queued when the test ends run while the
  // area shuts down, and must find the counters alive.
  std::atomic<int> opened{0}, closed{0}, proxied{0};
  Node n('\x37', "callbacks", false, false,
         [notes](const VnodeCentreParts&) { return std::make_unique<NotedCentre>(notes); });
  Area& a = *n.area;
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
  // As a real session does, closing runs the area's close callback in the
  // closing thread.
  first->OnClose([&a](engine::testing::FakeSession& s) { a.closeConnCallback(s.shared_from_this()); });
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
  // The replaced session's close is told as one of a node that stays.
  EXPECT_TRUE(Eventually([&] { return closed == 1; }));
  // Another machine of the node adds a session.
  auto third = Session(3, peer, "m2");
  ASSERT_TRUE(a.serverNewConnCallback(third, record(true)).has_value());
  EXPECT_TRUE(Eventually([&] { return opened == 1 && proxied == 1; }));
  EXPECT_EQ(a.NodeManager().FindNode(peer)->GetSessions().size(), 2u);

  // A closing session whose node has another keeps the node.
  a.closeConnCallback(second);
  EXPECT_TRUE(a.NodeManager().FindNode(peer));
  EXPECT_TRUE(Eventually([&] { return closed == 2; }));
  // The last one forgets it; with no session left the area has left.
  a.closeConnCallback(third);
  EXPECT_FALSE(a.NodeManager().FindNode(peer));
  EXPECT_TRUE(Eventually([&] { return closed == 3; }));
  {
    // The centre hears of the node only once it is forgotten.
    std::lock_guard lock(notes->mu);
    EXPECT_EQ(notes->removed, std::vector<std::string>{peer});
  }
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
  std::lock_guard lock(notes->mu);
  EXPECT_EQ(notes->added, std::vector<std::string>{fresh});
}

}  // namespace
}  // namespace startup_test
}  // namespace rive2duraz
