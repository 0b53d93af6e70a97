// The chain's in-process topic bus: the ledger publishes events under a
// topic, every subscriber of that topic is called back with each one. Up to
// 10240 events per topic wait between the publisher and their delivery; each
// delivery and each callback runs as a task of the shared pool, so a slow
// subscriber holds up neither the publisher nor the others.
//
// Every operation is safe from any thread. Subscribers are called
// concurrently, also for events of one topic, and must be safe for that.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zelb_chain::event {

inline constexpr size_t defaultEventBufferSize = 10240;

struct Event {
  std::string Topic;
  std::any Payload;  // passed through unchanged
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // After the bus has closed, once per topic whose list holds the subscriber.
  virtual void OnExit() = 0;
  virtual void OnListen(const Event& event) = 0;
};
// A subscriber is known by identity: the same object, not an equal one.
using SubscriberPtr = std::shared_ptr<Subscriber>;

class EventBus {
 public:
  virtual ~EventBus() = default;
  // Idempotent. Afterwards the other operations do nothing.
  virtual void Close() = 0;
  // Waits while the topic's queue is full; drops the event of a topic that
  // never had a subscriber.
  virtual void Publish(std::string_view topic, std::any payload) = 0;
  virtual void Subscriber(std::string_view topic, SubscriberPtr s) = 0;
  virtual void UnSubscriber(std::string_view topic, const SubscriberPtr& s) = 0;
};

// Tests: called by a topic task before it waits for each next event.
struct BusHooks {
  std::function<void()> BeforeTake;
};

// A new, open bus. Dropping the last reference closes it.
std::shared_ptr<EventBus> NewEventBus(BusHooks hooks = {});

}  // namespace zelb_chain::event
