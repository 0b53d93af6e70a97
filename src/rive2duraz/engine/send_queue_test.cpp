#include "rive2duraz/engine/send_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "rive2duraz/engine/net/socket_error.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/testing/fake_mono_clock.h"
#include "utils/sync.h"

namespace rive2duraz::engine {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const std::string> Frame(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

using testing::Eventually;

TEST(SendQueue, Settings) {
  EXPECT_EQ(SendTimeOut, 10s);
  EXPECT_EQ(kSendQueueCapacity, 100000u);
  SendQueue q("me");
  EXPECT_EQ(q.GetQueueChan().Capacity(), 100000u);
  EXPECT_EQ(ERROR_send_cache_full.message(), "send cache full error");
  EXPECT_EQ(ERROR_send_cache_close.message(), "send cache close");
  EXPECT_EQ(ERROR_send_timeout.message(), "send timeout error");
}

TEST(SendQueue, QueueSerialsAreDistinct) {
  SendQueue a("me"), b("me");
  EXPECT_NE(a.objctID(), b.objctID());
  EXPECT_GT(a.objctID(), 0u);
}

TEST(SendQueue, ZeroTimeoutMeansTenSecondDeadline) {
  utils::testing::FakeMonoClock clock;
  SendQueue q("me", {.clock = &clock});
  const auto start = clock.Now();
  auto sender = std::async(std::launch::async, [&] { return q.AddAndWaitTimeout(Frame("f"), 0ns); });
  auto p = q.GetQueueChan().Pop();
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->timeout - start, 10s);
  EXPECT_EQ((*p)->ID, 1u);
  q.SetResult((*p)->ID, {});
  EXPECT_TRUE(sender.get());
}

TEST(SendQueue, IdsCountFromOneAndEvery500thIsLogged) {
  testing::LogCapture log;
  SendQueue q("me");
  q.SetTargetName("peer58");
  std::vector<uint64_t> seen;
  std::jthread writer([&] {
    while (auto p = q.GetQueueChan().Pop()) {
      seen.push_back((*p)->ID);
      q.SetResult((*p)->ID, {});
    }
  });
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(q.AddAndWaitTimeout(Frame("x"), 5s));
  q.Destroy();
  writer.join();
  ASSERT_EQ(seen.size(), 1000u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i + 1);
  const std::string prefix = "[P2pSendRecs] objctID:" + std::to_string(q.objctID()) + " target:peer58 totalCnt:";
  EXPECT_EQ(log.Count(prefix), 2);
  EXPECT_EQ(log.Count(prefix + "500 leftCnt:0"), 1);
  EXPECT_EQ(log.Count(prefix + "1000 leftCnt:0"), 1);
}

TEST(SendQueue, FullQueueFailsAtOnceAndDestroyReleasesWaiters) {
  SendQueue q("me", {.capacity = 2});
  auto a = std::async(std::launch::async, [&] { return q.AddAndWaitTimeout(Frame("a"), 60s); });
  auto b = std::async(std::launch::async, [&] { return q.AddAndWaitTimeout(Frame("b"), 60s); });
  ASSERT_TRUE(Eventually([&] { return q.GetQueueChan().Size() == 2; }));
  const auto start = std::chrono::steady_clock::now();
  auto full = q.AddAndWaitTimeout(Frame("c"), 60s);
  // Well below the 60 s limit, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), ERROR_send_cache_full);
  EXPECT_EQ(q.GetQueueChan().Size(), 2u);

  q.Destroy();
  for (auto* f : {&a, &b}) {
    auto r = f->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ERROR_send_cache_close);
  }
  EXPECT_EQ(q.Waiting(), 0u);
  // Queued packets stay for the writers, then the queue ends.
  EXPECT_TRUE(q.GetQueueChan().Pop());
  EXPECT_TRUE(q.GetQueueChan().Pop());
  EXPECT_FALSE(q.GetQueueChan().Pop());
}

TEST(SendQueue, AfterDestroyNothingIsQueued) {
  SendQueue q("me");
  q.Destroy();
  auto r = q.AddAndWaitTimeout(Frame("a"), 60s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ERROR_send_cache_close);
  EXPECT_EQ(q.GetQueueChan().Size(), 0u);
  EXPECT_EQ(q.Waiting(), 0u);
}

