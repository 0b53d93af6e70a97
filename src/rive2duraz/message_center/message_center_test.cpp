/*
 * Checks the router's registration rules, the day-long filter of hashes and the dispatch of
 * packets, with small stubs in place of routing, sending and reply waits. Frames are encoded from
 * a Message and decoded again by the centre, so the parsing is exercised too. Tests of a single
 * outcome call HandlePacket and can read the result as soon as it returns; tests of concurrency
 * use Receive and poll with Eventually. The long tables build a new centre for each row, so no row
 * inherits handlers or counts from the one before.
 */
#include "rive2duraz/message_center/message_center.h"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/fake_clock.h"
#include "rive2duraz/engine/testing/fake_session.h"
#include "rive2duraz/engine/testing/log_capture.h"

namespace rive2duraz::message_center {
namespace {

using engine::testing::Eventually;
using engine::testing::FakeClock;
using engine::testing::LogCapture;

// The rows run in order against one router, and the last two depend on earlier ones: 700 is
// accepted in the third row and refused as a repeat in the sixth. The border lies between 699 and
// 700: without the system flag 699 is refused and 700 accepted, with it the reverse.
TEST(Router, RegistrationRangesAndRepeats) {
  struct Case {
    uint64_t id;
    bool system;
    bool want;
    std::string line;
  };
  const Case cases[] = {
      {699, false, false, "!!! Msg id [1-700] are reserved for p2p, check your register msg id, cur register msg id is: [699]"},
      {700, true, false, "!!!Msg id [1-700] are reserved for p2p, check your register msg id, cur register msg id is: [700]"},
      {700, false, true, ""},
      {699, true, true, ""},
      {1, true, true, ""},
      {700, false, false, "!!!repeat register msg id, cur regist would not effect, msg id: [700]"},
      {1, true, false, "!!!repeat register msg id, cur regist would not effect, msg id: [1]"},
  };
  Router r;
  int calls_first = 0;
  for (const Case& c : cases) {
    // A capture for each row, so the expected count of one belongs to this registration alone.
    LogCapture log;
    const bool got = r.Register(c.id, [&](engine::Controller*, const engine::Packet&, Message&) { ++calls_first; },
                                c.system);
    EXPECT_EQ(got, c.want) << c.id;
    // Accepted rows carry no line, and nothing is claimed about their log.
    if (!c.line.empty()) {
      EXPECT_EQ(log.Count(c.line), 1) << c.line;
    }
  }
  EXPECT_NE(r.GetHandler(700), nullptr);
  // An id nobody registered yields null, which the dispatch takes as not registered.
  EXPECT_EQ(r.GetHandler(42), nullptr);
}

TEST(Router, RepeatKeepsTheFirstHandler) {
  Router r;
  int first = 0, second = 0;
  ASSERT_TRUE(r.Register(800, [&](engine::Controller*, const engine::Packet&, Message&) { ++first; }, false));
  EXPECT_FALSE(r.Register(800, [&](engine::Controller*, const engine::Packet&, Message&) { ++second; }, false));
  Message m;
  (*r.GetHandler(800))(nullptr, engine::Packet{}, m);
  // Had the repeat replaced the first handler, the counts would be 0 and 1. The refused
  // registration must leave the table as it was.
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
}

// Follows two hashes over a fake clock. If the test starts at second T, h1 is held until T+86400,
// and h2, recorded at T+86399, until T+172799.
TEST(CheckRepeatHash, ExpiresAfterADayAndStopsAfterDestroy) {
  FakeClock clock;
  auto mc = MessageCenter::NewMessageCenter("area", MessageCenterDeps{.clock = &clock});
  EXPECT_FALSE(mc->CheckRepeatHash("h1"));
  EXPECT_TRUE(mc->CheckRepeatHash("h1"));
  // The last second at which h1 is still known: T+86399 lies just below its limit, and the limit
  // itself already counts as expired.
  clock.Advance(std::chrono::seconds(MsgCacheTimeOver - 1));
  EXPECT_TRUE(mc->CheckRepeatHash("h1"));
  EXPECT_FALSE(mc->CheckRepeatHash("h2"));
  clock.Advance(std::chrono::seconds(1));  // h1's second has come
  EXPECT_FALSE(mc->CheckRepeatHash("h1"));  // recorded afresh
  EXPECT_TRUE(mc->CheckRepeatHash("h1"));
  // The count is h2 plus the renewed h1, now held until T+172800. Renewal replaces the hash's
  // entry and does not add a second one.
  EXPECT_EQ(mc->SeenHashCount(), 2u);

  // The map is bounded by the expiry: a day later everything is dropped.
  clock.Advance(std::chrono::seconds(2 * MsgCacheTimeOver));
  // Expiry runs inside the call, before h3 is recorded. At T+259200 both older hashes are past
  // their seconds, so h3 is the only one left.
  EXPECT_FALSE(mc->CheckRepeatHash("h3"));
  EXPECT_EQ(mc->SeenHashCount(), 1u);

  // After Destroy nothing new is recorded; what is held still answers.
  mc->Destroy();
  EXPECT_TRUE(mc->CheckRepeatHash("h3"));
  EXPECT_FALSE(mc->CheckRepeatHash("h4"));
  // The second question about h4 is the real check: true here would mean that the first call had
  // recorded it after Destroy.
  EXPECT_FALSE(mc->CheckRepeatHash("h4"));
  EXPECT_EQ(mc->SeenHashCount(), 1u);
}

// Eight threads ask about the same hash. The lookup and the insert happen under one lock, so one
// thread is told the hash is new and the other seven that it was seen; with separate locks several
// could find it absent.
TEST(CheckRepeatHash, OneOfTwoSimultaneousCallsWins) {
  // The default dependencies suffice, because the filter uses only the clock, which defaults to
  // the real one.
  auto mc = MessageCenter::NewMessageCenter("area", {});
  std::atomic<int> fresh{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (!mc->CheckRepeatHash("same")) ++fresh;
    });
  }
  // The count is final only after every thread has been joined.
  for (auto& t : threads) t.join();
  EXPECT_EQ(fresh.load(), 1);
}

