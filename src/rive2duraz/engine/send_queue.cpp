#include "rive2duraz/engine/send_queue.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "rive2duraz/engine/guard.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/engine/net/tcp_conn.h"
#include "utils/sequence.h"
#include "utils/task_pool.h"
#include "utils/thread_annotations.h"
#include "rive2duraz/engine/net/socket_error.h"

namespace rive2duraz::engine {

namespace {

// One gathered write takes at most this much of what is queued.
constexpr size_t kMaxBatchFrames = 1024;
constexpr size_t kMaxBatchBytes = 256 * 1024;
// After this many batches in a row the writer lets the role go to a sender
// of its last batch, so a sender does not write for the others for ever.
constexpr int kBatchesPerTurn = 2;

constexpr auto kInlineSlice = std::chrono::milliseconds(1);

// A queue logs its posted frames' failures at most this often.
constexpr auto kPostFailLogEvery = std::chrono::seconds(10);

}  // namespace

SendQueue::SendQueue(std::string name, Options options)
    : name_(std::move(name)),
      objct_id_(utils::GetAccNumber()),
      clock_(options.clock ? options.clock : &utils::RealMonoClock()),
      default_timeout_(options.default_timeout),
      queue_(options.capacity) {}

SendQueue::~SendQueue() {
  // Nobody writes any more: what is still queued is never written.
  uint64_t left = 0;
  queue_.ForEach([&](const std::shared_ptr<SendPacket>& p) {
    if (p->posted) ++left;
  });
  uint64_t n = 0;
  utils::Error e = ERROR_send_cache_close;
  {
    utils::MutexLock lock(post_mu_);
    n = post_failed_ + left;
    if (post_failed_ > 0 && post_error_) e = *post_error_;
  }
  if (n > 0) LogPostFailures(n, e);
}

void SendQueue::SetTargetName(std::string target) {
  utils::MutexLock lock(lock_);
  target_name_ = std::move(target);
}

std::string SendQueue::targetName() const {
  utils::MutexLock lock(lock_);
  return target_name_;
}

size_t SendQueue::Waiting() const {
  utils::MutexLock lock(map_mu_);
  return packet_map_.size();
}

utils::Status SendQueue::AddAndWaitTimeout(std::shared_ptr<const std::string> bs, std::chrono::nanoseconds timeout) {
  try {
    return AddAndWait(std::move(bs), timeout);
  } catch (...) {
    ReportCaughtFailure();
    return utils::Fail(CurrentFailureText());
  }
}

utils::Status SendQueue::AddAndWait(std::shared_ptr<const std::string> bs, std::chrono::nanoseconds timeout) {
  const uint64_t id = cursor_id_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (timeout == std::chrono::nanoseconds::zero()) timeout = default_timeout_;
  if (id % 500 == 0) {
    Log().Warn("[P2pSendRecs] objctID:{} target:{} totalCnt:{} leftCnt:{}", objct_id_, targetName(), id,
               queue_.Size());
  }

  const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  // One clock read serves both when the queue runs on the real clock.
  const bool real_clock = clock_ == &utils::RealMonoClock();
  const auto now = clock_->Now();
  // On an inline link with nothing queued and nobody writing, the frame is
  // written at once, without an entry: nobody else could take it earlier.
  if (wait > std::chrono::steady_clock::duration::zero() && inline_.load(std::memory_order_acquire) &&
      queued_.load(std::memory_order_acquire) == 0 && ahead_n_.load(std::memory_order_acquire) == 0) {
    std::unique_lock<WriteLock> excl(inline_mu_, std::try_to_lock);
    if (excl.owns_lock() && queued_.load(std::memory_order_acquire) == 0 &&
        ahead_n_.load(std::memory_order_acquire) == 0) {
      if (queue_.Closed()) return utils::Fail(ERROR_send_cache_close);
      auto [link, drop_late, broken] = Writer();
      if (broken) return utils::Fail(*broken);
      // Taken now: late by now is late, as for a queued frame.
      if (drop_late && clock_->Now() > now + wait) return utils::Fail(ERROR_send_timeout);
      const std::string_view frame = *bs;
      const utils::Status st = link->WriteFrames(std::span<const std::string_view>(&frame, 1));
      if (!st) WriteFailed(link, st.error());
      return st;
    }
  }

  auto packet = std::make_shared<SendPacket>();
  packet->ID = id;
  packet->timeout = now + wait;
  packet->bs = std::move(bs);
  // Only writers of the caller's need the id to find the packet; the
  // queue's own writer holds it, and Destroy finds it queued.
  const bool mapped = !attached_.load();
  if (mapped) {
    utils::MutexLock lock(map_mu_);
    packet_map_[id] = packet;
  }
  struct Unmap {
    SendQueue* q;
    uint64_t id;
    bool mapped;
    ~Unmap() {
      if (!mapped) return;
      utils::MutexLock lock(q->map_mu_);
      q->packet_map_.erase(id);
    }
  } unmap{this, id, mapped};

  if (utils::Status st = Push(packet); !st) return st;
  const auto deadline = (real_clock ? now : std::chrono::steady_clock::now()) + wait;
  if (inline_.load()) return WriteInline(packet, deadline);
  if (TakeWriterRole()) Pump(true, packet.get());

  // Destroy puts the close error into every waiting sender's slot.
  std::optional<utils::Status> result = packet->resultErr.TakeUntil(deadline, LookForResult());
  HelpWake(2);
  TakeOver();
  if (result) return *result;
  return utils::Fail(ERROR_send_timeout);
}

utils::Status SendQueue::Push(const std::shared_ptr<SendPacket>& packet) {
  switch (queue_.TryPush(packet)) {
    case Queue::PushResult::kClosed:
      return utils::Fail(ERROR_send_cache_close);
    case Queue::PushResult::kFull:
      return utils::Fail(ERROR_send_cache_full);
    case Queue::PushResult::kOk:
      queued_.fetch_add(1, std::memory_order_release);
      break;
  }
  return {};
}

utils::Status SendQueue::AddNoWait(std::shared_ptr<const std::string> bs) {
  try {
    return Enqueue(std::move(bs));
  } catch (...) {
    ReportCaughtFailure();
    return utils::Fail(CurrentFailureText());
  }
}

utils::Status SendQueue::Enqueue(std::shared_ptr<const std::string> bs) {
  if (failed_.load(std::memory_order_acquire)) {
    if (auto broken = Writer().broken) return utils::Fail(*broken);
  }
  auto packet = std::make_shared<SendPacket>();
  packet->ID = cursor_id_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (packet->ID % 500 == 0) {
    Log().Warn("[P2pSendRecs] objctID:{} target:{} totalCnt:{} leftCnt:{}", objct_id_, targetName(), packet->ID,
               queue_.Size());
  }
  packet->timeout = clock_->Now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(default_timeout_);
  packet->bs = std::move(bs);
  // Nobody waits: a failure goes to the log. The queue outlives its
  // packets' results: its writers hold its owner.
  packet->posted = true;
  packet->onWritten = [this](const utils::Status& st) {
    if (!st) PostFailed(st.error());
  };
  if (utils::Status st = Push(packet); !st) return st;
  // When the role is held, its writer takes this frame before it lets go;
  // before a writer is attached, the attach writes what waits. The caller
  // never blocks: a write that may wait for room (an inline link's, a
  // blocking link's) goes to a pool task.
  if (!TakeWriterRole()) return {};
  if (inline_.load()) {
    utils::MutexLock lock(pump_mu_);
    PumpInTask();
    return {};
  }
  Pump(false);
  return {};
}

void SendQueue::SetResult(uint64_t id, utils::Status err) {
  std::shared_ptr<SendPacket> packet;
  {
    utils::MutexLock lock(map_mu_);
    auto it = packet_map_.find(id);
    if (it == packet_map_.end()) return;
    packet = it->second;
  }
  packet->resultErr.TryPut(std::move(err));
}

bool SendQueue::TakeWriterRole() {
  // No lock: a sender that queued, then failed to take the role, is seen by
  // the writer's look after it let go (Pump), or by AttachWriter's look.
  if (!attached_.load()) return false;
  bool idle = false;
  return writing_.compare_exchange_strong(idle, true);
}

void SendQueue::AttachWriter(std::shared_ptr<Link> link, std::weak_ptr<void> owner, WriterOptions options) {
  bool take = false;
  {
    utils::MutexLock lock(pump_mu_);
    link_ = std::move(link);
    owner_ = std::move(owner);
    writer_options_ = options;
    broken_.reset();
    failed_.store(false, std::memory_order_release);
    inline_.store(link_ && link_->WritesInline());
    attached_.store(true);
    bool idle = false;
    if ((!ahead_.empty() || queued_.load() > 0) && writing_.compare_exchange_strong(idle, true)) take = true;
  }
  if (take) Pump(false);
}

void SendQueue::SendAhead(std::shared_ptr<const std::string> frame,
                          std::function<void(const utils::Status&)> on_written) {
  auto packet = std::make_shared<SendPacket>();
  packet->timeout = std::chrono::steady_clock::time_point::max();
  packet->bs = std::move(frame);
  packet->onWritten = std::move(on_written);
  bool take = false;
  {
    utils::MutexLock lock(pump_mu_);
    ahead_.push_back(std::move(packet));
    ahead_n_.fetch_add(1);
    bool idle = false;
    if (link_ && writing_.compare_exchange_strong(idle, true)) take = true;
  }
  if (take) Pump(false);
}

void SendQueue::Publish(const Batch& batch, const utils::Status& st, const SendPacket* own) {
  using Taker = ResultSlot::Taker;
  // Sleepers first: their wakes are filed before any sender awake, which
  // passes wakes on as it leaves, can see its own result.
  Batch asleep;
  for (const auto& p : batch) {
    if (!p->onWritten && p->resultErr.Asleep() && p->resultErr.Put(st) == Taker::kAsleep) asleep.push_back(p);
  }
  if (!asleep.empty()) {
    utils::MutexLock lock(wake_mu_);
    for (auto& p : asleep) to_wake_.push_back(std::move(p));
    to_wake_n_.fetch_add(asleep.size());
  }
  bool helped = false;  // a sender awake (not the writer) will wake others as it leaves
  for (const auto& p : batch) {
    if (p->onWritten) {
      p->onWritten(st);
      continue;
    }
    switch (p->resultErr.Put(st)) {
      case Taker::kAwake:
        helped = helped || p.get() != own;
        break;
      case Taker::kAsleep:
        p->resultErr.Wake();  // fell asleep between the two looks
        break;
      case Taker::kGone:
        break;
    }
  }
  // Nobody else to start the wakes: the writer wakes one itself.
  if (!helped) HelpWake(1);
}

void SendQueue::HelpWake(size_t most) {
  if (to_wake_n_.load() == 0) return;
  std::shared_ptr<SendPacket> woken[2];
  size_t n = 0;
  most = std::min<size_t>(most, 2);
  {
    utils::MutexLock lock(wake_mu_);
    while (n < most && !to_wake_.empty()) {
      woken[n++] = std::move(to_wake_.front());
      to_wake_.pop_front();
    }
    to_wake_n_.fetch_sub(n);
  }
  for (size_t i = 0; i < n; ++i) woken[i]->resultErr.Wake();
}

void SendQueue::NoteWrite(std::chrono::steady_clock::time_point started) {
  const auto took = std::chrono::steady_clock::now() - started;
  last_write_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count(), std::memory_order_relaxed);
}