// A stream link whose write goes out only once released.
class HeldLink final : public Link {
 public:
  utils::Result<Packet> ReadPacket() override { return utils::Fail(utils::Error("no reads")); }
  explicit HeldLink(bool inline_writes = false) : inline_writes_(inline_writes) {}
  utils::Status WriteFrame(std::string_view frame) override {
    entered.Set();
    released.Wait();
    std::this_thread::sleep_for(pause);
    if (std::this_thread::get_id() == watched.load()) ++by_watched;
    std::lock_guard lock(mu);
    written.emplace_back(frame);
    return {};
  }
  bool WritesInline() const override { return inline_writes_; }
  bool IsStream() const override { return true; }
  utils::Status Close() override { return {}; }
  std::string RemoteAddr() const override { return "held"; }
  std::vector<std::string> Written() {
    std::lock_guard lock(mu);
    return written;
  }
  const bool inline_writes_;
  utils::Latch entered, released;
  std::mutex mu;
  std::vector<std::string> written;  // guarded by mu
  std::chrono::microseconds pause{0};  // each write's, once released
  std::atomic<std::thread::id> watched;  // whose writes by_watched counts
  std::atomic<int> by_watched{0};
};

// A queue writing to link, held by its own pool tasks as a session holds
// its queue, so a task that still runs when the test ends finds it.
std::shared_ptr<SendQueue> AttachedQueue(const std::shared_ptr<Link>& link) {
  auto q = std::make_shared<SendQueue>("me");
  q->AttachWriter(link, q, {});
  return q;
}

// The peer may answer a frame, and close, before the writer publishes the
// write: a close then must not turn the written frame into a failure.
TEST(SendQueue, DestroyDuringTheWriteLeavesTheWriteResult) {
  for (bool inline_writes : {false, true}) {
    SCOPED_TRACE(inline_writes);
    auto link = std::make_shared<HeldLink>(inline_writes);
    auto owned = AttachedQueue(link);
    SendQueue& q = *owned;
    auto sent = std::async(std::launch::async, [&] { return q.AddAndWaitTimeout(Frame("a"), 60s); });
    ASSERT_TRUE(link->entered.WaitFor(10s));
    q.Destroy();
    link->released.Set();
    EXPECT_TRUE(sent.get().has_value());
    // A sender after the close still fails at once.
    auto late = q.AddAndWaitTimeout(Frame("b"), 60s);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), ERROR_send_cache_close);
  }
}

// A sender queued behind a write in progress has no id to be found by:
// the close still reaches it through the queue.
TEST(SendQueue, DestroyReleasesSendersQueuedBehindTheWrite) {
  for (bool inline_writes : {false, true}) {
    SCOPED_TRACE(inline_writes);
    auto link = std::make_shared<HeldLink>(inline_writes);
    auto owned = AttachedQueue(link);
    SendQueue& q = *owned;
    auto first = std::async(std::launch::async, [&] { return q.AddAndWaitTimeout(Frame("a"), 60s); });
    ASSERT_TRUE(link->entered.WaitFor(10s));
    auto second = std::async(std::launch::async, [&] { return q.AddAndWaitTimeout(Frame("b"), 60s); });
    ASSERT_TRUE(Eventually([&] { return q.GetQueueChan().Size() == 1; }));
    q.Destroy();
    auto r = second.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ERROR_send_cache_close);
    link->released.Set();
    EXPECT_TRUE(first.get().has_value());
  }
}

