/*
 * Exercises the store's limits, age timer, TTL wheel file and delete markers through its public
 * calls, with a peer struct for the private state. Most tests open a store in a temporary
 * directory on a fake clock and on timers that fire by hand, so a test advances the clock, fires
 * the timer and then compares the surviving sequences. Reopening the same directory checks what
 * the files alone bring back. Two tests use the shared timers and the real clock instead, and wait
 * for the result.
 */
#include "zelbim/filestore/store.h"

#include "zelbim/filestore/store_block.h"

#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/fake_clock.h"
#include "utils/testing/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

namespace zelbim::filestore {

// Reads private state under the store's own locks, so it can be used while timers and writers run.
// A call from a place that already holds the store's lock would block.
struct LimitsTestPeer {
  FileStore& s;
  std::uint64_t WheelCount() {
    utils::WriterLock lk(s.mu_);
    // A store without a wheel counts as 0 here, so a count of 0 does not prove that a wheel
    // exists.
    return s.ttls_ ? s.ttls_->Count() : 0;
  }
  utils::Status WriteTTLState() { return s.writeTTLState(); }
  std::uint64_t BlockTTLs(std::size_t i) {
    utils::ReaderLock lk(s.mu_);
    // The store's lock is taken before the block's, the same order as in the store's code. An
    // index past the last block throws.
    auto& b = *s.blks_.at(i);
    utils::ReaderLock bl(b.mu);
    return b.ttls;
  }
  bool HasAgeTimer() {
    utils::WriterLock lk(s.mu_);
    return s.ageChk_ != 0;
  }
  // Nothing in the system sets the delete-marker hook: only tests do.
  void SetMarkerHook(std::function<void(std::uint64_t, std::string_view)> h) {
    utils::WriterLock lk(s.mu_);
    s.sdmcb_ = std::move(h);
  }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// Timers that fire only when the test says so.
class StepTimers final : public StoreTimers {
 public:
  // Entries stay in the list after they are cancelled or fired, which lets a test look back at
  // each delay the store asked for.
  struct Armed {
    Id id;
    std::chrono::nanoseconds in;
    std::function<void()> fire;
    bool cancelled = false;
  };
  Id Arm(std::chrono::nanoseconds in, std::function<void()> fire) override {
    std::lock_guard lk(mu_);
    // Ids start at 1, because the store reads 0 as "no timer armed".
    armed_.push_back({++last_, in, std::move(fire)});
    return last_;
  }
  void Cancel(Id id) override {
    std::lock_guard lk(mu_);
    for (auto& a : armed_)
      if (a.id == id) a.cancelled = true;
  }
  std::vector<std::chrono::nanoseconds> Delays() {
    std::lock_guard lk(mu_);
    std::vector<std::chrono::nanoseconds> out;
    for (auto& a : armed_) out.push_back(a.in);
    return out;
  }
  // Runs the live timer, as the shared timers would once it is due.
  bool Fire() {
    // The callback is moved out and run after the mutex is released: the store re-arms its timer
    // from inside it, and Arm takes the same mutex. Moving it out also keeps a second Fire from
    // running it again. The armed delay is not looked at, so the test must advance the clock
    // itself.
    std::function<void()> f;
    {
      std::lock_guard lk(mu_);
      for (auto& a : armed_)
        if (!a.cancelled && a.fire) f = std::exchange(a.fire, nullptr);
    }
    if (!f) return false;
    f();
    return true;
  }

 private:
  std::mutex mu_;
  std::vector<Armed> armed_;  // guarded by mu_
  Id last_ = 0;               // guarded by mu_
};

// Keeps directory, clock and timers across several calls of Open, so a reopened store finds the
// same files at the same time. Declare it before the store: the store is given pointers to the
// clock and the timers and must be destroyed first.
struct LimitsEnv {
  utils::testutil::TempDir tmp{"limits"};
  rive2duraz::engine::testing::FakeClock clock;
  StepTimers timers;
  std::string dir = tmp.Sub("store");
  std::uint64_t block_size = 0;

