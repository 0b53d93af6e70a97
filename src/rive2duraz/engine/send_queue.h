// Per-session send queue: a sender hands over one whole frame and waits until
// one of the session's writers has written it, or the queue is full, closed
// or the wait runs out. Writers drain the queue and report each frame's
// result back to its sender.
//
// `SendQueue` is safe to share between threads (any number of senders and
// writers). `SendPacket` is shared between one sender and one writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "utils/clock.h"
#include "utils/error.h"
#include "utils/sync.h"

namespace rive2duraz::engine {

// The wait used when a sender passes 0.
inline constexpr std::chrono::nanoseconds SendTimeOut = std::chrono::seconds(10);
inline constexpr size_t kSendQueueCapacity = 100000;

inline const utils::Error ERROR_send_cache_full{"send cache full error"};
inline const utils::Error ERROR_send_cache_close{"send cache close"};
inline const utils::Error ERROR_send_timeout{"send timeout error"};

struct SendPacket {
  uint64_t ID = 0;
  std::chrono::system_clock::time_point timeout;  // the deadline
  std::shared_ptr<const std::string> bs;          // the whole frame
  utils::OneSlot<utils::Status> resultErr;        // the writer's one result
};

class SendQueue {
 public:
  using Queue = utils::BoundedQueue<std::shared_ptr<SendPacket>>;

  struct Options {
    utils::Clock* clock = nullptr;  // deadlines; null means the real clock
    size_t capacity = kSendQueueCapacity;
    std::chrono::nanoseconds default_timeout = SendTimeOut;
  };

  // `name`: the owning engine's name.
  explicit SendQueue(std::string name) : SendQueue(std::move(name), Options{}) {}
  SendQueue(std::string name, Options options);
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Queues the frame without blocking and waits for its writer's result.
  // timeout 0 waits the default (10 s). Errors: ERROR_send_cache_full at
  // once when the queue is full, ERROR_send_cache_close when destroyed,
  // ERROR_send_timeout, or the connection's write error.
  utils::Status AddAndWaitTimeout(std::shared_ptr<const std::string> bs, std::chrono::nanoseconds timeout);

  // What the writers take packets from; it ends (closed and empty) after
  // Destroy.
  Queue& GetQueueChan() { return queue_; }

  // Hands a writer's result to the packet's sender; dropped when the sender
  // has gone or already has a result.
  void SetResult(uint64_t id, utils::Status err);

  // True when a writer should not write p any more.
  bool PastDeadline(const SendPacket& p) const { return clock_->Now() > p.timeout; }

  // Closes the queue for good; senders still waiting get
  // ERROR_send_cache_close, queued packets stay for the writers to drain.
  void Destroy();

  const std::string& name() const { return name_; }
  uint64_t objctID() const { return objct_id_; }
  void SetTargetName(std::string target);
  std::string targetName() const;
  size_t Waiting() const;  // senders waiting for a result

 private:
  utils::Status AddAndWait(std::shared_ptr<const std::string> bs, std::chrono::nanoseconds timeout);

  const std::string name_;
  const uint64_t objct_id_;
  utils::Clock* const clock_;
  const std::chrono::nanoseconds default_timeout_;

  mutable std::mutex lock_;
  uint64_t cursor_id_ = 0;   // guarded by lock_
  std::string target_name_;  // guarded by lock_

  Queue queue_;
  mutable std::mutex map_mu_;
  std::unordered_map<uint64_t, std::shared_ptr<SendPacket>> packet_map_;  // guarded by map_mu_
  std::stop_source context_root_;  // stopped by Destroy
};

}  // namespace rive2duraz::engine