// On a link written inline a sender waits for the write in progress with
// its own deadline; its frame, late by then, is never written.
TEST(SendQueue, AnInlineSenderBehindAHeldWriteTimesOutAndItsFrameIsDropped) {
  auto link = std::make_shared<HeldLink>(true);
  auto owned = AttachedQueue(link);
  SendQueue& q = *owned;
  auto first = std::async(std::launch::async, [&] { return q.AddAndWaitTimeout(Frame("a"), 60s); });
  ASSERT_TRUE(link->entered.WaitFor(10s));
  auto late = q.AddAndWaitTimeout(Frame("b"), 20ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), ERROR_send_timeout);
  link->released.Set();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(q.AddAndWaitTimeout(Frame("c"), 60s));
  // A frame queued ahead still goes out, through the queue's own task.
  utils::Latch ahead;
  q.SendAhead(Frame("h"), [&](const utils::Status& st) {
    if (st) ahead.Set();
  });
  EXPECT_TRUE(ahead.WaitFor(10s));
  EXPECT_EQ(link->Written(), (std::vector<std::string>{"a", "c", "h"}));
  q.Destroy();
}

// The sender that took the writer role writes a couple of batches for the
// others, then leaves with its own result while they keep the queue busy:
// frames queued ahead without a waiting sender (heartbeats, answers) and,
// in one case, senders waiting that one of them writes on.
TEST(SendQueue, TheWriterLeavesWhileOthersKeepTheQueueBusy) {
  for (auto [waiting, inline_writes] : {std::pair{0, false}, {8, false}, {0, true}, {8, true}}) {
    SCOPED_TRACE(::testing::Message() << waiting << " " << inline_writes);
    SendQueue q("me");
    auto link = std::make_shared<HeldLink>(inline_writes);
    link->pause = 1ms;
    // The queue's own task may still write what was queued ahead, and call
    // back into this scope: its owner's last holder lets the test end
    // through a latch, so all the task did is seen before the scope goes.
    auto gone = std::make_shared<utils::Latch>();
    std::shared_ptr<int> owner(new int(0), [gone](int* p) {
      delete p;
      gone->Set();
    });
    q.AttachWriter(link, owner, {});
    auto first = std::async(std::launch::async, [&] {
      link->watched.store(std::this_thread::get_id());
      return q.AddAndWaitTimeout(Frame("a"), 60s);
    });
    ASSERT_TRUE(link->entered.WaitFor(10s));
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::vector<std::jthread> busy;
    busy.emplace_back([&] {
      while (!stop.load()) {
        q.SendAhead(Frame("h"), [&](const utils::Status& st) {
          if (st) ++sent;
        });
        std::this_thread::sleep_for(20us);
      }
    });
    for (int t = 0; t < waiting; ++t) {
      busy.emplace_back([&] {
        while (!stop.load()) {
          if (q.AddAndWaitTimeout(Frame("b"), 60s)) ++sent;
        }
      });
    }
    link->released.Set();
    const bool left = first.wait_for(30s) == std::future_status::ready;
    const int then = sent.load();
    const bool others_go_on = Eventually([&] { return sent.load() > then + 20; });
    stop.store(true);
    busy.clear();
    EXPECT_TRUE(left);
    EXPECT_TRUE(first.get());
    // Its own turn and, on its way out, at most one more.
    EXPECT_LE(link->by_watched.load(), 2 * 2);
    EXPECT_TRUE(others_go_on);
    q.Destroy();
    owner.reset();
    ASSERT_TRUE(gone->WaitFor(10s));
  }
}

// A stream link that takes its time, so that senders go to sleep and are
// woken by the writer or by each other.
class SlowLink final : public Link {
 public:
  utils::Result<Packet> ReadPacket() override { return utils::Fail(utils::Error("no reads")); }
  explicit SlowLink(bool inline_writes = false) : inline_writes_(inline_writes) {}
  utils::Status WriteFrame(std::string_view frame) override {
    std::this_thread::sleep_for(50us);
    std::lock_guard lock(mu);
    written.append(frame);
    return {};
  }
  bool WritesInline() const override { return inline_writes_; }
  bool IsStream() const override { return true; }
  utils::Status Close() override { return {}; }
  std::string RemoteAddr() const override { return "slow"; }
  const bool inline_writes_;
  std::mutex mu;
  std::string written;  // guarded by mu
};

