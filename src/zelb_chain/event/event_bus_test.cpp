#include "zelb_chain/event/event_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "rive2duraz/engine/testing/eventually.h"
#include "utils/sync.h"

namespace zelb_chain::event {
namespace {

using namespace std::chrono_literals;
using rive2duraz::engine::testing::Eventually;

class Counter : public Subscriber {
 public:
  void OnExit() override { exits++; }
  void OnListen(const Event& e) override {
    std::lock_guard l(mu);
    seen[std::any_cast<int>(e.Payload)]++;
    topics.push_back(e.Topic);
    threads.insert(std::this_thread::get_id());
    got++;
  }
  int Count(int v) {
    std::lock_guard l(mu);
    return seen[v];
  }

  std::atomic<int> exits{0};
  std::atomic<int> got{0};
  std::mutex mu;
  std::map<int, int> seen;            // guarded by mu
  std::vector<std::string> topics;    // guarded by mu
  std::set<std::thread::id> threads;  // guarded by mu
};

// Holds the bus's first take until released. The test and the bus's hook
// own it together, so a topic task that outlives a failed assertion still
// finds it; `GateOpener` releases it on every way out of the test.
struct FirstTakeGate {
  utils::Latch release;
  std::atomic<int> takes{0};
};
struct GateOpener {
  std::shared_ptr<FirstTakeGate> gate;
  ~GateOpener() { gate->release.Set(); }
};
BusHooks HoldFirstTake(const std::shared_ptr<FirstTakeGate>& gate) {
  BusHooks hooks;
  hooks.BeforeTake = [gate] {
    if (gate->takes++ == 0) gate->release.Wait();
  };
  return hooks;
}

TEST(ChainEventBus, DeliversToEachSubscriberOnce) {
  auto bus = NewEventBus();
  auto s1 = std::make_shared<Counter>(), s2 = std::make_shared<Counter>();
  bus->Subscriber("a", s1);
  bus->Subscriber("a", s1);  // the same object: one entry
  bus->Subscriber("a", s2);
  bus->Publish("a", 7);
  ASSERT_TRUE(Eventually([&] { return s1->got == 1 && s2->got == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s1->Count(7), 1);
  EXPECT_EQ(s2->Count(7), 1);
  {
    std::lock_guard l(s1->mu);
    EXPECT_EQ(s1->topics, std::vector<std::string>{"a"});
    EXPECT_FALSE(s1->threads.contains(std::this_thread::get_id()));  // never on the publisher's thread
  }
  // An equal but distinct subscriber is another one.
  auto s3 = std::make_shared<Counter>();
  bus->Subscriber("a", s3);
  bus->UnSubscriber("a", std::make_shared<Counter>());  // not subscribed: nothing changes
  bus->UnSubscriber("b", s1);                           // unknown topic
  bus->Publish("a", 8);
  ASSERT_TRUE(Eventually([&] { return s1->got == 2 && s2->got == 2 && s3->got == 1; }));
  // Events of a topic nobody subscribed to are dropped at once.
  for (int k = 0; k < 20'000; ++k) bus->Publish("nobody", k);
  bus->UnSubscriber("a", s2);
  bus->Publish("a", 9);
  ASSERT_TRUE(Eventually([&] { return s1->got == 3 && s3->got == 2; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s2->got, 2);
  EXPECT_EQ(s1->Count(9), 1);
}

TEST(ChainEventBus, TopicsWithoutListenersDoNotBlock) {
  auto bus = NewEventBus();
  auto s = std::make_shared<Counter>();
  bus->Subscriber("a", s);
  bus->UnSubscriber("a", s);
  bus->Subscriber("", s);
  // More than a queue's worth each: the topic tasks keep taking them.
  for (int k = 0; k < static_cast<int>(defaultEventBufferSize) + 2048; ++k) {
    bus->Publish("a", k);
    bus->Publish("", k);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s->got, 0);
}

TEST(ChainEventBus, FullQueueHoldsThePublisher) {
  auto gate = std::make_shared<FirstTakeGate>();
  GateOpener opener{gate};
  auto bus = NewEventBus(HoldFirstTake(gate));
  auto s = std::make_shared<Counter>();
  bus->Subscriber("a", s);
  ASSERT_TRUE(Eventually([&] { return gate->takes.load() == 1; }));
  for (int k = 0; k < static_cast<int>(defaultEventBufferSize); ++k) bus->Publish("a", k);
  std::atomic<bool> done{false};
  std::thread late([&] {
    bus->Publish("a", -1);
    done = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done.load());
  gate->release.Set();
  late.join();
  EXPECT_TRUE(done.load());
  // Each event is a pool task, and one more per subscriber: room for a
  // loaded machine under ThreadSanitizer.
  ASSERT_TRUE(Eventually([&] { return s->got == static_cast<int>(defaultEventBufferSize) + 1; }, 60s));
  EXPECT_EQ(s->Count(-1), 1);
}

TEST(ChainEventBus, CloseWaitsForEveryWaitingPublisher) {
  auto gate = std::make_shared<FirstTakeGate>();
  GateOpener opener{gate};
  auto bus = NewEventBus(HoldFirstTake(gate));
  auto s = std::make_shared<Counter>();
  bus->Subscriber("a", s);
  ASSERT_TRUE(Eventually([&] { return gate->takes.load() == 1; }));
  for (int k = 0; k < static_cast<int>(defaultEventBufferSize); ++k) bus->Publish("a", k);
  std::atomic<int> published{0};
  std::vector<std::jthread> ts;
  for (int k = 0; k < 3; ++k) {
    ts.emplace_back([&, k] {
      bus->Publish("a", -1 - k);
      published++;
    });
  }
  std::this_thread::sleep_for(50ms);
  std::atomic<bool> closed{false};
  ts.emplace_back([&] {
    bus->Close();
    closed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(published.load(), 0);
  EXPECT_FALSE(closed.load());
  gate->release.Set();
  ts.clear();  // joins: every publisher got room, then Close went through
  EXPECT_EQ(published.load(), 3);
  EXPECT_TRUE(closed.load());
  ASSERT_TRUE(Eventually([&] { return s->exits == 1; }));
}

TEST(ChainEventBus, CloseSendsOneExitPerTopicMembership) {
  auto bus = NewEventBus();
  auto s1 = std::make_shared<Counter>(), s2 = std::make_shared<Counter>();
  bus->Subscriber("A", s1);
  bus->Subscriber("A", s2);
  bus->Subscriber("B", s2);
  bus->Close();
  bus->Close();  // does nothing
  ASSERT_TRUE(Eventually([&] { return s1->exits == 1 && s2->exits == 2; }));
  // Closed: nothing queued, nobody added.
  auto late = std::make_shared<Counter>();
  bus->Subscriber("A", late);
  bus->Subscriber("C", late);
  bus->UnSubscriber("A", s1);
  bus->Publish("A", 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s1->exits, 1);
  EXPECT_EQ(s2->exits, 2);
  EXPECT_EQ(late->exits, 0);
  EXPECT_EQ(s1->got + s2->got + late->got, 0);
}

TEST(ChainEventBus, BusWithoutSubscribersClosesQuietly) {
  auto bus = NewEventBus();
  bus->Publish("a", 1);
  bus->Close();
  bus->Close();
  bus.reset();  // and dropping an open bus closes it
  auto other = NewEventBus();
  auto s = std::make_shared<Counter>();
  other->Subscriber("x", s);
  other.reset();
  ASSERT_TRUE(Eventually([&] { return s->exits == 1; }));
}

TEST(ChainEventBus, ConcurrentPublishersAndSubscribers) {
  constexpr int kThreads = 16, kEach = 200;
  auto bus = NewEventBus();
  std::vector<std::shared_ptr<Counter>> subs(kThreads);
  for (auto& s : subs) s = std::make_shared<Counter>();
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) ts.emplace_back([&, t] { bus->Subscriber("t", subs[t]); });
  }
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int k = 0; k < kEach; ++k) bus->Publish("t", t * kEach + k);
      });
    }
  }
  ASSERT_TRUE(Eventually(
      [&] {
        for (auto& s : subs) {
          if (s->got < kThreads * kEach) return false;
        }
        return true;
      },
      30s));
  std::this_thread::sleep_for(20ms);
  for (auto& s : subs) {
    std::lock_guard l(s->mu);
    ASSERT_EQ(s->seen.size(), static_cast<size_t>(kThreads * kEach));
    for (auto& [v, n] : s->seen) ASSERT_EQ(n, 1) << v;
  }
  bus->Close();
  ASSERT_TRUE(Eventually([&] {
    for (auto& s : subs) {
      if (s->exits != 1) return false;
    }
    return true;
  }));
}

}  // namespace
}  // namespace zelb_chain::event
