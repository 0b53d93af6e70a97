// The encrypted point-to-point channel across a small area of real engines
// over 127.0.0.1:
//
//   A -- B -- C      B dials A and C; each node knows only its neighbours,
//                    so everything between A and C is relayed by B.
//
// Each case builds its own area, since the channel's state is the subject.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rive2duraz/engine/session.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/message_center/channel.h"
#include "rive2duraz/message_center/flood/flood.h"
#include "rive2duraz/message_center/testing/channel_node.h"
#include "utils/rand.h"

namespace rive2duraz::message_center {
namespace channel_test {
namespace {

using namespace std::chrono_literals;
using engine::testing::Eventually;
using testing::ChannelNode;

const std::string kArea(32, 'e');
constexpr uint64_t kAppId = 800;
constexpr uint64_t kAskId = 801;
constexpr uint64_t kAnswerId = 802;

struct Inbox {
  void Add(std::string s) {
    std::lock_guard lock(mu);
    got.push_back(std::move(s));
  }
  std::vector<std::string> All() const {
    std::lock_guard lock(mu);
    return got;
  }
  size_t Size() const { return All().size(); }
  bool Has(const std::string& s) const {
    for (const auto& g : All()) {
      if (g == s) return true;
    }
    return false;
  }
  mutable std::mutex mu;
  std::vector<std::string> got;  // guarded by mu
};

// A node whose application handler records the plaintext it is given and
// answers kAskId with its content reversed.
struct Peer : ChannelNode {
  Peer(char seed, const std::string& machine, ChannelSettings settings = {})
      : ChannelNode(kArea, seed, machine, settings) {
    EXPECT_TRUE(node.listening);
    Router& r = node.centre->router();
    r.Register(
        kAppId, [this](engine::Controller*, const engine::Packet&, Message& m) { inbox.Add(m.Body->GetContent()); },
        false);
    r.Register(
        kAskId,
        [this](engine::Controller*, const engine::Packet&, Message& m) {
          std::string c = m.Body->GetContent();
          std::reverse(c.begin(), c.end());
          (void)node.sends.SendP2pReplyMsg(m, kAnswerId, c);
        },
        false);
    r.Register(
        kAnswerId,
        [](engine::Controller*, const engine::Packet&, Message& m) {
          (void)flood::ResponseBytes(m.Body->GetHash(), m.Body->Content);
        },
        false);
  }
  Inbox inbox;
};

struct Line {
  explicit Line(ChannelSettings settings = {})
      : a(std::make_unique<Peer>('a', "machinA1", settings)),
        b(std::make_unique<Peer>('b', "machinB1", settings)),
        c(std::make_unique<Peer>('c', "machinC1", settings)) {
    EXPECT_TRUE(b->node.Dial(a->node));
    EXPECT_TRUE(b->node.Dial(c->node));
    a->node.Know(b->node);
    b->node.Know(a->node);
    b->node.Know(c->node);
    c->node.Know(b->node);
  }
  // C comes back with the same identity and no pipes.
  void RestartC() {
    const std::string raw = c->raw();
    c.reset();
    // B must have seen the old C go before it takes the new one.
    EXPECT_TRUE(Eventually([&] { return b->node.engine.GetSessionAll(kArea, raw).empty(); }, 5s));
    c = std::make_unique<Peer>('c', "machinC1");
    // As the area does when a link closes: B forgets its marker of C.
    b->node.engine.DeleteConnecting(raw + "_machinC1");
    EXPECT_TRUE(b->node.Dial(c->node));
    c->node.Know(b->node);
  }
  std::unique_ptr<Peer> a, b, c;
};

size_t SetUps(const Peer& receiver) { return receiver.log->Count(version_p2p, MSGID_security_create_pipe); }

TEST(Channel, FirstSendSetsUpThenSealsThroughTheRelay) {
  Line l;
  const std::string& C = l.c->raw();
  SendResult r = l.a->channel->SendP2pMsgHE(kAppId, C, std::string_view("hello"));
  ASSERT_TRUE(r.err) << r.err.error().message();
  EXPECT_TRUE(r.sent);
  EXPECT_FALSE(r.stayed);
  ASSERT_TRUE(Eventually([&] { return l.c->inbox.Has("hello"); }));

  // C was asked for its identity, then given the key material, each once;
  // A got both answers.
  EXPECT_EQ(l.c->log->Count(version_p2p, MSGID_SearchAddr), 1u);
  EXPECT_EQ(SetUps(*l.c), 1u);
  EXPECT_EQ(l.a->log->Count(version_p2p, MSGID_SearchAddr_recv), 1u);
  EXPECT_EQ(l.a->log->Count(version_p2p, MSGID_security_create_pipe_recv), 1u);
  // The relay carried the data message sealed: 8 + 88 + 8 + (5 + 48) bytes.
  std::vector<testing::Seen> relayed;
  for (const auto& s : l.b->log->All()) {
    if (s.kind == version_p2pHE) relayed.push_back(s);
  }
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].msgId, kAppId);
  EXPECT_EQ(relayed[0].content.size(), 8u + 88 + 8 + 5 + 48);
  EXPECT_EQ(relayed[0].content.find("hello"), std::string::npos);