// Every sender of an attached queue gets its result and its frames stay in
// order; frames queued without a wait go out like waited ones, whether they
// meet a writer at work or become the writer, beside senders that wait.
TEST(SendQueue, EverySenderOfAnAttachedQueueGetsItsResultAndFramesStayInOrder) {
  constexpr int kSenders = 16;
  constexpr int kEach = 100;
  struct Case {
    bool inline_writes;
    int waiting;  // of the senders, those that wait for their writes
  };
  for (const Case c : {Case{false, kSenders}, Case{true, kSenders}, Case{false, 0}, Case{false, 8}, Case{true, 0},
                       Case{true, 8}}) {
    SCOPED_TRACE(::testing::Message() << c.inline_writes << " " << c.waiting);
    auto link = std::make_shared<SlowLink>(c.inline_writes);
    auto owned = AttachedQueue(link);
    SendQueue& q = *owned;
    std::atomic<int> ok{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // One letter per sender, three digits per frame.
          std::string f(1, static_cast<char>('A' + t));
          f += std::to_string(100 + i);
          const auto st = t < c.waiting ? q.AddAndWaitTimeout(Frame(f), 60s) : q.AddNoWait(Frame(f));
          if (st) ok++;
        }
      });
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(ok.load(), kSenders * kEach);
    const size_t all = size_t{kSenders * kEach * 4};
    // Frames queued without a wait may still be on their way.
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard lock(link->mu);
      return link->written.size() >= all;
    }));
    std::lock_guard lock(link->mu);
    ASSERT_EQ(link->written.size(), all);
    std::vector<int> next(kSenders, 100);
    for (size_t at = 0; at < link->written.size(); at += 4) {
      int t = link->written[at] - 'A';
      ASSERT_GE(t, 0);
      ASSERT_LT(t, kSenders);
      EXPECT_EQ(std::stoi(link->written.substr(at + 1, 3)), next[t]++);
    }
    q.Destroy();
  }
}

TEST(SendQueue, NoResultInTimeIsATimeoutAndLateResultsAreDropped) {
  SendQueue q("me");
  auto r = q.AddAndWaitTimeout(Frame("a"), 2ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ERROR_send_timeout);
  EXPECT_EQ(q.Waiting(), 0u);
  auto p = q.GetQueueChan().TryPop();
  ASSERT_TRUE(p);
  q.SetResult((*p)->ID, {});  // its sender has gone: nothing happens
  EXPECT_FALSE((*p)->resultErr.Pending());
}

TEST(SendQueue, FirstResultWinsAndErrorsReachTheirOwnSender) {
  SendQueue q("me");
  const utils::Error broken("write: broken pipe");
  auto a = std::async(std::launch::async, [&] { return q.AddAndWaitTimeout(Frame("a"), 60s); });
  auto b = std::async(std::launch::async, [&] { return q.AddAndWaitTimeout(Frame("b"), 60s); });
  for (int i = 0; i < 2; ++i) {
    auto p = q.GetQueueChan().Pop();
    ASSERT_TRUE(p);
    if (*(*p)->bs == "a") {
      q.SetResult((*p)->ID, utils::Fail(broken));
      q.SetResult((*p)->ID, {});  // a second result for the same packet
    } else {
      q.SetResult((*p)->ID, {});
    }
  }
  auto ra = a.get();
  ASSERT_FALSE(ra);
  EXPECT_EQ(ra.error(), broken);
  EXPECT_TRUE(b.get());
}

// A link whose every write fails.
class FailingLink final : public Link {
 public:
  explicit FailingLink(bool inline_writes) : inline_writes_(inline_writes) {}
  utils::Result<Packet> ReadPacket() override { return utils::Fail(utils::Error("no reads")); }
  utils::Status WriteFrame(std::string_view) override {
    ++writes;
    return utils::Fail(error);
  }
  bool WritesInline() const override { return inline_writes_; }
  bool IsStream() const override { return true; }
  utils::Status Close() override {
    ++closes;
    return {};
  }
  std::string RemoteAddr() const override { return "failing"; }
  const bool inline_writes_;
  const utils::Error error{"write: broken pipe"};
  std::atomic<int> writes{0}, closes{0};
};