  utils::Result<std::shared_ptr<FileStore>> Open(StreamConfig c) {
    c.Name = "db-global";
    FileStoreConfig f;
    f.StoreDir = dir;
    f.clock = &clock;
    f.timers = &timers;
    f.BlockSize = block_size;
    return FileStore::NewFileStoreWithCreated(f, c, CreatedTime{1700000000000000000, 0});
  }
  std::int64_t Now() const { return clock.Now().time_since_epoch() / 1ns; }
};

// Lists the sequences that still load. Probing each one between first and last shows the gaps that
// State's two ends would hide.
std::vector<std::uint64_t> Seqs(FileStore& s) {
  std::vector<std::uint64_t> out;
  const auto st = s.State();
  for (std::uint64_t q = st.FirstSeq; q <= st.LastSeq && q != 0; ++q)
    if (s.LoadMsg(q)) out.push_back(q);
  return out;
}

// Byte limits and block sizes below are multiples of this, so that they fall exactly on a record's
// end.
const std::uint64_t kRec = RecordLen(1, 0, 7);  // subject "a", payload "payload"

TEST(Limits, MaxMsgsOldAndNew) {
  for (auto policy : {DiscardPolicy::DiscardOld, DiscardPolicy::DiscardNew}) {
    LimitsEnv e;
    StreamConfig c;
    c.MaxMsgs = 3;
    c.Discard = policy;
    auto s = e.Open(c);
    ASSERT_TRUE(s) << s.error();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*s)->StoreMsg("a", "", "payload"));
    // The fourth append decides. DiscardOld stores it, finds 4 messages over a limit of 3 and
    // drops sequence 1; DiscardNew sees 3 already stored and refuses.
    auto r = (*s)->StoreMsg("a", "", "payload");
    if (policy == DiscardPolicy::DiscardOld) {
      ASSERT_TRUE(r);
      EXPECT_EQ(Seqs(**s), (std::vector<std::uint64_t>{2, 3, 4}));
      EXPECT_EQ((*s)->State().FirstSeq, 2u);
      EXPECT_EQ((*s)->LoadMsg(1).error(), ErrStoreMsgNotFound);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), ErrMaxMsgs);
      EXPECT_EQ(r.error().message(), "maximum messages exceeded");
      EXPECT_EQ(Seqs(**s), (std::vector<std::uint64_t>{1, 2, 3}));
      // The refused append used up no sequence.
      EXPECT_EQ((*s)->State().LastSeq, 3u);
    }
  }
}

TEST(Limits, DiscardNewPerSubject) {
  struct Case {
    bool per;
    utils::Result<FileStore::Stored> (*second)(FileStore&);
    std::optional<utils::Error> want;
    std::vector<std::uint64_t> kept;
  };
  // The plus sign turns the lambda into a plain function pointer, the type that the case's field
  // has.
  auto same = +[](FileStore& s) { return s.StoreMsg("a", "", "payload"); };
  auto other = +[](FileStore& s) { return s.StoreMsg("b", "", "payload"); };
  // In the first case "a" is at its own limit, so the append replaces its message and MaxMsgs is
  // waived. In the second "b" has nothing to replace and meets MaxMsgs. In the third the
  // per-subject refusal comes before MaxMsgs is looked at, which is why its error is the one
  // returned.
  const Case cases[] = {
      {false, same, std::nullopt, {2}},  // replaces the first
      {false, other, ErrMaxMsgs, {1}},
      {true, same, ErrMaxMsgsPerSubject, {1}},
  };
  for (const auto& k : cases) {
    LimitsEnv e;
    StreamConfig c;
    c.Discard = DiscardPolicy::DiscardNew;
    c.MaxMsgsPer = 1;
    c.MaxMsgs = 1;
    c.DiscardNewPer = k.per;
    auto s = e.Open(c);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->StoreMsg("a", "", "payload"));
    auto r = k.second(**s);
    if (k.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *k.want);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
    EXPECT_EQ(Seqs(**s), k.kept);
  }
}

TEST(Limits, MaxBytesRefusesAtExactlyTheLimit) {
  struct Case {
    std::int64_t max;
    bool second_ok;
  };
  // The second append would bring the total to 2 * kRec. That reaches the first limit and is
  // refused, but stays one byte below the second.
  for (auto k : {Case{static_cast<std::int64_t>(2 * kRec), false}, Case{static_cast<std::int64_t>(2 * kRec + 1), true}}) {
    LimitsEnv e;
    StreamConfig c;
    c.Discard = DiscardPolicy::DiscardNew;
    c.MaxBytes = k.max;
    auto s = e.Open(c);
    ASSERT_TRUE((*s)->StoreMsg("a", "", "payload"));
    auto r = (*s)->StoreMsg("a", "", "payload");
    EXPECT_EQ(r.has_value(), k.second_ok) << k.max;
    if (!r) {
      EXPECT_EQ(r.error(), ErrMaxBytes);
    }
  }
  // A first message as big as the limit is refused too.
  LimitsEnv e;
  StreamConfig c;
  c.Discard = DiscardPolicy::DiscardNew;
  c.MaxBytes = static_cast<std::int64_t>(kRec);
  auto s = e.Open(c);
  EXPECT_EQ((*s)->StoreMsg("a", "", "payload").error(), ErrMaxBytes);
}

