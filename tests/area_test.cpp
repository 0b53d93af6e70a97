// Areas made on their own process contexts and joined over loopback: the
// area's life cycle, its core message table and the point queries answered
// by the real message centre.
#include "rive2duraz/area.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rive2duraz/engine/tcp_transport.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/engine/testing/stub_auth.h"
#include "rive2duraz/message_center/flood/flood.h"
#include "rive2duraz/message_center/testing/area_node.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/testing/fake_keystore.h"
#include "rive2duraz/testing/signed_nodes.h"
#include "utils/task_pool.h"

namespace rive2duraz {
namespace {

using namespace std::chrono_literals;
using engine::testing::Eventually;
using message_center::Message;
namespace flood = message_center::flood;

const std::string kArea(32, 'A');

// A configuration directory without files: no entry addresses, defaults.
std::string EmptyConfDir() {
  static const std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("area_test_conf_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d.string();
  }();
  return dir;
}

AreaOptions Options() { return AreaOptions{.confDir = EmptyConfDir()}; }

std::unique_ptr<global::Global> NewContext(const std::string& name) {
  return std::make_unique<global::Global>(
      name, engine::Engine::Options{.connecting_delete_delay = std::chrono::milliseconds(1)});
}

// One node: its own process context, its area, the stub handshake and a TCP
// listener on 127.0.0.1.
struct Peer {
  Peer(char seed, std::string machine) : machine(std::move(machine)) {
    keys = std::make_shared<nodestore::testing::FakeKeystore>(std::string(32, seed), "pwd");
    g = NewContext(std::string("peer_") + seed);
    area = Area::NewAreaByGlobal(kArea, keys, "pwd", *g, Options()).value();
    raw = area->NodeManager().SelfId();
    area->NodeManager().SetMachineID(this->machine);
    // A node that listens is a super node (start-up decides this for a real
    // area); routing then takes its own table.
    area->NodeManager().NodeSelf()->SetIsSuper(true);
    auth = std::make_shared<engine::testing::StubAuth>(g->GetEngine(), kArea, raw, this->machine);
    g->GetEngine().AddAuth(auth);
    // As the area's connection callbacks do: the peer's marker goes once
    // the session is filed, so it can be dialled again later.
    auto drop = [this](const engine::SessionPtr& s, const std::any&) -> utils::Status {
      g->GetEngine().DeleteConnecting(s->GetName() + "_" + s->GetMachineID());
      return {};
    };
    g->GetEngine().SetServerConnCallback(kArea, drop);
    g->GetEngine().SetClientConnCallback(kArea, drop);
    tcp = std::make_unique<engine::TcpTransport>(g->GetEngine(), message_center::testing::AreaNode::Settings());
    EXPECT_TRUE(tcp->Listen("127.0.0.1", 0, true).has_value());
    area->RegisterCoreMsg();
  }
  ~Peer() {
    area.reset();
    g->GetEngine().Shutdown();
    tcp.reset();
    g.reset();
  }

  uint16_t Port() const { return g->GetEngine().GetTcpHost().second; }
  bool Dial(Peer& to) {
    auto s = tcp->AddClientConn(kArea, "127.0.0.1", to.Port(), false, "both");
    if (!s) return false;
    return Eventually([&] {
      return !to.g->GetEngine().GetSessionAll(kArea, raw).empty() &&
             !to.g->GetEngine().CheckConnecting(raw + "_" + machine);
    });
  }
  void Know(const Peer& other) { area->NodeManager().AddNodesClient(*message_center::testing::SuperRecord(other.raw)); }

