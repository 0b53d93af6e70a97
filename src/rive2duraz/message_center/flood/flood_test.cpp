/*
 * Checks the wait tables from both the waiting and the answering side. Most cases answer before
 * they wait, on one thread, which works because a slot stores its answer; the race and
 * closed-connection cases use real threads. Time limits are chosen so that an early return can be
 * told from a timeout, and table lengths are checked to show that finished waits leave no entry.
 */
#include "rive2duraz/message_center/flood/flood.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rive2duraz/config/config.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"

namespace rive2duraz::message_center::flood {
namespace {

using namespace std::chrono_literals;
using engine::testing::LogCapture;

TEST(Waits, AnswersAndTheirResults) {
  struct Case {
    std::string name;
    std::optional<std::string> answer;
    bool answered;  // an answer is given at all
    const utils::Error* err;
    std::optional<std::string> want;
  };
  // The marker must match as a whole: "CLASS_router_er" has 15 of its 16 bytes and comes back as
  // an ordinary reply.
  const Case cases[] = {
      {"bytes", "reply", true, nullptr, "reply"},
      {"routing failure", std::string(RouterErrMarker), true, &kErrRouterErr, std::nullopt},
      {"one byte short of the marker", "CLASS_router_er", true, nullptr, "CLASS_router_er"},
      {"absent bytes (a receipt)", std::nullopt, true, nullptr, std::nullopt},
      {"no answer in time", std::nullopt, false, &config::ERROR_wait_msg_timeout, std::nullopt},
  };
  WaitRecvOne w;
  for (const Case& c : cases) {
    w.RegisterRequest(c.name);
    if (c.answered) {
      EXPECT_TRUE(w.ResponseBytes(c.name, c.answer)) << c.name;
    }
    // Answered cases return without sleeping, and 1s is just long enough to avoid the
    // short-timeout warning. Only the unanswered case uses up its 20 ms.
    auto got = w.WaitResponse(c.name, c.answered ? 1s : 20ms);
    if (c.err) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.err) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
    // Every way out leaves no slot behind.
    EXPECT_FALSE(w.FindRequest(c.name)) << c.name;
  }
  EXPECT_EQ(w.Length(), 0u);
}

TEST(Waits, FirstAnswerWinsUnknownTagsAndLateAnswers) {
  WaitRecvOne w;
  EXPECT_FALSE(w.ResponseBytes("nobody", std::string("x")));
  auto never = w.WaitResponse("nobody", 5s);  // at once, not after 5 s
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error(), config::ERROR_wait_msg_timeout);

  w.RegisterRequest("t");
  EXPECT_TRUE(w.ResponseBytes("t", std::string("first")));
  // Still true although the answer is dropped: the result says that the tag has a slot, not that
  // the answer was kept.
  EXPECT_TRUE(w.ResponseBytes("t", std::string("second")));
  auto got = w.WaitResponse("t", 1s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "first");

  // A late answer after a timed-out wait is dropped and leaves nothing.
  w.RegisterRequest("late");
  EXPECT_FALSE(w.WaitResponse("late", 10ms));
  // False this time, because the timed-out wait erased the entry.
  EXPECT_FALSE(w.ResponseBytes("late", std::string("too late")));
  EXPECT_EQ(w.Length(), 0u);
}

TEST(Waits, AShortTimeoutWarnsAndIsStillUsed) {
  LogCapture log;
  WaitRecvOne w;
  w.RegisterRequest("short");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(w.WaitResponse("short", 500ms));
  // The lower bound shows that the warning neither cuts the wait short nor replaces the limit.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(log.Count("WaitResponse Timeout time is less than 1 second"), 1);
  w.RegisterRequest("itr");
  EXPECT_FALSE(w.WaitResponseItr("itr", 10ms));
  // Neither warning text contains the other, so each count belongs to its own call.
  EXPECT_EQ(log.Count("WaitResponseItr Timeout time is less than 1 second"), 1);
}

TEST(Waits, TypedValues) {
  WaitRecvOne w;
  w.RegisterRequest("v");
  EXPECT_TRUE(w.ResponseItr("v", std::any(42)));
  auto got = w.WaitResponseItr("v", 1s);
  ASSERT_TRUE(got);
  // The value was stored as an int; any_cast throws when asked for another type.
  EXPECT_EQ(std::any_cast<int>(*got), 42);
}

TEST(Waits, AnswersRacingTimeoutsNeverBlockOrCrash) {
  WaitRecvOne w;
  std::atomic<bool> stop{false};
  std::thread answerer([&] {
    while (!stop) (void)w.ResponseBytes("race", std::string("a"));
  });
  // The limits cycle through 0, 1 and 2 microseconds, so that answers can land before, during or
  // after a wait.
  for (int i = 0; i < 2000; ++i) {
    w.RegisterRequest("race");
    (void)w.WaitResponse("race", std::chrono::microseconds(i % 3));
  }
  stop = true;
  answerer.join();
  // Each wait erased its own entry, and answering never creates one, so the table ends empty
  // whatever the timing was.
  EXPECT_EQ(w.Length(), 0u);
}

TEST(GroupWaits, AClosedConnectionEndsEveryWaitOfItsGroup) {
  WaitRecvGroup g;
  auto unknown = g.WaitResponse("9", "t", 5s);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), config::ERROR_wait_msg_timeout);
  EXPECT_FALSE(g.ResponseBytes("9", "t", std::string("x")));

  const utils::Error closed{"send timeout error"};
  g.RegisterRequest("7", "a");
  g.RegisterRequest("7", "b");
  std::vector<std::thread> waiters;
  std::atomic<int> ended{0};
  for (std::string tag : {"a", "b"}) {
    // The tag is captured by value because the loop variable ends with its iteration; the rest is
    // captured by reference and outlives the threads, which are joined below.
    waiters.emplace_back([&, tag] {
      auto got = g.WaitResponse("7", tag, 10s);
      if (!got && got.error() == closed) ++ended;
    });
  }
  // Each waiter holds the group while it waits: end the group only once
  // both are inside their waits (the map and this test hold the other two).
  ASSERT_TRUE(engine::testing::Eventually([&] { return g.GetGroup("7").use_count() >= 4; }, 10s));
  g.ResponseItrGroup("7", closed);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(ended.load(), 2);
  // The group is already gone by name, yet both waiters could finish because each held a pointer
  // to it.
  EXPECT_EQ(g.GetGroup("7"), nullptr);
  // The name can be used again after a close: the new group starts with this one slot and without
  // the old error.
  g.RegisterRequest("7", "c");
  ASSERT_NE(g.GetGroup("7"), nullptr);
  EXPECT_EQ(g.GetGroup("7")->Length(), 1u);

  EXPECT_TRUE(g.ResponseBytes("7", "c", std::string("reply")));
  auto got = g.WaitResponse("7", "c", 1s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "reply");

  // The connection closes after the request went out but before its
  // sender starts waiting: the wait on the group it registered in still
  // ends with the close error, at once.
  auto late = g.RegisterRequest("8", "d");
  // No one is waiting yet, so the error is stored in the slot, and the wait below finds it before
  // sleeping.
  g.ResponseItrGroup("8", closed);
  const auto start = std::chrono::steady_clock::now();
  auto lateGot = late->WaitResponse("d", 10s);
  ASSERT_FALSE(lateGot);
  EXPECT_EQ(lateGot.error(), closed);
  // Half of the 10s limit leaves room for a slow machine and still rules out a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace rive2duraz::message_center::flood
