#include "rive2duraz/message_center/routing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/fake_session.h"
#include "rive2duraz/virtual_node/vnode_manager.h"
#include "rive2duraz/message_center/testing/recording_node.h"

namespace rive2duraz::message_center {
namespace {

using engine::testing::Eventually;
using engine::testing::FakeSession;
using namespace std::chrono_literals;

const std::string kRoutingArea(32, 'u');

using testing::Num;

// A connection that counts its frames, those written and those only
// queued (Post), and fails them when told to.
struct CountingSession : FakeSession {
  using FakeSession::FakeSession;
  utils::Status Send(uint64_t kind, std::optional<std::string_view>, std::optional<std::string_view>,
                     std::chrono::nanoseconds) override {
    frames++;
    lastKind = kind;
    if (fail) return utils::Fail(utils::Error("broken pipe"));
    return {};
  }
  utils::Status Post(uint64_t kind, std::optional<std::string_view> data,
                     std::optional<std::string_view> dataplus) override {
    posts++;
    lastKind = kind;
    {
      std::lock_guard lock(mu);
      posted = std::string(data.value_or("")) + "|" + std::string(dataplus.value_or(""));
    }
    if (fail) return utils::Fail(utils::Error("broken pipe"));
    return {};
  }
  std::string Posted() {
    std::lock_guard lock(mu);
    return posted;
  }
  std::atomic<int> frames{0};
  std::atomic<int> posts{0};
  std::atomic<uint64_t> lastKind{0};
  std::atomic<bool> fail{false};  // read by the send tasks
  std::mutex mu;
  std::string posted;  // guarded by mu: the last posted head and body
};

// One node with fake connections: the rules without sockets.
struct Node {
  explicit Node(const std::string& self, bool super = true, bool vnodes = false)
      : engine(engine::B58String(self)),
        nodes(Own(self, super)),
        vm(vnodes ? std::make_unique<virtual_node::VnodeManager>(
                        self, area.get_token(), std::make_shared<virtual_node::AutonomyLatch>())
                  : nullptr),
        routing(kRoutingArea, nodes, engine, vm.get()) {
    nodes.SetAreaNameSelf(kRoutingArea);
  }
  static nodestore::NodePtr Own(const std::string& id, bool super) {
    auto n = std::make_shared<nodestore::Node>();
    n->Idinfo.Id = id;
    n->SetIsSuper(super);
    return n;
  }
  // A connection to id, filed as a ring neighbour when ring is set, and the
  // node known as a client.
  std::shared_ptr<CountingSession> Connect(const std::string& id, bool ring = false) {
    auto s = std::make_shared<CountingSession>(next++, kRoutingArea, id);
    if (ring) {
      engine.AddUpSession(kRoutingArea, s);
    }
    engine.sessionStore().addSession(id, s, "", kRoutingArea);
    nodes.AddNodesClient(*Own(id, true));
    return s;
  }