  std::string machine;
  std::shared_ptr<nodestore::testing::FakeKeystore> keys;
  std::unique_ptr<global::Global> g;
  std::shared_ptr<Area> area;
  std::string raw;
  std::shared_ptr<engine::testing::StubAuth> auth;
  std::unique_ptr<engine::TcpTransport> tcp;
};

// ---- creation and destruction ----

TEST(AreaCreate, NewAreaState) {
  auto keys = std::make_shared<nodestore::testing::FakeKeystore>(std::string(32, '\x01'), "pwd");
  auto g = NewContext("create");
  auto a = Area::NewAreaByGlobal(kArea, keys, "pwd", *g, Options());
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)->ConnLimitType(), 255);
  EXPECT_TRUE((*a)->Vm().Closed());
  EXPECT_TRUE((*a)->VnodeCentreClosed());
  EXPECT_EQ((*a)->GodHosts(), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ((*a)->NodeManager().GetAreaNameSelf(), kArea);
  EXPECT_FALSE((*a)->autonomyFinish().IsSet());
  EXPECT_EQ(FindNearNodeSteps(), (std::vector<std::chrono::nanoseconds>{5s, 10s, 30s, 30s, 60s, 120s, 240s, 360s}));
  (*a)->DestroyByGlobal(g.get());
}

TEST(AreaCreate, NameOncePerContextAndFreeAgainAfterDestroy) {
  auto keys = std::make_shared<nodestore::testing::FakeKeystore>(std::string(32, '\x02'), "pwd");
  auto g = NewContext("dup");
  auto first = Area::NewAreaByGlobal(kArea, keys, "pwd", *g, Options());
  ASSERT_TRUE(first.has_value());
  auto second = Area::NewAreaByGlobal(kArea, keys, "pwd", *g, Options());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), kErrAreaNameRepeated);
  EXPECT_FALSE((*first)->Destroyed());  // the existing area is untouched

  (*first)->DestroyByGlobal(g.get());
  auto again = Area::NewAreaByGlobal(kArea, keys, "pwd", *g, Options());
  ASSERT_TRUE(again.has_value());
  (*again)->DestroyByGlobal(g.get());
}

TEST(AreaCreate, NodeManagerFailureUnregistersTheName) {
  auto keys = std::make_shared<nodestore::testing::FakeKeystore>(std::string(32, '\x03'), "pwd");
  auto g = NewContext("badpwd");
  auto bad = Area::NewAreaByGlobal(kArea, keys, "wrong", *g, Options());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), nodestore::testing::kErrFakePassword);
  auto good = Area::NewAreaByGlobal(kArea, keys, "pwd", *g, Options());
  ASSERT_TRUE(good.has_value());
  (*good)->DestroyByGlobal(g.get());
}