TEST(Limits, DiscardOldBytesAndPerSubjectTrims) {
  struct Case {
    std::int64_t max_bytes, max_per;
    std::vector<std::uint64_t> kept;
  };
  // In the first case the third append makes 3 * kRec, over the limit of 2 * kRec, so 1 goes; the
  // next two appends push out 2 and 3. A total of exactly 2 * kRec is allowed to stay under this
  // policy.
  const Case cases[] = {
      {static_cast<std::int64_t>(2 * kRec), 0, {4, 5}},
      {0, 2, {4, 5}},
      {0, -1, {1, 2, 3, 4, 5}},  // -1 as unsigned is no limit anyone reaches
      {-1, 0, {1, 2, 3, 4, 5}},  // negative: no limit
  };
  for (const auto& k : cases) {
    LimitsEnv e;
    StreamConfig c;
    c.MaxBytes = k.max_bytes;
    c.MaxMsgsPer = k.max_per;
    c.MaxMsgs = -1;
    auto s = e.Open(c);
    ASSERT_TRUE(s);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE((*s)->StoreMsg("a", "", "payload"));
    EXPECT_EQ(Seqs(**s), k.kept) << k.max_bytes << " " << k.max_per;
  }
}

TEST(Limits, PerSubjectTrimKeepsOtherSubjectsAndReopens) {
  LimitsEnv e;
  StreamConfig c;
  c.MaxMsgsPer = 1;
  auto s = e.Open(c);
  // The third append removes 1 and the fifth removes 3, both of subject "a". The messages of "b"
  // and "c" between them must not be touched.
  for (const char* subj : {"a", "b", "a", "c", "a"}) ASSERT_TRUE((*s)->StoreMsg(subj, "", "payload"));
  EXPECT_EQ(Seqs(**s), (std::vector<std::uint64_t>{2, 4, 5}));
  EXPECT_EQ((*s)->State().NumSubjects, 3);
  EXPECT_TRUE((*s)->Stop());
  // Lets go of the first store before the same directory is opened again.
  s->reset();
  // Without a full-state file the blocks bring every message back; the
  // limit at open trims them again.
  auto r = e.Open(c);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(Seqs(**r), (std::vector<std::uint64_t>{2, 4, 5}));
}

TEST(AgeTimer, NeverSoonerThan250ms) {
  LimitsEnv e;
  StreamConfig c;
  c.AllowMsgTTL = true;
  auto s = e.Open(c);
  ASSERT_TRUE(s);
  LimitsTestPeer peer{**s};
  const std::string ttl1 = "LOG/1.0\r\nLog-TTL: 1\r\n\r\n";
  ASSERT_TRUE((*s)->StoreMsg("a", ttl1, "x", 1));
  // With a wheel and no MaxAge the first timer is armed at once.
  ASSERT_FALSE(e.timers.Delays().empty());
  // The first message expires 1 s after the start, and the clock now stands at 0.9 s.
  e.clock.Advance(900ms);
  ASSERT_TRUE((*s)->StoreMsg("a", ttl1, "x", 1));
  // 100 ms until the first expiry: held to the floor.
  EXPECT_EQ(e.timers.Delays().back(), 250ms);
  EXPECT_EQ(peer.WheelCount(), 2u);

  // The clock reaches 2.9 s, past both expiries at 1 s and 1.9 s, so a single firing has to remove
  // both messages.
  e.clock.Advance(2s);
  ASSERT_TRUE(e.timers.Fire());
  EXPECT_EQ((*s)->State().Msgs, 0u);
  // In an emptied store the first sequence is one past the last, here 2 + 1.
  EXPECT_EQ((*s)->State().FirstSeq, 3u);
  EXPECT_EQ(peer.WheelCount(), 0u);
  EXPECT_FALSE(peer.HasAgeTimer());  // empty store, nothing pending
}

TEST(AgeTimer, MaxAgeWalkKeepsNeverAndRemovesInvalid) {
  LimitsEnv e;
  StreamConfig c;
  c.MaxAge = 1s;
  auto s = e.Open(c);
  // The three messages at the start are equally old and differ in their header alone. No ttl
  // argument is given and no wheel is asked for, so what decides is the age walk reading the
  // headers.
  ASSERT_TRUE((*s)->StoreMsg("a", "LOG/1.0\r\nLog-TTL: never\r\n\r\n", "x"));
  ASSERT_TRUE((*s)->StoreMsg("a", "LOG/1.0\r\nLog-TTL: 1 h\r\n\r\n", "x"));
  ASSERT_TRUE((*s)->StoreMsg("a", "", "x"));
  ASSERT_EQ(e.timers.Delays().front(), 1s);
  e.clock.Advance(500ms);
  ASSERT_TRUE((*s)->StoreMsg("a", "", "young"));
  // The clock is at 1.2 s and the cutoff at 0.2 s. Sequences 1 to 3 date from 0 and are old
  // enough, while 4 dates from 0.5 s and ends the walk.
  e.clock.Advance(700ms);
  ASSERT_TRUE(e.timers.Fire());
  EXPECT_EQ(Seqs(**s), (std::vector<std::uint64_t>{1, 4}));
  // Re-armed for when the young one comes of age: 300 ms.
  EXPECT_EQ(e.timers.Delays().back(), 300ms);
}

