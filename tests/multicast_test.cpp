// Broadcast by announcement and pull between engines over 127.0.0.1: the
// announcers A1..A4 each dial the puller X, an app-side node that is not a
// super node (so it never announces onwards).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rive2duraz/config/config.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/message_center/message_cache.h"
#include "rive2duraz/message_center/multicast.h"
#include "rive2duraz/message_center/sender_proof.h"
#include "rive2duraz/message_center/testing/area_node.h"
#include "utils/testing/temp_dir.h"

namespace rive2duraz::message_center {
namespace multicast_test {
namespace {

using namespace std::chrono_literals;
using engine::testing::Eventually;

const std::string kArea(32, 'c');
constexpr uint64_t kBroadcastId = 900;

std::string Id(uint8_t first) {
  std::string id(32, '\0');
  id[0] = static_cast<char>(first);
  return id;
}

struct Node : testing::AreaNode {
  Node(const std::string& raw, const std::string& machine, const utils::testutil::TempDir& dir,
       MulticastSettings settings = {.pullWait = 300ms, .confirmWait = 3s, .slots = 0})
      : AreaNode(kArea, raw, machine, &waits),
        cache(*OpenMessageCache(dir.Sub(machine))),
        multicast(routing, sends, centre->router(), *cache, settings) {
    multicast.Init(*centre);
    centre->router().Register(
        kBroadcastId,
        [this](engine::Controller*, const engine::Packet& p, Message& m) {
          std::lock_guard lock(mu);
          delivered.push_back(m.Body->GetContent());
          proven.push_back(SenderProven(p, m));
        },
        false);
  }
  std::vector<std::string> Delivered() {
    std::lock_guard lock(mu);
    return delivered;
  }

  GlobalReplyWaits waits;
  std::unique_ptr<utils::LevelDB> cache;
  Multicast multicast;
  std::mutex mu;
  std::vector<std::string> delivered;  // guarded by mu
  std::vector<bool> proven;            // guarded by mu: whether each delivery proved its head's sender
};

class MulticastArea : public ::testing::Test {
 protected:
  void SetUp() override {
    x_ = std::make_unique<Node>(Id(0x10), "machineX", dir_);
    x_->nodes.NodeSelf()->SetIsSuper(false);
    for (uint8_t i = 1; i <= 4; ++i) {
      announcers_.push_back(std::make_unique<Node>(Id(static_cast<uint8_t>(0x20 + i)), "machinA" + std::to_string(i), dir_));
      ASSERT_TRUE(announcers_.back()->Dial(*x_));
    }
  }
  void TearDown() override {
    announcers_.clear();
    x_.reset();
  }

  // A message of A1's, cached by the given announcers; its hash.
  std::string Cache(const std::vector<Node*>& at, const std::string& content, bool tamper = false) {
    Message m;
    announcers_[0]->sends.SetSenderFields(m.Head);
    m.Body.emplace();
    m.Body->MessageId = kBroadcastId;
    m.Body->Content = content;
    m.BuildHash();
    const std::string hash = m.Body->GetHash();
    // A holder that hands over something else under the announced hash.
    if (tamper) m.Body->Content = "forged";
    go_protos::MessageMulticast record;
    record.Head = HeadProto(m.Head);
    record.Body = BodyProto(*m.Body);
    for (Node* n : at) EXPECT_TRUE(AddMessageCache(hash, record, *n->cache));
    return hash;
  }
  int PullsServed() const {
    int n = 0;
    for (const auto& a : announcers_) n += a->multicast.PullsServed();
    return n;
  }

