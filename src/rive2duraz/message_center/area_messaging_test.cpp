/*
 * Checks the area's messaging operations from the outside by looking at what reaches the wire, the
 * searcher and the log. Each test builds its own Area, in which AreaMessaging sits on a recording
 * fixture and a fake searcher, with neither broadcast nor channel. A send is followed by Take,
 * which yields the recorded message, so a message left untaken would spoil the later check that
 * nothing was sent. Node events run in tasks of their own, so that test waits for its counters
 * instead of reading them at once.
 */
#include "rive2duraz/message_center/area_messaging.h"

#include <gtest/gtest.h>

#include <atomic>

#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/message_center/testing/recording_node.h"
#include "rive2duraz/protos/vnode.pb.h"

namespace rive2duraz::message_center {
namespace {

using engine::testing::Eventually;
using engine::testing::LogCapture;
using testing::Fixture;
using testing::Num;
using testing::Request;

// Answers with whatever the test has put into answer and keeps the last oneByOne and count it was
// given. Untouched, it reports a search that succeeded and found nothing. The ids and proxies are
// not recorded.
struct FakeSearcher : VnodeSearcher {
  utils::Result<std::optional<std::string>> answer = std::optional<std::string>();
  bool lastOneByOne = false;
  uint16_t lastCount = 0;
  utils::Result<std::optional<std::string>> SearchVnodeId(const std::string&, const std::string&, const std::string&,
                                                          bool oneByOne, uint16_t count) override {
    lastOneByOne = oneByOne;
    lastCount = count;
    return answer;
  }
};

// The order of the members matters: area refers to f and searcher, so it must come after both, to
// be built last and destroyed first. The null is the broadcaster, and the channel is left at its
// default of null.
struct Area {
  Fixture f;
  FakeSearcher searcher;
  AreaMessaging area{testing::kSendArea, f.engine, f.router, f.sends, nullptr, &searcher};
};

// Three outcomes are covered: a reserved id, a fresh id, and an id already taken under another
// kind's name.
TEST(AreaMessaging, RegistrationIsForApplicationIdsWhateverTheKindInTheName) {
  Area a;
  LogCapture log;
  auto h = [](engine::Controller*, const engine::Packet&, Message&) {};
  EXPECT_FALSE(a.area.Register_p2p(500, h));
  // Checks the exact line and that it appears once, so a change to the wording in the router shows
  // up here.
  EXPECT_EQ(log.Count("!!! Msg id [1-700] are reserved for p2p, check your register msg id, cur register msg id is: [500]"),
            1);
  EXPECT_TRUE(a.area.Register_p2p(7000, h));
  EXPECT_FALSE(a.area.Register_neighbor(7000, h));  // one table for every kind
  EXPECT_TRUE(a.area.Register_vnode_p2pHE(7001, h));
}

// Pins the forwards whose target cannot be told from the method's name. Each one is judged by the
// kind, the destination and the head of the recorded message.
TEST(AreaMessaging, FormsThatForwardElsewhere) {
  Area a;
  // Search-all travels as a search for a super node and refuses the own id.
  EXPECT_EQ(a.area.SendSearchAllMsg(900, Num(200), "c").error(), kErrSentToMyself);
  ASSERT_TRUE(a.area.SendSearchAllMsg(900, Num(10), "c"));
  EXPECT_EQ(a.f.Take()->kind, version_search_super);

  // The proxy form of the search reply ignores the proxy id; the p2p one
  // puts it into the head.
  ASSERT_TRUE(a.area.SendSearchSuperReplyMsgProxy(Request(), 901, "c", Num(12)));
  auto plain = a.f.Take();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->to, Num(10));
  // Absent altogether, not merely empty: the proxy id given in the call has left no trace in the
  // head.
  EXPECT_FALSE(plain->head.SenderProxyId);
  ASSERT_TRUE(a.area.SendP2pReplyMsgProxy(Request(), 901, "c", Num(12)));
  auto proxied = a.f.Take();
  ASSERT_TRUE(proxied);
  EXPECT_EQ(proxied->head.SenderProxyId, Num(12));

  // Replies to encrypted requests are the plain replies, kind 5.
  ASSERT_TRUE(a.area.SendP2pReplyMsgHE(Request(), 901, "c"));
  auto he = a.f.Take();
  ASSERT_TRUE(he);
  EXPECT_EQ(he->kind, version_p2p);
  EXPECT_FALSE(he->head.SenderProxyId);
  ASSERT_TRUE(a.area.SendP2pReplyMsgHEProxy(Request(), 901, "c", Num(12)));
  auto heProxied = a.f.Take();
  ASSERT_TRUE(heProxied);
  EXPECT_EQ(heProxied->kind, version_p2p);
  EXPECT_EQ(heProxied->head.SenderProxyId, Num(12));