// Routing stand-ins: either keeps every message here or finds no way on.
struct StubForwarder : Forwarder {
  // False without an error keeps the message at this node. Tests assign a failure here to play a
  // routing error.
  utils::Result<bool> result = false;
  utils::Result<bool> Forward(Message&, uint64_t, const std::string&, std::chrono::nanoseconds) override {
    return result;
  }
};

struct RecordingSender : Sender {
  std::mutex mu;
  std::vector<std::tuple<uint64_t, std::string, std::string, std::string, std::string>> sent;  // guarded by mu
  utils::Status SendP2pMsgEX(uint64_t msgId, const std::string& recvId, const std::string& recvSuperId,
                             std::string_view content, std::string_view hash) override {
    std::lock_guard lock(mu);
    // Content and hash arrive as views, so they are copied into strings that remain valid after
    // the call.
    sent.emplace_back(msgId, recvId, recvSuperId, std::string(content), std::string(hash));
    return {};
  }
};

// Builds an encoded frame. The kind chooses the branch in HandlePacket and msgId the entry in the
// router's table, so the two are set apart. The head names no RecvSuperId and thus has no routing
// type: a session passed in must belong to the node named as Sender, 32 times 's', or the frame is
// dropped as forged. A null session passes that check.
engine::Packet PacketFrame(uint64_t kind, uint64_t msgId, std::string hash, std::shared_ptr<engine::Session> s) {
  Message m;
  m.Head.RecvId = std::string(32, 'r');
  m.Head.Sender = std::string(32, 's');
  m.Head.SenderSuperId = std::string(32, 'S');
  m.Body.emplace();
  m.Body->MessageId = msgId;
  m.Body->Hash = std::move(hash);
  m.Body->Content = "c";
  engine::Packet p;
  p.MsgID = kind;
  p.Data = engine::SharedBytes(HeadProto(m.Head));
  p.Dataplus = engine::SharedBytes(BodyProto(*m.Body));
  p.Session = std::move(s);
  return p;
}

// Callers compare these by identity against the overlay's values.
TEST(Errors, AreTheOverlaysOwnValues) {
  EXPECT_EQ(kErrNodeOffline, config::ERROR_offline);
  EXPECT_EQ(kErrParamsFail, config::ERROR_params_fail);
  EXPECT_EQ(kErrGetNodeConnFail, config::ERROR_get_node_conn_fail);
  EXPECT_EQ(kErrNeedSendBack, config::ERROR_send_to_sender);
  EXPECT_EQ(kErrSentToMyself, config::ERROR_sent_myself);
  EXPECT_EQ(kErrNoNeighbor, config::ERROR_no_neighbor);
}

