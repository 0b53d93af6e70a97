// Areas made on their own process contexts and joined over loopback: the
// area's life cycle, its core message table and the point queries answered
// by the real message centre.
#include "rive2duraz/area.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keystore/adapter/crypto/dh/dh.h"
#include "keystore/adapter/testing/stub_keystore.h"
#include "keystore/v1/crypto/curve25519.h"
#include "rive2duraz/config/config.h"
#include "rive2duraz/engine/tcp_transport.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/engine/testing/stub_auth.h"
#include "rive2duraz/message_center/flood/flood.h"
#include "rive2duraz/message_center/message_cache.h"
#include "rive2duraz/message_center/testing/area_node.h"
#include "rive2duraz/message_center/testing/channel_node.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/testing/fake_keystore.h"
#include "rive2duraz/testing/area_peer.h"
#include "rive2duraz/testing/signed_nodes.h"
#include "utils/task_pool.h"
#include "utils/testing/temp_dir.h"

namespace rive2duraz {
namespace area_test {
namespace {

using namespace std::chrono_literals;
using engine::testing::Eventually;
using message_center::Message;
namespace flood = message_center::flood;

using testing::EmptyConfDir;
using testing::kArea;
using testing::NewContext;
using testing::Options;
using testing::Peer;
using testing::PeerKeystore;

// ---- creation and destruction ----

TEST(AreaCreate, NewAreaState) {
  // The keystore is built with the password that unlocks it; the same string has to reach
  // NewAreaByGlobal, and a different one makes creation fail with kErrFakePassword.
  auto keys = std::make_shared<nodestore::testing::FakeKeystore>(std::string(32, '\x01'), "pwd");
  auto g = NewContext("create");
  auto a = Area::NewAreaByGlobal(kArea, keys, "pwd", *g, Options());
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)->ConnLimitType(), 255);
  // Virtual nodes start closed on both sides, in the manager and in the centre; OpenVnode and
  // CloseVnode switch the two together.
  EXPECT_TRUE((*a)->Vm().Closed());
  EXPECT_TRUE((*a)->VnodeCentreClosed());
  EXPECT_EQ((*a)->GodHosts(), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ((*a)->NodeManager().GetAreaNameSelf(), kArea);
  // This latch is the one WaitAutonomyFinish blocks on, so a new area has to start with it unset.
  EXPECT_FALSE((*a)->autonomyFinish().IsSet());
  // Vectors compare element by element, so the order and the doubled 30s both count.
  EXPECT_EQ(FindNearNodeSteps(), (std::vector<std::chrono::nanoseconds>{5s, 10s, 30s, 30s, 60s, 120s, 240s, 360s}));
  (*a)->DestroyByGlobal(g.get());
}

// Walks the default centre through open, close and destroy, and checks that its loops and handlers
// do not depend on whether it is open.
TEST(AreaCreate, TheRealVnodeCentreIsMadeClosedAndEndsWithTheArea) {
  auto keys = std::make_shared<PeerKeystore>('\x09');
  auto g = NewContext("realcentre");
  auto a = Area::NewAreaByGlobal(kArea, keys, "pwd", *g, Options()).value();
  // Vc() gives the built-in centre and is null when the options supply another one, so the calls
  // below need this check.
  ASSERT_NE(a->Vc(), nullptr);
  EXPECT_TRUE(a->Vc()->Closed());
  // The loops already run while the centre is closed: Closed() tells nothing about whether its
  // threads have ended.
  EXPECT_EQ(a->Vc()->RunningLoops(), 4);
  a->OpenVnode();
  EXPECT_FALSE(a->Vc()->Closed());
  EXPECT_FALSE(a->Vm().Closed());
  EXPECT_FALSE(a->VnodeCentreClosed());
  a->CloseVnode();
  EXPECT_TRUE(a->Vc()->Closed());
  EXPECT_TRUE(a->Vm().Closed());
  EXPECT_TRUE(a->VnodeCentreClosed());
  // The range includes both ends. It is walked after CloseVnode, so it also shows that closing the
  // centre leaves its message handlers bound.
  for (uint64_t id = virtual_node::manager::MSGID_vnode_getstate; id <= virtual_node::manager::MSGID_vnode_searchID_recv;
       ++id) {
    EXPECT_NE(a->MessageCenter().router().GetHandler(id), nullptr) << id;
  }
  a->DestroyByGlobal(g.get());
  // The end of the loops is polled rather than expected the moment destroy returns. The variable a
  // still holds the area, so its centre can be read here.
  EXPECT_TRUE(Eventually([&] { return a->Vc()->RunningLoops() == 0; }));
}

// The context's register of names decides whether an area can be made: a held name refuses the
// second area, and DestroyByGlobal gives the name back.
TEST(AreaCreate, NameOncePerContextAndFreeAgainAfterDestroy) {
  auto keys = std::make_shared<nodestore::testing::FakeKeystore>(std::string(32, '\x02'), "pwd");
  auto g = NewContext("dup");
  auto first = Area::NewAreaByGlobal(kArea, keys, "pwd", *g, Options());
  ASSERT_TRUE(first.has_value());
  auto second = Area::NewAreaByGlobal(kArea, keys, "pwd", *g, Options());
  ASSERT_FALSE(second.has_value());
  // The password is right here, so the refusal can only come from the name.
  EXPECT_EQ(second.error(), kErrAreaNameRepeated);
  EXPECT_FALSE((*first)->Destroyed());  // the existing area is untouched

  (*first)->DestroyByGlobal(g.get());
  auto again = Area::NewAreaByGlobal(kArea, keys, "pwd", *g, Options());
  ASSERT_TRUE(again.has_value());
  (*again)->DestroyByGlobal(g.get());
}

// The node manager rejects the password after the name has been taken, so the failing path has to
// give the name back. If it did not, the second creation would end with kErrAreaNameRepeated
// instead of an area.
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

// Destroy has to act exactly once: it wakes the waiters with false, requests the area's stop, and
// from then on neither another destroy nor a late Set changes anything.
TEST(AreaDestroy, OnceAndReleasesConvergenceWaiters) {
  auto keys = std::make_shared<nodestore::testing::FakeKeystore>(std::string(32, '\x04'), "pwd");
  auto g = NewContext("destroy");
  auto a = Area::NewAreaByGlobal(kArea, keys, "pwd", *g, Options()).value();
  // The wait blocks, so it gets its own thread. Having no result after 50 ms shows that it is
  // really waiting before the destroy below.
  auto waiter = std::async(std::launch::async, [&] { return a->WaitAutonomyFinish({}); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  a->DestroyByGlobal(g.get());
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  // False means the wait ended without convergence; a caller must not read a returned wait as a
  // finished one.
  EXPECT_FALSE(waiter.get());
  EXPECT_TRUE(a->Stop().stop_requested());
  // A second destroy does nothing: in particular it does not unregister a
  // new area that took the name.
  auto next = Area::NewAreaByGlobal(kArea, keys, "pwd", *g, Options());
  ASSERT_TRUE(next.has_value());
  // Both forms of destroy are repeated on the old area while next holds the name.
  a->DestroyByGlobal(g.get());
  a->Destroy();
  // The name is still refused, so next stayed registered through both repeated calls.
  EXPECT_TRUE(Area::NewAreaByGlobal(kArea, keys, "pwd", *g, Options()).error() == kErrAreaNameRepeated);
  (*next)->DestroyByGlobal(g.get());
  // A latch closed by destroy is not set again.
  a->autonomyFinish().Set();
  // The wait returns false at once although Set was just called: closing the latch is final and
  // wins over setting it.
  EXPECT_FALSE(a->WaitAutonomyFinish({}));
}

// The way an area is destroyed decides the fate of its store. Destroy, which gets no context,
// closes it; DestroyByGlobal with the context leaves it open for the other users of the context.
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
    // The process id keeps parallel runs apart, and the suffix keeps the two cases apart.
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
      // Destroy knows no context and so leaves the name registered. Without this line the next
      // round could not make an area called kArea.
      g->RemoveAreaInfo(kArea);
    }
    // GetDB() returns null once the store is closed, which makes it the measure of who closed it.
    EXPECT_EQ(store->GetDB() != nullptr, c.staysOpen) << c.name;
    // In the shared case the database is still open here, so it is closed before its directory is
    // removed. In the other case this is a second close.
    store->Close();
    std::filesystem::remove_all(dir);
  }
}

// The virtual-node centre is made from the area's parts, closed at once,
// and its loops end on the area's signal before the parts go.
TEST(AreaCreate, VnodeCentreMadeClosedAndEndedFirst) {
  // A centre with one thread of its own that ends only on the area's stop signal. It records how
  // often it was closed and whether its loop ended, so the order of the teardown can be seen from
  // outside.
  struct FakeCentre final : VnodeCentre {
    // The reference members point at atomics of the test body, which are declared before the area
    // and so outlive it.
    explicit FakeCentre(const VnodeCentreParts& parts, std::atomic<int>& closed, std::atomic<bool>& loopEnded)
        : closed(closed), loopEnded(loopEnded), vm(parts.vm) {
      // The thread starts in the constructor body, after vm has been set by the initialiser list;
      // the lambda reads vm through this. The stop token is copied, since parts is only a
      // reference to the caller's object.
      loop = std::thread([this, stop = parts.stop] {
        utils::Latch never;
        // Nobody sets this latch, so Wait returns only when the area's stop is requested.
        never.Wait(stop);
        // The manager is still there when the loop ends.
        (void)vm->Closed();
        // The constructor parameter of the same name hides the member here, and the lambda does
        // not capture the parameter; hence the explicit this.
        this->loopEnded = true;
      });
    }
    // The join blocks until the loop has seen the stop, so the area must request its stop before
    // it lets go of the centre. In the other order the destructor would never return.
    ~FakeCentre() override { loop.join(); }
    void Close() override { ++closed; }
    bool CheckVnodeIsOnline(const virtual_node::Vnodeinfo&) override { return true; }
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
    // The parts are kept so that they can be compared with the finished area's own accessors
    // below.
    seen = parts;
    return std::make_unique<FakeCentre>(parts, closed, loopEnded);
  };
  auto keys = std::make_shared<nodestore::testing::FakeKeystore>(std::string(32, '\x08'), "pwd");
  auto g = NewContext("centre");
  auto a = Area::NewAreaByGlobal(kArea, keys, "pwd", *g, options).value();
  // One call of Close by the time creation returns: the area itself closes a new centre, whoever
  // supplied it.
  EXPECT_EQ(closed.load(), 1);
  EXPECT_EQ(seen.vm, &a->Vm());
  EXPECT_EQ(seen.nodes, &a->NodeManager());
  EXPECT_EQ(seen.centre.get(), &a->MessageCenter());
  EXPECT_EQ(seen.engine, &g->GetEngine());
  EXPECT_EQ(seen.channel, &a->Channel());
  EXPECT_EQ(seen.multicast, &a->Broadcast());
  EXPECT_EQ(a->Vc(), nullptr);  // a stand-in
  EXPECT_FALSE(loopEnded.load());
  a->DestroyByGlobal(g.get());
  EXPECT_TRUE(Eventually([&] { return loopEnded.load(); }));
  // The copy holds owning references to parts of the area, the message centre among them. They are
  // dropped first, so that the reset below is not left with parts kept alive from here.
  seen = {};
  a.reset();
}

// ---- the core message table ----

TEST(CoreMsg, RegistrationOrder) {
  // The order is not numeric: 117 follows 128, 403 comes before 402, and 218 stands last. The
  // lists are therefore compared as they are, unsorted.
  const std::vector<uint64_t> want = {110, 111, 113, 114, 115, 116, 122, 128, 117, 130, 131, 132,
                                      133, 134, 108, 109, 212, 213, 214, 215, 216, 217, 219, 300,
                                      301, 302, 303, 400, 401, 403, 402, 404, 405, 406, 407, 218};
  EXPECT_EQ(std::vector<uint64_t>(kCoreMsgOrder.begin(), kCoreMsgOrder.end()), want);
}

// Checks which ids have a handler, then registers the whole table again and reads the real order
// of registration from the refusals in the log.
TEST(CoreMsg, BindsItsHandlersAndLeavesTheOthersFree) {
  Peer p('\x05', "machine5");
  auto& router = p.area->MessageCenter().router();
  // The area's own, the encrypted channel's (bound at their place in the
  // order) and the virtual-node centre's (bound when the area was made).
  for (uint64_t id : {108, 109, 110, 111, 113, 114, 115, 116, 117, 122, 128, 130, 131, 132, 133, 134, 212, 213, 214,
                      215, 216, 217, 218, 219, 300, 301, 302, 303, 400, 401, 402, 403, 404, 405, 406, 407, 600, 601,
                      602, 603, 604, 605}) {
    // The ids 600 to 605 are not part of kCoreMsgOrder; they are bound because making the area
    // also makes the virtual-node centre.
    EXPECT_NE(router.GetHandler(id), nullptr) << id;
  }
  // Unused ids of the family; 211 comes with the broadcast, which needs the
  // store.
  for (uint64_t id : {112, 127, 129, 135, 211}) {
    EXPECT_EQ(router.GetHandler(id), nullptr) << id;
  }
  // A second registration keeps the first handlers; the router names each
  // refused id, so the order of the table shows.
  auto before = router.GetHandler(108);
  // The capture starts after the area was built, so the refusals it holds are those of the second
  // registration below.
  engine::testing::LogCapture log;
  p.area->RegisterCoreMsg();
  EXPECT_EQ(router.GetHandler(108), before);
  std::vector<uint64_t> order;
  const std::string text = log.Text();
  const std::string mark = "cur regist would not effect, msg id: [";
  // Each refusal has its id right after the mark. The parse stops at the first character that is
  // not a digit, and the search goes on one position past the last hit, so the ids come out in
  // logged order.
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    order.push_back(std::stoull(text.substr(at + mark.size())));
  }
  std::vector<uint64_t> bound;
  for (uint64_t id : kCoreMsgOrder) {
    if (router.GetHandler(id) != nullptr) bound.push_back(id);
  }
  EXPECT_EQ(order, bound);
  // The channel's five among them, at their place.
  auto at130 = std::find(order.begin(), order.end(), 130u);
  // Guards the range below: it needs six entries from 130 on. If 130 is not in the log, at130 is
  // the end, the distance is 0 and the test stops here.
  ASSERT_GE(std::distance(at130, order.end()), 6);
  EXPECT_EQ(std::vector<uint64_t>(at130, at130 + 6), (std::vector<uint64_t>{130, 131, 132, 133, 134, 108}));
}

