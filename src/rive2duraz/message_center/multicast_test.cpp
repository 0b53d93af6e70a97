#include "rive2duraz/message_center/multicast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "rive2duraz/engine/testing/fake_session.h"
#include "rive2duraz/message_center/message_cache.h"
#include "utils/testing/temp_dir.h"
#include "rive2duraz/message_center/testing/recording_node.h"

namespace rive2duraz::message_center {
namespace {

using namespace std::chrono_literals;

const std::string kMulticastArea(32, 'm');

using testing::Num;

// Each send takes a while; counts frames and how many run at once.
struct SlowSession : engine::testing::FakeSession {
  SlowSession(uint64_t index, const std::string& name, std::atomic<int>& running, std::atomic<int>& peak)
      : FakeSession(index, kMulticastArea, name), running(running), peak(peak) {}
  utils::Status Send(uint64_t, std::optional<std::string_view>, std::optional<std::string_view>,
                     std::chrono::nanoseconds) override {
    const int now = ++running;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(30ms);
    --running;
    ++frames;
    return {};
  }
  std::atomic<int>& running;
  std::atomic<int>& peak;
  std::atomic<int> frames{0};
};

struct MulticastFixture {
  MulticastFixture()
      : engine(engine::B58String(Num(200))),
        nodes(Own()),
        routing(kMulticastArea, nodes, engine, nullptr),
        sends(routing, *centre),
        cache(*OpenMessageCache(dir.path())),
        multicast(routing, sends, router, *cache, MulticastSettings{.pullWait = 200ms, .confirmWait = 200ms, .slots = 2}) {
    for (uint8_t id = 1; id <= 6; ++id) {
      auto s = std::make_shared<SlowSession>(id, Num(id), running, peak);
      engine.sessionStore().addSession(Num(id), s, "", kMulticastArea);
      sessions[id] = s;
    }
  }
  static nodestore::NodePtr Own(uint8_t id = 200) {
    auto n = std::make_shared<nodestore::Node>();
    n->Idinfo.Id = Num(id);
    return n;
  }

  utils::testutil::TempDir dir{"multicast"};
  engine::Engine engine;
  nodestore::NodeManager nodes;
  std::shared_ptr<MessageCenter> centre = MessageCenter::NewMessageCenter(kMulticastArea, {});
  Router& router = centre->router();
  Routing routing;
  Sends sends;
  std::unique_ptr<utils::LevelDB> cache;
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::map<uint8_t, std::shared_ptr<SlowSession>> sessions;
  Multicast multicast;
};

TEST(Multicast, AnnouncementsRunOnTheSlotsOncePerNode) {
  MulticastFixture f;
  // Six nodes (one of them twice, this node's own id too): each hears the
  // hash once, at most two at a time.
  utils::Status st = f.multicast.BroadcastsAll(version_multicast, 0, {}, {Num(1), Num(2), Num(3), Num(200), Num(4)},
                                               {Num(4), Num(5), Num(6), Num(1)}, std::string(32, 'H'));
  EXPECT_TRUE(st);
  for (auto& [id, s] : f.sessions) EXPECT_EQ(s->frames.load(), 1) << int(id);
  EXPECT_EQ(f.peak.load(), 2);
  EXPECT_EQ(f.multicast.MaxInFlight(), 2u);
}

TEST(Multicast, AnUnconfirmedWhiteListNodeIsAWaitTimeoutAfterAllOthers) {
  MulticastFixture f;
  // Node 9 has no connection; node 1 never acknowledges.
  utils::Status st =
      f.multicast.BroadcastsAll(version_multicast, 0, {Num(9), Num(1)}, {Num(2)}, {Num(3)}, std::string(32, 'H'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), config::ERROR_wait_msg_timeout);
  EXPECT_EQ(f.sessions[1]->frames.load(), 1);
  EXPECT_EQ(f.sessions[2]->frames.load(), 1);
  EXPECT_EQ(f.sessions[3]->frames.load(), 1);
}

TEST(Multicast, ACacheThatCannotStoreAnnouncesNothing) {
  MulticastFixture f;
  f.nodes.AddNodesClient(*MulticastFixture::Own(1));
  f.cache->Close();
  EXPECT_TRUE(f.multicast.SendMulticastMsg(900, "c"));
  for (auto& [id, s] : f.sessions) EXPECT_EQ(s->frames.load(), 0);
}

}  // namespace
}  // namespace rive2duraz::message_center