SendQueue::WriterState SendQueue::Writer() {
  utils::MutexLock lock(pump_mu_);
  return {link_, writer_options_.drop_late, broken_};
}

void SendQueue::WriteFailed(const std::shared_ptr<Link>& link, const utils::Error& e) {
  bool log_all = false;
  {
    utils::MutexLock lock(pump_mu_);
    if (link != link_ || broken_) return;
    broken_ = e;
    failed_.store(true, std::memory_order_release);
    log_all = writer_options_.log_all;
  }
  if (log_all || !IsGoneWriteError(e)) Log().Warn("loopSend error:{}", e.message());
  // A connection that failed a write takes no more: the reader ends and the
  // session closes.
  // The write error was reported; a close fails only when already closed.
  (void)link->Close();
}

void SendQueue::PostFailed(const utils::Error& e) {
  const auto now = clock_->Now();
  uint64_t n = 0;
  {
    utils::MutexLock lock(post_mu_);
    ++post_failed_;
    post_error_ = e;
    if (post_logged_ && now - *post_logged_ < kPostFailLogEvery) return;
    post_logged_ = now;
    n = std::exchange(post_failed_, 0);
  }
  LogPostFailures(n, e);
}

void SendQueue::LogPostFailures(uint64_t n, const utils::Error& e) {
  Log().Warn("[P2pPost] objctID:{} target:{} posted frames not written:{} error:{}", objct_id_, targetName(), n,
             e.message());
}