// ---- point queries between two areas ----

class TwoAreas : public ::testing::Test {
 protected:
  // One dial is enough for both directions, as the session carries b's messages to a too. Knowing
  // the other node is separate from being connected to it, so it is set up on each side.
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
  // The own id gives an empty string, so a caller cannot tell this case from a missing answer by
  // the result alone.
  EXPECT_EQ(a.area->GetNodeMachineID(a.raw), "");  // handled here
}

// Sends the same request twice under one fixed hash. The second send succeeds as well, but no
// answer comes of it.
TEST_F(TwoAreas, RepeatedSearchNodeGetsOneReply) {
  const std::string hash(32, '\x7e');
  // Registered before the send: the reply may arrive on another thread at once and would otherwise
  // find no waiter under this hash.
  flood::RegisterRequest(hash);
  ASSERT_TRUE(a.area->Sends().SendP2pMsgEX(MSGID_search_node, b.raw, b.raw, "", hash).has_value());
  auto first = flood::WaitResponse(hash, 3s);
  ASSERT_TRUE(first.has_value());
  // The result has two layers: the outer one tells whether a reply came in time, the inner one
  // whether that reply had content.
  EXPECT_EQ(first->value_or(""), "machineB");

  // The first wait is over, so the hash needs a new waiter. With one in place, silence means that
  // no reply was delivered, not that nobody listened.
  flood::RegisterRequest(hash);
  ASSERT_TRUE(a.area->Sends().SendP2pMsgEX(MSGID_search_node, b.raw, b.raw, "", hash).has_value());
  EXPECT_FALSE(flood::WaitResponse(hash, 500ms).has_value());
}