  utils::testutil::TempDir dir_{"multicast"};
  std::unique_ptr<Node> x_;
  std::vector<std::unique_ptr<Node>> announcers_;
};

TEST_F(MulticastArea, ThreeAnnouncersGiveOnePullAndOneDeliveryAndAreAllAcknowledged) {
  std::vector<Node*> three = {announcers_[0].get(), announcers_[1].get(), announcers_[2].get()};
  const std::string hash = Cache(three, "news");
  // Each announces to X as a white-list node, so each waits for X's 211.
  std::vector<std::thread> threads;
  std::atomic<int> confirmed{0};
  for (Node* a : three) {
    threads.emplace_back([&, a] {
      if (a->multicast.BroadcastsAll(version_multicast, 0, {x_->raw}, {}, {}, hash)) ++confirmed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(confirmed.load(), 3);
  ASSERT_TRUE(Eventually([&] { return x_->Delivered().size() == 1; }));
  EXPECT_EQ(x_->Delivered()[0], "news");
  EXPECT_EQ(PullsServed(), 1);
  EXPECT_TRUE(FindMessageCacheByHash(hash, *x_->cache));

  // Announced again: X has it cached, answers 211 at once, delivers nothing.
  EXPECT_TRUE(announcers_[3]->multicast.BroadcastsAll(version_multicast, 0, {x_->raw}, {}, {}, hash));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(x_->Delivered().size(), 1u);
  EXPECT_EQ(PullsServed(), 1);
  EXPECT_EQ(x_->multicast.HolderCount(), 0u);
}

TEST_F(MulticastArea, APulledMessageWithAnotherHashIsRefusedAndTheIdlePullerGivesUp) {
  const std::string hash = Cache({announcers_[3].get()}, "genuine", true);
  EXPECT_TRUE(announcers_[3]->multicast.BroadcastsAll(version_multicast, 0, {}, {x_->raw}, {}, hash));
  ASSERT_TRUE(Eventually([&] { return PullsServed() == 1; }));
  // No other holder: after the fallback time the puller gives up.
  ASSERT_TRUE(Eventually([&] { return x_->multicast.HolderCount() == 0; }));
  EXPECT_TRUE(x_->Delivered().empty());
  EXPECT_FALSE(FindMessageCacheByHash(hash, *x_->cache));

  // A genuine holder announcing later is pulled afresh and delivered.
  const std::string again = Cache({announcers_[0].get()}, "genuine");
  EXPECT_TRUE(announcers_[0]->multicast.BroadcastsAll(version_multicast, 0, {x_->raw}, {}, {}, again));
  ASSERT_TRUE(Eventually([&] { return x_->Delivered().size() == 1; }));
}

TEST_F(MulticastArea, SendMulticastMsgReachesTheClientNodes) {
  announcers_[0]->Know(*x_);
  EXPECT_TRUE(announcers_[0]->multicast.SendMulticastMsg(kBroadcastId, "hello"));
  ASSERT_TRUE(Eventually([&] { return x_->Delivered().size() == 1; }));
  EXPECT_EQ(x_->Delivered()[0], "hello");
  // Any node can originate a broadcast naming whom it likes: its head's
  // sender is proven to no handler.
  std::lock_guard lock(x_->mu);
  EXPECT_EQ(x_->proven, std::vector<bool>{false});
}

// A pull that is never answered ends with Stop, not at its limit, and so
// does the destruction that waits for it.
TEST_F(MulticastArea, StopEndsAPullInFlight) {
  auto slow = std::make_unique<Node>(Id(0x30), "machineS", dir_,
                                     MulticastSettings{.pullWait = 120s, .confirmWait = 120s, .slots = 0});
  slow->nodes.NodeSelf()->SetIsSuper(false);
  ASSERT_TRUE(announcers_[0]->Dial(*slow));
  engine::testing::LogCapture log;
  // Announced by a node that does not hold it: the pull stays unanswered.
  const std::string hash(32, '\x5e');
  EXPECT_TRUE(announcers_[0]->multicast.BroadcastsAll(version_multicast, 0, {}, {slow->raw}, {}, hash));
  ASSERT_TRUE(Eventually([&] { return log.Count("get multicast message :") >= 1; }));
  ASSERT_EQ(slow->multicast.HolderCount(), 1u);
  slow->multicast.Stop();
  ASSERT_TRUE(Eventually([&] { return slow->multicast.HolderCount() == 0; }));
  auto ended = std::async(std::launch::async, [&] { slow.reset(); });
  EXPECT_EQ(ended.wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace multicast_test
}  // namespace rive2duraz::message_center