TEST(AgeTimer, ExpiringEveryMessageKeepsTheLastSequence) {
  LimitsEnv e;
  StreamConfig c;
  c.MaxAge = 1s;
  {
    auto s = e.Open(c);
    // The walk must also find a message without a subject.
    ASSERT_TRUE((*s)->StoreMsg("", "", "no subject"));
    ASSERT_TRUE((*s)->StoreMsg("a", "", "x"));
    e.clock.Advance(2s);
    ASSERT_TRUE(e.timers.Fire());
    const auto st = (*s)->State();
    EXPECT_EQ(st.Msgs, 0u);
    EXPECT_EQ(st.FirstSeq, 3u);
    EXPECT_EQ(st.LastSeq, 2u);
    // The emptied last block gave way to a later one holding a tombstone.
    ASSERT_EQ((*s)->Blocks().size(), 1u);
    // Number 2 shows that a new block was made rather than the old one emptied and kept.
    EXPECT_EQ((*s)->Blocks()[0].index, 2u);
    EXPECT_FALSE(fs::exists(e.dir + "/msgs/1.blk"));
    EXPECT_TRUE((*s)->Stop());
  }
  auto s = e.Open(c);
  ASSERT_TRUE(s) << s.error();
  // No message is left to tell the last sequence, so the tombstone has to carry it over the
  // reopening. Without it the next append would use a sequence again.
  EXPECT_EQ((*s)->State().LastSeq, 2u);
  auto r = (*s)->StoreMsg("a", "", "x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->seq, 3u);
}

TEST(Limits, EmptiedBlockFileIsDeleted) {
  LimitsEnv e;
  e.block_size = kRec;  // one message per block
  StreamConfig c;
  c.MaxMsgs = 1;
  {
    auto s = e.Open(c);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*s)->StoreMsg("a", "", "payload"));
    EXPECT_EQ(Seqs(**s), (std::vector<std::uint64_t>{3}));
    EXPECT_FALSE(fs::exists(e.dir + "/msgs/1.blk"));
    EXPECT_FALSE(fs::exists(e.dir + "/msgs/2.blk"));
    EXPECT_TRUE((*s)->Stop());
  }
  // Opened without limits on purpose: if a removed message were still on disk, no trim at open
  // would hide it.
  auto s = e.Open(StreamConfig{});
  EXPECT_EQ(Seqs(**s), (std::vector<std::uint64_t>{3}));
}

TEST(AgeTimer, NegativeMaxAgeArmsNothing) {
  LimitsEnv e;
  StreamConfig c;
  c.MaxAge = -1s;
  auto s = e.Open(c);
  // A negative age counts as no limit, and without a TTL wheel there is then nothing to arm a
  // timer for.
  ASSERT_TRUE((*s)->StoreMsg("a", "", "x"));
  EXPECT_TRUE(e.timers.Delays().empty());
}

TEST(AgeTimer, SharedTimersFire) {
  std::atomic<int> fired{0};
  SharedStoreTimers().Arm(1ms, [&] { ++fired; });
  // Adds 100 so that a cancelled timer that ran all the same could not be mistaken for the first
  // one.
  const auto cancelled = SharedStoreTimers().Arm(1h, [&] { fired += 100; });
  SharedStoreTimers().Cancel(cancelled);
  EXPECT_TRUE(rive2duraz::engine::testing::Eventually([&] { return fired.load() == 1; }));

  // A store on the real timers and clock ages its messages out.
  utils::testutil::TempDir tmp("limits");
  StreamConfig c;
  c.Name = "db-global";
  c.MaxAge = 1ms;
  FileStoreConfig f;
  f.StoreDir = tmp.Sub("store");
  auto s = FileStore::NewFileStoreWithCreated(f, c, CreatedTime{});
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->StoreMsg("a", "", "x"));
  EXPECT_TRUE(rive2duraz::engine::testing::Eventually([&] { return (*s)->State().Msgs == 0; }));
  // Stopped before its directory goes: an age timer's callback may hold the
  // last reference, and the store would then close on that thread, writing
  // its state into a directory being removed.
  EXPECT_TRUE((*s)->Stop());
}