// Calls the reply handler directly with the same message twice, so that only the handling of
// replies is under test, without a request or a network in between.
TEST_F(TwoAreas, RepeatedSearchNodeReplyWakesNobody) {
  Message m;
  m.Body.emplace();
  m.Body->Hash = std::string(32, '\x21');
  // The reply carries its own hash next to that of the request. Both stay the same in the second
  // call, which makes it a repeat.
  m.Body->ReplyHash = std::string(32, '\x22');
  m.Body->Content = std::string("m1");
  flood::RegisterRequest(*m.Body->Hash);
  a.area->SearchNode_recv(nullptr, {}, m);
  EXPECT_EQ(flood::WaitResponse(*m.Body->Hash, 1s).value().value_or(""), "m1");
  // A fresh waiter stands ready for the second call, so the missing wake-up shows that the handler
  // dropped the repeated reply.
  flood::RegisterRequest(*m.Body->Hash);
  a.area->SearchNode_recv(nullptr, {}, m);
  EXPECT_FALSE(flood::WaitResponse(*m.Body->Hash, 200ms).has_value());
}

// The node asked looks the id up among its own nodes and answers "1" or "0". An unknown id, text
// that is not Base58 and an empty content all get "0" rather than no answer.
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
    // Despite its name, err is a status that holds a value on success; the error is there only
    // when the call failed.
    ASSERT_TRUE(r.err.has_value()) << c.content;
    // The replacement text keeps a reply without content apart from a real "0".
    EXPECT_EQ(r.reply.value_or("<none>"), c.want) << c.content;
  }
  // Only the first case asks for a's id, so its line appears once over all four queries.
  EXPECT_EQ(log.Count("CheckNodeIsOnline nodeId: " + nodestore::address::B58String(a.raw) + ", online: 1"), 1);
}