// A failed write reaches its sender and closes the link; later senders get
// the same failure without another write.
TEST(SendQueue, AFailedWriteReachesItsSenderAndEndsTheLink) {
  for (bool inline_writes : {false, true}) {
    SCOPED_TRACE(inline_writes);
    auto link = std::make_shared<FailingLink>(inline_writes);
    auto owned = AttachedQueue(link);
    SendQueue& q = *owned;
    for (const char* f : {"a", "b"}) {
      auto r = q.AddAndWaitTimeout(Frame(f), 60s);
      ASSERT_FALSE(r) << f;
      EXPECT_EQ(r.error().message(), "write: broken pipe") << f;
    }
    EXPECT_EQ(link->writes.load(), 1);
    EXPECT_EQ(link->closes.load(), 1);
    q.Destroy();
  }
}

// A frame queued without a wait after a failed write gets that failure at
// once, without another write; before the failure it is queued.
TEST(SendQueue, AFrameQueuedWithoutAWaitAfterAFailedWriteGetsTheFailure) {
  auto link = std::make_shared<FailingLink>(false);
  auto owned = AttachedQueue(link);
  SendQueue& q = *owned;
  EXPECT_TRUE(q.AddNoWait(Frame("a")));
  EXPECT_TRUE(Eventually([&] { return link->closes.load() == 1; }));
  auto r = q.AddNoWait(Frame("b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write: broken pipe");
  EXPECT_EQ(link->writes.load(), 1);
  q.Destroy();
}

// What a queue's writers hold it by, whose last holder sets gone: once the
// test has dropped its hold and gone is set, no task of the queue runs.
struct Owner {
  std::shared_ptr<utils::Latch> gone = std::make_shared<utils::Latch>();
  std::shared_ptr<int> hold{new int(0), [gone = gone](int* p) {
                              delete p;
                              gone->Set();
                            }};
  bool Release() {
    hold.reset();
    return gone->WaitFor(10s);
  }
};

// The line a queue writes for its posted frames that failed.
std::string PostLine(const SendQueue& q) {
  return "[P2pPost] objctID:" + std::to_string(q.objctID()) + " target:peer58 posted frames not written:";
}

// A broken link fails every posted frame queued: the first failure is
// logged, the others are counted into the next line, which waits 10 s;
// the count not logged yet goes out with the queue.
TEST(SendQueue, PostedFramesThatAWriteFailsAreLoggedOnceAndCounted) {
  testing::LogCapture log;
  utils::testing::FakeMonoClock clock;
  std::string first, second;
  {
    SendQueue q("me", {.clock = &clock});
    q.SetTargetName("peer58");
    first = PostLine(q) + "1 error:write: broken pipe";
    second = PostLine(q) + "2000 error:write: broken pipe";
    // More than one write's worth: the second batch meets the broken link.
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(q.AddNoWait(Frame("x")));
    auto link = std::make_shared<FailingLink>(false);
    Owner owner;
    q.AttachWriter(link, owner.hold, {});
    ASSERT_TRUE(owner.Release());
    EXPECT_EQ(link->writes.load(), 1);
    EXPECT_EQ(log.Count(PostLine(q)), 1);
    EXPECT_EQ(log.Count(first), 1);
    // A reconnect's link fails too, after the wait: one line with the count.
    clock.Advance(10s);
    auto again = std::make_shared<FailingLink>(false);
    Owner owner2;
    q.AttachWriter(again, owner2.hold, {});
    EXPECT_TRUE(q.AddNoWait(Frame("y")));
    ASSERT_TRUE(owner2.Release());
    EXPECT_EQ(log.Count(PostLine(q)), 2);
    EXPECT_EQ(log.Count(second), 1);
  }
  // Nothing left to count: the queue's end adds no line.
  EXPECT_EQ(log.Count("posted frames not written:"), 2);
}

// A posted frame dropped as late by the writer gets the timeout as a
// written one would get its result, and it is logged.
TEST(SendQueue, APostedFrameDroppedAsLateIsLogged) {
  testing::LogCapture log;
  utils::testing::FakeMonoClock clock;
  std::string line, rest;
  auto link = std::make_shared<SlowLink>();
  {
    SendQueue q("me", {.clock = &clock});
    q.SetTargetName("peer58");
    line = PostLine(q) + "1 error:send timeout error";
    rest = PostLine(q) + "4 error:send timeout error";
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.AddNoWait(Frame("x")));
    clock.Advance(SendTimeOut + 1ms);
    Owner owner;
    q.AttachWriter(link, owner.hold, {});
    ASSERT_TRUE(owner.Release());
    EXPECT_EQ(log.Count(line), 1);
    EXPECT_EQ(log.Count(PostLine(q)), 1);
  }
  EXPECT_EQ(log.Count(rest), 1);
  std::lock_guard lock(link->mu);
  EXPECT_EQ(link->written, "");
}