TEST(AreaDestroy, OnceAndReleasesConvergenceWaiters) {
  auto keys = std::make_shared<nodestore::testing::FakeKeystore>(std::string(32, '\x04'), "pwd");
  auto g = NewContext("destroy");
  auto a = Area::NewAreaByGlobal(kArea, keys, "pwd", *g, Options()).value();
  auto waiter = std::async(std::launch::async, [&] { return a->WaitAutonomyFinish({}); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  a->DestroyByGlobal(g.get());
  ASSERT_EQ(waiter.wait_for(3s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  EXPECT_TRUE(a->Stop().stop_requested());
  // A second destroy does nothing: in particular it does not unregister a
  // new area that took the name.
  auto next = Area::NewAreaByGlobal(kArea, keys, "pwd", *g, Options());
  ASSERT_TRUE(next.has_value());
  a->DestroyByGlobal(g.get());
  a->Destroy();
  EXPECT_TRUE(Area::NewAreaByGlobal(kArea, keys, "pwd", *g, Options()).error() == kErrAreaNameRepeated);
  (*next)->DestroyByGlobal(g.get());
  // A latch closed by destroy is not set again.
  a->autonomyFinish().Set();
  EXPECT_FALSE(a->WaitAutonomyFinish({}));
}

TEST(AreaDestroy, OwnStoreClosedSharedStoreKept) {
  auto keys = std::make_shared<nodestore::testing::FakeKeystore>(std::string(32, '\x06'), "pwd");
  auto g = NewContext("store");
  struct Case {
    const char* name;
    bool withGlobal;
    bool staysOpen;
  };
  const Case cases[] = {{"Destroy", false, false}, {"DestroyByGlobal with the context", true, true}};
  for (const auto& c : cases) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("area_test_store_" + std::to_string(::getpid()) + (c.withGlobal ? "_g" : "_own"));
    auto store = std::make_shared<utils::LevelDB>(dir.string());
    ASSERT_TRUE(store->InitDB().has_value());
    auto a = Area::NewAreaByGlobal(kArea, keys, "pwd", *g, Options()).value();
    a->SetLevelDB(store);
    if (c.withGlobal) {
      a->DestroyByGlobal(g.get());
    } else {
      a->Destroy();
      g->RemoveAreaInfo(kArea);
    }
    EXPECT_EQ(store->GetDB() != nullptr, c.staysOpen) << c.name;
    store->Close();
    std::filesystem::remove_all(dir);
  }
}

// The virtual-node centre is made from the area's parts, closed at once,
// and its loops end on the area's signal before the parts go.
TEST(AreaCreate, VnodeCentreMadeClosedAndEndedFirst) {
  struct FakeCentre final : VnodeCentre {
    explicit FakeCentre(const VnodeCentreParts& parts, std::atomic<int>& closed, std::atomic<bool>& loopEnded)
        : closed(closed), loopEnded(loopEnded), vm(parts.vm) {
      loop = std::thread([this, stop = parts.stop] {
        utils::Latch never;
        never.Wait(stop);
        // The manager is still there when the loop ends.
        (void)vm->Closed();
        this->loopEnded = true;
      });
    }
    ~FakeCentre() override { loop.join(); }
    void Close() override { ++closed; }
    std::atomic<int>& closed;
    std::atomic<bool>& loopEnded;
    virtual_node::VnodeManager* vm;
    std::thread loop;
  };
  std::atomic<int> closed{0};
  std::atomic<bool> loopEnded{false};
  VnodeCentreParts seen;
  auto options = Options();
  options.vnodeCentre = [&](const VnodeCentreParts& parts) -> std::unique_ptr<VnodeCentre> {
    seen = parts;
    return std::make_unique<FakeCentre>(parts, closed, loopEnded);
  };
  auto keys = std::make_shared<nodestore::testing::FakeKeystore>(std::string(32, '\x08'), "pwd");
  auto g = NewContext("centre");
  auto a = Area::NewAreaByGlobal(kArea, keys, "pwd", *g, options).value();
  EXPECT_EQ(closed.load(), 1);
  EXPECT_EQ(seen.vm, &a->Vm());
  EXPECT_EQ(seen.nodes, &a->NodeManager());
  EXPECT_EQ(seen.centre.get(), &a->MessageCenter());
  EXPECT_EQ(seen.engine, &g->GetEngine());
  EXPECT_FALSE(loopEnded.load());
  a->DestroyByGlobal(g.get());
  EXPECT_TRUE(Eventually([&] { return loopEnded.load(); }));
  seen = {};
  a.reset();
}

// ---- the core message table ----

TEST(CoreMsg, RegistrationOrder) {
  const std::vector<uint64_t> want = {110, 111, 113, 114, 115, 116, 122, 128, 117, 130, 131, 132,
                                      133, 134, 108, 109, 212, 213, 214, 215, 216, 217, 219, 300,
                                      301, 302, 303, 400, 401, 403, 402, 404, 405, 406, 407, 218};
  EXPECT_EQ(std::vector<uint64_t>(kCoreMsgOrder.begin(), kCoreMsgOrder.end()), want);
}

TEST(CoreMsg, BindsItsHandlersAndLeavesTheOthersFree) {
  Peer p('\x05', "machine5");
  auto& router = p.area->MessageCenter().router();
  for (uint64_t id : {108, 109, 110, 111, 116, 122, 128, 214, 215, 217, 219, 301, 303, 402, 406}) {
    EXPECT_NE(router.GetHandler(id), nullptr) << id;
  }
  // Unused ids of the family and the virtual-node centre's own ids.
  for (uint64_t id : {112, 127, 129, 135, 211, 600, 601, 602, 603, 604, 605}) {
    EXPECT_EQ(router.GetHandler(id), nullptr) << id;
  }
  // A second registration keeps the first handlers.
  auto before = router.GetHandler(108);
  p.area->RegisterCoreMsg();
  EXPECT_EQ(router.GetHandler(108), before);
}

// ---- point queries between two areas ----

class TwoAreas : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a.Dial(b));
    a.Know(b);
    b.Know(a);
  }
  Peer a{'\x11', "machineA"};
  Peer b{'\x12', "machineB"};
};