  // Without the channel the encrypted sends send nothing.
  EXPECT_EQ(a.area.SendP2pMsgHE(900, Num(10), "c").err.error(), kErrNoChannel);
  EXPECT_EQ(a.area.SendP2pMsgHEWaitRequest(900, Num(10), "c", std::chrono::seconds(1)).err.error(), kErrNoChannel);
  EXPECT_EQ(a.area.SendP2pMsgHEProxy(900, Num(10), Num(11), "", "c").err.error(), kErrNoChannel);
  EXPECT_EQ(a.area.SendP2pMsgHEProxyMachineIDWaitRequest(900, Num(10), Num(11), "", "mR", "c", std::chrono::seconds(1))
                .err.error(),
            kErrNoChannel);
  // This proves something only because each message sent above has already been taken.
  EXPECT_FALSE(a.f.Take());

  // The machine-id form with an empty machine id is the proxy form.
  ASSERT_TRUE(a.area.SendP2pMsgProxy(900, Num(10), Num(11), "", "c").err);
  auto p1 = a.f.Take();
  ASSERT_TRUE(a.area.SendP2pMsgProxyMachineID(900, Num(10), Num(11), "", "", "c").err);
  auto p2 = a.f.Take();
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(p1->to, p2->to);
  EXPECT_EQ(p1->kind, p2->kind);
  // Comparing the encoded heads covers each encoded field at once, including an empty machine id
  // that one form might write and the other leave out.
  EXPECT_EQ(HeadProto(p1->head), HeadProto(p2->head));
}

// The plain searches hand the searcher's bytes through, while the one-by-one searches decode them.
// Both ways share the one fake, whose answer is changed between the steps.
TEST(AreaMessaging, VirtualIdSearches) {
  Area a;
  auto none = a.area.SearchVnodeId(Num(60));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The caller gave no count: 1 is what the plain search fills in.
  EXPECT_EQ(a.searcher.lastCount, 1);
  EXPECT_FALSE(a.searcher.lastOneByOne);

  a.searcher.answer = std::optional<std::string>(Num(61));
  auto found = a.area.SearchVnodeIdProxy(Num(60), Num(11), Num(12));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, Num(61));

  go_protos::VnodeinfoRepeated list;
  for (uint8_t i : {1, 2}) {
    go_protos::Vnodeinfo v;
    v.Nid = Num(i);
    v.Index = i;
    // Nid, Index and Vid get different values, so a mix-up in the conversion shows. For i = 2 they
    // are Num(2), 2 and Num(52), which are the values checked below on the second entry.
    v.Vid = Num(static_cast<uint8_t>(i + 50));
    list.Vnodes.push_back(v);
  }
  a.searcher.answer = std::optional<std::string>(list.Marshal());
  auto ring = a.area.SearchVnodeIdOnebyone(Num(60), 3);
  ASSERT_TRUE(ring);
  ASSERT_EQ(ring->size(), 2u);
  EXPECT_EQ((*ring)[1].Nid, Num(2));
  EXPECT_EQ((*ring)[1].Index, 2u);
  EXPECT_EQ((*ring)[1].Vid, Num(52));
  // The count of 3 is handed on as given, though the answer lists only two nodes.
  EXPECT_EQ(a.searcher.lastCount, 3);
  EXPECT_TRUE(a.searcher.lastOneByOne);

  LogCapture log;
  // These bytes do not parse as the list. Both forms must then fail, and each must log under its
  // own name.
  a.searcher.answer = std::optional<std::string>(std::string("\x0a\x05", 2));
  EXPECT_FALSE(a.area.SearchVnodeIdOnebyone(Num(60), 3));
  EXPECT_EQ(log.Count("SearchVnodeIdOnebyone can not parse proto:"), 1);
  EXPECT_FALSE(a.area.SearchVnodeIdOnebyoneProxy(Num(60), "", "", 3));
  EXPECT_EQ(log.Count("SearchVnodeIdOnebyoneProxy can not parse proto:"), 1);
}

TEST(AreaMessaging, NodeEventsReachEveryRegisteredHandlerEachTime) {
  Area a;
  // The handlers run on other threads, hence the atomics.
  std::atomic<int> closed{0}, closed2{0}, fresh{0};
  std::atomic<int64_t> version{0};
  auto onClosed = [&](const std::string&, const std::string&, const std::string&) { ++closed; };
  a.area.Register_nodeClosedCallback(onClosed);
  a.area.Register_nodeClosedCallback(onClosed);  // twice: called twice
  a.area.Register_nodeClosedCallback2([&](const std::string&, const std::string&, const std::string&, int64_t v) {
    ++closed2;
    version = v;
  });
  a.area.Register_nodeNewConnCallback([&](const std::string&, const std::string&, const std::string&) { ++fresh; });
  a.area.Dispatch(AreaMessaging::NodeEvent::kClosed, Num(10), "mR", "dev", 7);
  EXPECT_TRUE(Eventually([&] { return closed.load() == 2 && closed2.load() == 1; }));
  EXPECT_EQ(version.load(), 7);
  // The handler for new connections must stay untouched by a closing event.
  EXPECT_EQ(fresh.load(), 0);

  a.area.Register_versionCallback([](const engine::SessionPtr&, uint32_t) -> utils::Status { return {}; });
  // The callback ends up in the engine under the area's name and not in AreaMessaging.
  EXPECT_TRUE(a.f.engine.GetVersionCallback(testing::kSendArea));
}

}  // namespace
}  // namespace rive2duraz::message_center