// Two messages must finish on the same session while an earlier one is still blocked in its
// handler. If packets of a connection were handled one after another, fast_done would stay at 0
// until the release.
TEST(Dispatch, ABlockedHandlerHoldsUpNoOtherMessageOfItsConnection) {
  StubForwarder fwd;
  auto mc = MessageCenter::NewMessageCenter("area", MessageCenterDeps{.forwarder = &fwd});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> slow_started{0}, slow_done{0}, fast_done{0};
  // The handler outlives nothing of the test body: it holds its own copy of
  // the future, and the test waits for it to return.
  ASSERT_TRUE(mc->router().Register(
      900,
      [&slow_started, &slow_done, released](engine::Controller*, const engine::Packet&, Message&) {
        ++slow_started;
        // The wait is bounded so that a failing run ends by itself and does not hang the pool
        // thread.
        released.wait_for(std::chrono::seconds(5));
        ++slow_done;
      },
      false));
  ASSERT_TRUE(mc->router().Register(901, [&](engine::Controller*, const engine::Packet&, Message&) { ++fast_done; },
                                    false));
  auto session = std::make_shared<engine::testing::FakeSession>(1, "area", std::string(32, 's'));
  mc->Receive(nullptr, PacketFrame(version_p2p, 900, "", session));
  // The second message is sent only once the first is known to be inside its handler; otherwise
  // the test could pass without any overlap.
  ASSERT_TRUE(Eventually([&] { return slow_started.load() == 1; }));
  mc->Receive(nullptr, PacketFrame(version_p2p, 901, "", session));
  // The same handler is reached by the neighbour path, which does not ask the forwarder, so both
  // paths are shown to be free.
  mc->Receive(nullptr, PacketFrame(version_neighbor, 901, "", session));
  EXPECT_TRUE(Eventually([&] { return fast_done.load() == 2; }));
  EXPECT_EQ(slow_started.load(), 1);
  // Nothing has released the first handler before this point, so the two fast calls above
  // completed beside it.
  release.set_value();
  // The same message delivered twice is handled twice.
  mc->Receive(nullptr, PacketFrame(version_p2p, 901, "", session));
  // HandlePacket does not consult CheckRepeatHash, so the repeat raises the count from 2 to 3.
  EXPECT_TRUE(Eventually([&] { return fast_done.load() == 3; }));
  EXPECT_TRUE(Eventually([&] { return slow_done.load() == 1; }));
}