TEST_F(TwoAreas, MachineIdQuery) {
  EXPECT_EQ(a.area->GetNodeMachineID(b.raw), "machineB");
  EXPECT_EQ(b.area->GetNodeMachineID(a.raw), "machineA");
  EXPECT_EQ(a.area->GetNodeMachineID(a.raw), "");  // handled here
}

TEST_F(TwoAreas, RepeatedSearchNodeGetsOneReply) {
  const std::string hash(32, '\x7e');
  flood::RegisterRequest(hash);
  ASSERT_TRUE(a.area->Sends().SendP2pMsgEX(MSGID_search_node, b.raw, b.raw, "", hash).has_value());
  auto first = flood::WaitResponse(hash, 3s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->value_or(""), "machineB");

  flood::RegisterRequest(hash);
  ASSERT_TRUE(a.area->Sends().SendP2pMsgEX(MSGID_search_node, b.raw, b.raw, "", hash).has_value());
  EXPECT_FALSE(flood::WaitResponse(hash, 500ms).has_value());
}

TEST_F(TwoAreas, RepeatedSearchNodeReplyWakesNobody) {
  Message m;
  m.Body.emplace();
  m.Body->Hash = std::string(32, '\x21');
  m.Body->ReplyHash = std::string(32, '\x22');
  m.Body->Content = std::string("m1");
  flood::RegisterRequest(*m.Body->Hash);
  a.area->SearchNode_recv(nullptr, {}, m);
  EXPECT_EQ(flood::WaitResponse(*m.Body->Hash, 1s).value().value_or(""), "m1");
  flood::RegisterRequest(*m.Body->Hash);
  a.area->SearchNode_recv(nullptr, {}, m);
  EXPECT_FALSE(flood::WaitResponse(*m.Body->Hash, 200ms).has_value());
}

TEST_F(TwoAreas, NodeOnlineQueryAnswersOneOrZero) {
  struct Case {
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {nodestore::address::B58String(a.raw), "1"},                 // known to b
      {nodestore::address::B58String(std::string(32, '\x33')), "0"},  // unknown
      {"0OIl", "0"},                                                 // not Base58
      {"", "0"},
  };
  engine::testing::LogCapture log;
  for (const auto& c : cases) {
    auto r = a.area->Sends().SendP2pMsgWaitRequest(MSGID_GET_NODE_IS_ONLINE, b.raw, c.content, 3s);
    ASSERT_TRUE(r.err.has_value()) << c.content;
    EXPECT_EQ(r.reply.value_or("<none>"), c.want) << c.content;
  }
  EXPECT_EQ(log.Count("CheckNodeIsOnline nodeId: " + nodestore::address::B58String(a.raw) + ", online: 1"), 1);
}

TEST_F(TwoAreas, NodeOnlineQueryWithoutSenderIsLoggedAndNotAnswered) {
  engine::testing::LogCapture log;
  Message m;
  m.Body.emplace();
  m.Body->Hash = std::string(32, '\x44');
  b.area->CheckNodeIsOnline(nullptr, {}, m);
  EXPECT_EQ(log.Count("param illegal !!!!!!"), 1);
  Message bare;
  b.area->CheckNodeIsOnline(nullptr, {}, bare);
  EXPECT_EQ(log.Count("param illegal !!!!!!"), 2);
}

TEST_F(TwoAreas, AddressLivenessProbe) {
  auto r = a.area->Sends().SendP2pMsgWaitRequest(MSGID_checkAddrOnline, b.raw, "", kCheckAddrOnlineWait);
  EXPECT_TRUE(r.err.has_value());
  EXPECT_FALSE(r.reply.has_value());
}

