// Per-session send queue: a sender hands over one whole frame and waits until
// it has been written, or the queue is full, closed or the wait runs out.
//
// Once a link is attached the queue writes by itself: the sender that finds
// no write in progress becomes the writer, takes everything queued and writes
// it in one gathered write, publishing each frame's result to its entry; the
// others just wait. A link that writes into memory (`WritesInline`) is
// written by each sender itself, one at a time under a lock, taking what
// others queued along: nobody sleeps for a result there. Without a link, writers of the caller's drain the queue
// and report each result back with SetResult.
//
// `SendQueue` is safe to share between threads (any number of senders and
// writers). `SendPacket` is shared between one sender and one writer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "rive2duraz/engine/link.h"
#include "rive2duraz/engine/result_slot.h"
#include "utils/clock.h"
#include "utils/error.h"
#include "utils/sync.h"
#include "utils/thread_annotations.h"

namespace rive2duraz::engine {

// The wait used when a sender passes 0.
inline constexpr std::chrono::nanoseconds SendTimeOut = std::chrono::seconds(10);
inline constexpr size_t kSendQueueCapacity = 100000;

inline const utils::Error& ERROR_send_cache_full = ::utils::ErrorConstant("send cache full error");
inline const utils::Error& ERROR_send_cache_close = ::utils::ErrorConstant("send cache close");
inline const utils::Error& ERROR_send_timeout = ::utils::ErrorConstant("send timeout error");

struct SendPacket {
  uint64_t ID = 0;
  std::chrono::steady_clock::time_point timeout;  // the deadline, on the monotonic clock
  std::shared_ptr<const std::string> bs;          // the whole frame
  ResultSlot resultErr;                           // the writer's one result
  // A frame nobody waits for gets its result here instead (on any thread).
  std::function<void(const utils::Status&)> onWritten;
  bool posted = false;  // queued by AddNoWait: its failure is the queue's to log
  // Taken by the queue's own writer, which always publishes the result: a
  // close racing with the write must not report a written frame as failed.
  std::atomic<bool> inWrite{false};
};

// How an attached queue writes.
struct WriterOptions {
  bool drop_late = true;  // frames past their deadline are not written
  bool log_all = false;   // every write failure is logged, not just the unexpected
};

class SendQueue {
 public:
  // Every sender pushes and the writer takes under the queue's lock, held for
  // a few instructions: clashes spin rather than sleep.
  using Queue = utils::BoundedQueue<std::shared_ptr<SendPacket>, utils::AdaptiveMutex>;

  struct Options {
    const utils::MonoClock* clock = nullptr;  // deadlines; null means the real monotonic clock
    size_t capacity = kSendQueueCapacity;
    std::chrono::nanoseconds default_timeout = SendTimeOut;
  };

  // `name`: the owning engine's name.
  explicit SendQueue(std::string name) : SendQueue(std::move(name), Options{}) {}
  SendQueue(std::string name, Options options);
  // Logs the posted frames' failures not logged yet, those still queued
  // among them.
  ~SendQueue();
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Queues the frame without blocking and waits for its writer's result.
  // timeout 0 waits the default (10 s). Errors: ERROR_send_cache_full at
  // once when the queue is full, ERROR_send_cache_close when destroyed,
  // ERROR_send_timeout, or the connection's write error.
  utils::Status AddAndWaitTimeout(std::shared_ptr<const std::string> bs, std::chrono::nanoseconds timeout);
  // Queues the frame behind the waiting ones, with the default deadline,
  // and returns without waiting for its write, never blocking: it is
  // written by this caller when nobody writes and the link takes writes
  // without waiting (an asynchronous one's), by a pool task when nobody
  // writes and the write may wait, else by the writer at work; before a
  // writer is attached, by the attach. Errors: full, closed, or the link's
  // write failure already seen. A later failure (the write's, or the frame
  // dropped as late) is logged: one line per queue at most every 10 s,
  // with how many posted frames failed since the last one.
  utils::Status AddNoWait(std::shared_ptr<const std::string> bs);

  // What the writers take packets from; it ends (closed and empty) after
  // Destroy.
  Queue& GetQueueChan() { return queue_; }

  // Hands a writer's result to the packet's sender; dropped when the sender
  // has gone or already has a result.
  void SetResult(uint64_t id, utils::Status err);

  // True when a writer should not write p any more.
  bool PastDeadline(const SendPacket& p) const { return clock_->Now() > p.timeout; }

  // From now on the queue writes to link itself. owner keeps the queue
  // alive while a write completes later or a pool task carries on writing.
  // A new link (a reconnect) replaces the old one.
  void AttachWriter(std::shared_ptr<Link> link, std::weak_ptr<void> owner, WriterOptions options);
  // Queues a frame ahead of every waiting one with no sender waiting for it
  // (heartbeats and their answers, direct writes); never blocks. on_written,
  // when given, gets the result.
  void SendAhead(std::shared_ptr<const std::string> frame, std::function<void(const utils::Status&)> on_written);

  // Closes the queue for good; senders still waiting get
  // ERROR_send_cache_close, except those whose frame the attached writer is
  // writing (they get the write's result); queued packets stay for the
  // writers to drain.
  void Destroy();

  const std::string& name() const { return name_; }
  uint64_t objctID() const { return objct_id_; }
  void SetTargetName(std::string target);
  std::string targetName() const;
  // Senders waiting for a result that SetResult reaches: those that queued
  // before a writer was attached.
  size_t Waiting() const;