  engine::Engine engine;
  nodestore::NodeManager nodes;
  std::stop_source area;
  std::unique_ptr<virtual_node::VnodeManager> vm;
  Routing routing;
  uint64_t next = 1000;
};

Message Head(const std::string& sender, const std::string& recv, bool accurate) {
  Message m;
  m.Head.Sender = sender;
  m.Head.SenderSuperId = sender;
  m.Head.RecvId = recv;
  m.Head.RecvSuperId = recv;
  m.Head.Accurate = accurate;
  m.Body.emplace();
  m.Body->MessageId = 800;
  return m;
}

TEST(RouterType, FromTheHead) {
  const std::string id(32, 'i');
  struct Case {
    std::string name;
    std::function<void(go_protos::MessageHead&)> set;
    uint64_t want;
  };
  const auto full = [&](go_protos::MessageHead& h) {
    h.Sender = h.SenderSuperId = h.RecvId = h.RecvSuperId = id;
  };
  const Case cases[] = {
      {"empty", [](go_protos::MessageHead&) {}, 0},
      {"search end first", [&](go_protos::MessageHead& h) { full(h), h.SearchVnodeEndId = id, h.SenderVnode = h.RecvVnode = id; }, 11},
      {"vnode p2p", [&](go_protos::MessageHead& h) { h.SenderVnode = h.RecvVnode = id, h.Accurate = true, h.OneByOne = true; }, 8},
      {"vnode one by one", [&](go_protos::MessageHead& h) { h.SenderVnode = h.RecvVnode = id, h.OneByOne = true; }, 15},
      {"vnode search", [&](go_protos::MessageHead& h) { h.SenderVnode = h.RecvVnode = id; }, 7},
      {"node one by one", [&](go_protos::MessageHead& h) { full(h), h.OneByOne = true; }, 18},
      // Empty virtual ids are not absent ones.
      {"one by one with an empty vnode", [&](go_protos::MessageHead& h) { full(h), h.OneByOne = true, h.RecvVnode = ""; }, 3},
      {"p2p", [&](go_protos::MessageHead& h) { full(h), h.Accurate = true; }, 5},
      {"search super", [&](go_protos::MessageHead& h) { full(h); }, 3},
      {"no receiver super id", [&](go_protos::MessageHead& h) { full(h), h.RecvSuperId = ""; }, 0},
  };
  for (const Case& c : cases) {
    go_protos::MessageHead h;
    c.set(h);
    EXPECT_EQ(checkRouterType(h), c.want) << c.name;
  }
}

TEST(Routing, AttemptsAreTwiceTheConnectionsAtLeastTen) {
  for (auto [conns, want] : std::vector<std::pair<int, int64_t>>{{0, 10}, {3, 10}, {5, 10}, {7, 14}}) {
    Node n(Num(200));
    for (int i = 0; i < conns; ++i) n.Connect(Num(static_cast<uint8_t>(i + 1)));
    EXPECT_EQ(n.routing.MaxRouterCnt(), want) << conns;
  }
}

TEST(Routing, ADirectReceiverThatFailsEndsTheSend) {
  Node n(Num(200));
  auto direct = n.Connect(Num(10));
  auto other = n.Connect(Num(11));
  direct->fail = true;
  Message m = Head(Num(200), Num(10), true);
  Routed r = n.routing.Send(m, version_p2p, 0ns);
  EXPECT_FALSE(r.forwarded);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error().message(), "broken pipe");
  EXPECT_EQ(direct->frames.load(), 1);
  EXPECT_EQ(other->frames.load(), 0);
}

TEST(Routing, BrokenHopsAreSkippedAfterThreeStrikesUntilTheAttemptsRunOut) {
  // Toward 23 the broken hops are tried nearest first (22, 21, 20, 19),
  // three times each, within ten attempts.
  struct Case {
    std::vector<uint8_t> hops;
    const utils::Error* want;
    std::vector<int> frames;
  };
  const Case cases[] = {
      // Nine attempts use up three hops; the tenth finds none.
      {{20, 21, 22}, &kErrGetNodeConnFail, {3, 3, 3}},
      {{19, 20, 21, 22}, &kErrRetryOver, {1, 3, 3, 3}},
  };
  for (const Case& c : cases) {
    Node n(Num(200));
    std::vector<std::shared_ptr<CountingSession>> hops;
    for (uint8_t id : c.hops) {
      hops.push_back(n.Connect(Num(id)));
      hops.back()->fail = true;
    }
    Message m = Head(Num(200), Num(23), true);
    Routed r = n.routing.Send(m, version_p2p, 0ns);
    EXPECT_FALSE(r.forwarded);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.err.error(), *c.want) << r.err.error();
    for (size_t i = 0; i < hops.size(); ++i) EXPECT_EQ(hops[i]->frames.load(), c.frames[i]) << i;
  }
}

TEST(Routing, RelayRules) {
  // At a relay: the receiver's proxy without the receiver's connection, and
  // a relay that finds no nearer node.
  Node n(Num(50));
  n.Connect(Num(40));
  {
    Message m = Head(Num(40), Num(60), true);
    m.Head.RecvProxyId = Num(50);
    Routed r = n.routing.ForwardFrom(m, version_p2p, Num(40), 0ns);
    EXPECT_TRUE(r.forwarded);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.err.error(), kErrNoRecvNodeConn);
  }
  {
    Message m = Head(Num(40), Num(51), true);
    Routed r = n.routing.ForwardFrom(m, version_p2p, Num(40), 0ns);
    EXPECT_FALSE(r.forwarded);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.err.error(), kErrNeedSendBack);
  }
  {
    // A search for a super node ends at the nearest: here.
    Message m = Head(Num(40), Num(51), false);
    Routed r = n.routing.ForwardFrom(m, version_search_super, Num(40), 0ns);
    EXPECT_FALSE(r.forwarded);
    EXPECT_TRUE(r.err);
  }
}