TEST(AgeTimer, ExpiresWhileWritersAppend) {
  // The real shared timers and clock, with appends racing the expiry walk.
  utils::testutil::TempDir tmp("limits");
  StreamConfig c;
  c.Name = "db-global";
  // Far shorter than the 1 s TTL that half the messages carry, so the age walk removes messages
  // whose wheel entries are still pending.
  c.MaxAge = 5ms;
  c.AllowMsgTTL = true;
  FileStoreConfig f;
  f.StoreDir = tmp.Sub("store");
  // Small blocks make the walk and the appends cross block borders and drop whole blocks while
  // both run.
  f.BlockSize = 4096;
  auto s = FileStore::NewFileStoreWithCreated(f, c, CreatedTime{});
  ASSERT_TRUE(s);
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        auto r = (*s)->StoreMsg("w." + std::to_string(w), i % 2 ? "LOG/1.0\r\nLog-TTL: 1\r\n\r\n" : "", "x",
                                i % 2 ? 1 : 0);
        // A fatal assertion in a thread leaves this lambda alone; the sequence check after the
        // joins catches a writer that stopped early.
        ASSERT_TRUE(r) << r.error();
      }
    });
  for (auto& t : writers) t.join();
  // Four writers with 200 appends each. Expiry may have removed any of them by now, but the last
  // sequence does not go back.
  EXPECT_EQ((*s)->State().LastSeq, 800u);
  EXPECT_TRUE(rive2duraz::engine::testing::Eventually([&] { return (*s)->State().Msgs == 0; }, 10s));
  EXPECT_TRUE((*s)->Stop());
}

TEST(DeleteMarkers, TTLInWholeSeconds) {
  struct Case {
    std::chrono::milliseconds marker_ttl;
    std::optional<std::string> hdr;
  };
  // The marker's TTL is cut to whole seconds: 1500 ms becomes 1 s, and 500 ms becomes 0, for which
  // no marker is written.
  const Case cases[] = {
      {1500ms, "LOG/1.0\r\nLog-Marker-Reason: MaxAge\r\nLog-TTL: 1s\r\n\r\n"},
      {90s, "LOG/1.0\r\nLog-Marker-Reason: MaxAge\r\nLog-TTL: 1m30s\r\n\r\n"},
      {500ms, std::nullopt},
  };
  for (const auto& k : cases) {
    LimitsEnv e;
    StreamConfig c;
    c.MaxAge = 1s;
    c.SubjectDeleteMarkerTTL = k.marker_ttl;
    auto s = e.Open(c);
    ASSERT_TRUE((*s)->StoreMsg("a.b", "", "x"));
    e.clock.Advance(2s);
    ASSERT_TRUE(e.timers.Fire());
    const auto st = (*s)->State();
    if (!k.hdr) {
      // No marker means no further append, so the last sequence stays that of the message.
      EXPECT_EQ(st.LastSeq, 1u);
      EXPECT_EQ(st.Msgs, 0u);
      continue;
    }
    ASSERT_EQ(st.LastSeq, 2u);
    auto m = (*s)->LoadMsg(2);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->Subj, "a.b");
    EXPECT_EQ(m->hdr, *k.hdr);
    EXPECT_EQ(m->Msg, "");
    // The TTL text in the header must read back as the number of seconds it was made from.
    EXPECT_EQ(getMessageTTL(m->hdr).ttl, std::chrono::duration_cast<std::chrono::seconds>(k.marker_ttl).count());
    // A marker aged out leaves no marker of its own.
    e.clock.Advance(2s);
    // MaxAge is 1 s, so the marker is old enough after 2 s, even where its own TTL of 90 s is far
    // from over.
    ASSERT_TRUE(e.timers.Fire());
    EXPECT_EQ((*s)->State().Msgs, 0u);
    EXPECT_EQ((*s)->State().LastSeq, 2u);
  }
}

TEST(DeleteMarkers, MaxMsgsRemovalWritesOneAtTheNextSequence) {
  LimitsEnv e;
  StreamConfig c;
  c.MaxMsgs = 2;
  c.SubjectDeleteMarkerTTL = 60s;
  auto s = e.Open(c);
  for (const char* subj : {"a", "b", "b"}) ASSERT_TRUE((*s)->StoreMsg(subj, "", "x"));
  // Removing 1 empties "a": its marker (4) in turn pushes out 2, whose
  // subject still has 3, so no second marker.
  EXPECT_EQ(Seqs(**s), (std::vector<std::uint64_t>{3, 4}));
  auto m = (*s)->LoadMsg(4);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Subj, "a");
  // The reason reads MaxAge although it was MaxMsgs that removed the message.
  EXPECT_EQ(m->hdr, "LOG/1.0\r\nLog-Marker-Reason: MaxAge\r\nLog-TTL: 1m0s\r\n\r\n");
}