// When the handler of 901 calls Close, two packets are counted and one of them is its own. Close
// must wait for the count to fall to 1, which happens when the handler of 900 has left; waiting
// for 0 would block forever.
TEST(Dispatch, AHandlerClosingItsOwnCentreWaitsForTheOthersOnly) {
  StubForwarder fwd;
  auto mc = MessageCenter::NewMessageCenter("area", MessageCenterDeps{.forwarder = &fwd});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> slowStarted{false}, slowDone{false}, closing{false}, closed{false}, slowDoneAtClose{false};
  ASSERT_TRUE(mc->router().Register(
      900,
      [&slowStarted, &slowDone, released](engine::Controller*, const engine::Packet&, Message&) {
        slowStarted = true;
        released.wait_for(std::chrono::seconds(30));
        slowDone = true;
      },
      false));
  // As an area's last owner dropping it from inside one of its handlers.
  std::weak_ptr<MessageCenter> weak = mc;
  ASSERT_TRUE(mc->router().Register(
      901,
      [&, weak](engine::Controller*, const engine::Packet&, Message&) {
        // Set before Close is called, so the test can release the slow handler while this one is
        // closing or about to close. The result is the same in either case, because Close still
        // has to see the slow packet leave.
        closing = true;
        if (auto self = weak.lock()) self->Close();
        // Read directly after Close returns. The slow handler sets its flag before its guard gives
        // up the count, so a false here would mean that Close did not wait.
        slowDoneAtClose = slowDone.load();
        closed = true;
      },
      false));
  // No session is given, so the sender check has no peer to compare with and lets the frame
  // through.
  mc->Receive(nullptr, PacketFrame(version_p2p, 900, "", nullptr));
  ASSERT_TRUE(Eventually([&] { return slowStarted.load(); }));
  mc->Receive(nullptr, PacketFrame(version_p2p, 901, "", nullptr));
  ASSERT_TRUE(Eventually([&] { return closing.load(); }));
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return closed.load(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(slowDoneAtClose.load());
}

// No handler is registered for 901, and none is needed: the routing error ends the message before
// the table is consulted.
TEST(Dispatch, NoWayOnAnswersTheSenderWith219) {
  StubForwarder fwd;
  fwd.result = utils::Fail(kErrNeedSendBack);
  RecordingSender sender;
  auto mc = MessageCenter::NewMessageCenter("area", MessageCenterDeps{.forwarder = &fwd, .sender = &sender});
  const std::string hash(32, 'H');
  mc->HandlePacket(nullptr, PacketFrame(version_p2p, 901, hash, nullptr));
  // HandlePacket ran in this thread, so the list can be read without taking its mutex.
  ASSERT_EQ(sender.sent.size(), 1u);
  // The answer goes to the Sender and SenderSuperId named in the head and carries the hash of the
  // failed message, by which the sender can match it to its request.
  EXPECT_EQ(sender.sent[0], std::make_tuple(uint64_t{219}, std::string(32, 's'), std::string(32, 'S'),
                                            std::string("CLASS_router_err"), hash));

  // Other routing errors are dropped without an answer.
  fwd.result = utils::Fail(kErrNoNeighbor);
  mc->HandlePacket(nullptr, PacketFrame(version_p2p, 901, hash, nullptr));
  EXPECT_EQ(sender.sent.size(), 1u);
}

// The stub keeps the message here and no handler is registered, which leads to the printed line.
// That line goes to standard output and not to the log, so standard output is captured.
TEST(Dispatch, UnregisteredSearchMessagePrintsItsLine) {
  StubForwarder fwd;
  auto mc = MessageCenter::NewMessageCenter("area", MessageCenterDeps{.forwarder = &fwd});
  ::testing::internal::CaptureStdout();
  mc->HandlePacket(nullptr, PacketFrame(version_search_super, 4242, "", nullptr));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("This searchsuper message is not registered: 4242\n"), std::string::npos) << out;
}

// Needs no mutex, because the tests that use it call HandlePacket in their own thread.
struct RecordingWaits : ReplyWaits {
  std::vector<std::pair<std::string, std::optional<std::string>>> answers;
  void ResponseBytes(const std::string& tag, std::optional<std::string> content) override {
    answers.emplace_back(tag, content);
  }
};

// A receipt is matched by the body's hash alone. Message id 901 has no handler here, which does
// not matter because this kind never reaches the router's table.
TEST(Dispatch, ReceiptEndsTheWaitOrOnlyLogs) {
  RecordingWaits waits;
  auto mc = MessageCenter::NewMessageCenter("area", MessageCenterDeps{.waits = &waits});
  mc->HandlePacket(nullptr, PacketFrame(version_message_recv, 901, "hh", nullptr));
  ASSERT_EQ(waits.answers.size(), 1u);
  // A receipt has no content, not an empty one.
  EXPECT_EQ(waits.answers[0].first, "hh");
  EXPECT_EQ(waits.answers[0].second, std::nullopt);

  LogCapture log;
  engine::Packet bad;
  bad.MsgID = version_message_recv;
  // The test relies on these bytes failing to decode as a head. Such a receipt must leave the
  // waits alone and produce the single warning checked below.
  bad.Data = engine::SharedBytes(std::string("\x0a\x05", 2));
  mc->HandlePacket(nullptr, bad);
  EXPECT_EQ(waits.answers.size(), 1u);
  EXPECT_EQ(log.Count("messageRecvHandler message content error from:"), 1);
}