 private:
  utils::Status AddAndWait(std::shared_ptr<const std::string> bs, std::chrono::nanoseconds timeout);
  utils::Status Enqueue(std::shared_ptr<const std::string> bs);
  // Into the queue, counted as queued; full or closed fail.
  utils::Status Push(const std::shared_ptr<SendPacket>& packet);
  using Batch = std::vector<std::shared_ptr<SendPacket>>;
  // Takes the writer role when nobody holds it and a link is attached.
  bool TakeWriterRole();
  // Writes until nothing is queued. may_block: the caller may wait on a
  // blocking link; otherwise such writes move to a pool task.
  // own: the caller's packet when the writer is a sender; in_task: the
  // writer is the queue's own pool task.
  void Pump(bool may_block, const SendPacket* own = nullptr, bool in_task = false);
  void PumpInTask() REQUIRES(pump_mu_);
  // Moves what is queued onto `batch`, within the caps of one write counted
  // with what `batch` holds; frames past their deadline (when drop_late)
  // get "send timeout error" instead. Returns how many left the queue.
  size_t TakeQueued(Batch& taken, Batch& batch, bool drop_late);
  // A sender's own write on an inline link: under inline_mu_, until its
  // frame has a result.
  utils::Status WriteInline(const std::shared_ptr<SendPacket>& own, std::chrono::steady_clock::time_point deadline);
  // Ends the writer's turn before the batch's results go out: the role is
  // free for the next sender to queue, or for one of the batch on its way
  // out (TakeOver); when none of the batch is left to come by, it goes to a
  // pool task. False: the writer is that task and writes on.
  bool LetGo(const Batch& batch, const SendPacket* own, bool in_task);
  // A sender on its way out takes a free role when work waits.
  void TakeOver();
  // Puts the results. Sleepers are woken in a tree: each sender on its way
  // out wakes two more (HelpWake); the writer wakes one only when no other
  // sender of the batch is awake to start it, so a batch costs the writer
  // one wake at most.
  void Publish(const Batch& batch, const utils::Status& st, const SendPacket* own);
  void HelpWake(size_t most);
  void WriteFailed(const std::shared_ptr<Link>& link, const utils::Error& e);
  // A posted frame's result: a failure is counted, and logged when no line
  // went out within the last kPostFailLogEvery.
  void PostFailed(const utils::Error& e);
  void LogPostFailures(uint64_t n, const utils::Error& e);
  // The attached link, how it writes and its failure, as one look.
  struct WriterState {
    std::shared_ptr<Link> link;
    bool drop_late = true;
    std::optional<utils::Error> broken;
  };
  WriterState Writer();
  // The last batch's write took from started until now.
  void NoteWrite(std::chrono::steady_clock::time_point started);
  // Whether a sender should look for its result before it sleeps: not when
  // the last write took longer than a sleep and a wake, as the next will
  // likely take as long.
  bool LookForResult() const {
    return last_write_ns_.load(std::memory_order_relaxed) <=
           std::chrono::nanoseconds(ResultSlot::kLookFor).count();
  }

  const std::string name_;
  const uint64_t objct_id_;
  const utils::MonoClock* const clock_;
  const std::chrono::nanoseconds default_timeout_;

  std::atomic<uint64_t> cursor_id_{0};
  mutable utils::Mutex lock_;
  std::string target_name_ GUARDED_BY(lock_);

  Queue queue_;
  std::atomic<size_t> queued_{0};  // frames in queue_, counted without its lock
  mutable utils::Mutex map_mu_;
  std::unordered_map<uint64_t, std::shared_ptr<SendPacket>> packet_map_ GUARDED_BY(map_mu_);

  utils::Mutex pump_mu_;
  std::shared_ptr<Link> link_ GUARDED_BY(pump_mu_);
  std::weak_ptr<void> owner_ GUARDED_BY(pump_mu_);
  WriterOptions writer_options_ GUARDED_BY(pump_mu_);
  // The writer role; set without pump_mu_ by senders (TakeWriterRole),
  // given up under it.
  std::atomic<bool> writing_{false};
  std::atomic<bool> attached_{false};  // a link was attached (it never goes)
  std::atomic<bool> inline_{false};    // the attached link writes inline
  // On an inline link, held by whoever writes (a sender or the pump), so
  // frames go out in the order they were taken.
  WriteLock inline_mu_;
  std::deque<std::shared_ptr<SendPacket>> ahead_ GUARDED_BY(pump_mu_);
  std::atomic<size_t> ahead_n_{0};                   // ahead_'s size, looked at without the lock
  std::optional<utils::Error> broken_ GUARDED_BY(pump_mu_);  // the link's write failure
  std::atomic<bool> failed_{false};                          // broken_ is set, looked at without the lock

  std::atomic<int64_t> last_write_ns_{0};  // how long the last batch's write took

  // A broken link fails every posted frame queued: their failures go out
  // as a count, not a line each.
  utils::Mutex post_mu_;
  uint64_t post_failed_ GUARDED_BY(post_mu_) = 0;  // not logged yet
  std::optional<utils::Error> post_error_ GUARDED_BY(post_mu_);  // the last of them
  std::optional<std::chrono::steady_clock::time_point> post_logged_ GUARDED_BY(post_mu_);  // the last line's time

  utils::Mutex wake_mu_;
  std::deque<std::shared_ptr<SendPacket>> to_wake_ GUARDED_BY(wake_mu_);  // sleepers with a result
  std::atomic<size_t> to_wake_n_{0};                 // to_wake_'s size, looked at without the lock
};

}  // namespace rive2duraz::engine