// The storage-update and delete-marker hooks, in the order of the changes:
// the removals the append's limits made (the marker's own append pushing
// out 2, then 1, whose subject it marks), the marker, then the append. Each
// runs with the store's lock released: it reads the store.
TEST(StorageHooks, CalledInOrderOnceTheStoreIsUnlocked) {
  LimitsEnv e;
  StreamConfig c;
  c.MaxMsgs = 2;
  c.SubjectDeleteMarkerTTL = 60s;
  auto s = e.Open(c);
  ASSERT_TRUE(s.has_value());
  FileStore& store = **s;
  std::vector<std::string> calls;
  store.RegisterStorageUpdates([&](std::int64_t msgs, std::int64_t bytes, std::uint64_t seq, std::string_view subj) {
    // Reading the state inside the hook would deadlock if the store still held its lock. The last
    // sequence it records also shows how far the store had got when the hook ran.
    calls.push_back(fmt::format("{:+} {:+} {} {} last {}", msgs, bytes, seq, subj, store.State().LastSeq));
  });
  LimitsTestPeer{store}.SetMarkerHook([&](std::uint64_t seq, std::string_view subj) {
    calls.push_back(fmt::format("marker {} {} last {}", seq, subj, store.State().LastSeq));
  });
  for (const char* subj : {"a", "b", "b"}) ASSERT_TRUE(store.StoreMsg(subj, "", "x"));
  const auto rec = static_cast<std::int64_t>(RecordLen(1, 0, 1));
  const std::string marker_hdr = "LOG/1.0\r\nLog-Marker-Reason: MaxAge\r\nLog-TTL: 1m0s\r\n\r\n";
  const auto marker = static_cast<std::int64_t>(RecordLen(1, marker_hdr.size(), 0));
  // Ties RecordLen to the sum that the marker code reports to the hook, so the two cannot drift
  // apart unnoticed.
  EXPECT_EQ(marker, static_cast<std::int64_t>(1 + marker_hdr.size() + 34));
  // The third append takes sequence 3 and its marker takes 4, yet the marker is reported first,
  // because it is stored while the append's limits are still being applied. From the third line on
  // the hooks see 4 as the last sequence: they all ran after both were stored.
  const std::vector<std::string> want = {
      fmt::format("+1 {:+} 1 a last 1", rec),
      fmt::format("+1 {:+} 2 b last 2", rec),
      fmt::format("-1 {:+} 2 b last 4", -rec),
      fmt::format("-1 {:+} 1 a last 4", -rec),
      fmt::format("+1 {:+} 4 a last 4", marker),
      "marker 4 a last 4",
      fmt::format("+1 {:+} 3 b last 4", rec),
  };
  EXPECT_EQ(calls, want);
}

// Removals by the age timer reach the hook when the timer's work is done,
// the marker of the emptied subject after them.
TEST(StorageHooks, TheAgeTimersRemovalsAfterItsWork) {
  LimitsEnv e;
  StreamConfig c;
  c.MaxAge = 1s;
  c.SubjectDeleteMarkerTTL = 1h;
  auto s = e.Open(c);
  ASSERT_TRUE(s.has_value());
  FileStore& store = **s;
  // A message without a subject is reported when it goes but gets no marker.
  ASSERT_TRUE(store.StoreMsg("", "", "no subject"));
  ASSERT_TRUE(store.StoreMsg("a", "", "x"));
  std::vector<std::string> calls;
  store.RegisterStorageUpdates([&](std::int64_t msgs, std::int64_t bytes, std::uint64_t seq, std::string_view subj) {
    calls.push_back(fmt::format("{:+} {:+} {} '{}' msgs {}", msgs, bytes, seq, subj, store.State().Msgs));
  });
  e.clock.Advance(2s);
  ASSERT_TRUE(e.timers.Fire());
  const std::string marker_hdr = "LOG/1.0\r\nLog-Marker-Reason: MaxAge\r\nLog-TTL: 1h0m0s\r\n\r\n";
  // Each line sees one message left, the marker. Had the hooks run during the walk, the first line
  // would have seen "a" still stored and the second an empty store. The 10 is the length of the
  // first payload.
  const std::vector<std::string> want = {
      fmt::format("-1 {:+} 1 '' msgs 1", -static_cast<std::int64_t>(RecordLen(0, 0, 10))),
      fmt::format("-1 {:+} 2 'a' msgs 1", -static_cast<std::int64_t>(RecordLen(1, 0, 1))),
      fmt::format("+1 {:+} 3 'a' msgs 1", static_cast<std::int64_t>(RecordLen(1, marker_hdr.size(), 0))),
  };
  EXPECT_EQ(calls, want);
  EXPECT_EQ(store.LoadMsg(3)->hdr, marker_hdr);
}