  // Later sends use the channel: no further exchange. No content is one
  // zero byte.
  ASSERT_TRUE(l.a->channel->SendP2pMsgHE(kAppId, C, std::string_view("again")).err);
  ASSERT_TRUE(l.a->channel->SendP2pMsgHE(kAppId, C, std::nullopt).err);
  ASSERT_TRUE(Eventually([&] { return l.c->inbox.Has("again") && l.c->inbox.Has(std::string(1, '\0')); }));
  EXPECT_EQ(l.c->log->Count(version_p2p, MSGID_SearchAddr), 1u);
  EXPECT_EQ(SetUps(*l.c), 1u);

  // A request over the channel is answered in the clear.
  WaitResult w = l.a->channel->SendP2pMsgHEWaitRequest(kAskId, C, std::string_view("abc"), 5s);
  ASSERT_TRUE(w.err) << w.err.error().message();
  EXPECT_EQ(w.reply, "cba");

  // The channel is one-way: C has no send pipe, A no receive pipe.
  EXPECT_FALSE(l.c->channel->HasChannel(l.a->raw()));
  EXPECT_FALSE(l.a->channel->RatchetSession().GetRecvRatchet(C, ""));
}

TEST(Channel, ASetUpForAMachineLeavesNoStalePipeForTheOthers) {
  Line l;
  const std::string& C = l.c->raw();
  ASSERT_TRUE(l.a->channel->SendP2pMsgHE(kAppId, C, std::string_view("any")).err);
  // A set-up naming C's machine gives C a new receive pipe for A's machine.
  ASSERT_TRUE(l.a->channel->SendP2pMsgHEProxy(kAppId, C, "", "", "machinC1", std::string_view("named")).err);
  ASSERT_TRUE(Eventually([&] { return l.c->inbox.Has("named"); }));
  EXPECT_EQ(SetUps(*l.c), 2u);
  // A send for no particular machine takes the new pipe, not the old one
  // that C no longer opens.
  ASSERT_TRUE(l.a->channel->SendP2pMsgHE(kAppId, C, std::string_view("after")).err);
  EXPECT_TRUE(Eventually([&] { return l.c->inbox.Has("after"); }));
  EXPECT_EQ(l.c->log->Count(version_p2pHE, MSGID_security_pipe_error), 0u);
  EXPECT_EQ(l.a->log->Count(version_p2pHE, MSGID_security_pipe_error), 0u);
  EXPECT_EQ(SetUps(*l.c), 2u);
}

TEST(Channel, OwnIdIsDeliveredInTheClear) {
  Line l;
  // The set-up with itself goes through the local handlers.
  SendResult r = l.a->channel->SendP2pMsgHE(kAppId, l.a->raw(), std::string_view("to me"));
  ASSERT_TRUE(r.err) << r.err.error().message();
  EXPECT_TRUE(r.stayed);
  EXPECT_TRUE(l.a->inbox.Has("to me"));
}

TEST(Channel, ConcurrentSendsMakeOneSetUp) {
  Line l;
  constexpr int kSenders = 8;
  std::atomic<int> ok{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, i] {
      if (l.a->channel->SendP2pMsgHE(kAppId, l.c->raw(), "m" + std::to_string(i)).err) ok++;
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(ok.load(), kSenders);
  ASSERT_TRUE(Eventually([&] { return l.c->inbox.Size() == kSenders; }));
  EXPECT_EQ(l.c->log->Count(version_p2p, MSGID_SearchAddr), 1u);
  EXPECT_EQ(SetUps(*l.c), 1u);
}

TEST(Channel, PipeErrorNotSealedLeavesTheChannel) {
  Line l;
  const std::string& C = l.c->raw();
  ASSERT_TRUE(l.a->channel->SendP2pMsgHE(kAppId, C, std::string_view("hello")).err);
  ASSERT_TRUE(Eventually([&] { return l.c->inbox.Has("hello"); }));
  ASSERT_TRUE(l.a->channel->HasChannel(C));
  // The relay holds none of C's keys: its plain 134 naming C changes nothing.
  Message m;
  m.Head.RecvId = l.a->raw();
  m.Head.RecvSuperId = l.a->raw();
  m.Head.Sender = C;
  m.Head.SenderSuperId = C;
  m.Head.Accurate = true;
  m.Body.emplace();
  m.Body->MessageId = MSGID_security_pipe_error;
  m.Body->Hash = std::string(32, '\x34');
  auto toA = l.b->node.engine.GetSessionAll(kArea, l.a->raw());
  ASSERT_FALSE(toA.empty());
  engine::testing::LogCapture log;
  ASSERT_TRUE(toA[0]->Send(version_p2p, HeadProto(m.Head), BodyProto(*m.Body), 0s));
  ASSERT_TRUE(Eventually([&] { return log.Count("pipe error notice not sealed") == 1; }));
  EXPECT_TRUE(l.a->channel->HasChannel(C));
}

TEST(Channel, RestartedReceiverRecovers) {
  Line l;
  ASSERT_TRUE(l.a->channel->SendP2pMsgHE(kAppId, l.c->raw(), std::string_view("before")).err);
  ASSERT_TRUE(Eventually([&] { return l.c->inbox.Has("before"); }));
  l.RestartC();

  // The new C holds no pipe: the message is dropped and A is told, over
  // C's own channel to A, to forget its channel.
  ASSERT_TRUE(l.a->channel->SendP2pMsgHE(kAppId, l.c->raw(), std::string_view("lost")).err);
  ASSERT_TRUE(Eventually([&] { return !l.a->channel->HasChannel(l.c->raw()); }));
  EXPECT_EQ(l.a->log->Count(version_p2pHE, MSGID_security_pipe_error), 1u);
  EXPECT_FALSE(l.c->inbox.Has("lost"));

  ASSERT_TRUE(l.a->channel->SendP2pMsgHE(kAppId, l.c->raw(), std::string_view("after")).err);
  ASSERT_TRUE(Eventually([&] { return l.c->inbox.Has("after"); }));
  EXPECT_EQ(SetUps(*l.c), 1u);  // the new C's log
}

// A message from C's point of view sent by A, but made by someone else.
Message FromA(const Line& l, uint64_t msgId, std::string content) {
  Message m;
  m.Head.Sender = l.a->raw();
  m.Head.SenderSuperId = l.a->raw();
  m.Head.SenderMachineID = l.a->node.nodes.GetMachineID();
  m.Head.RecvId = l.c->raw();
  m.Head.RecvSuperId = l.c->raw();
  m.Head.Accurate = true;
  m.Body.emplace();
  m.Body->MessageId = msgId;
  m.Body->Content = std::move(content);
  m.BuildHash();
  return m;
}

// A 132 that names A, with A's public record but key material of the
// forger's choosing.
Message Forged132(const Line& l) {
  ShareKey share;
  share.Idinfo = l.a->id.record;
  share.A_DH_PUK = *utils::Rand32Byte();
  share.B_DH_PUK = *utils::Rand32Byte();
  return FromA(l, MSGID_security_create_pipe, share.Proto());
}

TEST(Channel, ForgedCreatePipeNeverReplacesAWorkingPipe) {
  Line l;
  const std::string& C = l.c->raw();
  ASSERT_TRUE(l.a->channel->SendP2pMsgHE(kAppId, C, std::string_view("one")).err);
  ASSERT_TRUE(Eventually([&] { return l.c->inbox.Has("one"); }));

  Message forged = Forged132(l);
  ASSERT_TRUE(l.b->node.routing.Send(forged, version_p2p, 0ns).err);
  ASSERT_TRUE(Eventually([&] { return SetUps(*l.c) == 2; }));
  ASSERT_TRUE(Eventually([&] {
    return l.c->channel->RatchetSession().GetRecvRatchets(l.a->raw(), "machinA1").pending != nullptr;
  }));

  // A's messages still open under the pipe that works, and nobody is
  // asked to set up again.
  ASSERT_TRUE(l.a->channel->SendP2pMsgHE(kAppId, C, std::string_view("two")).err);
  ASSERT_TRUE(Eventually([&] { return l.c->inbox.Has("two"); }));
  EXPECT_TRUE(l.a->channel->HasChannel(C));
  EXPECT_EQ(l.a->log->Count(version_p2pHE, MSGID_security_pipe_error), 0u);

  // A genuine new set-up is taken up by its first message: the old pipe
  // goes, the pending one is the pipe.
  l.a->channel->CleanHEInfo(C, "");
  ASSERT_TRUE(l.a->channel->SendP2pMsgHE(kAppId, C, std::string_view("three")).err);
  ASSERT_TRUE(Eventually([&] { return l.c->inbox.Has("three"); }));
  EXPECT_EQ(SetUps(*l.c), 3u);
  RecvPipes pipes = l.c->channel->RatchetSession().GetRecvRatchets(l.a->raw(), "machinA1");
  EXPECT_EQ(pipes.pending, nullptr);
  EXPECT_NE(pipes.current, nullptr);
}

// A kind-6 message from "A" that nothing opens.
Message Garbage(const Line& l, std::string content) { return FromA(l, kAppId, std::move(content)); }

std::string Sealed(size_t header, size_t body, char fill) {
  std::string c;
  for (uint64_t v : {static_cast<uint64_t>(header)}) {
    for (int i = 0; i < 8; ++i) c.push_back(static_cast<char>(v >> (8 * i)));
  }
  c += std::string(header, fill);
  for (int i = 0; i < 8; ++i) c.push_back(static_cast<char>(i == 0 ? body : 0));
  c += std::string(body, fill);
  return c;
}

TEST(Channel, UndecryptableMessageMakesTheSenderSetUpAgainOncePerInterval) {
  Line l(ChannelSettings{.pipe_error_interval = 1h});
  const std::string& C = l.c->raw();
  ASSERT_TRUE(l.a->channel->SendP2pMsgHE(kAppId, C, std::string_view("one")).err);
  ASSERT_TRUE(Eventually([&] { return l.c->inbox.Has("one"); }));

  // Malformed layouts are dropped with no notice and no effect.
  for (std::string bad : {std::string(7, 'x'), Sealed(88, 60, 'x').substr(0, 50)}) {
    Message m = Garbage(l, bad);
    ASSERT_TRUE(l.b->node.routing.Send(m, version_p2pHE, 0ns).err);
  }
  // Well-formed but under no pipe C holds: A is told to set up again, once
  // however many arrive.
  for (int i = 0; i < 3; ++i) {
    Message m = Garbage(l, Sealed(88, 60, static_cast<char>('x' + i)));
    ASSERT_TRUE(l.b->node.routing.Send(m, version_p2pHE, 0ns).err);
  }
  ASSERT_TRUE(Eventually([&] { return !l.a->channel->HasChannel(C); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(l.a->log->Count(version_p2pHE, MSGID_security_pipe_error), 1u);
  EXPECT_EQ(l.c->inbox.Size(), 1u);

  // The next genuine send sets up anew and is delivered.
  ASSERT_TRUE(l.a->channel->SendP2pMsgHE(kAppId, C, std::string_view("two")).err);
  ASSERT_TRUE(Eventually([&] { return l.c->inbox.Has("two"); }));
  EXPECT_EQ(SetUps(*l.c), 2u);
}

TEST(Channel, KindEightContentArrivesAsSent) {
  Line l;
  const std::string clear = "not sealed";
  Message m = FromA(l, kAppId, clear);
  ASSERT_TRUE(l.b->node.routing.Send(m, version_vnode_p2pHE, 0ns).err);
  ASSERT_TRUE(Eventually([&] { return l.c->inbox.Has(clear); }));
  EXPECT_EQ(l.a->log->Count(version_p2pHE, MSGID_security_pipe_error), 0u);
}

TEST(Channel, SetUpFailures) {
  Line l(ChannelSettings{.setup_wait = 1s});
  // Nobody answers for an id that no node has.
  std::string nobody(32, '\x7f');
  SendResult r = l.a->channel->SendP2pMsgHE(kAppId, nobody, std::string_view("x"));
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.sent);
  EXPECT_FALSE(l.a->channel->HasChannel(nobody));
  EXPECT_EQ(l.a->channel->SendP2pMsgHE(kAppId, "", std::string_view("x")).err.error(), kErrParamsFail);
}

TEST(Channel, Records) {
  testing::Identity id('r');
  ShareKey share{id.record, Key{1, 2, 3}, Key{4}};
  auto back = ParseShareKey(share.Proto());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Idinfo, id.record);
  EXPECT_EQ(back->A_DH_PUK, share.A_DH_PUK);
  EXPECT_EQ(back->B_DH_PUK, share.B_DH_PUK);

  SearchNodeInfo info{std::string(32, 'i'), std::nullopt, Key{9}};
  auto parsed = ParserSearchNodeInfo(info.Proto());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Id, info.Id);
  EXPECT_FALSE(parsed->SuperId);
  EXPECT_EQ(parsed->CPuk, info.CPuk);
  EXPECT_FALSE(ParserSearchNodeInfo("\xff"));
}

}  // namespace
}  // namespace channel_test
}  // namespace rive2duraz::message_center