void SendQueue::PumpInTask() {
  // pump_mu_ held; the role stays with the task.
  std::shared_ptr<void> owner = owner_.lock();
  if (!owner) {
    writing_.store(false);
    return;
  }
  utils::RunGuarded([this, owner = std::move(owner)] { PrintPanicStack([&] { Pump(true, nullptr, true); }); });
}

bool SendQueue::LetGo(const Batch& batch, const SendPacket* own, bool in_task) {
  for (const auto& p : batch) {
    if (!p->onWritten && p.get() != own && !p->resultErr.Left()) {
      writing_.store(false);
      // This sender has not left yet: it passes by TakeOver after it sees
      // its result, which the writer puts only after this. Looked at again
      // after the role went, as it may have left meanwhile.
      if (!p->resultErr.Left()) return true;
      // Nobody to carry on: the role comes back, unless someone took it.
      if (!TakeWriterRole()) return true;
      break;
    }
  }
  // Nobody of the batch comes by: a pool task writes on, unless this is one.
  if (in_task) return false;
  utils::MutexLock lock(pump_mu_);
  PumpInTask();
  return true;
}

void SendQueue::TakeOver() {
  if (writing_.load() || (queued_.load() == 0 && ahead_n_.load() == 0)) return;
  if (TakeWriterRole()) Pump(true);
}

