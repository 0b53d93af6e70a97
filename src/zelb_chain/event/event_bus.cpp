/*
 * Fans events out by topic through pool tasks. Publishing puts an event in its topic's queue; the
 * topic's task takes it out and starts a delivery, which copies the subscriber list and starts one
 * callback task per subscriber. As each event gets its own delivery task, callbacks may run in
 * another order than the events were published. The bus object and its tasks share one state,
 * whose lock guards both maps and the closed flag.
 */
#include "zelb_chain/event/event_bus.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "utils/sync.h"
#include "utils/task_pool.h"

namespace zelb_chain::event {
namespace {

using EventPtr = std::shared_ptr<const Event>;
using Queue = utils::BoundedQueue<EventPtr>;

// What the bus's tasks share; it lives as long as the last of them.
struct State : std::enable_shared_from_this<State> {
  std::shared_mutex mu;
  std::map<std::string, std::vector<SubscriberPtr>, std::less<>> topicMap;  // guarded by mu
  std::once_flag once;
  // Gains a topic together with topicMap and never loses one, so both hold the same topics.
  std::map<std::string, std::shared_ptr<Queue>, std::less<>> topicChannelMap;  // guarded by mu
  utils::Latch quitC;
  std::atomic<bool> quitClosed{false};
  bool closed = false;  // guarded by mu
  BusHooks hooks;

  void notify(const EventPtr& e) {
    if (e->Topic.empty()) return;
    std::vector<SubscriberPtr> subs;
    {
      std::shared_lock l(mu);
      auto it = topicMap.find(e->Topic);
      if (it == topicMap.end()) return;
      // Copied so that the callback tasks start without mu held; a subscriber removed after the
      // copy still gets this event.
      subs = it->second;
    }
    for (auto& s : subs) {
      utils::RunGuarded([s = std::move(s), e] { s->OnListen(*e); });
    }
  }

  void topicTask(std::shared_ptr<Queue> q) {
    while (true) {
      if (hooks.BeforeTake) hooks.BeforeTake();
      auto e = q->Pop();
      if (!e) return;
      // The queue is closed only under the exclusive lock, so no publisher
      // is left waiting for room when the task stops taking.
      if (q->Closed()) return;
      utils::RunGuarded([self = shared_from_this(), e = std::move(*e)] { self->notify(e); });
    }
  }

  // Started by the first Subscriber call and parked until Close, which sets the latch while
  // holding mu: the lock here is got only once closed is set and the lists can no longer change.
  void handleEventLooping() {
    quitC.Wait();
    std::unique_lock l(mu);
    for (auto& [topic, subs] : topicMap) {
      for (auto& s : subs) utils::RunGuarded([s] { s->OnExit(); });
    }
  }

  void Close() {
    // Only the first caller goes on; a later one returns at once, even while the first still waits
    // for mu.
    if (quitClosed.exchange(true, std::memory_order_acq_rel)) return;
    std::unique_lock l(mu);
    closed = true;
    quitC.Set();
    for (auto& [topic, q] : topicChannelMap) q->Close();
  }
};

class eventBusImpl : public EventBus {
 public:
  explicit eventBusImpl(BusHooks hooks) : st_(std::make_shared<State>()) { st_->hooks = std::move(hooks); }
  // The tasks hold the state themselves, so without this Close they would wait on and keep it
  // alive.
  ~eventBusImpl() override { st_->Close(); }

  void Close() override { st_->Close(); }

  void Publish(std::string_view topic, std::any payload) override {
    std::shared_lock l(st_->mu);
    if (st_->closed) return;
    auto it = st_->topicChannelMap.find(topic);
    if (it == st_->topicChannelMap.end()) return;
    auto e = std::make_shared<const Event>(Event{std::string(topic), std::move(payload)});
    // Holding the lock shared while the queue is full keeps Close and the
    // subscription changes waiting until the topic task takes an event.
    (void)it->second->Push(std::move(e));
  }

  void Subscriber(std::string_view topic, SubscriberPtr s) override {
    if (!s) return;
    std::call_once(st_->once, [st = st_] { utils::RunGuarded([st] { st->handleEventLooping(); }); });
    std::unique_lock l(st_->mu);
    if (st_->closed) return;
    auto it = st_->topicMap.find(topic);
    if (it != st_->topicMap.end()) {
      auto& subs = it->second;
      if (std::find(subs.begin(), subs.end(), s) == subs.end()) subs.push_back(std::move(s));
      return;
    }
    st_->topicMap.emplace(std::string(topic), std::vector<SubscriberPtr>{std::move(s)});
    auto q = std::make_shared<Queue>(defaultEventBufferSize);
    st_->topicChannelMap.emplace(std::string(topic), q);
    utils::RunGuarded([st = st_, q] { st->topicTask(q); });
  }

  void UnSubscriber(std::string_view topic, const SubscriberPtr& s) override {
    std::unique_lock l(st_->mu);
    if (st_->closed) return;
    auto it = st_->topicMap.find(topic);
    if (it == st_->topicMap.end()) return;
    auto& subs = it->second;
    auto pos = std::find(subs.begin(), subs.end(), s);
    // The topic stays even with an empty list: its task keeps draining the queue, and a later
    // Subscriber call reuses both.
    if (pos != subs.end()) subs.erase(pos);
  }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace

std::shared_ptr<EventBus> NewEventBus(BusHooks hooks) { return std::make_shared<eventBusImpl>(std::move(hooks)); }

}  // namespace zelb_chain::event