TEST_F(TwoAreas, SuperNodeProbeRefreshesContactTime) {
  auto known = a.area->NodeManager().FindNode(b.raw);
  ASSERT_NE(known, nullptr);
  const auto before = known->GetOnlineTime();
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(a.area->Sends().SendSearchSuperMsg(MSGID_checkNodeOnline, b.raw, "").has_value());
  EXPECT_TRUE(Eventually([&] { return known->GetOnlineTime() > before; }));
}

TEST_F(TwoAreas, SuperNodeProbeReplyForUnknownNodeChangesNothing) {
  auto rec = testing::SignedRecord('\x55', "m55");
  Message m;
  m.Body.emplace();
  m.Body->Content = rec.Proto();
  a.area->findSuperID_recv(nullptr, {}, m);
  EXPECT_EQ(a.area->NodeManager().FindNode(rec.Idinfo.Id), nullptr);
  m.Body->Content = std::string("\xff\xff", 2);  // undecodable
  a.area->findSuperID_recv(nullptr, {}, m);
}

TEST_F(TwoAreas, RoutingErrorEndsTheWait) {
  Message m;
  m.Body.emplace();
  m.Body->Hash = std::string(32, '\x66');
  m.Body->Content = std::string(message_center::RouterErrContent);
  flood::RegisterRequest(*m.Body->Hash);
  a.area->recvRouterErr(nullptr, {}, m);
  auto r = flood::WaitResponse(*m.Body->Hash, 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), flood::kErrRouterErr);
}

TEST_F(TwoAreas, PlainRepliesWakeTheirWaiters) {
  for (uint64_t id : {MSGID_checkVnodeAddrOnline_recv, MSGID_sync_proxy_recv, MSGID_search_addr_proxy_recv,
                      MSGID_GET_SYNC_HASH_RECV}) {
    Message m;
    m.Body.emplace();
    m.Body->Hash = std::string(31, '\x70') + static_cast<char>(id & 0x7f);
    m.Body->Content = std::string("c") + std::to_string(id);
    flood::RegisterRequest(*m.Body->Hash);
    (*a.area->MessageCenter().router().GetHandler(id))(nullptr, {}, m);
    EXPECT_EQ(flood::WaitResponse(*m.Body->Hash, 1s).value().value_or(""), "c" + std::to_string(id)) << id;
  }
}

TEST_F(TwoAreas, CloseRequestFromStrangerClosesFromWhiteListedKeepsOpen) {
  // a is only a client node of b: the request closes the session.
  ASSERT_TRUE(a.area->Sends().SendNeighborMsg(MSGID_ask_close_conn_recv, b.raw, "").has_value());
  EXPECT_TRUE(Eventually([&] { return b.g->GetEngine().GetSessionAll(kArea, a.raw).empty(); }));

  ASSERT_TRUE(a.Dial(b));
  b.area->NodeManager().AddWhiteList(a.raw);
  ASSERT_TRUE(a.area->Sends().SendNeighborMsg(MSGID_ask_close_conn_recv, b.raw, "").has_value());
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(b.g->GetEngine().GetSessionAll(kArea, a.raw).empty());
}

TEST(CloseRequest, FromLogicNodeKeepsOpen) {
  Peer a('\x13', "machineC");
  Peer b('\x14', "machineD");
  ASSERT_TRUE(a.Dial(b));
  ASSERT_TRUE(b.area->NodeManager().AddNode(*message_center::testing::SuperRecord(a.raw)));
  ASSERT_NE(b.area->NodeManager().FindNodeInLogic(a.raw), nullptr);
  ASSERT_TRUE(a.area->Sends().SendNeighborMsg(MSGID_ask_close_conn_recv, b.raw, "").has_value());
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(b.g->GetEngine().GetSessionAll(kArea, a.raw).empty());
}