namespace {

// A writer's working lists, kept by its thread so that a batch allocates
// none (a thread writes for one queue at a time; a nested writer, which
// nothing makes now, would get lists of its own).
struct PumpLists {
  std::vector<std::shared_ptr<SendPacket>> batch;
  std::vector<std::shared_ptr<SendPacket>> taken;
  std::vector<std::string_view> frames;
  bool busy = false;
};

class HeldLists {
 public:
  HeldLists() : lists_(kept_.busy ? own_ : kept_) { lists_.busy = true; }
  ~HeldLists() {
    // No packet stays referenced after the writer has gone.
    lists_.batch.clear();
    lists_.taken.clear();
    lists_.frames.clear();
    lists_.busy = false;
  }
  PumpLists* operator->() { return &lists_; }

 private:
  static thread_local PumpLists kept_;
  PumpLists own_;
  PumpLists& lists_;
};

thread_local PumpLists HeldLists::kept_;

}  // namespace


size_t SendQueue::TakeQueued(Batch& taken, Batch& batch, bool drop_late) {
  size_t bytes = 0;
  for (const auto& p : batch) bytes += p->bs->size();
  taken.clear();
  size_t frames_left = kMaxBatchFrames - std::min(kMaxBatchFrames, batch.size());
  queue_.TryPopWhile(taken, [&](const std::shared_ptr<SendPacket>& p) {
    if (frames_left == 0 || bytes >= kMaxBatchBytes) return false;
    --frames_left;
    bytes += p->bs->size();
    return true;
  });
  if (taken.empty()) return 0;
  queued_.fetch_sub(taken.size());
  // One clock read for what one take got: the read costs about as much as
  // the rest of a frame's queueing.
  const auto now = drop_late ? clock_->Now() : std::chrono::steady_clock::time_point{};
  for (auto& p : taken) {
    if (drop_late && now > p->timeout) {
      // Nobody waits for a posted frame: its result goes where a written
      // one's would.
      if (p->onWritten) {
        p->onWritten(utils::Fail(ERROR_send_timeout));
      } else {
        p->resultErr.TryPut(utils::Fail(ERROR_send_timeout));
      }
      continue;
    }
    p->inWrite.store(true, std::memory_order_release);
    batch.push_back(std::move(p));
  }
  return taken.size();
}
void SendQueue::Pump(bool may_block, const SendPacket* own, bool in_task) {
  HeldLists lists;
  Batch& batch = lists->batch;
  Batch& taken = lists->taken;
  std::vector<std::string_view>& frames = lists->frames;
  for (int round = 0;; ++round) {
    std::shared_ptr<Link> link;
    bool drop_late = true;
    std::optional<utils::Error> broken;
    batch.clear();
    bool idle = false;
    // On an inline link the senders write too: one writer at a time. A
    // caller that must not block (an I/O thread) leaves a held lock to a
    // pool task.
    std::unique_lock<WriteLock> excl(inline_mu_, std::defer_lock);
    if (inline_.load()) {
      if (may_block) {
        excl.lock();
      } else if (!excl.try_lock()) {
        utils::MutexLock lock(pump_mu_);
        PumpInTask();
        return;
      }
    }
    {
      utils::MutexLock lock(pump_mu_);
      link = link_;
      drop_late = writer_options_.drop_late;
      broken = broken_;
      idle = ahead_.empty() && queued_.load() == 0;
      if (idle) {
        writing_.store(false);
      } else if (!may_block && !link->Async()) {
        // Still held: the task carries on.
        PumpInTask();
        return;
      }
      while (!ahead_.empty()) {
        batch.push_back(std::move(ahead_.front()));
        ahead_.pop_front();
      }
      ahead_n_.store(0);
    }
    if (idle) {
      // A sender that queued meanwhile and found the role held left its
      // frame to us: take the role back for it.
      if (queued_.load() == 0 || !TakeWriterRole()) return;
      round = -1;
      continue;
    }
    TakeQueued(taken, batch, drop_late);
    if (batch.empty()) continue;
    // Publishes a written batch; at the end of the turn the role goes first
    // (true: the caller is done).
    // Inline senders never take the role over: the pump writes on until
    // nothing is left.
    const bool turn_ends = !excl.owns_lock() && round + 1 >= kBatchesPerTurn;
    auto done = [&](const Batch& b, const utils::Status& st) {
      const bool let_go = turn_ends && st && LetGo(b, own, in_task);
      Publish(b, st, own);
      if (!st) WriteFailed(link, st.error());
      return let_go;
    };
    if (broken) {
      Publish(batch, utils::Fail(*broken), own);
      continue;
    }
    frames.clear();
    for (const auto& p : batch) frames.push_back(*p->bs);
    const auto started = std::chrono::steady_clock::now();
    if (link->Async()) {
      auto r = link->TryWriteFrames(frames);
      if (r) {
        NoteWrite(started);
        if (done(batch, *r)) return;
        continue;
      }
      // The rest goes out later; its completion carries on as the writer.
      auto held = std::make_shared<Batch>(std::move(batch));
      std::shared_ptr<void> owner;
      {
        utils::MutexLock lock(pump_mu_);
        owner = owner_.lock();
      }
      link->WriteRestAsync([this, held, link, owner, started](utils::Status st) {
        NoteWrite(started);
        Publish(*held, st, nullptr);
        if (!st) WriteFailed(link, st.error());
        Pump(false);
      });
      return;
    }
    if (!link->IsStream()) {
      // One message per frame, each with its own result.
      for (size_t i = 0; i < batch.size(); ++i) {
        utils::Status st = broken ? utils::Status(utils::Fail(*broken)) : link->WriteFrame(frames[i]);
        // The sender has its result before the failure closes the link.
        Batch one{batch[i]};
        if (i + 1 == batch.size() && !broken) {
          if (done(one, st)) return;
          continue;
        }
        Publish(one, st, own);
        if (!st && !broken) {
          broken = st.error();
          WriteFailed(link, st.error());
        }
      }
      continue;
    }
    const utils::Status st = link->WriteFrames(frames);
    NoteWrite(started);
    if (done(batch, st)) return;
  }
}