// Without a sender there is nobody to answer, so the handler logs and returns. It has to do so for
// a message with a hash but no sender, and also for one with no body at all.
TEST_F(TwoAreas, NodeOnlineQueryWithoutSenderIsLoggedAndNotAnswered) {
  engine::testing::LogCapture log;
  Message m;
  m.Body.emplace();
  m.Body->Hash = std::string(32, '\x44');
  b.area->CheckNodeIsOnline(nullptr, {}, m);
  EXPECT_EQ(log.Count("param illegal !!!!!!"), 1);
  Message bare;
  b.area->CheckNodeIsOnline(nullptr, {}, bare);
  // The capture runs through both calls, so the count is the sum of the two.
  EXPECT_EQ(log.Count("param illegal !!!!!!"), 2);
}

TEST_F(TwoAreas, AddressLivenessProbe) {
  // The probe is answered without content, so success is read from err alone: a set err with an
  // empty reply means that the address is alive.
  auto r = a.area->Sends().SendP2pMsgWaitRequest(MSGID_checkAddrOnline, b.raw, "", kCheckAddrOnlineWait);
  EXPECT_TRUE(r.err.has_value());
  EXPECT_FALSE(r.reply.has_value());
}

// The probe's reply updates the node object a already holds, which is why the pointer taken before
// the send can be used to watch the change.
TEST_F(TwoAreas, SuperNodeProbeRefreshesContactTime) {
  auto known = a.area->NodeManager().FindNode(b.raw);
  ASSERT_NE(known, nullptr);
  const auto before = known->GetOnlineTime();
  // Lets the clock move on, so that a refreshed time is strictly later than the one noted before.
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(a.area->Sends().SendSearchSuperMsg(MSGID_checkNodeOnline, b.raw, "").has_value());
  EXPECT_TRUE(Eventually([&] { return known->GetOnlineTime() > before; }));
}

// A reply about a node that is not held must not add it, and content that cannot be decoded must
// be put up with. For the latter, returning normally is the whole expectation.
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

// A routing error comes as a message with a fixed content under the hash of the request. The
// handler turns it into an error for the waiter, who gets kErrRouterErr at once instead of that
// content or a timeout.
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
    // 31 equal bytes and one taken from the low seven bits of the id make a 32-byte hash for each
    // id. An id of 400, for example, would end in byte 16, as 400 - 384 = 16.
    m.Body->Hash = std::string(31, '\x70') + static_cast<char>(id & 0x7f);
    // The content names the id too, so a reply delivered to the wrong waiter would show.
    m.Body->Content = std::string("c") + std::to_string(id);
    flood::RegisterRequest(*m.Body->Hash);
    (*a.area->MessageCenter().router().GetHandler(id))(nullptr, {}, m);
    EXPECT_EQ(flood::WaitResponse(*m.Body->Hash, 1s).value().value_or(""), "c" + std::to_string(id)) << id;
  }
}

TEST_F(TwoAreas, CloseRequestFromStrangerClosesFromWhiteListedKeepsOpen) {
  // a is only a client node of b: the request closes the session.
  auto first = a.area->Sends().SendNeighborMsg(MSGID_ask_close_conn_recv, b.raw, "");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(Eventually([&] { return b.g->GetEngine().GetSessionAll(kArea, a.raw).empty(); }));
  // a's end closes too; until it does, a's send may still take that session.
  EXPECT_TRUE(Eventually([&] { return a.g->GetEngine().GetSessionAll(kArea, b.raw).empty(); }));

  ASSERT_TRUE(a.Dial(b));
  // The entry is made on b, the side that receives the request, and before it is sent, since b
  // decides by its own lists.
  b.area->NodeManager().AddWhiteList(a.raw);
  auto sent = a.area->Sends().SendNeighborMsg(MSGID_ask_close_conn_recv, b.raw, "");
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  // That nothing closes cannot be polled for, so b gets a fixed time in which it would have acted.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(b.g->GetEngine().GetSessionAll(kArea, a.raw).empty());
}

// ---- super white nodes ----

// a and b on the process's super white list for one test.
class WhiteAreas : public TwoAreas {
 protected:
  // The white list belongs to the process, so a single entry is seen by both areas. The base
  // set-up runs first because the entries need peers that are already connected and known.
  void SetUp() override {
    TwoAreas::SetUp();
    for (Peer* p : {&a, &b}) {
      const std::string id = nodestore::address::B58String(p->raw);
      config::SuperWhiteAddress.Store(id, {.Ip = "127.0.0.1", .Port = p->Port(), .Id = id});
    }
  }
  // The list outlives the fixture, so the entries have to go: TwoAreas tests in the same process
  // expect an area that is not listed.
  void TearDown() override {
    for (Peer* p : {&a, &b}) config::SuperWhiteAddress.Delete(nodestore::address::B58String(p->raw));
  }
  static std::string Id(const Peer& p) { return nodestore::address::B58String(p.raw); }
  // Compares raw ids, while the list and the synchroniser sets are keyed by the Base58 form that
  // Id returns.
  static bool Holds(Peer& p, const std::string& raw) {
    for (const auto& n : p.area->NodeManager().GetSuperNode()) {
      if (n->Idinfo.Id == raw) return true;
    }
    return false;
  }
  // An id without a running peer: x exists only as a record in the areas' super node sets.
  const std::string x = std::string(32, '\x31');
};

// A pass first asks the other node for its hash and fetches the list only when the hashes differ.
// One agreeing pass and two differing ones therefore make three hash queries and two list
// requests.
TEST_F(WhiteAreas, HashCheckAsksForTheListOncePerDifferingPass) {
  auto& nm = a.area->NodeManager();
  // Both hold nothing of their own: the hashes agree.
  a.area->TimingMonitorFunc(Id(b));
  nm.AddSuperNode(message_center::testing::SuperRecord(x), Id(a), true, true);
  // Filing a node and building the hash over the set are separate steps; the hash has to be built
  // before the next pass can see a difference.
  nm.BuildSynchronizerSuperNodesHash(Id(a), true);
  for (size_t pass = 1; pass <= 2; ++pass) {
    a.area->TimingMonitorFunc(Id(b));
    // Waits for this pass's request before the next pass starts, so that each request can be
    // matched to its pass.
    ASSERT_TRUE(Eventually([&] { return b.log->Count(message_center::version_p2p, MSGID_GET_CLIENT_SUPER_NODES) == pass; }));
  }
  EXPECT_EQ(b.log->Count(message_center::version_p2p, MSGID_GET_SYNC_HASH), 3u);
  std::this_thread::sleep_for(200ms);  // a third 407 would have come by now
  EXPECT_EQ(b.log->Count(message_center::version_p2p, MSGID_GET_CLIENT_SUPER_NODES), 2u);
}