// In every row the session proves the node peer, and the rows vary what the head claims. A routed
// head naming other passes as relayed, yet the same head is dropped once it names self as the
// sender's proxy, since the sender would then have delivered it directly. The neighbour and
// broadcast kinds are dropped for a foreign sender even with a routed head.
TEST(Dispatch, OneHopFrameNamingAnotherSenderIsDropped) {
  const std::string self(32, 'm'), peer(32, 'p'), other(32, 'o'), recv(32, 'r');
  struct Case {
    const char* name;
    uint64_t kind;
    bool routed;         // the head names both super ids: a routing type
    std::string sender;  // "" leaves Sender out
    std::string senderProxy;
    bool delivered;
    std::string recvProxy = "";
  };
  const Case cases[] = {
      {"neighbour from its sender", version_neighbor, true, peer, "", true},
      {"neighbour naming another", version_neighbor, true, other, "", false},
      {"head without routing naming another", version_p2p, false, other, "", false},
      {"head without routing from its sender", version_p2p, false, peer, "", true},
      {"no sender named", version_p2p, false, "", "", true},
      {"relayed point to point", version_p2p, true, other, "", true},
      {"relayed by the sender's proxy", version_p2p, true, other, peer, true},
      {"handed to this node as the sender's proxy by another", version_p2p, true, other, self, false},
      {"handed to this node as its proxy by the sender", version_p2p, true, peer, self, true},
      {"search naming another, relayed", version_search_super, true, other, "", true},
      {"receipt without routing naming another", version_message_recv, false, other, "", false},
      {"for a client of this node naming this node", version_p2p, true, self, "", false, self},
      {"for a client of another node naming this node", version_p2p, true, self, "", true, other},
      // A broadcast's frames: each node announces, pulls and answers in its
      // own name, to the node it is connected with.
      {"announcement from its announcer", version_multicast, false, peer, "", true},
      {"announcement naming another", version_multicast, false, other, "", false},
      {"announcement naming another, routed head", version_multicast, true, other, "", false},
      {"pull from its requester", version_multicast_sync, false, peer, "", true},
      {"pull naming another", version_multicast_sync, false, other, "", false},
      {"pull naming another, routed head", version_multicast_sync, true, other, "", false},
      {"pull answer from its holder", version_multicast_sync_recv, true, peer, "", true},
      {"pull answer naming another, routed head", version_multicast_sync_recv, true, other, "", false},
      {"pull answer naming no sender", version_multicast_sync_recv, true, "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubForwarder fwd;
    RecordingWaits waits;
    // selfId must be set here: without it the two proxy rules never apply, and the rows that name
    // this node as a proxy would be delivered.
    auto mc = MessageCenter::NewMessageCenter("area",
                                              MessageCenterDeps{.forwarder = &fwd, .waits = &waits, .selfId = self});
    int calls = 0;
    ASSERT_TRUE(mc->router().Register(901, [&](engine::Controller*, const engine::Packet&, Message&) { ++calls; },
                                      false));
    for (uint64_t kind : {version_multicast, version_multicast_sync, version_multicast_sync_recv}) {
      // A receiver called for a kind other than its own adds 100 and not 1, so a mix-up of the
      // slots cannot pass for the one expected delivery.
      mc->SetMulticastHandler(kind, [&, kind](const engine::Packet& p) { calls += p.MsgID == kind ? 1 : 100; });
    }
    Message m;
    m.Head.RecvId = recv;
    // Both super ids together give the head a routing type; with neither, the frame counts as one
    // that stays where it first lands.
    if (c.routed) {
      m.Head.RecvSuperId = recv;
      m.Head.SenderSuperId = std::string(32, 'S');
    }
    if (!c.sender.empty()) m.Head.Sender = c.sender;
    if (!c.senderProxy.empty()) m.Head.SenderProxyId = c.senderProxy;
    if (!c.recvProxy.empty()) m.Head.RecvProxyId = c.recvProxy;
    m.Body.emplace();
    m.Body->MessageId = 901;
    m.Body->Hash = "h";
    engine::Packet p;
    p.MsgID = c.kind;
    p.Data = engine::SharedBytes(HeadProto(m.Head));
    p.Dataplus = engine::SharedBytes(BodyProto(*m.Body));
    p.Session = std::make_shared<engine::testing::FakeSession>(1, "area", peer);
    LogCapture log;
    mc->HandlePacket(nullptr, p);
    // Depending on the kind, a delivery shows up as a router call, a broadcast call or an ended
    // wait. Adding them up lets one expectation cover all the rows and also catches a double
    // delivery.
    const int got = calls + static_cast<int>(waits.answers.size());
    EXPECT_EQ(got, c.delivered ? 1 : 0);
    // The error line tells a frame dropped as forged from one lost for another reason, which would
    // also give zero deliveries.
    EXPECT_EQ(log.Count("its head names sender"), c.delivered ? 0 : 1);
  }
}

// Answers true, which means sent on, so the centre is finished with the message and no handler has
// to be registered. The number of calls shows whether the guard let the frame reach routing.
struct CountingForwarder : Forwarder {
  int calls = 0;
  utils::Result<bool> Forward(Message&, uint64_t, const std::string&, std::chrono::nanoseconds) override {
    ++calls;
    return true;
  }
};

// The guard is consulted when the head names this node as the receiver's proxy or when the
// receiver is connected here. Message 77 for the client with other as its proxy goes on unasked
// while the client is not connected, but is refused once it is.
TEST(Dispatch, ClientRelayGuardDecidesWhatGoesOnToThisNodesClients) {
  const std::string self(32, 'm'), peer(32, 'p'), other(32, 'o'), client(32, 'c');
  struct Case {
    const char* name;
    bool guarded;
    std::string recv;
    std::string recvProxy;
    uint64_t msgId;
    bool connected;  // this node holds a connection to the receiver
    bool forwarded;
  };
  // The guard lets on only id 14000 from the node whose session brought it.
  // It is asked about every frame this node may hand to its receiver: one
  // naming this node as the receiver's proxy, and one for a receiver
  // connected here whatever proxy it names.
  const Case cases[] = {
      {"for a client, guard refuses", true, client, self, 77, false, false},
      {"for a client, guard accepts", true, client, self, 14000, false, true},
      {"for a client, no guard", false, client, self, 77, false, true},
      {"for a client of another node", true, client, other, 77, false, true},
      {"for no proxy", true, client, "", 77, false, true},
      {"for a connected client, no proxy named", true, client, "", 77, true, false},
      {"for a connected client, another proxy named", true, client, other, 77, true, false},
      {"for a connected client, guard accepts", true, client, "", 14000, true, true},
      {"for a connected client, no guard", false, client, "", 77, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingForwarder fwd;
    auto mc = MessageCenter::NewMessageCenter(
        "area", MessageCenterDeps{.forwarder = &fwd, .selfId = self, .connected = [&](const std::string& id) {
                                    return c.connected && id == client;
                                  }});
    std::vector<std::pair<uint64_t, std::string>> asked;
    if (c.guarded) {
      mc->SetClientRelayGuard([&](const Message& m, const std::string& prevHop) {
        // Id 0 would show that the guard was asked before the body was decoded.
        const uint64_t id = m.Body ? m.Body->MessageId : 0;
        asked.emplace_back(id, prevHop);
        // The head names other as the sender while the session belongs to peer, so this accepts
        // only if the guard is given the session's node and not the one the head claims.
        return id == 14000 && prevHop == peer;
      });
    }
    Message m;
    m.Head.RecvId = c.recv;
    // Together with SenderSuperId this makes the head a routed one. Otherwise the frame, which
    // names other but comes from peer, would be dropped as forged before the guard is reached.
    m.Head.RecvSuperId = c.recv;
    m.Head.Sender = other;
    m.Head.SenderSuperId = std::string(32, 'S');
    if (!c.recvProxy.empty()) m.Head.RecvProxyId = c.recvProxy;
    m.Body.emplace();
    m.Body->MessageId = c.msgId;
    m.Body->Hash = "h";
    engine::Packet p;
    p.MsgID = version_p2p;
    p.Data = engine::SharedBytes(HeadProto(m.Head));
    p.Dataplus = engine::SharedBytes(BodyProto(*m.Body));
    p.Session = std::make_shared<engine::testing::FakeSession>(1, "area", peer);
    mc->HandlePacket(nullptr, p);
    EXPECT_EQ(fwd.calls, c.forwarded ? 1 : 0);
    // Asked only about frames for this node's clients, with the body read.
    const bool forClient = c.guarded && (c.recvProxy == self || c.connected);
    // Asked exactly once for a client's frame and not at all otherwise. A row without a guard
    // expects no question even if the client is connected.
    ASSERT_EQ(asked.size(), forClient ? 1u : 0u);
    if (forClient) EXPECT_EQ(asked[0], (std::pair<uint64_t, std::string>{c.msgId, peer}));
  }
}

}  // namespace
}  // namespace rive2duraz::message_center