TEST(BlockTTLCount, HeadersWithAbsentOrValidTTL) {
  // Headers without a TTL count as well, and so does a valid one: two plus the 30 make 3. The "0s"
  // header is not counted, which leaves 2, and the message without a header adds nothing in either
  // case.
  for (auto [third, want] : {std::pair{"LOG/1.0\r\nLog-TTL: 30\r\n\r\n", 3u}, std::pair{"LOG/1.0\r\nLog-TTL: 0s\r\n\r\n", 2u}}) {
    LimitsEnv e;
    {
      auto s = e.Open(StreamConfig{});
      for (const char* h : {"LOG/1.0\r\nA: b\r\n\r\n", "LOG/1.0\r\nA: c\r\n\r\n", third, ""})
        ASSERT_TRUE((*s)->StoreMsg("a", h, "x"));
      EXPECT_TRUE((*s)->Stop());
    }
    auto s = e.Open(StreamConfig{});
    ASSERT_TRUE((*s)->LoadMsg(1));  // indexes the block
    EXPECT_EQ(LimitsTestPeer{**s}.BlockTTLs(0), want) << third;
  }
}

TEST(MessageTTLAppend, ExpiryPastTheRangeIsRefused) {
  LimitsEnv e;
  StreamConfig c;
  c.AllowMsgTTL = true;
  auto s = e.Open(c);
  // This many seconds still fits into signed 64-bit nanoseconds, with less than one second to
  // spare. Adding the message's timestamp is what passes the range.
  auto r = (*s)->StoreMsg("a", "", "x", std::numeric_limits<std::int64_t>::max() / kNsPerSecond);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), errMsgTTLInvalid);
  // The check comes before the message is stored, so no sequence is lost.
  EXPECT_EQ((*s)->State().LastSeq, 0u);
}

using utils::testutil::ReadAll;

TEST(ThwFile, WrittenAndRecovered) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: as written by the store
    std::uint64_t wheel_after_open;
    bool file_kept;
  };
  // The smallest file that decodes: one version byte, eight bytes of entry count and eight of the
  // highest sequence, with the low byte first.
  const std::string header_only =
      std::string("\x01", 1) + std::string(8, '\0') + std::string("\x03\0\0\0\0\0\0\0", 8);  // count 0, high 3
  const Case cases[] = {
      {"written", std::nullopt, 3, true},
      // The recorded high sequence is scanned again: only message 3.
      {"17 bytes", header_only, 1, true},
      // A decode error deletes the file; the scan starts at the first.
      {"16 bytes", header_only.substr(0, 16), 3, false},
      {"version 2", std::string("\x02", 1) + header_only.substr(1), 3, false},
      {"count past the data", std::string("\x01\x05", 2) + header_only.substr(2), 3, false},
  };
  for (const auto& k : cases) {
    LimitsEnv e;
    StreamConfig c;
    c.AllowMsgTTL = true;
    const std::string thw = e.dir + "/msgs/thw.db";
    {
      auto s = e.Open(c);
      ASSERT_TRUE(s);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE((*s)->StoreMsg("a", "LOG/1.0\r\nLog-TTL: 60\r\n\r\n", "x", 60));
      // A last message without a TTL sets LastSeq, 4, apart from the number of entries, 3, so that
      // the two fields cannot be confused in the checks below.
      ASSERT_TRUE((*s)->StoreMsg("a", "", "no ttl"));
      LimitsTestPeer peer{**s};
      EXPECT_EQ(peer.WheelCount(), 3u);
      ASSERT_TRUE(peer.WriteTTLState());
      const std::string bytes = ReadAll(thw);
      ASSERT_GE(bytes.size(), 17u);
      EXPECT_EQ(bytes[0], 1);
      EXPECT_EQ(GetU64(bytes.data() + 1), 3u);
      EXPECT_EQ(GetU64(bytes.data() + 9), 4u);  // LastSeq
      EXPECT_TRUE((*s)->Stop());
    }
    // Replaced only after the store has stopped, so that the store cannot write over it.
    if (k.file) {
      std::ofstream out(thw, std::ios::binary | std::ios::trunc);
      out << *k.file;
    }
    auto s = e.Open(c);
    ASSERT_TRUE(s) << k.name;
    EXPECT_EQ(LimitsTestPeer{**s}.WheelCount(), k.wheel_after_open) << k.name;
    EXPECT_EQ(fs::exists(thw), k.file_kept) << k.name;
  }
}

