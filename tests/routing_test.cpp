// Routed messages across an area of real engines over 127.0.0.1: each node
// has its node table, virtual nodes, routing and message centre, and the
// cases run as one table over one topology.
//
//   A(10) -- B(20) -- C(40) == D(41)   (D twice: machines "machinD1" and
//                                       "machinD2")
// B dials A and C, so B's ring neighbours are A and C; D's two engines dial
// C. Ids are 32 bytes whose first byte is the number shown.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/fake_session.h"
#include "rive2duraz/message_center/flood/flood.h"
#include "rive2duraz/config/config.h"
#include "rive2duraz/message_center/routing.h"
#include "rive2duraz/message_center/testing/area_node.h"

namespace rive2duraz::message_center {
namespace routing_test {
namespace {

using namespace std::chrono_literals;
using engine::testing::Eventually;

const std::string kArea(32, 'r');
constexpr uint64_t kAppId = 800;

std::string Id(uint8_t first) {
  std::string id(32, '\0');
  id[0] = static_cast<char>(first);
  return id;
}

// What a node's handlers saw.
struct Got {
  uint64_t kind = 0;  // frame kind; 0 for a local delivery
  std::string hash;
  std::string content;
  std::string selfVnode;
};

struct Inbox {
  void Add(Got g) {
    std::lock_guard lock(mu);
    got.push_back(std::move(g));
  }
  std::vector<Got> With(const std::string& hash) const {
    std::lock_guard lock(mu);
    std::vector<Got> out;
    for (const Got& g : got) {
      if (g.hash == hash) out.push_back(g);
    }
    return out;
  }
  mutable std::mutex mu;
  std::vector<Got> got;  // guarded by mu
};

struct RecordingWaits : ReplyWaits {
  void ResponseBytes(const std::string& tag, std::optional<std::string> content) override {
    inbox.Add({17, tag, content.value_or("<absent>"), ""});
  }
  Inbox inbox;
};

nodestore::NodePtr Record(const std::string& id, bool super) {
  auto n = testing::SuperRecord(id);
  n->SetIsSuper(super);
  return n;
}

// Constructed before the node, which keeps a pointer to it.
struct WaitsHolder {
  RecordingWaits waits;
};

struct Peer : WaitsHolder, testing::AreaNode {
  Peer(std::string name, const std::string& raw, const std::string& machine)
      : AreaNode(kArea, raw, machine, &waits), name(std::move(name)) {
    EXPECT_TRUE(listening);
    centre->router().Register(
        kAppId,
        [this](engine::Controller*, const engine::Packet& p, Message& m) {
          inbox.Add({p.MsgID, m.Body->GetHash(), m.Body->GetContent(), m.SelfVnodeId});
        },
        false);
    centre->router().Register(
        MsGID_recv_router_err,
        [this](engine::Controller*, const engine::Packet&, Message& m) {
          routerErrs.Add({0, m.Body->GetHash(), m.Body->GetContent(), ""});
          (void)flood::ResponseBytes(m.Body->GetHash(), m.Body->Content);
        },
        true);
  }

  std::string name;
  Inbox inbox;
  Inbox routerErrs;
};

// A connection whose every send fails: a hop that is there but broken.
struct BrokenSession : engine::testing::FakeSession {
  using FakeSession::FakeSession;
  utils::Status Send(uint64_t, std::optional<std::string_view>, std::optional<std::string_view>,
                     std::chrono::nanoseconds) override {
    attempts++;
    return utils::Fail(utils::Error("broken pipe"));
  }
  std::atomic<int> attempts{0};
};

class RoutingArea : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a_ = new Peer("A", Id(0x10), "machinA1");
    b_ = new Peer("B", Id(0x20), "machinB1");
    c_ = new Peer("C", Id(0x40), "machinC1");
    d_ = new Peer("D", Id(0x41), "machinD1");
    d2_ = new Peer("D2", Id(0x41), "machinD2");
    Dial(*b_, *a_);
    Dial(*b_, *c_);
    Dial(*d_, *c_);
    Dial(*d2_, *c_);
    // Each node knows its neighbours.
    Know(*a_, *b_);
    Know(*b_, *a_);
    Know(*b_, *c_);
    Know(*c_, *b_);
    Know(*c_, *d_);
    Know(*d_, *c_);
    Know(*d2_, *c_);
    // C hosts virtual node 1; A has learned it.
    auto v1 = c_->vm.AddVnodeByIndex(1);
    ASSERT_TRUE(v1);
    vid1_ = new std::string(v1->Vid);
    a_->vm.AddLogicVnodeinfo({*v1});
    ASSERT_TRUE(a_->vm.FindVnodeinfo(*vid1_));
    auto va1 = a_->vm.AddVnodeByIndex(1);
    ASSERT_TRUE(va1);
    vidA1_ = new std::string(va1->Vid);
  }
  static void TearDownTestSuite() {
    for (Peer* p : {a_, b_, c_, d_, d2_}) delete p;
    delete vid1_;
    delete vidA1_;
  }
  static void Dial(Peer& from, Peer& to) { ASSERT_TRUE(from.Dial(to)) << from.name << " to " << to.name; }
  static void Know(Peer& at, const Peer& other) { at.Know(other); }