// When the hash query to a listed node brings no answer, the nodes known only through it are
// dropped.
TEST_F(WhiteAreas, SilentWhiteNodeLosesWhatItSynchronised) {
  const std::string silent = std::string(32, '\x13');  // no session, no route
  a.area->NodeManager().AddSuperNode(message_center::testing::SuperRecord(x), nodestore::address::B58String(silent),
                                     false, true);
  ASSERT_TRUE(Holds(a, x));
  // Nothing else vouches for x, so losing the silent node's set removes x altogether.
  a.area->TimingMonitorFunc(nodestore::address::B58String(silent));
  EXPECT_FALSE(Holds(a, x));
}

// A super node is held as long as one synchroniser still has it. Taking x offline clears it from
// a's own set, leaves it held through b's, and tells b, which had it from a alone and so drops it.
TEST_F(WhiteAreas, OfflineNodeLeavesTheOwnSetAndIsAnnounced) {
  auto& nm = a.area->NodeManager();
  // The hash of an empty set is the reference for "nothing left in the own set", so no number has
  // to be written down here.
  const uint64_t empty = nodestore::SuperNodeSetHash({});
  // x is a's own and also b's, as a sees it; b has it from a.
  nm.AddSuperNode(message_center::testing::SuperRecord(x), Id(a), true, true);
  nm.AddSuperNode(message_center::testing::SuperRecord(x), Id(b), false, true);
  nm.BuildSynchronizerSuperNodesHash(Id(a), true);
  // Built after both entries for x, because GetSuperNodesSyncHash is compared with this state
  // after the node has gone offline.
  nm.BuildAllNodesHash(true);
  b.area->NodeManager().AddSuperNode(message_center::testing::SuperRecord(x), Id(a), false, true);
  const uint64_t all = nm.GetSuperNodesSyncHash();
  // Makes sure that the own set is not empty beforehand; otherwise the comparison after the call
  // would prove nothing.
  ASSERT_NE(nm.GetSynchronizerHash(Id(a)), empty);
  a.area->OffLineNode(nodestore::address::B58String(x));
  // Still held through b: only the own set and its hash change.
  EXPECT_EQ(nm.GetSynchronizerHash(Id(a)), empty);
  EXPECT_TRUE(Holds(a, x));
  EXPECT_EQ(nm.GetSuperNodesSyncHash(), all);
  ASSERT_TRUE(Eventually([&] { return b.log->Count(message_center::version_p2p, MSGID_SYNC_OFFLINE_NODE) == 1; }));
  EXPECT_TRUE(Eventually([&] { return !Holds(b, x); }));
}

// An announced node is filed under the sender, so b's set for a changes, not b's own.
TEST_F(WhiteAreas, OnlineNodeIsFiledUnderItsSynchroniser) {
  const nodestore::Node record = testing::SignedRecord('\x35', "listed");
  ASSERT_TRUE(a.area->Sends().SendP2pMsg(MSGID_SYNC_ONLINE_NODE, b.raw, record.Proto()).err);
  auto& nm = b.area->NodeManager();
  ASSERT_TRUE(Eventually([&] { return Holds(b, record.Idinfo.Id); }));
  // The handler files the node before it builds the synchroniser's hash.
  const uint64_t want = nodestore::SuperNodeSetHash({nodestore::address::B58String(record.Idinfo.Id)});
  EXPECT_TRUE(Eventually([&] { return nm.GetSynchronizerHash(Id(a)) == want; })) << nm.GetSynchronizerHash(Id(a));
  // A record whose signature fails is not filed.
  ASSERT_TRUE(a.area->Sends().SendP2pMsg(MSGID_SYNC_ONLINE_NODE, b.raw,
                                         testing::Forged(testing::SignedRecord('\x36', "forged")).Proto()).err);
  // The count includes the valid announcement from above, so 2 means that the forged one has
  // reached b. The pause after it gives the handler time to finish.
  ASSERT_TRUE(Eventually([&] { return b.log->Count(message_center::version_p2p, MSGID_SYNC_ONLINE_NODE) == 2; }));
  std::this_thread::sleep_for(100ms);
  // Only the valid record is there; the forged one left no entry.
  EXPECT_EQ(nm.GetSuperNode().size(), 1u);
}

// Off the list, nothing of the white nodes' traffic leaves.
TEST_F(TwoAreas, WithoutWhiteListNothingIsSent) {
  a.area->OffLineNode(nodestore::address::B58String(std::string(32, '\x31')));
  // No stop is ever requested on this source, so SyncMonitor has to return because of the list,
  // not because of its token.
  std::stop_source stop;
  a.area->SyncMonitor(stop.get_token());  // not listed: returns at once
  std::this_thread::sleep_for(200ms);
  for (uint64_t id : {MSGID_GET_SYNC_HASH, MSGID_SYNC_ONLINE_NODE, MSGID_SYNC_OFFLINE_NODE, MSGID_GET_CLIENT_SUPER_NODES}) {
    EXPECT_EQ(b.log->Count(message_center::version_p2p, id), 0u) << id;
  }
}

// The same request as in the TwoAreas test, but here b holds a as a logic node instead of a mere
// client, and that alone keeps the session.
TEST(CloseRequest, FromLogicNodeKeepsOpen) {
  Peer a('\x13', "machineC");
  Peer b('\x14', "machineD");
  ASSERT_TRUE(a.Dial(b));
  ASSERT_TRUE(b.area->NodeManager().AddNode(*message_center::testing::SuperRecord(a.raw)));
  // Confirms that AddNode put a into the logic set; as a client node it would have its session
  // closed.
  ASSERT_NE(b.area->NodeManager().FindNodeInLogic(a.raw), nullptr);
  ASSERT_TRUE(a.area->Sends().SendNeighborMsg(MSGID_ask_close_conn_recv, b.raw, "").has_value());
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(b.g->GetEngine().GetSessionAll(kArea, a.raw).empty());
}