// An asynchronous link: the writer writes what the link takes at once and
// hands the rest to the link, whose completion (on an I/O thread) writes
// on. The blocking write must never be called.
class AsyncLink final : public Link {
 public:
  AsyncLink(size_t room, std::optional<utils::Error> fail) : room_(room), fail_(std::move(fail)) {}
  utils::Result<Packet> ReadPacket() override { return utils::Fail(utils::Error("no reads")); }
  utils::Status WriteFrame(std::string_view) override {
    ADD_FAILURE() << "a blocking write on an asynchronous link";
    return utils::Fail(utils::Error("blocking write"));
  }
  bool Async() const override { return true; }
  bool IsStream() const override { return true; }
  std::optional<utils::Status> TryWriteFrames(std::span<const std::string_view> frames) override {
    std::lock_guard lock(mu_);
    writers_.push_back(std::this_thread::get_id());
    if (fail_) return utils::Fail(*fail_);
    for (size_t i = 0; i < frames.size(); ++i) {
      const size_t n = std::min(room_, frames[i].size());
      written_.append(frames[i].substr(0, n));
      room_ -= n;
      if (n < frames[i].size()) {
        rest_.assign(frames.begin() + i, frames.end());
        rest_.front().remove_prefix(n);
        return std::nullopt;
      }
    }
    return utils::Status{};
  }
  void WriteRestAsync(std::function<void(utils::Status)> done) override {
    std::lock_guard lock(mu_);
    done_ = std::move(done);
  }
  utils::Status Close() override { return {}; }
  std::string RemoteAddr() const override { return "async"; }

  // As the I/O thread: the rest goes out (or fails), then the completion
  // runs; from then on the link takes everything at once.
  void Complete(utils::Status st) {
    std::function<void(utils::Status)> done;
    {
      std::lock_guard lock(mu_);
      if (st) {
        for (std::string_view v : rest_) written_.append(v);
      }
      rest_.clear();
      room_ = std::numeric_limits<size_t>::max();
      done = std::move(done_);
    }
    ASSERT_TRUE(done);
    done(st);
  }
  bool Pending() {
    std::lock_guard lock(mu_);
    return static_cast<bool>(done_);
  }
  std::string Written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  std::vector<std::thread::id> Writers() {
    std::lock_guard lock(mu_);
    return writers_;
  }

 private:
  std::mutex mu_;
  size_t room_;                              // guarded by mu_: bytes it takes at once
  const std::optional<utils::Error> fail_;   // every write fails with it
  std::string written_;                      // guarded by mu_
  std::vector<std::string_view> rest_;       // guarded by mu_
  std::function<void(utils::Status)> done_;  // guarded by mu_
  std::vector<std::thread::id> writers_;     // guarded by mu_: each write's thread
};