TEST(Routing, NodeSearchOneByOneOnASuperNode) {
  struct Case {
    uint8_t recv;
    std::set<uint8_t> want;  // connections that get the frame
    bool local;              // this node (1) is listed too
  };
  // Candidates 9, 7, 5, 3 and this node 1; three wanted.
  const Case cases[] = {
      {4, {5, 3, 7}, false},
      {0, {3, 5}, true},
      {10, {9, 7, 5}, false},
  };
  for (const Case& c : cases) {
    Node n(Num(1));
    std::map<uint8_t, std::shared_ptr<CountingSession>> conns;
    for (uint8_t id : {9, 7, 5, 3}) conns[id] = n.Connect(Num(id), true);
    Message m = Head(Num(1), Num(c.recv), false);
    m.Head.OneByOne = true;
    m.Body->Content = std::string("\x03\x00", 2);
    Routed r = n.routing.Send(m, version_p2p, 0ns);
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.forwarded, !c.local) << int(c.recv);
    ASSERT_TRUE(Eventually([&] {
      for (uint8_t id : c.want) {
        if (conns[id]->frames.load() != 1) return false;
      }
      return true;
    })) << int(c.recv);
    for (auto& [id, s] : conns) EXPECT_EQ(s->frames.load(), c.want.count(id) ? 1 : 0) << int(c.recv) << " " << int(id);
  }
}

TEST(Routing, NodeSearchOneByOneOnAnOtherNodeGoesToTheFirstNeighbour) {
  Node n(Num(1), false);
  auto first = n.Connect(Num(9), true);
  auto second = n.Connect(Num(7), true);
  Message m = Head(Num(1), Num(4), false);
  m.Head.OneByOne = true;
  Routed r = n.routing.Send(m, version_p2p, 0ns);
  EXPECT_TRUE(r.forwarded);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(first->frames.load() + second->frames.load(), 1);

  // Without any neighbour the rule fails.
  Node alone(Num(1), false);
  Message m2 = Head(Num(1), Num(4), false);
  m2.Head.OneByOne = true;
  Routed r2 = alone.routing.Send(m2, version_p2p, 0ns);
  EXPECT_TRUE(r2.forwarded);
  ASSERT_FALSE(r2.err);
  EXPECT_EQ(r2.err.error(), kErrNoSuperInConns);
}

// Waited for, each connection writes in a task of its own; only queued,
// each connection queues in turn on the caller's thread and nobody waits
// for a write.
TEST(Routing, FanOutSendsOneFrameToEveryConnectionAndTheFirstSuccessWins) {
  for (const Await await : {Await::kWrite, Await::kQueue}) {
    SCOPED_TRACE(await == Await::kQueue ? "queue" : "write");
    Node n(Num(200));
    auto bad = std::make_shared<CountingSession>(1, kRoutingArea, Num(10));
    bad->fail = true;
    auto good = std::make_shared<CountingSession>(2, kRoutingArea, Num(10));
    auto also = std::make_shared<CountingSession>(3, kRoutingArea, Num(10));
    n.engine.sessionStore().addSession(Num(10), bad, "", kRoutingArea);
    n.engine.sessionStore().addSession(Num(10), good, "", kRoutingArea);
    n.engine.sessionStore().addSession(Num(10), also, "", kRoutingArea);
    const std::vector<std::shared_ptr<CountingSession>> all{bad, good, also};
    Message m = Head(Num(200), Num(10), true);
    EXPECT_TRUE(n.routing.sendRaw(m, version_p2p, Num(10), 0ns, std::nullopt, await));
    if (await == Await::kQueue) {
      for (const auto& s : all) {
        EXPECT_EQ(s->posts.load(), 1);
        EXPECT_EQ(s->frames.load(), 0);
        EXPECT_EQ(s->lastKind.load(), version_p2p);
        EXPECT_EQ(s->Posted(), all.front()->Posted());
      }
      EXPECT_NE(bad->Posted(), "|");
    } else {
      EXPECT_TRUE(Eventually([&] {
        for (const auto& s : all) {
          if (s->frames.load() != 1) return false;
        }
        return true;
      }));
      for (const auto& s : all) EXPECT_EQ(s->posts.load(), 0);
    }
    // All failing: the last failure.
    good->fail = true;
    also->fail = true;
    auto st = n.routing.sendRaw(m, version_p2p, Num(10), 0ns, std::nullopt, await);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "broken pipe");
  }
}