// An online announcement reaches the callback only for a super node that is not an app node and
// whose record passes its check. With a proxy set, its address and port must also match one of the
// proxy's two forms.
TEST(OnlineAnnouncement, ProxyFilterAndCheckedRecords) {
  Peer p('\x07', "machine7");
  std::atomic<int> dealt{0};
  p.area->SetNodeOnlineDeal([&](const nodestore::Node&) { ++dealt; });
  // Address, port and flags are filled in after the record has been signed; the cases that expect
  // a call rely on the record still passing its check with them.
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
    // The callback runs within the handler call, so the count can be read at once without polling.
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

// ---- encrypted sends of the facade, through a proxy node ----

// a -- p -- b: a and b each dial p and know only p; p knows both.
class ThreeAreas : public ::testing::Test {
 protected:
  struct Got {
    std::string content, recvProxy, senderProxy, recvMachine;
  };

  // a and b are given no knowledge of each other, so what passes between them has to go through p.
  void SetUp() override {
    ASSERT_TRUE(a.Dial(p));
    ASSERT_TRUE(b.Dial(p));
    a.Know(p);
    b.Know(p);
    p.Know(a);
    p.Know(b);
    auto& mb = b.area->Messaging();
    // The handler runs on b's side while the test thread reads, hence the lock around got. It
    // keeps the head fields as well, so each kind of send can be checked for the proxies and
    // machine id it passed on.
    ASSERT_TRUE(mb.Register_p2pHE(kPlain, [this](engine::Controller*, const engine::Packet&, Message& m) {
      std::lock_guard lock(mu);
      got.push_back({m.Body->GetContent(), m.Head.GetRecvProxyId(), m.Head.GetSenderProxyId(),
                     m.Head.GetRecvMachineID()});
    }));
    // Answers plainly, through its proxy when the request came through one.
    ASSERT_TRUE(mb.Register_p2pHE(kAsk, [this](engine::Controller*, const engine::Packet&, Message& m) {
      const std::string answer = "re:" + m.Body->GetContent();
      // The sender's proxy in the head decides the way back: empty means a direct reply, otherwise
      // the reply goes through p.
      if (m.Head.GetSenderProxyId().empty()) {
        (void)b.area->Messaging().SendP2pReplyMsgHE(m, kAnswer, answer);
      } else {
        (void)b.area->Messaging().SendP2pReplyMsgHEProxy(m, kAnswer, answer, p.raw);
      }
    }));
    // Replies come in the clear, so this handler is registered for plain messages. It hands the
    // content to whoever waits under the hash; without it, the waiting sends would run into their
    // limit.
    ASSERT_TRUE(a.area->Messaging().Register_p2p(kAnswer, [](engine::Controller*, const engine::Packet&, Message& m) {
      (void)flood::ResponseBytes(m.Body->GetHash(), m.Body->Content);
    }));
  }
  // Takes the oldest message out, so each one is seen once; empty when nothing has arrived yet.
  std::optional<Got> Take() {
    std::lock_guard lock(mu);
    if (got.empty()) return std::nullopt;
    Got g = got.front();
    got.erase(got.begin());
    return g;
  }

  static constexpr uint64_t kPlain = 900, kAsk = 901, kAnswer = 902;
  Peer a{'\x41', "machineA"};
  Peer p{'\x42', "machineP"};
  Peer b{'\x43', "machineB"};
  std::mutex mu;
  std::vector<Got> got;  // guarded by mu
};

// Runs each encrypted send and checks three things: what b's handler received, that the contents
// were sealed on the way, and that the waiting forms get their answer back.
TEST_F(ThreeAreas, EveryEncryptedSendOfTheFacade) {
  const std::string kMarker = "c1, in plain text";
  auto& m = a.area->Messaging();
  const std::string P = p.raw;
  struct Case {
    const char* name;
    std::function<utils::Status()> send;
    Got want;
  };
  // The case without content expects one zero byte, not an empty string: that is what the receiver
  // gets when nothing was given.
  const Case cases[] = {
      {"SendP2pMsgHE", [&] { return m.SendP2pMsgHE(kPlain, b.raw, kMarker).err; }, {kMarker, "", "", ""}},
      {"SendP2pMsgHE without content", [&] { return m.SendP2pMsgHE(kPlain, b.raw, std::nullopt).err; },
       {std::string(1, '\0'), "", "", ""}},
      {"SendP2pMsgHEProxy", [&] { return m.SendP2pMsgHEProxy(kPlain, b.raw, P, P, "c2").err; }, {"c2", P, P, ""}},
      {"SendP2pMsgHEProxyMachineID",
       [&] { return m.SendP2pMsgHEProxyMachineID(kPlain, b.raw, P, P, "machineB", "c3").err; },
       {"c3", P, P, "machineB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log keeps counting over all cases, so each case is measured against the count before its
    // own send.
    const size_t sealedBefore = b.log->Count(message_center::version_p2pHE, kPlain);
    ASSERT_TRUE(c.send());
    std::optional<Got> taken;
    // Take removes what it returns, so the predicate stores the message as it tests for it; a
    // second call afterwards would come back empty.
    ASSERT_TRUE(Eventually([&] { return (taken = Take()).has_value(); }));
    const Got g = *taken;
    EXPECT_EQ(g.content, c.want.content);
    EXPECT_EQ(g.recvProxy, c.want.recvProxy);
    EXPECT_EQ(g.senderProxy, c.want.senderProxy);
    EXPECT_EQ(g.recvMachine, c.want.recvMachine);
    EXPECT_EQ(b.log->Count(message_center::version_p2pHE, kPlain), sealedBefore + 1);
  }
  // Only sealed contents crossed the relay and reached b: header and body
  // lengths, the 88-byte header, the body with its 48 bytes. The marker is
  // long enough that sealed bytes never hold it by chance.
  for (const auto* peer : {&p, &b}) {
    for (const auto& seen : peer->log->All()) {
      if (seen.kind != message_center::version_p2pHE || seen.msgId != kPlain) continue;
      // The fixed part is 8 + 88 + 8 + 48 = 152 bytes. "c2" thus makes 154 bytes, the one zero
      // byte 153, and the 17-byte marker 169. Anything shorter than 152 would wrap round to a huge
      // number and fail the check below.
      const size_t body = seen.content.size() - (8 + 88 + 8 + 48);
      EXPECT_TRUE(body == 2 || body == 1 || body == kMarker.size()) << seen.content.size();
      EXPECT_EQ(seen.content.find(kMarker), std::string::npos);
    }
  }
  // b never saw this id as a plain message, so no send fell back to the unsealed form.
  EXPECT_EQ(b.log->Count(message_center::version_p2p, kPlain), 0u);

  struct WaitCase {
    const char* name;
    std::function<message_center::WaitResult()> send;
    std::string want;
  };
  const WaitCase waits[] = {
      {"SendP2pMsgHEWaitRequest", [&] { return m.SendP2pMsgHEWaitRequest(kAsk, b.raw, "w1", 3s); }, "re:w1"},
      {"SendP2pMsgHEProxyWaitRequest", [&] { return m.SendP2pMsgHEProxyWaitRequest(kAsk, b.raw, P, P, "w2", 3s); },
       "re:w2"},
      {"SendP2pMsgHEProxyMachineIDWaitRequest",
       [&] { return m.SendP2pMsgHEProxyMachineIDWaitRequest(kAsk, b.raw, P, P, "machineB", "w3", 3s); }, "re:w3"},
  };
  for (const WaitCase& c : waits) {
    SCOPED_TRACE(c.name);
    message_center::WaitResult r = c.send();
    ASSERT_TRUE(r.err) << r.err.error();
    // sent and stayed tell the two ways of handling apart: here the message left the node, while
    // one to the own id stays.
    EXPECT_TRUE(r.sent);
    EXPECT_FALSE(r.stayed);
    EXPECT_EQ(r.reply.value_or("<none>"), c.want);
  }
  // The replies travelled plainly.
  EXPECT_EQ(a.log->Count(message_center::version_p2p, kAnswer), 3u);
  // The table of waits is shared by the whole process, so a length of 0 shows that each finished
  // wait has removed its entry.
  EXPECT_EQ(flood::GlobalWaits().Length(), 0u);
}

TEST_F(ThreeAreas, EncryptedSendErrors) {
  auto& m = a.area->Messaging();
  // An empty receiver is refused as a bad parameter, in the waiting form as well as in the plain
  // one.
  EXPECT_EQ(m.SendP2pMsgHE(kPlain, "", "c").err.error(), message_center::kErrParamsFail);
  EXPECT_EQ(m.SendP2pMsgHEWaitRequest(kPlain, "", "c", 1s).err.error(), message_center::kErrParamsFail);
  // To the own id: handled here, in the clear.
  std::atomic<int> mine{0};
  // The id differs from kPlain, and the handler sits on a itself. It is registered as encrypted,
  // yet it also gets the message to the own id, which is not sealed.
  ASSERT_TRUE(m.Register_p2pHE(kPlain + 10, [&](engine::Controller*, const engine::Packet&, Message& msg) {
    if (msg.Body->GetContent() == "own") ++mine;
  }));
  auto own = m.SendP2pMsgHE(kPlain + 10, a.raw, "own");
  ASSERT_TRUE(own.err) << own.err.error();
  EXPECT_TRUE(own.stayed);
  // Read without polling: a message to the own id has been handled by the time the send returns.
  EXPECT_EQ(mine.load(), 1);
  // An area without connections.
  Peer lone('\x44', "machineL");
  EXPECT_EQ(lone.area->Messaging().SendP2pMsgHE(kPlain, b.raw, "c").err.error(), message_center::kErrNodeOffline);
  // A waiting send that cannot leave reports the node as offline rather than a timeout.
  EXPECT_EQ(lone.area->Messaging().SendP2pMsgHEProxyWaitRequest(kPlain, b.raw, p.raw, p.raw, "c", 1s).err.error(),
            message_center::kErrNodeOffline);
}

// ---- broadcast, once the store is set ----

TEST(AreaBroadcast, OnOnceTheStoreIsSet) {
  // Declared before the peers, so it is destroyed after them and the directory outlives the stores
  // they hold open in it.
  utils::testutil::TempDir dir("area_broadcast");
  Peer a('\x51', "machineA");
  Peer b('\x52', "machineB");
  ASSERT_TRUE(a.Dial(b));
  a.Know(b);
  b.Know(a);
  std::atomic<int> delivered{0};
  ASSERT_TRUE(b.area->Messaging().Register_multicast(950, [&](engine::Controller*, const engine::Packet&, Message& m) {
    if (m.Body->GetContent() == "to all") ++delivered;
  }));
  // Before the store is set, a broadcast is refused with an error of its own instead of being lost
  // silently.
  EXPECT_EQ(a.area->Messaging().SendMulticastMsg(950, "to all").error(), message_center::kErrNoBroadcast);

  for (Peer* peer : {&a, &b}) {
    // Each peer gets a directory of its own, since LevelDB locks a database for one user at a
    // time.
    auto store = message_center::OpenMessageCache(dir.Sub(peer->machine));
    ASSERT_TRUE(store);
    // OpenMessageCache gives a sole owner; it is moved into a shared pointer because the area
    // shares its store.
    peer->area->SetLevelDB(std::shared_ptr<utils::LevelDB>(std::move(*store)));
  }
  ASSERT_TRUE(a.area->Messaging().SendMulticastMsg(950, "to all"));
  EXPECT_TRUE(Eventually([&] { return delivered.load() == 1; }));
  // This handler is bound together with the broadcast, so it appears only once the store has been
  // set.
  EXPECT_NE(a.area->MessageCenter().router().GetHandler(message_center::MSGID_multicast_return), nullptr);
}

// ---- the virtual-node centre between two areas ----

TEST_F(TwoAreas, TheVnodeCentreAnswersTheStateQueryAndAsksNeighboursEncrypted) {
  ASSERT_NE(a.area->Vc(), nullptr);
  auto r = a.area->Sends().SendP2pMsgWaitRequest(virtual_node::manager::MSGID_vnode_getstate, b.raw, "", 3s);
  ASSERT_TRUE(r.err) << r.err.error();
  // The answer is an eight-byte number with the low byte first: all zero for no virtual nodes, and
  // 02 followed by seven zero bytes after two have been added.
  EXPECT_EQ(r.reply, std::string(8, '\0'));
  const auto own1 = b.area->Vm().AddVnodeByIndex(1);
  ASSERT_TRUE(own1);
  ASSERT_TRUE(b.area->Vm().AddVnodeByIndex(2));
  r = a.area->Sends().SendP2pMsgWaitRequest(virtual_node::manager::MSGID_vnode_getstate, b.raw, "", 3s);
  ASSERT_TRUE(r.err) << r.err.error();
  // The length is given because the text holds zero bytes, at which a plain C string would end.
  EXPECT_EQ(r.reply, std::string("\x02\0\0\0\0\0\0\0", 8));

  b.area->Vc()->Open();
  const auto self = a.area->Vm().AddVnodeByIndex(1);
  ASSERT_TRUE(self);
  // Returns only after the exchange with b, so b's client list can be read right after it. The
  // pair names the asking virtual node first and the one asked second.
  a.area->Vc()->GetRemoteVnodeinfo({virtual_node::FindVnodeVO{*self, *own1}});
  const auto clients = b.area->Vm().GetClientVnodeinfo();
  // Being asked is enough for b to note the asking virtual node as a client.
  EXPECT_TRUE(std::any_of(clients.begin(), clients.end(), [&](const auto& v) { return v.Vid == self->Vid; }));
  EXPECT_EQ(b.log->Count(message_center::version_p2pHE, virtual_node::manager::MSGID_vnode_getNearSuperIP), 1u);
  EXPECT_EQ(b.log->Count(message_center::version_p2p, virtual_node::manager::MSGID_vnode_getNearSuperIP), 0u);
  EXPECT_EQ(a.log->Count(message_center::version_p2p, virtual_node::manager::MSGID_vnode_getNearSuperIP_recv), 1u);
}

// ---- destroy in flight ----

TEST(AreaDestroy, MidFlightLeavesNoTask) {
  // Held by pointer so that each peer can be destroyed at a chosen point in the test, a first and
  // b later.
  auto a = std::make_unique<Peer>('\x21', "machineX");
  auto b = std::make_unique<Peer>('\x22', "machineY");
  ASSERT_TRUE(a->Dial(*b));
  a->Know(*b);
  b->Know(*a);
  // Virtual nodes with their search tasks running, waiting for convergence.
  a->area->Vm().IsOpen();
  a->area->Vm().SetupVnodeNumber(3);
  // The centre open, its neighbour query waiting on b's empty answer.
  a->area->Vc()->Open();
  const auto bOwn = b->area->Vm().AddVnodeByIndex(1);
  ASSERT_TRUE(bOwn);
  const auto aOwn = a->area->Vm().AddVnodeByIndex(4);
  ASSERT_TRUE(aOwn);
  // The centre's query waits under the two virtual-node ids joined, asker first. The key is built
  // here to find that wait before the destroy and to miss it after.
  const std::string queryKey = aOwn->Vid + bOwn->Vid;
  // Put in the queue for the centre's own loop to pick up, so the wait hangs in the centre and not
  // in this thread.
  ASSERT_EQ(a->area->Vm().GetFindVnodeChan()->TryPush({virtual_node::FindVnodeVO{*aOwn, *bOwn}}),
            virtual_node::FindNearQueue::PushResult::kOk);
  std::vector<std::future<bool>> converged;
  for (int i = 0; i < 3; ++i) {
    converged.push_back(std::async(std::launch::async, [&] { return a->area->WaitAutonomyFinish({}); }));
  }
  // Requests to b that b never answers (no handler for the id), routed and
  // to the neighbour.
  auto pending = std::async(std::launch::async, [&] {
    return a->area->Sends().SendP2pMsgWaitRequest(112, b->raw, "", 8s);
  });
  auto pendingNeighbour = std::async(std::launch::async, [&] {
    return a->area->Sends().SendNeighborMsgWaitRequest(112, b->raw, "", 8s);
  });
  // Both requests have to be waiting before the destroy; one that started later would test
  // something else.
  ASSERT_TRUE(Eventually([&] { return a->area->Sends().OpenWaits() == 2; }));
  // Queries keep b's handlers busy while a goes.
  std::atomic<bool> stopQueries{false};
  std::thread queries([&] {
    while (!stopQueries) (void)b->area->GetNodeMachineID(a->raw);
  });
  std::this_thread::sleep_for(100ms);
  // The last thing to come into flight is the centre's own query; from here on each kind of wait
  // is open.
  ASSERT_TRUE(Eventually([&] { return flood::GlobalWaits().FindRequest(queryKey); }));
  // A plain pointer, to watch the loops after the destroy. It stays usable because a still holds
  // the area until its reset further down.
  auto* centre = a->area->Vc();

  // Holds no ownership, so it can show later whether a task still keeps the area alive.
  std::weak_ptr<Area> gone = a->area;
  a->area->DestroyByGlobal(a->g.get());
  EXPECT_TRUE(Eventually([&] { return centre->RunningLoops() == 0; }));
  EXPECT_FALSE(flood::GlobalWaits().FindRequest(queryKey));
  for (auto& f : converged) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(f.get());
  }
  EXPECT_TRUE(a->g->GetEngine().GetSessionAll(kArea, b->raw).empty());
  // The destroyed area ends its waits rather than leaving them to their
  // limits.
  auto r = pending.get();
  ASSERT_FALSE(r.err.has_value());
  // The error names the destruction, which a wait that had run out its 8 s would not do.
  EXPECT_EQ(r.err.error(), message_center::kErrAreaDestroyed);
  auto n = pendingNeighbour.get();
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), message_center::kErrAreaDestroyed);
  stopQueries = true;
  // b's query in flight to the gone a would wait out its limit; b's
  // destruction ends it.
  b->area->Destroy();
  queries.join();
  a.reset();
  // Checked without polling: once the peer is gone, no leftover task or callback may own the area.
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
}  // namespace area_test
}  // namespace rive2duraz