TEST(OnlineAnnouncement, ProxyFilterAndCheckedRecords) {
  Peer p('\x07', "machine7");
  std::atomic<int> dealt{0};
  p.area->SetNodeOnlineDeal([&](const nodestore::Node&) { ++dealt; });
  auto record = [](char seed, std::string addr, uint16_t port, bool super, bool app) {
    auto n = testing::SignedRecord(seed, "m");
    n.Addr = std::move(addr);
    n.TcpPort = port;
    n.SetIsSuper(super);
    n.IsApp = app;
    return n;
  };
  struct Case {
    const char* name;
    std::string godHost;
    nodestore::Node rec;
    bool forged;
    int want;
  };
  const Case cases[] = {
      {"no proxy, super", "", record('\x31', "10.0.0.9", 1, true, false), false, 1},
      {"no proxy, not super", "", record('\x32', "10.0.0.9", 1, false, false), false, 0},
      {"no proxy, app node", "", record('\x33', "10.0.0.9", 1, true, true), false, 0},
      {"proxy itself", "10.0.0.1:7000", record('\x34', "10.0.0.1", 7000, true, false), false, 1},
      {"other node than proxy", "10.0.0.1:7000", record('\x35', "10.0.0.2", 7000, true, false), false, 0},
      {"other port than proxy", "10.0.0.1:7000", record('\x36', "10.0.0.1", 7001, true, false), false, 0},
      {"forged record", "", record('\x37', "10.0.0.9", 1, true, false), true, 0},
  };
  for (const auto& c : cases) {
    dealt = 0;
    p.area->SetGodHost(c.godHost, c.godHost.empty() ? "" : "proxy.example:7000");
    Message m;
    m.Body.emplace();
    m.Body->Content = (c.forged ? testing::Forged(c.rec) : c.rec).Proto();
    p.area->MulticastOnline_recv(nullptr, {}, m);
    EXPECT_EQ(dealt.load(), c.want) << c.name;
  }
  // The second form of the proxy address counts as well.
  dealt = 0;
  p.area->SetGodHost("10.0.0.1:7000", "10.0.0.3:7000");
  Message m;
  m.Body.emplace();
  m.Body->Content = record('\x38', "10.0.0.3", 7000, true, false).Proto();
  p.area->MulticastOnline_recv(nullptr, {}, m);
  EXPECT_EQ(dealt.load(), 1);
}

// ---- destroy in flight ----

TEST(AreaDestroy, MidFlightLeavesNoTask) {
  auto a = std::make_unique<Peer>('\x21', "machineX");
  auto b = std::make_unique<Peer>('\x22', "machineY");
  ASSERT_TRUE(a->Dial(*b));
  a->Know(*b);
  b->Know(*a);
  // Virtual nodes with their search tasks running, waiting for convergence.
  a->area->Vm().IsOpen();
  a->area->Vm().SetupVnodeNumber(3);
  std::vector<std::future<bool>> converged;
  for (int i = 0; i < 3; ++i) {
    converged.push_back(std::async(std::launch::async, [&] { return a->area->WaitAutonomyFinish({}); }));
  }
  // A request to b that b never answers (no handler for the id).
  auto pending = std::async(std::launch::async, [&] {
    return a->area->Sends().SendP2pMsgWaitRequest(MSGID_GET_SYNC_HASH, b->raw, "", 2s);
  });
  // Queries keep b's handlers busy while a goes.
  std::atomic<bool> stopQueries{false};
  std::thread queries([&] {
    while (!stopQueries) (void)b->area->GetNodeMachineID(a->raw);
  });
  std::this_thread::sleep_for(100ms);

  std::weak_ptr<Area> gone = a->area;
  a->area->DestroyByGlobal(a->g.get());
  for (auto& f : converged) {
    ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
    EXPECT_FALSE(f.get());
  }
  EXPECT_TRUE(a->g->GetEngine().GetSessionAll(kArea, b->raw).empty());
  auto r = pending.get();  // ends within its own limit
  EXPECT_FALSE(r.err.has_value());
  stopQueries = true;
  queries.join();
  a.reset();
  EXPECT_TRUE(gone.expired());
  b.reset();
  // Nothing of either area is left running on the shared pool. The waiter
  // is left behind when that fails, so the failure is reported, not hung.
  auto idle = std::make_shared<std::promise<void>>();
  auto done = idle->get_future();
  std::thread([idle] {
    utils::DefaultTaskPool().WaitIdle();
    idle->set_value();
  }).detach();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace rive2duraz