// On an asynchronous link a poster never waits: it writes what the link
// takes at once, posts behind a write in progress only queue, and the
// link's completion writes them on in order. A failure, at once or in the
// completion, is logged once and fails the posts that follow.
TEST(SendQueue, PostingOnAnAsynchronousLinkNeverBlocksThePoster) {
  struct Case {
    const char* name;
    size_t room;        // bytes the link takes at once
    bool fail_now;      // every write fails at once
    bool fail_later;    // the completion fails
    bool queued;        // the second and third posts queue behind a write in progress
    const char* written;
  };
  for (const Case& c : {
           Case{"all at once", 100, false, false, false, "aaaabbbbcccc"},
           Case{"a partial write completes later", 3, false, false, true, "aaaabbbbcccc"},
           Case{"the completion fails", 3, false, true, true, "aaa"},
           Case{"the write fails at once", 100, true, false, false, ""},
       }) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    const bool fails = c.fail_now || c.fail_later;
    auto link = std::make_shared<AsyncLink>(c.room, c.fail_now ? std::optional(kErrConnReset) : std::nullopt);
    auto owned = AttachedQueue(link);
    SendQueue& q = *owned;
    q.SetTargetName("peer58");
    EXPECT_TRUE(q.AddNoWait(Frame("aaaa")));
    EXPECT_EQ(link->Pending(), c.queued);
    for (const char* f : {"bbbb", "cccc"}) {
      auto st = q.AddNoWait(Frame(f));
      EXPECT_EQ(st.has_value(), !c.fail_now) << f;
    }
    EXPECT_EQ(q.GetQueueChan().Size(), c.queued ? 2u : 0u);
    std::thread::id io;
    if (c.queued) {
      std::thread t([&] { link->Complete(c.fail_later ? utils::Status(utils::Fail(kErrConnReset)) : utils::Status{}); });
      io = t.get_id();
      t.join();
    }
    EXPECT_EQ(link->Written(), c.written);
    EXPECT_EQ(q.GetQueueChan().Size(), 0u);
    for (std::thread::id w : link->Writers()) {
      EXPECT_TRUE(w == std::this_thread::get_id() || w == io) << "a write on another thread";
    }
    EXPECT_EQ(log.Count(PostLine(q)), fails ? 1 : 0);
    EXPECT_EQ(log.Count(PostLine(q) + "1 error:connection reset by peer"), fails ? 1 : 0);
    auto after = q.AddNoWait(Frame("dddd"));
    EXPECT_EQ(after.has_value(), !fails);
    if (!after) EXPECT_EQ(after.error(), kErrConnReset);
    q.Destroy();
  }
}

// A frame posted before the writer is attached waits for the attach, which
// writes it first; what is queued after follows in order, whatever the
// link.
TEST(SendQueue, FramesPostedBeforeTheAttachGoOutFirstInOrder) {
  enum class Kind { kBlocking, kInline, kAsync };
  for (Kind kind : {Kind::kBlocking, Kind::kInline, Kind::kAsync}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::shared_ptr<Link> link;
    std::function<std::string()> written;
    if (kind == Kind::kAsync) {
      auto l = std::make_shared<AsyncLink>(std::numeric_limits<size_t>::max(), std::nullopt);
      written = [l] { return l->Written(); };
      link = l;
    } else {
      auto l = std::make_shared<SlowLink>(kind == Kind::kInline);
      written = [l] {
        std::lock_guard lock(l->mu);
        return l->written;
      };
      link = l;
    }
    auto q = std::make_shared<SendQueue>("me");
    EXPECT_TRUE(q->AddNoWait(Frame("a")));
    EXPECT_TRUE(q->AddNoWait(Frame("b")));
    EXPECT_EQ(q->GetQueueChan().Size(), 2u);
    EXPECT_EQ(written(), "");
    q->AttachWriter(link, q, {});
    EXPECT_TRUE(q->AddNoWait(Frame("c")));
    // A waiting sender's frame goes out after all that was queued before it.
    EXPECT_TRUE(q->AddAndWaitTimeout(Frame("d"), 60s));
    EXPECT_EQ(written(), "abcd");
    q->Destroy();
  }
}

TEST(SendQueue, WritersSkipPacketsPastTheirDeadline) {
  utils::testing::FakeMonoClock clock;
  SendQueue q("me", {.clock = &clock});
  auto sender = std::async(std::launch::async, [&] { return q.AddAndWaitTimeout(Frame("a"), 60s); });
  auto p = q.GetQueueChan().Pop();
  ASSERT_TRUE(p);
  EXPECT_FALSE(q.PastDeadline(**p));
  clock.Advance(60s);
  EXPECT_FALSE(q.PastDeadline(**p));  // exactly at the deadline is still in time
  clock.Advance(1ms);
  ASSERT_TRUE(q.PastDeadline(**p));
  q.SetResult((*p)->ID, utils::Fail(ERROR_send_timeout));
  auto r = sender.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ERROR_send_timeout);
}

}  // namespace
}  // namespace rive2duraz::engine
