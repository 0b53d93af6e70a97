#include "rive2duraz/message_center/sends.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/message_center/flood/flood.h"
#include "rive2duraz/message_center/testing/recording_node.h"
#include "utils/sync.h"

namespace rive2duraz::message_center {
namespace {

using namespace std::chrono_literals;

using testing::Fixture;
using testing::Frame;
using testing::Num;
using testing::Record;
using testing::Request;

TEST(Sends, EveryOperationsHeadAndKind) {
  const std::string R = Num(10), P1 = Num(11), P2 = Num(12), X = Num(13), V0 = Num(60), VT = Num(61);
  struct Want {
    std::string to;
    uint64_t kind;
    std::optional<std::string> recvId, recvSuperId, recvProxyId, senderProxyId, recvVnode, senderVnode, senderSuperId;
    bool accurate = false;
    bool oneByOne = false;
    std::string recvMachineID;
  };
  struct Case {
    std::string name;
    std::function<bool(Sends&)> send;  // true when the call succeeded
    Want want;
  };
  const std::string self = Num(200), peer = Num(99);
  const Case cases[] = {
      {"SendNeighborMsg", [&](Sends& s) { return s.SendNeighborMsg(900, R, "c").has_value(); },
       {R, 1, R, R, {}, {}, {}, {}, peer, false, false, "mR"}},
      {"SendSearchSuperMsg", [&](Sends& s) { return s.SendSearchSuperMsg(900, R, "c").has_value(); },
       {R, 3, R, R, {}, {}, {}, {}, peer, false, false, ""}},
      // A sender proxy takes everything this node originates.
      {"SendSearchSuperMsgProxy", [&](Sends& s) { return s.SendSearchSuperMsgProxy(900, R, P1, P2, "c").has_value(); },
       {P2, 3, R, R, P1, P2, {}, {}, peer, false, false, ""}},
      {"SendSearchAllMsg", [&](Sends& s) { return s.SendSearchAllMsg(900, R, "c").has_value(); },
       {R, 4, R, R, {}, {}, {}, {}, peer, false, false, ""}},
      {"SendP2pMsg", [&](Sends& s) { return s.SendP2pMsg(900, R, "c").err.has_value(); },
       {R, 5, R, R, {}, {}, {}, {}, peer, true, false, ""}},
      {"SendP2pMsgProxy", [&](Sends& s) { return s.SendP2pMsgProxy(900, R, P1, P2, "mR", "c").err.has_value(); },
       {P2, 5, R, R, P1, P2, {}, {}, peer, true, false, "mR"}},
      {"SendP2pMsgEX", [&](Sends& s) { return s.SendP2pMsgEX(900, R, X, "c", std::string(32, 'g')).has_value(); },
       {R, 5, R, X, {}, {}, {}, {}, peer, true, false, ""}},
      {"SendVnodeSearchMsg", [&](Sends& s) { return s.SendVnodeSearchMsg(900, V0, VT, P1, P2, "c").has_value(); },
       {P2, 7, {}, {}, P1, P2, VT, V0, {}, false, false, ""}},
      {"SendVnodeP2pMsgHE", [&](Sends& s) { return s.SendVnodeP2pMsgHE(900, V0, VT, R, P1, P2, "mR", "c").has_value(); },
       {P2, 8, R, {}, P1, P2, VT, V0, peer, true, false, "mR"}},
      {"SendP2pReplyMsg", [&](Sends& s) { return s.SendP2pReplyMsg(Request(), 901, "c").has_value(); },
       {R, 5, R, Num(98), {}, {}, {}, {}, peer, true, false, "mR"}},
      {"SendP2pReplyMsgProxy", [&](Sends& s) { return s.SendP2pReplyMsgProxy(Request(), 901, "c", P2).has_value(); },
       {P2, 5, R, Num(98), {}, P2, {}, {}, peer, true, false, "mR"}},
      {"SendVnodeP2pReplyMsgHE", [&](Sends& s) { return s.SendVnodeP2pReplyMsgHE(Request(), 901, "c", true).has_value(); },
       {R, 8, R, Num(98), {}, {}, Num(70), Num(71), peer, true, true, "mR"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(c.send(f.sends));
    std::optional<Frame> got = f.Take();
    ASSERT_TRUE(got);
    const Want& w = c.want;
    EXPECT_EQ(got->to, w.to);
    EXPECT_EQ(got->kind, w.kind);
    const go_protos::MessageHead& h = got->head;
    EXPECT_EQ(h.Sender, self);
    EXPECT_EQ(h.SenderMachineID, "mS");
    EXPECT_EQ(h.SenderSuperId, w.senderSuperId);
    EXPECT_EQ(h.RecvId, w.recvId);
    EXPECT_EQ(h.RecvSuperId, w.recvSuperId);
    EXPECT_EQ(h.RecvProxyId, w.recvProxyId);
    EXPECT_EQ(h.SenderProxyId, w.senderProxyId);
    EXPECT_EQ(h.RecvVnode, w.recvVnode);
    EXPECT_EQ(h.SenderVnode, w.senderVnode);
    EXPECT_EQ(h.Accurate, w.accurate);
    EXPECT_EQ(h.OneByOne, w.oneByOne);
    EXPECT_EQ(h.RecvMachineID, w.recvMachineID);
    EXPECT_EQ(got->body.GetContent(), "c");
    EXPECT_EQ(got->body.GetHash().size(), 32u);
  }
}

TEST(Sends, HashesOfRequestsAndReplies) {
  Fixture f;
  ASSERT_TRUE(f.sends.SendP2pMsgEX(900, Num(10), Num(10), "c", std::string(32, 'g')));
  Frame given = *f.Take();
  EXPECT_EQ(given.body.GetHash(), std::string(32, 'g'));
  EXPECT_EQ(given.body.CreateTime, 0u);
  EXPECT_EQ(given.body.SendRand, 0u);

  ASSERT_TRUE(f.sends.SendP2pMsgEX(900, Num(10), Num(10), "c", ""));
  Frame fresh = *f.Take();
  EXPECT_EQ(fresh.body.GetHash().size(), 32u);
  EXPECT_NE(fresh.body.SendRand, 0u);

  ASSERT_TRUE(f.sends.SendP2pReplyMsg(Request(), 901, "c"));
  Frame reply = *f.Take();
  EXPECT_EQ(reply.body.GetHash(), std::string(32, 'h'));
  EXPECT_EQ(reply.body.CreateTime, 5u);
  EXPECT_EQ(reply.body.SendRand, 7u);
  EXPECT_EQ(reply.body.GetReplyHash().size(), 32u);
  EXPECT_NE(reply.body.RecvRand, 0u);
  EXPECT_EQ(reply.body.MessageId, 901u);
}

TEST(Sends, OfflineFirstThenParamsThenTheOwnId) {
  // No connection at all: "node offline", even with empty arguments.
  {
    engine::Engine e(engine::B58String(Num(200)));
    nodestore::NodeManager nodes(Record(Num(200), true));
    auto centre = MessageCenter::NewMessageCenter(testing::kSendArea, {});
    Routing routing(testing::kSendArea, nodes, e, nullptr);
    Sends s(routing, *centre);
    const utils::Error& off = kErrNodeOffline;
    EXPECT_EQ(s.SendNeighborMsg(900, "", "").error(), off);
    EXPECT_EQ(s.SendNeighborMsgWaitRequest(900, "", "", 1s).error(), off);
    EXPECT_EQ(s.SendNeighborReplyMsg(Message(), 900, "", nullptr).error(), off);
    EXPECT_EQ(s.SendSearchSuperMsg(900, "", "").error(), off);
    EXPECT_EQ(s.SendSearchAllMsg(900, "", "").error(), off);
    EXPECT_EQ(s.SendSearchSuperMsgWaitRequest(900, "", "", 1s, false).error(), off);
    EXPECT_EQ(s.SendP2pMsg(900, "", "").err.error(), off);
    EXPECT_EQ(s.SendP2pMsgWaitRequest(900, "", "", 1s).err.error(), off);
    EXPECT_EQ(s.SendP2pMsgEX(900, "", "", "", "").error(), off);
    EXPECT_EQ(s.SendP2pMsgEXWaitRequest(900, "", "", "", "", "", "", 1s).error(), off);
    EXPECT_EQ(s.SendVnodeSearchMsg(900, "", "", "", "", "").error(), off);
    EXPECT_EQ(s.SendVnodeSearchMsgWaitRequest(900, "", "", "", "", "", 1s, false).error(), off);
    EXPECT_EQ(s.SendVnodeP2pMsgHE(900, "", "", "", "", "", "", "").error(), off);
    EXPECT_EQ(s.SendVnodeP2pMsgHEWaitRequest(900, "", "", "", "", "", "", "", 1s).error(), off);
    EXPECT_EQ(s.SendP2pReplyMsg(Message(), 900, "").error(), off);
    EXPECT_EQ(s.SendVnodeP2pReplyMsgHE(Message(), 900, "", false).error(), off);
    EXPECT_EQ(flood::GlobalWaits().Length(), 0u);
  }
  Fixture f;
  const utils::Error& bad = kErrParamsFail;
  EXPECT_EQ(f.sends.SendNeighborMsg(900, "", "").error(), bad);
  EXPECT_EQ(f.sends.SendSearchSuperMsg(900, "", "").error(), bad);
  EXPECT_EQ(f.sends.SendP2pMsg(900, "", "").err.error(), bad);
  EXPECT_EQ(f.sends.SendP2pMsgEX(900, Num(10), "", "", "").error(), bad);
  EXPECT_EQ(f.sends.SendVnodeSearchMsg(900, Num(60), "", "", "", "").error(), bad);
  EXPECT_EQ(f.sends.SendNeighborReplyMsg(Request(), 900, "", nullptr).error(), kErrSessionNil);
  EXPECT_EQ(f.sends.SendNeighborMsg(900, Num(55), "").error(), kErrGetNodeConnFail);

  // The own id: search super refuses it, point to point hands it over here.
  EXPECT_EQ(f.sends.SendSearchSuperMsg(900, Num(200), "").error(), kErrSentToMyself);
  int local = 0;
  ASSERT_TRUE(f.router.Register(900, [&](engine::Controller*, const engine::Packet&, Message&) { ++local; }, false));
  SendResult r = f.sends.SendP2pMsg(900, Num(200), "c");
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(r.sent);
  EXPECT_TRUE(r.stayed);
  EXPECT_EQ(local, 1);
  EXPECT_FALSE(f.Take());
}

// A message to the own id runs its handler on the sender's thread when
// sent, in a pool task when posted (the poster may hold what it takes).
TEST(Sends, APostToTheOwnIdRunsItsHandlerInAPoolTask) {
  for (const bool post : {false, true}) {
    SCOPED_TRACE(post);
    Fixture f;
    std::mutex mu;
    std::vector<std::pair<std::thread::id, std::string>> ran;  // guarded by mu
    ASSERT_TRUE(f.router.Register(
        900,
        [&](engine::Controller*, const engine::Packet&, Message& m) {
          std::lock_guard l(mu);
          ran.emplace_back(std::this_thread::get_id(), m.Body ? m.Body->GetContent() : "");
        },
        false));
    SendResult r = post ? f.sends.PostP2pMsg(900, Num(200), "c") : f.sends.SendP2pMsg(900, Num(200), "c");
    EXPECT_TRUE(r.err);
    EXPECT_TRUE(r.stayed);
    ASSERT_TRUE(engine::testing::Eventually([&] {
      std::lock_guard l(mu);
      return !ran.empty();
    }));
    std::lock_guard l(mu);
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0].first == std::this_thread::get_id(), !post);
    EXPECT_EQ(ran[0].second, "c");
    EXPECT_FALSE(f.Take());
  }
}

// A posted message to the own id reaches into the area as a received
// packet's handler does: its task holds the centre, so the area's close
// (Close, then waiting until nobody else holds the centre) waits for it;
// once the centre is closed a post to the own id no longer runs, with a line.
TEST(Sends, APostToTheOwnIdIsHeldByTheCentreAndStopsWithIt) {
  engine::testing::LogCapture log;
  Fixture f;
  // What the handler reaches into, freed once the close returns as the
  // area frees its parts.
  auto part = std::make_unique<int>(0);
  int* seen = part.get();
  utils::Latch entered, release;
  std::atomic<bool> shutDown{false}, sawShutDown{false};
  ASSERT_TRUE(f.router.Register(
      900,
      [&, seen](engine::Controller*, const engine::Packet&, Message&) {
        entered.Set();
        release.Wait();
        sawShutDown = shutDown.load();
        ++*seen;
      },
      false));
  std::atomic<int> late{0};
  ASSERT_TRUE(f.router.Register(901, [&](engine::Controller*, const engine::Packet&, Message&) { ++late; }, false));
  EXPECT_TRUE(f.sends.PostP2pMsg(900, Num(200), "c").err);
  ASSERT_TRUE(entered.WaitFor(10s));
  EXPECT_GT(f.centre.use_count(), 1);
  std::thread closer([&] {
    f.centre->Close();
    while (f.centre.use_count() > 1) std::this_thread::sleep_for(1ms);
    part.reset();
    shutDown = true;
  });
  // The handler goes on once the close is done or held up by it (the task
  // holds the centre): going on after the close is what must never happen.
  EXPECT_TRUE(engine::testing::Eventually([&] { return shutDown.load() || f.centre.use_count() > 1; }));
  release.Set();
  closer.join();
  EXPECT_FALSE(sawShutDown.load());
  SendResult r = f.sends.PostP2pMsg(901, Num(200), "c");
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(r.stayed);
  EXPECT_EQ(log.Count("posted message 901 for this node dropped: the area is closing"), 1);
  EXPECT_EQ(late.load(), 0);
}

TEST(Sends, AReceiverBehindAProxyIsReachedThroughIt) {
  Fixture f;
  ASSERT_TRUE(f.sends.SendP2pMsgProxy(900, Num(10), Num(11), "", "", "c").err);
  Frame a = *f.Take();
  EXPECT_EQ(a.to, Num(11));
  EXPECT_EQ(a.head.RecvProxyId, Num(11));
  EXPECT_EQ(a.head.RecvMachineID, "");
}

TEST(Sends, VirtualNodeWaitsLastAtLeastASecond) {
  Fixture f;
  const auto start = std::chrono::steady_clock::now();
  auto r = f.sends.SendVnodeSearchMsgWaitRequest(900, Num(60), Num(61), "", Num(12), "c", 100ms, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), config::ERROR_wait_msg_timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(flood::GlobalWaits().Length(), 0u);
}

TEST(Sends, TheRouterErrorHandlerEndsTheWait) {
  Router router;
  RegisterRouterErr(router);
  flood::RegisterRequest("hash-219");
  Message m;
  m.Body.emplace();
  m.Body->Hash = "hash-219";
  m.Body->Content = std::string(RouterErrContent);
  (*router.GetHandler(MsGID_recv_router_err))(nullptr, engine::Packet{}, m);
  auto r = flood::WaitResponse("hash-219", 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), flood::kErrRouterErr);
}

}  // namespace
}  // namespace rive2duraz::message_center