TEST(Routing, VirtualRingStepOneByOne) {
  // Own virtual node 1 with ring neighbours 30 and 40 below and 50 above,
  // hosted by 130, 140 and 150; its own id is a hash, far above them.
  Node n(Num(200), true, true);
  auto own = n.vm->AddVnodeByIndex(1);
  ASSERT_TRUE(own);
  virtual_node::VnodePtr c = n.vm->FindVnodeInSelf(own->Vid);
  ASSERT_TRUE(c);
  std::map<uint8_t, std::shared_ptr<CountingSession>> hosts;
  for (uint8_t v : {30, 40, 50}) {
    virtual_node::VnodeinfoS r;
    r.Nid = Num(static_cast<uint8_t>(v + 100));
    r.Vid = Num(v);
    r.Index = 1;
    if (v == 50) {
      c->SetUpVnodeInfo(r);
    } else {
      c->SetDownVnodeInfo(r);
    }
    hosts[v] = n.Connect(r.Nid);
  }
  struct Case {
    uint8_t target;
    int host;  // the host that gets the frame, 0 for this node
  };
  for (const Case& tc : {Case{35, 40}, Case{45, 50}, Case{25, 30}}) {
    Message m = Head(Num(200), "", false);
    m.Head.RecvId.reset();
    m.Head.RecvSuperId.reset();
    m.Head.SenderVnode = Num(200);
    m.Head.RecvVnode = Num(tc.target);
    m.Head.OneByOne = true;
    ASSERT_EQ(checkRouterType(m.Head), version_vnode_search_onebyone);
    Routed r = n.routing.Send(m, version_vnode_search, 0ns);
    EXPECT_TRUE(r.err) << r.err.error();
    EXPECT_TRUE(r.forwarded);
    EXPECT_EQ(m.Head.GetRecvId(), Num(static_cast<uint8_t>(tc.host))) << int(tc.target);
    EXPECT_EQ(m.SelfVnodeId, own->Vid);
    EXPECT_EQ(hosts[static_cast<uint8_t>(tc.host)]->frames.load(), 1) << int(tc.target);
  }
  {
    // Above every neighbour: the next one up is this virtual node itself.
    Message m = Head(Num(200), "", false);
    m.Head.RecvId.reset();
    m.Head.RecvSuperId.reset();
    m.Head.SenderVnode = Num(200);
    m.Head.RecvVnode = Num(60);
    m.Head.OneByOne = true;
    Routed r = n.routing.Send(m, version_vnode_search, 0ns);
    EXPECT_TRUE(r.err);
    EXPECT_FALSE(r.forwarded);
    EXPECT_EQ(m.Head.GetRecvVnode(), own->Vid);
    EXPECT_EQ(m.Head.GetRecvId(), own->Vid);
  }
  {
    // A received step whose virtual node is not here (no SelfVnodeId
    // travels): no way on, so the sender is answered.
    Message m = Head(Num(120), "", false);
    m.Head.RecvId = Num(99);
    m.Head.RecvSuperId.reset();
    m.Head.SenderVnode = Num(120);
    m.Head.RecvVnode = Num(35);
    m.Head.OneByOne = true;
    Routed r = n.routing.ForwardFrom(m, version_vnode_search, Num(130), 0ns);
    EXPECT_FALSE(r.forwarded);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.err.error(), kErrNeedSendBack);
  }
}

TEST(Routing, RingOrderComesFromTheCacheForARecurringSet) {
  engine::Engine e(engine::B58String(Num(1)));
  Message m;
  m.Head.RecvId = Num(6);
  SortedIds first = GetSortSession(m, {Num(3), Num(9), Num(7)}, e);
  EXPECT_EQ(first.ids, (std::vector<std::string>{Num(9), Num(7), Num(3)}));
  EXPECT_EQ(first.greater, 2u);
  // The same set in another order is one cache entry.
  SortedIds again = GetSortSession(m, {Num(7), Num(3), Num(9)}, e);
  EXPECT_EQ(again.ids, first.ids);
  std::string key = Num(9) + Num(7) + Num(3);
  EXPECT_FALSE(e.GetSortSessionByKey(key).empty());
}

}  // namespace
}  // namespace rive2duraz::message_center