utils::Status SendQueue::WriteInline(const std::shared_ptr<SendPacket>& own,
                                     std::chrono::steady_clock::time_point deadline) {
  ResultSlot& slot = own->resultErr;
  // Sleepers that the batch reached are woken in a tree by the senders
  // awake in it, as they leave.
  auto take = [&]() -> utils::Status {
    std::optional<utils::Status> r = slot.TakeUntil(deadline, LookForResult());
    HelpWake(2);
    if (r) return *r;
    return utils::Fail(ERROR_send_timeout);
  };
  std::unique_lock<WriteLock> excl(inline_mu_, std::defer_lock);
  // A sender that finds the lock held sleeps on it at once, without
  // looking first: senders may outnumber the cores, and a looking one takes
  // the core that the holder or the connection's loop needs (16 senders on
  // four cores went faster without a look). Waits on the lock in slices: a
  // result that comes meanwhile without the holder letting go (Destroy's
  // close while a write waits for room) is seen within one.
  bool held = excl.try_lock();
  while (!held && !slot.Pending()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    held = excl.try_lock_until(std::min(deadline, now + kInlineSlice));
  }
  // Not written in time: still queued, the next writer drops it as late.
  if (!excl.owns_lock()) return take();
  HeldLists lists;
  Batch& batch = lists->batch;
  Batch& taken = lists->taken;
  std::vector<std::string_view>& frames = lists->frames;
  // Every writer publishes before it lets the lock go, so a frame without a
  // result here is still queued.
  while (excl.owns_lock() && !slot.Pending()) {
    auto [link, drop_late, broken] = Writer();
    batch.clear();
    if (TakeQueued(taken, batch, drop_late) == 0) break;  // another writer has it: wait for its result
    if (batch.empty()) continue;
    if (broken) {
      Publish(batch, utils::Fail(*broken), own.get());
      continue;
    }
    frames.clear();
    for (const auto& p : batch) frames.push_back(*p->bs);
    const auto started = std::chrono::steady_clock::now();
    const utils::Status st = link->WriteFrames(frames);
    NoteWrite(started);
    Publish(batch, st, own.get());
    if (!st) WriteFailed(link, st.error());
  }
  if (excl.owns_lock()) excl.unlock();
  return take();
}

void SendQueue::Destroy() {
  // Closed first: a sender filed after the sweep below cannot queue.
  queue_.Close();
  auto close = [](const std::shared_ptr<SendPacket>& p) {
    if (!p->inWrite.load(std::memory_order_acquire)) p->resultErr.TryPut(utils::Fail(ERROR_send_cache_close));
  };
  queue_.ForEach([&](const std::shared_ptr<SendPacket>& p) {
    if (!p->onWritten) close(p);
  });
  utils::MutexLock lock(map_mu_);
  for (auto& [id, p] : packet_map_) close(p);
}

}  // namespace rive2duraz::engine