// The sequences a cut frees are handed out again: a TTL of a cut message
// must not expire the new message under its sequence.
TEST(ThwFile, ACutLeavesNoEntryForTheSequencesItFrees) {
  LimitsEnv e;
  StreamConfig c;
  c.AllowMsgTTL = true;
  {
    auto s = e.Open(c);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->StoreMsg("a", "", "kept"));
    ASSERT_TRUE((*s)->StoreMsg("a", "", "kept"));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE((*s)->StoreMsg("a", "LOG/1.0\r\nLog-TTL: 10\r\n\r\n", "cut", 10));
    // As the periodic flush leaves it: the wheel holds 3 and 4.
    ASSERT_TRUE(LimitsTestPeer{**s}.WriteTTLState());
    // Cuts 3 and 4 from the store while the file written just before still lists both.
    ASSERT_TRUE((*s)->RemoveLastBatch(3));
    ASSERT_TRUE((*s)->Stop());
  }
  auto s = e.Open(c);
  ASSERT_TRUE(s);
  EXPECT_EQ(LimitsTestPeer{**s}.WheelCount(), 0u);
  // The new messages must land on the very sequences that were cut, or the test would prove
  // nothing.
  ASSERT_EQ((*s)->StoreMsg("a", "", "new")->seq, 3u);
  ASSERT_EQ((*s)->StoreMsg("a", "", "new")->seq, 4u);
  e.clock.Advance(11s);
  // Fires until no live timer is left, since a single firing may only have re-armed it. The clock
  // is then past the 10 s of the cut messages.
  while (e.timers.Fire()) {
  }
  EXPECT_EQ(Seqs(**s), (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

TEST(ExpireOnRecover, WholeBlocksDroppedOneWalked) {
  struct Case {
    std::chrono::milliseconds reopen_after;  // from the first message
    bool markers;
    std::uint64_t first, msgs;
    std::vector<bool> blocks_left;  // 1.blk, 2.blk, 3.blk
  };
  // The messages are one second apart from 0 to 8 s, three to a block, and MaxAge is 1 s. At 6.5 s
  // the cutoff is 5.5 s: blocks 1 and 2 end at 2 s and 5 s and go whole, while block 3 starts at 6
  // s and stays. At 1.5 s the cutoff is 0.5 s and only sequence 1 goes.
  const Case cases[] = {
      {6500ms, false, 7, 3, {false, false, true}},
      {4500ms, false, 5, 5, {false, true, true}},  // block 2 walked: 4 goes, 5 stays
      {1500ms, false, 2, 8, {true, true, true}},
      // The last block too: a new 1.blk holds a tombstone that keeps LastSeq.
      {20s, false, 10, 0, {true, false, false}},
      // Markers need each message: only the first block is walked.
      {6500ms, true, 4, 6, {false, true, true}},
  };
  for (const auto& k : cases) {
    LimitsEnv e;
    // Holds exactly three of the records written below, with the 8 bytes of "log.data" and the 7
    // of "payload".
    e.block_size = 3 * RecordLen(8, 0, 7);
    const std::int64_t t0 = e.Now();
    {
      auto s = e.Open(StreamConfig{});
      ASSERT_TRUE(s);
      for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE((*s)->StoreMsg("log.data", "", "payload"));
        e.clock.Advance(1s);
      }
      ASSERT_EQ((*s)->Blocks().size(), 3u);
      EXPECT_TRUE((*s)->Stop());
    }
    // The writes have moved the clock 9 s on. The step first takes it back to the start, so for
    // 6.5 s it goes backwards by 2.5 s in all.
    e.clock.Advance(std::chrono::nanoseconds(t0 - e.Now()) + k.reopen_after);
    StreamConfig c;
    c.MaxAge = 1s;
    if (k.markers) c.SubjectDeleteMarkerTTL = 1min;
    auto s = e.Open(c);
    ASSERT_TRUE(s) << s.error();
    const auto st = (*s)->State();
    EXPECT_EQ(st.FirstSeq, k.first) << k.reopen_after.count();
    EXPECT_EQ(st.Msgs, k.msgs) << k.reopen_after.count();
    // Holds in every case, also where no message is left.
    EXPECT_EQ(st.LastSeq, 9u);
    for (std::uint32_t i = 1; i <= 3; ++i)
      EXPECT_EQ(fs::exists(e.dir + "/msgs/" + std::to_string(i) + ".blk"), k.blocks_left[i - 1])
          << k.reopen_after.count() << " block " << i;
    auto next = (*s)->StoreMsg("log.data", "", "payload");
    ASSERT_TRUE(next);
    // Expiry at open must not free a sequence, whether the last block survived or a tombstone took
    // its place.
    EXPECT_EQ(next->seq, 10u);
  }
}

}  // namespace
}  // namespace zelbim::filestore