  static Peer* a_;
  static Peer* b_;
  static Peer* c_;
  static Peer* d_;
  static Peer* d2_;
  static std::string* vid1_;
  static std::string* vidA1_;
};

Peer* RoutingArea::a_ = nullptr;
Peer* RoutingArea::b_ = nullptr;
Peer* RoutingArea::c_ = nullptr;
Peer* RoutingArea::d_ = nullptr;
Peer* RoutingArea::d2_ = nullptr;
std::string* RoutingArea::vid1_ = nullptr;
std::string* RoutingArea::vidA1_ = nullptr;

// The head of a message from `from`, with the standard sender fields.
Message From(const Peer& from, const std::string& recv, bool accurate) {
  Message m;
  m.Head.Sender = from.raw;
  m.Head.SenderSuperId = from.raw;
  m.Head.SenderMachineID = from.nodes.GetMachineID();
  if (!recv.empty()) {
    m.Head.RecvId = recv;
    m.Head.RecvSuperId = recv;
  }
  m.Head.Accurate = accurate;
  return m;
}

TEST_F(RoutingArea, CasesOverLoopback) {
  struct Case {
    std::string name;
    Peer* from;
    uint64_t kind;
    std::function<Message()> build;
    std::string content;
    // Where the message is handed to the application handler (by name,
    // once each), what Send reports, and who gets the routing-failure
    // answer.
    std::multiset<std::string> want;
    bool forwarded = true;
    const utils::Error* err = nullptr;
    bool routerErrBack = false;
    std::function<void()> setUp = nullptr;
    std::function<void()> check = nullptr;
  };
  auto broken = std::make_shared<BrokenSession>(900001, kArea, Id(0x48));
  const std::string farId = Id(0x21);  // no node has it; B is nearest
  const std::vector<Case> cases = {
      {"direct", a_, version_p2p, [] { return From(*a_, b_->raw, true); }, "", {"B"}},
      {"one relay", a_, version_p2p, [] { return From(*a_, c_->raw, true); }, "", {"C"}},
      // The last hop has two connections to D: each gets the frame.
      {"two relays", a_, version_p2p, [] { return From(*a_, d_->raw, true); }, "", {"D", "D2"}},
      {"machine filter",
       a_,
       version_p2p,
       [] {
         Message m = From(*a_, d_->raw, true);
         m.Head.RecvMachineID = "machinD2";
         return m;
       },
       "",
       {"D2"}},
      // No connection of the named machine: nothing is sent, and the relay
      // says so to the sender.
      {"machine filter, no such machine",
       a_,
       version_p2p,
       [] {
         Message m = From(*a_, d_->raw, true);
         m.Head.RecvMachineID = "machinD9";
         return m;
       },
       "",
       {},
       true,
       nullptr,
       true},
      {"no way on at a relay: 219 back", a_, version_p2p, [&] { return From(*a_, farId, true); }, "", {}, true, nullptr,
       true},
      {"search super ends at the nearest", a_, version_search_super, [&] { return From(*a_, farId, false); }, "",
       {"B"}},
      {"search all acts as search super", a_, version_search_all, [&] { return From(*a_, farId, false); }, "", {"B"}},
      {"skip after three strikes",
       a_,
       version_p2p,
       [] { return From(*a_, d_->raw, true); },
       "",
       {"D", "D2"},
       true,
       nullptr,
       false,
       [&] {
         // E (0x48) is nearer to D than B, known to A, and broken.
         a_->nodes.AddNodesClient(*Record(Id(0x48), true));
         a_->engine.sessionStore().addSession(Id(0x48), broken, "", kArea);
       },
       [&] {
         EXPECT_EQ(broken->attempts.load(), 3);
         a_->nodes.DelNode(Id(0x48));
         a_->engine.RemoveSession(kArea, *broken);
       }},
      // A message that would stay here goes to the sender's proxy.
      {"proxy shortcut",
       a_,
       version_p2p,
       [] {
         Message m;
         m.Head.Sender = a_->raw;
         m.Head.SenderProxyId = b_->raw;
         return m;
       },
       "",
       {"B"}},
      {"proxy shortcut without a connection",
       a_,
       version_p2p,
       [&] {
         Message m = From(*a_, b_->raw, true);
         m.Head.SenderProxyId = farId;
         return m;
       },
       "",
       {},
       true,
       &kErrGetNodeConnFail},
      {"no hop at the origin", c_, version_search_super, [] { return From(*c_, Id(0x7f), false); }, "", {}, false,
       &kErrGetNodeConnFail, false,
       [] {
         c_->nodes.DelNode(b_->raw);
         c_->nodes.DelNode(d_->raw);
       },
       [] {
         Know(*c_, *b_);
         Know(*c_, *d_);
       }},
      {"no routing type stays here", a_, version_p2p, [] { return From(*a_, "", true); }, "", {"A"}, false},
      {"to itself", a_, version_p2p, [] { return From(*a_, a_->raw, true); }, "", {"A"}, false},
      // Ring search over B's neighbours A (10) and C (40) around 2F: the
      // nearest above (C) and below (B itself) for two wanted.
      {"node search one by one", b_, version_p2p,
       [] {
         Message m = From(*b_, Id(0x2f), true);
         m.Head.OneByOne = true;
         return m;
       },
       std::string("\x02\x00", 2), {"B", "C"}, false},
      // The receiver is a neighbour: it leads the list and one is wanted.
      {"node search one by one to a neighbour", b_, version_p2p,
       [] {
         Message m = From(*b_, a_->raw, false);
         m.Head.OneByOne = true;
         return m;
       },
       std::string("\x01\x00", 2), {"A"}},
      {"receipt ends the wait", a_, version_message_recv, [] { return From(*a_, b_->raw, true); }, "", {}, true,
       nullptr, false, nullptr, nullptr},
      {"virtual-node point to point", a_, version_p2p,
       [] {
         Message m = From(*a_, "", true);
         m.Head.SenderVnode = a_->raw;
         m.Head.RecvVnode = *vid1_;
         return m;
       },
       "", {"C"}},
      {"virtual-node search", a_, version_vnode_search,
       [] {
         Message m = From(*a_, "", false);
         m.Head.SenderVnode = a_->raw;
         std::string near = *vid1_;
         near[31] ^= 1;
         m.Head.RecvVnode = near;
         return m;
       },
       "", {"C"}, true, nullptr, false, nullptr, nullptr},
      {"virtual-node search end", a_, version_vnode_search,
       [] {
         Message m = From(*a_, c_->raw, false);
         m.Head.SenderVnode = a_->raw;
         m.Head.RecvVnode = *vid1_;
         m.Head.SearchVnodeEndId = *vid1_;
         return m;
       },
       "", {"C"}},
      {"virtual-node point to point, unknown", a_, version_p2p,
       [] {
         Message m = From(*a_, a_->raw, true);
         m.Head.SenderVnode = a_->raw;
         // Nearest is A's own virtual node 1, which is not the one named.
         std::string near = *vidA1_;
         near[31] ^= 1;
         m.Head.RecvVnode = near;
         return m;
       },
       "", {}, true, &kErrNoNeighbor},
  };

  const std::map<std::string, Peer*> peers = {{"A", a_}, {"B", b_}, {"C", c_}, {"D", d_}, {"D2", d2_}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setUp) c.setUp();
    Message m = c.build();
    m.Body.emplace();
    m.Body->MessageId = kAppId;
    if (!c.content.empty()) m.Body->Content = c.content;
    m.BuildHash();
    const std::string hash = m.Body->GetHash();
    Routed r = c.from->routing.Send(m, c.kind, 0ns);
    EXPECT_EQ(r.forwarded, c.forwarded);
    if (c.err) {
      ASSERT_FALSE(r.err);
      EXPECT_EQ(r.err.error(), *c.err) << r.err.error();
    } else {
      EXPECT_TRUE(r.err) << r.err.error();
    }
    if (r.err && !r.forwarded) c.from->sends.magneticSelf(m);

    auto count = [&](const std::string& name) { return peers.at(name)->inbox.With(hash).size(); };
    EXPECT_TRUE(Eventually([&] {
      for (const std::string& name : c.want) {
        if (count(name) < c.want.count(name)) return false;
      }
      return true;
    }));
    if (c.routerErrBack) {
      ASSERT_TRUE(Eventually([&] { return !c.from->routerErrs.With(hash).empty(); }));
      EXPECT_EQ(c.from->routerErrs.With(hash)[0].content, "CLASS_router_err");
    }
    if (c.kind == version_message_recv) {
      EXPECT_TRUE(Eventually([&] { return !b_->waits.inbox.With(hash).empty(); }));
      EXPECT_EQ(b_->waits.inbox.With(hash)[0].content, "<absent>");
    }
    // Nothing else arrives anywhere.
    std::this_thread::sleep_for(50ms);
    for (const auto& [name, p] : peers) EXPECT_EQ(count(name), c.want.count(name)) << name;
    if (c.name == "virtual-node search") {
      // The search is taken by the virtual node nearest to its target.
      EXPECT_EQ(c_->inbox.With(hash).at(0).selfVnode, *vid1_);
    }
    if (c.check) c.check();
  }
}

