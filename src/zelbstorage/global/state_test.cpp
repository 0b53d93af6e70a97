#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "rive2duraz/engine/testing/eventually.h"
#include "zelbstorage/global/app_state.h"
#include "zelbstorage/global/backup_space.h"
#include "zelbstorage/global/pull_chunk.h"

namespace zelbstorage::global {
namespace {

using namespace std::chrono_literals;
using rive2duraz::engine::testing::Eventually;

class StepClock final : public utils::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void SleepFor(std::chrono::nanoseconds d) override { Advance(d); }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point{} + 1000h;
};

TEST(BackupSpace, StoreFloorsAtZeroAndResetsAfterFiveHours) {
  StepClock clock;
  BackupSpaceInfo info(clock);
  struct Step {
    const char* what;
    std::function<void()> act;
    int64_t want;  // GetUserSpace("u") after the step
  } steps[] = {
      {"never stored", [] {}, 0},
      {"store 40", [&] { info.Store("u", 40); }, 40},
      {"store -100 floors", [&] { info.Store("u", -100); }, 0},
      {"store 10", [&] { info.Store("u", 10); }, 10},
      {"first InitData empties", [&] { info.InitData(); }, 0},
      {"store 7", [&] { info.Store("u", 7); }, 7},
      {"InitData within 5 h keeps", [&] { clock.Advance(5h); info.InitData(); }, 7},
      {"InitData 5 h 1 s after keeps nothing", [&] { clock.Advance(1s); info.InitData(); }, 0},
  };
  for (const Step& s : steps) {
    s.act();
    EXPECT_EQ(info.GetUserSpace("u"), s.want) << s.what;
  }
  EXPECT_EQ(info.GetUserSpace("other"), 0);
}

PullChunkChan Chunk(const std::string& hash) {
  PullChunkChan c;
  c.FileHash = "f";
  c.Hash = hash;
  c.Size = 1;
  return c;
}

TEST(PullChunks, LoadTakesTheLastAndDropsEmptyListsAfterAMinute) {
  StepClock clock;
  Manager m(clock);
  m.Add("f", Chunk("A"));
  m.Add("f", Chunk("B"));
  EXPECT_EQ(m.Load().value().Hash, "B");
  EXPECT_EQ(m.Load().value().Hash, "A");
  auto none = m.Load();  // first empty sighting stamps the check time
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kErrNoPullChunk);
  EXPECT_TRUE(m.Has("f"));
  clock.Advance(60s);
  EXPECT_FALSE(m.Load());
  EXPECT_TRUE(m.Has("f"));  // not more than 60 s yet
  clock.Advance(1s);
  EXPECT_FALSE(m.Load());
  EXPECT_FALSE(m.Has("f"));

  // Another file's chunks are found past an empty list.
  m.AddEmpty("e");
  m.Add("g", Chunk("C"));
  EXPECT_EQ(m.Load().value().Hash, "C");
  EXPECT_EQ(kErrNoPullChunk.message(), "\xe6\xb2\xa1\xe6\x9c\x89\xe5\xbe\x85\xe6\x8b\x89\xe5\x8f\x96\xe7\x9a\x84\xe5\x9d\x97\xe4\xba\x86");
}

TEST(PullChunks, DispatcherRestsUntilGoon) {
  Manager m;
  PullDispatcher d([&] { return m.Load(); }, 4);
  std::mutex mu;
  std::vector<std::string> got;  // guarded by mu
  d.Start();
  ASSERT_TRUE(Eventually([&] { return d.Loads() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(d.Loads(), 1);  // no signal: no second load
  EXPECT_TRUE(d.ReturnToken());  // three were left in; one more fits
  EXPECT_FALSE(d.ReturnToken());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(d.Loads(), 1);  // a token back does not wake a resting dispatcher

  // Chunks found before a sink exists wait in the dispatcher.
  m.Add("f", Chunk("A"));
  m.Add("f", Chunk("B"));
  EXPECT_TRUE(d.Goon());
  ASSERT_TRUE(Eventually([&] { return d.Loads() == 2; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(d.Loads(), 2);
  d.SetSink([&](PullChunkChan c) {
    std::lock_guard lock(mu);
    got.push_back(c.Hash);
  });
  // B was held; A follows with the next token; then nothing is left: rest.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return got.size() == 2;
  }));
  ASSERT_TRUE(Eventually([&] { return d.Loads() == 4; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got, (std::vector<std::string>{"B", "A"}));
  }
  // A signal while running is kept (room for one); a second one is refused.
  EXPECT_TRUE(d.Goon());
  ASSERT_TRUE(Eventually([&] { return d.Loads() == 5; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(d.Loads(), 5);
}

TEST(PullChunks, TheProcessDispatcherLoadsOnceAtStart) {
  StartClientState();
  StartClientState();
  ASSERT_TRUE(Eventually([] { return Dispatcher().Loads() == 1; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(Dispatcher().Loads(), 1);
}

TEST(Counters, ResetEveryFiveMinutes) {
  std::mutex mu;
  std::vector<std::pair<std::chrono::nanoseconds, std::function<void()>>> armed;  // guarded by mu
  CounterReset reset([&](std::chrono::nanoseconds d, std::function<void()> f) {
    std::lock_guard lock(mu);
    armed.emplace_back(d, std::move(f));
  });
  reset.Start();
  ASSERT_EQ(armed.size(), 1u);
  EXPECT_EQ(armed[0].first, 300s);
  ChunksOfDownloaded = 5;
  ChunksOfReceived = 6;
  auto fire = armed[0].second;
  fire();
  EXPECT_EQ(ChunksOfDownloaded.load(), 0);
  EXPECT_EQ(ChunksOfReceived.load(), 0);
  ASSERT_EQ(armed.size(), 2u);  // the next period armed
  EXPECT_EQ(armed[1].first, 300s);
}

TEST(AppCacheAndPushQueue, ExpiredEntriesReadAbsent) {
  StepClock clock;
  ExpiringCache c(clock);
  c.Set("k", std::string("v"));
  c.SetWithExpire("t", 7, 10s);
  EXPECT_EQ(std::any_cast<std::string>(*c.Get("k")), "v");
  EXPECT_EQ(std::any_cast<int>(*c.Get("t")), 7);
  clock.Advance(10s);
  EXPECT_FALSE(c.Get("t"));
  EXPECT_TRUE(c.Get("k"));
  c.Remove("k");
  EXPECT_FALSE(c.Get("k"));

  // The push queue takes any number of ids without a reader.
  for (int i = 0; i < 5000; ++i) AsyncPushFileChan().Add("task" + std::to_string(i));
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(AsyncPushFileChan().Get({}), "task" + std::to_string(i));
}

}  // namespace
}  // namespace zelbstorage::global