TEST_F(RoutingArea, AHandlerThatWaitsHoldsUpNoOtherMessageOfItsConnection) {
  // The first handler waits for the second message of the same connection.
  auto second = std::make_shared<std::promise<void>>();
  std::shared_future<void> arrived = second->get_future().share();
  auto result = std::make_shared<std::promise<bool>>();
  ASSERT_TRUE(b_->centre->router().Register(
      810,
      [arrived, result](engine::Controller*, const engine::Packet&, Message&) {
        result->set_value(arrived.wait_for(30s) == std::future_status::ready);
      },
      false));
  ASSERT_TRUE(b_->centre->router().Register(
      811, [second](engine::Controller*, const engine::Packet&, Message&) { second->set_value(); }, false));
  ASSERT_TRUE(a_->sends.SendP2pMsg(810, b_->raw, "first").err);
  ASSERT_TRUE(a_->sends.SendP2pMsg(811, b_->raw, "second").err);
  auto got = result->get_future();
  ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(got.get());
}

TEST_F(RoutingArea, RequestsWaitForTheirReplies) {
  constexpr uint64_t kAsk = 820, kSilent = 822, kAskSelf = 823, kReply = 821;
  // A hands replies to the waits; B answers kAsk, ignores kSilent; A answers
  // kAskSelf itself.
  ASSERT_TRUE(a_->centre->router().Register(
      kReply,
      [](engine::Controller*, const engine::Packet&, Message& m) {
        (void)flood::ResponseBytes(m.Body->GetHash(), m.Body->Content);
      },
      false));
  ASSERT_TRUE(b_->centre->router().Register(
      kAsk,
      [](engine::Controller*, const engine::Packet&, Message& m) {
        (void)b_->sends.SendP2pReplyMsg(m, kReply, "re:" + m.Body->GetContent());
      },
      false));
  ASSERT_TRUE(b_->centre->router().Register(kSilent, [](engine::Controller*, const engine::Packet&, Message&) {}, false));
  ASSERT_TRUE(a_->centre->router().Register(
      kAskSelf,
      [](engine::Controller*, const engine::Packet&, Message& m) { (void)a_->sends.SendP2pReplyMsg(m, kReply, "self"); },
      false));

  WaitResult r = a_->sends.SendP2pMsgWaitRequest(kAsk, b_->raw, "x", 3s);
  ASSERT_TRUE(r.err) << r.err.error();
  EXPECT_EQ(r.reply, "re:x");
  EXPECT_TRUE(r.sent);
  EXPECT_FALSE(r.stayed);

  // A relay that finds no way on answers 219; the wait turns it into an
  // error.
  r = a_->sends.SendP2pMsgWaitRequest(kAsk, Id(0x21), "x", 3s);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error(), flood::kErrRouterErr);

  r = a_->sends.SendP2pMsgWaitRequest(kSilent, b_->raw, "x", 200ms);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error(), config::ERROR_wait_msg_timeout);

  // To the own id: handled here, the local reply finds the open slot.
  r = a_->sends.SendP2pMsgWaitRequest(kAskSelf, a_->raw, "", 1s);
  ASSERT_TRUE(r.err) << r.err.error();
  EXPECT_EQ(r.reply, "self");
  EXPECT_TRUE(r.stayed);
  EXPECT_EQ(flood::GlobalWaits().Length(), 0u);

  // A thousand requests waiting at once on one connection: every reply
  // reaches its own request.
  constexpr int kMany = 1000;
  std::atomic<int> answered{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < kMany; ++i) {
    askers.emplace_back([&, i] {
      WaitResult w = a_->sends.SendP2pMsgWaitRequest(kAsk, b_->raw, std::to_string(i), 30s);
      if (w.err && w.reply == "re:" + std::to_string(i)) ++answered;
    });
  }
  for (auto& t : askers) t.join();
  EXPECT_EQ(answered.load(), kMany);
  EXPECT_EQ(flood::GlobalWaits().Length(), 0u);
}

}  // namespace
}  // namespace routing_test
}  // namespace rive2duraz::message_center
