#include "zelbim/clustermgr/election.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "keystore/adapter/base58/base58.h"
#include "protort/forms.h"
#include "protort/json_read.h"
#include "rive2duraz/engine/testing/fake_clock.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/sync.h"
#include "utils/testing/temp_dir.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "zelbim/clustermgr/cluster_log.h"
#include "zelbim/clustermgr/master_change.h"
#include "zelbim/clustermgr/p2p_handler.h"
#include "zelbim/common/message_json.h"
#include "zelbim/clustermgr/p2p_task_db.h"
#include "zelbim/clustermgr/server_node.h"

namespace zelbim::clustermgr {
namespace election_test {
namespace {

using namespace std::chrono_literals;
using rive2duraz::engine::testing::FakeClock;
using rive2duraz::engine::testing::LogCapture;
using Clock = std::chrono::system_clock;

std::string NodeId(char fill) { return keystore::adapter::base58::Encode(std::string(32, fill)); }

TEST(RaftElectionCodecTest, BodiesAreTheExactJson) {
  EXPECT_EQ(RaftReqVoteJson({7, 3, "cand", 90, 2}), R"({"vid":7,"term":3,"cid":"cand","seq":90,"sterm":2})");
  EXPECT_EQ(RaftReqVoteReplyJson({7, 3, true, 12}), R"({"vid":7,"term":3,"grant":true,"seq":12})");
  EXPECT_EQ(NewMasterNodeMsgJson({7, "me", 0, 5}),
            R"([{"ClusterId":7,"MasterNodeId":"me","LogSeq":0,"Round":5,"MembersSeq":null}])");
  EXPECT_EQ(NewMasterNodeMsgJson(std::vector<NewMasterNodeMsg>{{7, "me", 0, 5}, {9, "me", 18446744073709551615u, 2}}),
            R"([{"ClusterId":7,"MasterNodeId":"me","LogSeq":0,"Round":5,"MembersSeq":null},)"
            R"({"ClusterId":9,"MasterNodeId":"me","LogSeq":18446744073709551615,"Round":2,"MembersSeq":null}])");
  EXPECT_EQ(NewMasterNodeMsgJson(std::vector<NewMasterNodeMsg>{}), "[]");
  auto v = ParseRaftReqVote(R"({"vid":7,"term":3,"cid":"cand","seq":18446744073709551615,"sterm":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Seq, UINT64_MAX);
  EXPECT_EQ(v->CandidateId, "cand");
  for (const char* bad : {"", "[]", R"({"vid":"7"})", R"({"seq":-1})", R"({"cid":5})"}) {
    EXPECT_FALSE(ParseRaftReqVote(bad)) << bad;
  }
  struct Case {
    const char* reply;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {R"({"vid":7,"term":3,"grant":true,"seq":12})", true},
      {R"({"grant":false})", false},
      {R"({"vid":"other fields are not read","grant":true})", true},
      {"{}", false},
      {R"({"grant":"yes"})", std::nullopt},
      {"grant", std::nullopt},
      {"[true]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRaftReqVoteGrant(c.reply), c.want) << c.reply;
  struct TermCase {
    const char* reply;
    std::optional<int64_t> want;
  };
  const TermCase terms[] = {
      {R"({"vid":7,"term":3,"grant":false,"seq":12})", 3},
      {R"({"term":-2})", -2},
      {R"({"grant":false})", std::nullopt},
      {R"({"term":"5"})", std::nullopt},
      {"[5]", std::nullopt},
  };
  for (const auto& c : terms) EXPECT_EQ(ParseRaftReqVoteTerm(c.reply), c.want) << c.reply;
}

TEST(RaftElectionStandTest, RulesDecideInOrder) {
  struct Case {
    int64_t clusterTerm, mySeqTerm;
    uint64_t mySeq;
    int64_t round, logRound;
    uint64_t logSeq;
    StandReason want;
  };
  const Case cases[] = {
      {4, 0, 0, 3, 9, 500, StandReason::kRound},  // a newer stored round wins over any log
      {2, 9, 900, 3, 0, 0, StandReason::kNo},
      {3, 3, 0, 3, 2, 100, StandReason::kLogRound},
      {3, 1, 900, 3, 2, 100, StandReason::kNo},
      {3, 2, 100, 3, 2, 100, StandReason::kLog},
      {3, 2, 101, 3, 2, 100, StandReason::kLog},
      {3, 2, 90, 3, 2, 100, StandReason::kGap},  // gap 10
      {3, 2, 89, 3, 2, 100, StandReason::kNo},   // gap 11
      {0, 0, 0, 0, 0, 0, StandReason::kLog},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MayStand(c.clusterTerm, c.mySeqTerm, c.mySeq, c.round, c.logRound, c.logSeq), c.want)
        << c.clusterTerm << " " << c.mySeqTerm << " " << c.mySeq << " " << c.round << " " << c.logRound << " "
        << c.logSeq;
  }
}

TEST(RaftElectionTimerTest, ExpiresOnlyWhenStrictlyMoreHasPassed) {
  RaftVoteInfo r(1, "me", 0);
  const Clock::time_point t0{std::chrono::seconds(1700000000)};
  utils::MutexLock lock(r.lock);
  r.ResetTimeout(t0, 500);
  EXPECT_EQ(r.electionTimeout, 3500ms);
  EXPECT_FALSE(r.Expired(t0 + 3500ms));
  EXPECT_TRUE(r.Expired(t0 + 3500ms + 1us));
}

class RaftElectionTest : public ::testing::Test {
 protected:
  struct Ask {
    std::string to;  // Base58
    std::string body;
    std::chrono::nanoseconds wait;
    Clock::time_point at;
  };
  // What a member answers; the clock is the election's.
  using Answer = std::function<utils::Result<std::optional<std::string>>(const Ask&)>;

  void SetUp() override {
    ResetClusterLogs();
    SetLogDataDir(dir_.Sub("logData"));
    auto s = OpenRoundStore();
    ASSERT_TRUE(s) << s.error().message();
    SetGlobalFileStore(*s);
    SetTaskManagers({.Forward = nullptr,
                     .Transfer = nullptr,
                     .AddLog = nullptr,
                     .Common = std::make_shared<TaskDbManager>(TaskDbManager::Options{
                         .TaskClass = TASK_COMMON, .MsgID = 0, .pump = &pump_,
                         .run = [](std::function<void()> f) { f(); }})});
  }
  void TearDown() override {
    SetTaskManagers({});
    ResetClusterLogs();
    // Stop fails only on a store the test already stopped.
    if (auto s = GlobalFileStore()) (void)s->Stop();
    SetGlobalFileStore(nullptr);
    SetLogDataDir(std::string(kDefaultLogDataDir));
  }

  // This node and the others; those in online hold a session.
  std::shared_ptr<RaftClusterManager> Manager(std::vector<std::string> others) {
    auto m = RaftClusterManager::New({.selfId = self_, .nodes = std::move(others),
                                      .hasSession = [this](const std::string& id) {
                                        std::lock_guard lock(mu_);
                                        return online_.contains(id);
                                      },
                                      .queueTask = {}});
    EXPECT_TRUE(m);
    return m ? *m : nullptr;
  }
  RaftElection Election(const std::shared_ptr<RaftClusterManager>& m) {
    return RaftElection(m, {.clock = &clock_,
                            .jitterMs = [] { return int64_t{500}; },
                            .askVote = [this](const std::string& to, std::string_view body,
                                              std::chrono::nanoseconds wait) {
                              Ask a{keystore::adapter::base58::Encode(to), std::string(body), wait, clock_.Now()};
                              Answer answer;
                              {
                                std::lock_guard lock(mu_);
                                asks_.push_back(a);
                                answer = answer_;
                              }
                              return answer(a);
                            },
                            .voteWait = kVoteWait,
                            .stop = stop_.get_token()});
  }
  void SetAnswer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  std::vector<Ask> Asks() {
    std::lock_guard lock(mu_);
    return asks_;
  }
  static utils::Result<std::optional<std::string>> Grant(bool yes) {
    return std::optional<std::string>(RaftReqVoteReplyJson({0, 0, yes, 0}));
  }
  // The others of a cluster in the order they are asked.
  std::vector<std::string> Others(const DbClusterRecord& c) {
    std::vector<std::string> out;
    for (const auto& n : c.nodes) {
      if (n.Id != self_) out.push_back(n.Id);
    }
    return out;
  }
  // This node masters every cluster in round 6, a_ its other member as at
  // the last start; cluster 9's log ends at (6, 4).
  void MasterEveryClusterWithA(RaftClusterManager& m) {
    for (int64_t vid = 1; vid <= CLUSTER_CNT; ++vid) {
      DbClusterRecord* c = m.Record(vid);
      ASSERT_FALSE(c->SameMembersAsLastStart(utils::UnixSeconds(clock_), {self_, a_}));
      SaveRound(vid, 6);
      c->SetMaster(self_, 6);
    }
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(MasterAddLog(9, 700, "x", 6));
  }
  void SaveRound(int64_t vid, int64_t round) {
    go_protos::ClusterRoundInfo info;
    info.Round = round;
    info.Master = "old";
    ASSERT_TRUE(SaveClusterRoundWithFileStore(vid, info.Marshal()));
  }
  // Sends the common tasks queued for to, each confirmed once sent, until
  // none is left: their data in the order sent.
  std::vector<std::string> DrainCommonTasks(const std::string& to) {
    std::vector<std::string> out;
    for (int pass = 0; pump_.LiveTasks(to, TASK_COMMON) > 0 && pass < 10000; ++pass) {
      std::size_t seen = 0;
      {
        std::lock_guard lock(sentMu_);
        seen = sent_.size();
      }
      pump_.Tick();
      std::vector<std::pair<std::string, std::string>> fresh;
      {
        std::lock_guard lock(sentMu_);
        fresh.assign(sent_.begin() + static_cast<std::ptrdiff_t>(seen), sent_.end());
      }
      for (const auto& [recv, content] : fresh) {
        EXPECT_EQ(recv, to);
        auto j = nlohmann::json::parse(content, nullptr, false);
        EXPECT_TRUE(j.is_object()) << content;
        if (!j.is_object()) continue;
        out.push_back(protort::FromBase64(j.value("Data", "")).value_or(""));
        EXPECT_TRUE(pump_.DeleteTaskV2(to, j.value("Hash", ""), TASK_COMMON));
      }
    }
    return out;
  }
  // Stops every loop once the clock has moved d past now.
  void StopAfter(std::chrono::nanoseconds d) {
    const auto end = clock_.Now() + d;
    clock_.OnSleep([this, end] {
      if (clock_.Now() >= end) stop_.request_stop();
    });
  }

  // The host's elections on this test's clock, asking votes with ask;
  // every round-sequence request of a catch-up fails.
  ClusterElections::Options ElectionsOptions(RaftElection::AskVote ask) {
    ClusterElections::Options o;
    o.election = {.clock = &clock_, .jitterMs = [] { return int64_t{500}; }, .askVote = std::move(ask),
                  .voteWait = kVoteWait, .stop = {}};
    o.links.ask = [](uint64_t, const std::string&, std::string_view, std::chrono::nanoseconds)
        -> utils::Result<std::optional<std::string>> { return utils::Fail(kErrAreaIsNil); };
    o.links.retryPause = 0s;
    return o;
  }

  // As ElectionsOptions, every vote granted and counted in asked.
  ClusterElections::Options GrantingOptions(std::atomic<std::size_t>& asked) {
    return ElectionsOptions([&asked](const std::string&, std::string_view, std::chrono::nanoseconds) {
      asked.fetch_add(1);
      return Grant(true);
    });
  }

  utils::testutil::TempDir dir_{"raft_election"};
  const std::string self_ = NodeId('\x05');
  const std::string a_ = NodeId('\x01'), b_ = NodeId('\x02'), c_ = NodeId('\x03');
  FakeClock clock_;
  std::stop_source stop_;
  std::mutex mu_;
  std::set<std::string> online_;  // guarded by mu_
  std::vector<Ask> asks_;         // guarded by mu_
  Answer answer_ = [](const Ask&) { return Grant(true); };  // guarded by mu_
  std::mutex sentMu_;
  std::vector<std::pair<std::string, std::string>> sent_;  // (Base58 receiver, content); guarded by sentMu_
  TaskPump pump_{TaskPump::Options{.send = [this](uint64_t, const std::string& to, std::string_view content)
                                       -> utils::Status {
                                     std::lock_guard lock(sentMu_);
                                     sent_.emplace_back(keystore::adapter::base58::Encode(to), std::string(content));
                                     return {};
                                   },
                                   // Resend pauses on this clock: a pass
                                   // on a loaded machine resends nothing.
                                   .clock = &clock_,
                                   .ticking = false}};
};

TEST_F(RaftElectionTest, TwoMembersTheOtherGrantsThisNodeWinsTheNextRoundAndAnnouncesIt) {
  online_ = {a_};
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  SaveRound(7, 4);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(MasterAddLog(7, 700, "x", 4));
  m->Record(7)->SetMaster("", 4);
  auto e = Election(m);
  LogCapture logs;
  const auto t0 = clock_.Now();
  e.StartElection(7);

  const auto asks = Asks();
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].to, a_);
  EXPECT_EQ(asks[0].body, RaftReqVoteJson({7, 4, self_, 3, 4}));
  EXPECT_EQ(asks[0].wait, 30s);
  // Timer 3,500 ms: at 3,500 exactly it has not expired, the next tick stands.
  EXPECT_EQ(asks[0].at - t0, 3550ms);
  const ClusterView v = m->Record(7)->View();
  EXPECT_EQ(v.masterNodeId, self_);
  EXPECT_EQ(v.round, 5);
  EXPECT_EQ(GetClusterRoundWithFileStore(7)->Round, 5);
  EXPECT_EQ(GetClusterRoundWithFileStore(7)->Master, self_);
  EXPECT_EQ(GetClusterRoundMasterWithFileStore(7, 5), self_);
  EXPECT_EQ(logs.Count(fmt::format("raft vote vid:7 选举结束 term:4 master:{}", self_)), 1) << logs.Text();
  EXPECT_EQ(m->Record(7)->electStat.load(), 0);

  // The announcement is one common task to the other node.
  EXPECT_EQ(pump_.LiveTasks(a_, TASK_COMMON), 1u);
  pump_.Tick();
  {
    std::lock_guard lock(sentMu_);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].first, a_);
    const auto body = protort::Base64(
        fmt::format(R"([{{"ClusterId":7,"MasterNodeId":"{}","LogSeq":3,"Round":5,"MembersSeq":null}}])", self_));
    EXPECT_NE(sent_[0].second.find(R"("ClusterId":-1000)"), std::string::npos) << sent_[0].second;
    EXPECT_NE(sent_[0].second.find(body), std::string::npos) << sent_[0].second;
  }

  // The same members again: nothing runs, the master stays.
  e.StartElection(7);
  EXPECT_EQ(logs.Count("raft vote vid:7 准备投票, 重复选举"), 1);
  EXPECT_EQ(Asks().size(), 1u);
  EXPECT_EQ(m->Record(7)->MasterNodeId(), self_);
}

TEST_F(RaftElectionTest, TheAnnouncementGoesOnceToEachOtherOnlineNode) {
  online_ = {a_, c_};
  auto m = Manager({a_, b_, c_});
  ASSERT_TRUE(m);
  broadcastP2pTaskMsg(*m, MSGID_CLUSTER_NEW_MASTER_NODE, "[]");
  EXPECT_EQ(pump_.LiveTasks(a_, TASK_COMMON), 1u);
  EXPECT_EQ(pump_.LiveTasks(c_, TASK_COMMON), 1u);
  EXPECT_EQ(pump_.LiveTasks(b_, TASK_COMMON), 0u);
  EXPECT_EQ(pump_.LiveTasks(self_, TASK_COMMON), 0u);
  {
    std::lock_guard lock(mu_);
    online_.clear();
  }
  // Nobody else online: nothing queued, and never this node itself.
  broadcastP2pTaskMsg(*m, MSGID_CLUSTER_NEW_MASTER_NODE, "[]");
  EXPECT_EQ(pump_.LiveTasks(a_, TASK_COMMON), 1u);
  EXPECT_EQ(pump_.LiveTasks(self_, TASK_COMMON), 0u);
}

TEST_F(RaftElectionTest, FourMembersTheFirstRefusesTheOthersAreNeverAsked) {
  auto m = Manager({a_, b_, c_});
  ASSERT_TRUE(m);
  SetAnswer([this](const Ask&) {
    stop_.request_stop();
    return Grant(false);
  });
  auto e = Election(m);
  LogCapture logs;
  e.StartElection(9);
  const auto asks = Asks();
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].to, Others(*m->Record(9))[0]);
  EXPECT_EQ(logs.Count("发起投票 失败-对方不同意"), 1) << logs.Text();
  EXPECT_EQ(m->Record(9)->MasterNodeId(), "");
  auto rec = m->loadRaftVoteInfo(9);
  utils::MutexLock lock(rec->lock);
  EXPECT_EQ(rec->Role, RaftRoleType_Follower);
  EXPECT_EQ(rec->VoteFor, "");
}

TEST_F(RaftElectionTest, EveryMemberMustGrantAndIsAskedInTurn) {
  auto m = Manager({a_, b_, c_});
  ASSERT_TRUE(m);
  const auto others = Others(*m->Record(9));
  // Empty, undecodable and failed answers fail the attempt as a refusal does.
  std::vector<Answer> lasts = {
      [](const Ask&) { return utils::Result<std::optional<std::string>>(std::nullopt); },
      [](const Ask&) { return utils::Result<std::optional<std::string>>(std::optional<std::string>("")); },
      [](const Ask&) { return utils::Result<std::optional<std::string>>(std::optional<std::string>("{")); },
      [](const Ask&) { return utils::Result<std::optional<std::string>>(utils::Fail(kErrAreaIsNil)); },
  };
  for (const auto& last : lasts) {
    SetAnswer([&, this](const Ask& a) {
      if (a.to != others.back()) return Grant(true);
      stop_.request_stop();
      return last(a);
    });
    // A fresh manager, so the members count as new.
    auto fresh = Manager({a_, b_, c_});
    auto e = Election(fresh);
    {
      std::lock_guard lock(mu_);
      asks_.clear();
    }
    e.StartElection(9);
    std::vector<std::string> asked;
    for (const auto& a : Asks()) asked.push_back(a.to);
    EXPECT_EQ(asked, others);
    EXPECT_EQ(fresh->Record(9)->MasterNodeId(), "");
    stop_ = std::stop_source();
  }
}

TEST_F(RaftElectionTest, ASilentMemberHoldsTheAttemptForThirtySeconds) {
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  SetAnswer([this](const Ask& a) -> utils::Result<std::optional<std::string>> {
    if (Asks().size() == 2) {
      stop_.request_stop();
      return Grant(false);
    }
    clock_.Advance(a.wait);  // nobody answers within the wait
    return utils::Fail(utils::Error{"wait timeout"});
  });
  auto e = Election(m);
  LogCapture logs;
  e.StartElection(3);
  const auto asks = Asks();
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_EQ(asks[0].wait, 30s);
  // The next attempt: 30 s of waiting, then a new 3,500 ms timer and a tick.
  EXPECT_EQ(asks[1].at - asks[0].at, 30s + 3550ms);
  EXPECT_EQ(logs.Count("发起投票 失败-发送p2p消息失败"), 1) << logs.Text();
}

TEST_F(RaftElectionTest, ASecondStartWhileOneRunsReturnsAtOnce) {
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  utils::Latch asked, release;
  SetAnswer([&](const Ask&) {
    asked.Set();
    release.Wait();
    stop_.request_stop();
    return Grant(false);
  });
  auto e = Election(m);
  LogCapture logs;
  std::jthread first([&] { e.StartElection(4); });
  ASSERT_TRUE(asked.WaitFor(30s));
  e.StartElection(4);
  EXPECT_EQ(logs.Count("StartElection 222222"), 1) << logs.Text();
  release.Set();
  first.join();
  EXPECT_EQ(Asks().size(), 1u);
  EXPECT_EQ(m->Record(4)->electStat.load(), 0);
}

TEST_F(RaftElectionTest, ALogElevenBehindDoesNotStandTenBehindDoes) {
  SaveRound(2, 3);
  for (int i = 0; i < 89; ++i) ASSERT_TRUE(MasterAddLog(2, 700, "x", 2));
  const auto prepare = [](const std::shared_ptr<RaftClusterManager>& m) {
    m->Record(2)->SetMaster("", 3);
    m->Record(2)->SetLogProgress(100, 2);
  };
  {
    auto m = Manager({a_});
    ASSERT_TRUE(m);
    prepare(m);
    auto e = Election(m);
    LogCapture logs;
    const auto t0 = clock_.Now();
    StopAfter(8s);
    e.StartElection(2);
    EXPECT_TRUE(Asks().empty());
    // Refused at 3,550 ms and again after the new timer.
    EXPECT_EQ(logs.Count("raft vote vid:2 无法发起选举 curRound:3 round:3 curLogRound:2 logRound:2 curLogSeq:89 logSeq:100"),
              2)
        << logs.Text();
    auto rec = m->loadRaftVoteInfo(2);
    utils::MutexLock lock(rec->lock);
    EXPECT_EQ(rec->Role, RaftRoleType_Follower);
    EXPECT_EQ(rec->lastResetTime, t0 + 7100ms);
  }
  ASSERT_TRUE(MasterAddLog(2, 700, "x", 2));
  stop_ = std::stop_source();
  clock_.OnSleep(nullptr);
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  prepare(m);
  auto e = Election(m);
  LogCapture logs;
  e.StartElection(2);
  EXPECT_EQ(logs.Count("StartElection seq间隔小于10能否发起投票: 90, 100"), 1) << logs.Text();
  ASSERT_EQ(Asks().size(), 1u);
  EXPECT_EQ(m->Record(2)->View().round, 4);
}

// A loop whose cluster's stored round moved on after it began (this node
// won that round, then a member's vote request set the mastership aside to
// elect again) stands from the stored round, as a loop begun then would.
// Before, it kept the round of its start, below the cluster's, and never
// stood: the cluster stayed without a master and its round of elections
// never ended. A round the store does not hold still keeps it a follower.
TEST_F(RaftElectionTest, ALoopStandsFromTheStoredRoundWhenItMovedOnSinceItsStart) {
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  auto e = Election(m);
  struct Case {
    const char* name;
    int64_t stored;  // the stored round at the tick
    RaftElection::Step step;
  };
  const Case cases[] = {
      {"the won round stored since the start", 3, RaftElection::Step::kStand},
      {"the store still at the start's round", 2, RaftElection::Step::kTick},
  };
  int64_t vid = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SaveRound(vid, 2);
    m->Record(vid)->SetMaster("", 2);
    auto loop = e.Begin(vid, {self_, a_});
    ASSERT_TRUE(loop);
    ASSERT_EQ(loop->clusterTerm, 2);
    // Won round 3, then set aside by a member's request.
    SaveRound(vid, c.stored);
    m->Record(vid)->SetMaster("", 3);
    clock_.Advance(60s);
    EXPECT_EQ(e.Tick(*loop), c.step);
    ++vid;
  }
}

// A loop whose node's log grew after it began (entries taken as a member,
// or appended as master before the mastership was set aside) stands from
// the last entry it holds at the tick, as a loop begun then would. Before,
// it kept the last entry of its start: behind the cluster's progress,
// which counts this node's own entries, it declined to stand. A log that
// did not grow still keeps it a follower.
TEST_F(RaftElectionTest, ALoopStandsFromTheLastEntryItHoldsAtTheTick) {
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  auto e = Election(m);
  struct Case {
    const char* name;
    std::vector<int64_t> grown;  // rounds of the entries added after the start
    uint64_t logSeq;             // the cluster's progress at the tick
    int64_t logRound;
    RaftElection::Step step;
  };
  const Case cases[] = {
      {"grew by more than ten", std::vector<int64_t>(15, 2), 20, 2, RaftElection::Step::kStand},
      {"grew into a later round", {2, 3, 3}, 8, 3, RaftElection::Step::kStand},
      {"did not grow, more than ten behind", {}, 20, 2, RaftElection::Step::kTick},
  };
  int64_t vid = 70;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SaveRound(vid, 3);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(MasterAddLog(vid, 700, "x", 2));
    m->Record(vid)->SetMaster("", 3);
    m->Record(vid)->SetLogProgress(5, 2);
    auto loop = e.Begin(vid, {self_, a_});
    ASSERT_TRUE(loop);
    ASSERT_EQ(loop->seq, 5u);
    for (const int64_t round : c.grown) ASSERT_TRUE(MasterAddLog(vid, 700, "x", round));
    m->Record(vid)->SetLogProgress(c.logSeq, c.logRound);
    clock_.Advance(60s);
    EXPECT_EQ(e.Tick(*loop), c.step);
    ++vid;
  }
}

// An online check set the master aside and found the cluster without one,
// then another member's win was announced before this node's loop for it
// began. The loop cleared that master: its log behind the winner's, it never
// stood, and the winner, its own loop ended, never announced again, so the
// cluster stayed without a master here and its round of elections never
// ended. The announced master stands and no loop begins; without one, or
// with this node's own, the loop begins and clears it as before.
TEST_F(RaftElectionTest, AMasterAnnouncedBeforeTheLoopBeginsStands) {
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  auto e = Election(m);
  struct Case {
    const char* name;
    std::string announced;  // recorded between the check and the loop
    bool begins;
    std::string after;
  };
  const Case cases[] = {
      {"another member's win", a_, false, a_},
      {"none", "", true, ""},
      {"this node's own", self_, true, ""},
  };
  int64_t vid = 70;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DbClusterRecord& rec = *m->Record(vid);
    SaveRound(vid, 4);
    rec.SetMaster(self_, 4);
    rec.SetAsideMaster();
    if (!c.announced.empty()) {
      SaveRound(vid, 5);
      rec.SetMaster(c.announced, 5);
    }
    auto loop = e.Begin(vid, {self_, a_});
    EXPECT_EQ(loop != nullptr, c.begins);
    EXPECT_EQ(rec.MasterNodeId(), c.after);
    loop.reset();
    EXPECT_EQ(rec.electStat.load(), 0);
    ++vid;
  }
}

// An online check asks the ended round to stop before it sets the masters
// aside. A loop of that round still starting finds the members of its last
// start and would bring back the master just set aside, one the new check
// may have seen go, and the new round would then keep it. Stopped, it
// restores nothing and begins no loop; a running round restores as before.
TEST_F(RaftElectionTest, AnEndedRoundsLoopRestoresNoMaster) {
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  struct Case {
    const char* name;
    bool stopped;
    std::string after;
  };
  const Case cases[] = {
      {"the round ended", true, ""},
      {"the round running", false, a_},
  };
  int64_t vid = 80;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DbClusterRecord& rec = *m->Record(vid);
    SaveRound(vid, 4);
    rec.SetMaster(a_, 4);
    ASSERT_FALSE(rec.SameMembersAsLastStart(utils::UnixSeconds(clock_), {self_, a_}));
    rec.SetAsideMaster();
    if (c.stopped) stop_.request_stop();
    auto e = Election(m);
    EXPECT_EQ(e.Begin(vid, {self_, a_}), nullptr);
    EXPECT_EQ(rec.MasterNodeId(), c.after);
    EXPECT_EQ(rec.electStat.load(), 0);
    stop_ = std::stop_source();
    ++vid;
  }
}

TEST_F(RaftElectionTest, AClusterOfOneNeverElects) {
  auto m = Manager({});
  ASSERT_TRUE(m);
  auto e = Election(m);
  StopAfter(20s);
  e.StartElection(5);
  EXPECT_TRUE(Asks().empty());
  EXPECT_EQ(m->Record(5)->MasterNodeId(), "");
}

TEST_F(RaftElectionTest, VoteRecordsAreMadeOnceWithTheStoredRound) {
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->loadRaftVoteInfo(0));
  EXPECT_FALSE(m->loadRaftVoteInfo(1001));
  SaveRound(11, 6);
  std::vector<std::shared_ptr<RaftVoteInfo>> got(8);
  {
    utils::Latch go;
    std::vector<std::jthread> racers;
    for (auto& g : got) {
      racers.emplace_back([&] {
        go.Wait();
        g = m->loadRaftVoteInfo(11);
      });
    }
    go.Set();
  }
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  ASSERT_TRUE(got[0]);
  utils::MutexLock lock(got[0]->lock);
  EXPECT_EQ(got[0]->CurTerm, 6);
  EXPECT_EQ(got[0]->Vid, 11);
  EXPECT_EQ(got[0]->Id, self_);
  EXPECT_EQ(got[0]->Role, RaftRoleType_Follower);
  auto other = m->loadRaftVoteInfo(12);
  utils::MutexLock other_lock(other->lock);
  EXPECT_EQ(other->CurTerm, 0);
}

TEST_F(RaftElectionTest, MasterChangesRefuseALowerRound) {
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  DbClusterRecord& c = *m->Record(6);
  ASSERT_TRUE(c.changeMasterNode(self_, self_, 4, 0, 0));
  auto same = c.changeMasterNode(self_, a_, 4, 0, 9);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, 9u);
  EXPECT_EQ(c.View().lastMasterId, self_);
  EXPECT_EQ(c.changeMasterNode(self_, self_, 3, 0, 0).error(), kErrInvalidRound);
  EXPECT_EQ(c.MasterNodeId(), a_);
  EXPECT_EQ(GetClusterRoundWithFileStore(6)->Master, a_);
  EXPECT_EQ(GetClusterRoundMasterWithFileStore(6, 3), "");
}

// The member's side of a vote request.
class RaftVoteDecisionTest : public RaftElectionTest {};

TEST_F(RaftVoteDecisionTest, GrantsOnlyAnUpToDateMemberOncePerTerm) {
  auto m = Manager({a_, b_});
  ASSERT_TRUE(m);
  SaveRound(8, 3);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(MasterAddLog(8, 700, "x", 2));  // last entry (2, 5)
  const std::string stranger = NodeId('\x09');
  struct Case {
    const char* name;
    RaftReqVote req;
    std::string sender;
    bool want;
  };
  const Case cases[] = {
      {"not a member", {8, 3, stranger, 5, 2}, stranger, false},
      {"asks for another", {8, 3, b_, 5, 2}, a_, false},
      {"term below the stored round", {8, 2, a_, 9, 9}, a_, false},
      {"older entry round", {8, 3, a_, 99, 1}, a_, false},
      {"same round, shorter log", {8, 3, a_, 4, 2}, a_, false},
      {"no such cluster", {1001, 3, a_, 5, 2}, a_, false},
      {"equal log", {8, 3, a_, 5, 2}, a_, true},
      {"again from the same candidate", {8, 3, a_, 5, 2}, a_, true},
      {"another candidate in that term", {8, 3, b_, 6, 2}, b_, false},
      {"a newer term", {8, 4, b_, 1, 3}, b_, true},
      {"back to the older term", {8, 3, a_, 5, 2}, a_, false},
  };
  for (const auto& c : cases) {
    const RaftReqVoteReply r = DecideRaftVote(*m, c.req, c.sender);
    EXPECT_EQ(r.VoteGranted, c.want) << c.name;
    EXPECT_EQ(r.Vid, c.req.Vid) << c.name;
  }
  {
    auto rec = m->loadRaftVoteInfo(8);
    utils::MutexLock lock(rec->lock);
    EXPECT_EQ(rec->CurTerm, 4);
    EXPECT_EQ(rec->VoteFor, b_);
  }
  const RaftReqVoteReply r = DecideRaftVote(*m, {8, 4, a_, 5, 2}, a_);
  EXPECT_FALSE(r.VoteGranted);
  EXPECT_EQ(r.Term, 4);
  EXPECT_EQ(r.Seq, 5u);
}

TEST_F(RaftVoteDecisionTest, RequestsFromOutsideTheClusterAreDropped) {
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  const auto deliver = [&](const std::string& sender, const std::string& body, rive2duraz::engine::Packet p) {
    rive2duraz::message_center::Message msg;
    msg.Head.Sender = keystore::adapter::base58::Decode(sender);
    msg.Body.emplace();
    msg.Body->Content = body;
    return HandleRaftVote(*m, p, msg);
  };
  const std::string body = RaftReqVoteJson({8, 0, a_, 0, 0});
  LogCapture logs;
  EXPECT_FALSE(deliver(NodeId('\x09'), RaftReqVoteJson({8, 0, NodeId('\x09'), 0, 0}), {}));
  EXPECT_EQ(logs.Count("raftVoteHandler: sender"), 1) << logs.Text();
  rive2duraz::engine::Packet routed;  // a frame on no session of the sender
  routed.MsgID = 24029;
  EXPECT_FALSE(deliver(a_, body, routed));
  EXPECT_FALSE(deliver(a_, "nope", {}));
  EXPECT_EQ(logs.Count("raftVoteHandler: sender"), 2);
  EXPECT_EQ(deliver(a_, body, {}), R"({"vid":8,"term":0,"grant":true,"seq":0})");
}

// A node whose stored round is behind the member X's while its log is ahead
// stands in X's later term once it has seen it, and wins the round after:
// asking on in its own term it is refused for good.
// - X asked in term 5: X holds round 5 and the older log (2, 2); this node
//   round 3 and the newer log (3, 4). X's request crosses this node's and
//   is refused (its log is older).
// - X named term 5 in its refusal: X took round 5 alone while its log fell
//   more than 10 entries behind the cluster's, so it never stands; this
//   node holds round 4 and the log (3, 5).
TEST_F(RaftVoteDecisionTest, ANodeStandsInTheLaterTermAMemberNamed) {
  struct Case {
    const char* name;
    int64_t vid, round, logRound;
    int logCount;
    bool inRequest;  // else in the refusal
  };
  const Case cases[] = {
      {"in its request", 6, 3, 3, 4, true},
      {"in its refusal", 7, 4, 3, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      asks_.clear();
    }
    online_ = {a_};
    auto m = Manager({a_});
    ASSERT_TRUE(m);
    SaveRound(c.vid, c.round);
    for (int i = 0; i < c.logCount; ++i) ASSERT_TRUE(MasterAddLog(c.vid, 700, "x", c.logRound));
    m->Record(c.vid)->SetMaster("", c.round);
    bool xAsked = false;
    // X as the vote rule has it: term at least its round 5, log at least (2, 2).
    SetAnswer([&](const Ask& a) -> utils::Result<std::optional<std::string>> {
      const auto req = ParseRaftReqVote(a.body);
      if (!req) return Grant(false);
      if (c.inRequest && !xAsked) {
        xAsked = true;
        EXPECT_FALSE(DecideRaftVote(*m, {c.vid, 5, a_, 2, 2}, a_).VoteGranted);
      }
      const bool grant =
          req->Term >= 5 && std::tie(req->SeqTerm, req->Seq) >= std::tuple<int64_t, uint64_t>(2, 2);
      if (c.inRequest) return Grant(grant);
      return std::optional<std::string>(RaftReqVoteReplyJson({c.vid, 5, grant, 2}));
    });
    StopAfter(60s);
    auto e = Election(m);
    e.StartElection(c.vid);
    stop_ = std::stop_source();
    clock_.OnSleep(nullptr);

    const auto asks = Asks();
    const auto count = static_cast<uint64_t>(c.logCount);
    ASSERT_EQ(asks.size(), 2u);
    EXPECT_EQ(asks[0].body, RaftReqVoteJson({c.vid, c.round, self_, count, c.logRound}));
    EXPECT_EQ(asks[1].body, RaftReqVoteJson({c.vid, 5, self_, count, c.logRound}));
    EXPECT_EQ(m->Record(c.vid)->MasterNodeId(), self_);
    EXPECT_EQ(m->Record(c.vid)->Round(), 6);
    EXPECT_EQ(GetClusterRoundWithFileStore(c.vid)->Round, 6);
  }
}

// A term no election can step past, named in a request or a refusal, is
// no term to stand in: the node stands in its own next round.
TEST_F(RaftVoteDecisionTest, ATermAtTheTopOfTheRangeIsNotStoodIn) {
  constexpr int64_t kTop = std::numeric_limits<int64_t>::max();
  for (const bool inRequest : {true, false}) {
    SCOPED_TRACE(inRequest ? "in its request" : "in its refusal");
    {
      std::lock_guard lock(mu_);
      asks_.clear();
    }
    const int64_t vid = inRequest ? 6 : 7;
    online_ = {a_};
    auto m = Manager({a_});
    ASSERT_TRUE(m);
    SaveRound(vid, 3);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(MasterAddLog(vid, 700, "x", 3));
    m->Record(vid)->SetMaster("", 3);
    // Its log (0, 0) is behind: refused, whatever the term.
    if (inRequest) EXPECT_FALSE(DecideRaftVote(*m, {vid, kTop, a_, 0, 0}, a_).VoteGranted);
    bool refused = false;
    SetAnswer([&](const Ask&) -> utils::Result<std::optional<std::string>> {
      if (inRequest || std::exchange(refused, true)) return Grant(true);
      return std::optional<std::string>(RaftReqVoteReplyJson({vid, kTop, false, 0}));
    });
    StopAfter(60s);
    auto e = Election(m);
    e.StartElection(vid);
    stop_ = std::stop_source();
    clock_.OnSleep(nullptr);

    const auto asks = Asks();
    ASSERT_EQ(asks.size(), inRequest ? 1u : 2u);
    for (const auto& a : asks) EXPECT_EQ(a.body, RaftReqVoteJson({vid, 3, self_, 4, 3}));
    EXPECT_EQ(m->Record(vid)->MasterNodeId(), self_);
    EXPECT_EQ(m->Record(vid)->Round(), 4);
  }
}

// A vote asked in a term that cannot be stepped past is refused, also with
// an up-to-date log; the same request in a reachable term is granted.
TEST_F(RaftVoteDecisionTest, ARequestInATermAtTheTopOfTheRangeIsNotGranted) {
  constexpr int64_t kTop = std::numeric_limits<int64_t>::max();
  const int64_t vid = 8;
  online_ = {a_};
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  SaveRound(vid, 3);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(MasterAddLog(vid, 700, "x", 3));
  for (const int64_t term : {kTop, kTop / 2 + 1}) {
    SCOPED_TRACE(term);
    EXPECT_FALSE(DecideRaftVote(*m, {vid, term, a_, 4, 3}, a_).VoteGranted);
  }
  EXPECT_TRUE(DecideRaftVote(*m, {vid, 5, a_, 4, 3}, a_).VoteGranted);
}

// A client request as the log keeps it: the JSON form of the routed message.
std::string RequestJson(uint64_t msgId, const std::string& content) {
  rive2duraz::message_center::Message m;
  m.Head.Sender = std::string(32, '\x31');
  m.Body.emplace();
  m.Body->MessageId = msgId;
  m.Body->Content = content;
  return common::MarshalMessageJson(m);
}

// The old master's (or member's) side of a master change.
class MasterChangeTest : public RaftElectionTest {
 protected:
  // Entries 1..n of vid in round, each a request 706 "e<i>".
  void Fill(int64_t vid, int n, int64_t round) {
    for (int i = 1; i <= n; ++i) ASSERT_TRUE(MasterAddLog(vid, 706, RequestJson(706, "e" + std::to_string(i)), round));
  }
  // Reconciliation with a scripted 24025 answer and a recorded forward queue
  // (pausing between questions for pause unless stop is requested).
  ReconcileLog Reconcile(std::function<utils::Result<std::optional<std::string>>()> answer,
                         std::stop_token stop = {}, std::chrono::nanoseconds pause = 0s) {
    MasterChangeLinks l;
    l.retryPause = pause;
    l.ask = [this, answer](uint64_t msgId, const std::string& to, std::string_view body,
                           std::chrono::nanoseconds wait) {
      std::lock_guard lock(mu_);
      roundAsks_.push_back({msgId, keystore::adapter::base58::Encode(to), std::string(body), wait});
      return answer();
    };
    l.queueForward = [this](const Task& t) -> utils::Status {
      std::lock_guard lock(mu_);
      if (failQueueAt_ != 0 && forwards_.size() + 1 == failQueueAt_) return utils::Fail(kErrNoTaskStore);
      forwards_.push_back(t);
      return {};
    };
    l.forgetCut = [this](int64_t vid, uint64_t last, uint64_t oldLast) {
      std::lock_guard lock(mu_);
      cuts_.push_back({vid, last, oldLast});
    };
    return MakeReconcileLog(self_, std::move(l), std::move(stop));
  }
  static utils::Result<std::optional<std::string>> Seq(uint64_t v) { return std::optional<std::string>(RoundSeqAnswer(v)); }
  // Entries of vid with these rounds, entry i a request 706 "<tag><i>".
  void FillRounds(int64_t vid, const std::vector<int64_t>& rounds, const std::string& tag) {
    for (std::size_t i = 0; i < rounds.size(); ++i) {
      ASSERT_TRUE(MasterAddLog(vid, 706, RequestJson(706, tag + std::to_string(i + 1)), rounds[i]));
    }
  }
  // The 24025 answer of the other node a_, whose log of the asked cluster
  // this process keeps as cluster peerVid (with its own round records).
  std::function<utils::Result<std::optional<std::string>>(std::string_view)> PeerAnswers(
      const std::shared_ptr<RaftClusterManager>& m, int64_t peerVid) {
    return [this, m, peerVid](std::string_view body) -> utils::Result<std::optional<std::string>> {
      auto q = ParseNodeClusterRoundInfo(body);
      if (!q) return utils::Fail(kErrAreaIsNil);
      q->Vid = peerVid;
      rive2duraz::message_center::Message msg;
      msg.Head.Sender = keystore::adapter::base58::Decode(a_);
      msg.Body.emplace();
      msg.Body->Content = NodeClusterRoundInfoJson(*q);
      return HandleRoundSeq(*m, {}, msg);
    };
  }
  MasterChangeLinks Links(std::function<utils::Result<std::optional<std::string>>(std::string_view)> answer) {
    MasterChangeLinks l;
    l.retryPause = 0s;
    l.ask = [this, answer](uint64_t msgId, const std::string& to, std::string_view body,
                           std::chrono::nanoseconds wait) {
      {
        std::lock_guard lock(mu_);
        roundAsks_.push_back({msgId, keystore::adapter::base58::Encode(to), std::string(body), wait});
      }
      return answer(body);
    };
    l.queueForward = [this](const Task& t) -> utils::Status {
      std::lock_guard lock(mu_);
      forwards_.push_back(t);
      return {};
    };
    l.forgetCut = [this](int64_t vid, uint64_t last, uint64_t oldLast) {
      std::lock_guard lock(mu_);
      cuts_.push_back({vid, last, oldLast});
    };
    return l;
  }
  // The client requests the forwards carry, in order.
  std::vector<std::string> Forwarded() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Task& t : forwards_) {
      go_protos::ForwardMsg fm;
      EXPECT_TRUE(fm.Unmarshal(t.Data));
      auto msg = common::UnmarshalMessageJson(fm.GetMessage());
      out.push_back(msg && msg->Body && msg->Body->Content ? *msg->Body->Content : "?");
    }
    return out;
  }

  // Entry i of vid as stored.
  static go_protos::Log EntryOf(int64_t vid, uint64_t i) {
    go_protos::Log l;
    auto bytes = GetLogWithFileStore(vid, i);
    EXPECT_TRUE(bytes && l.Unmarshal(*bytes)) << vid << "-" << i;
    return l;
  }
  // The entry handed over by sender under 24008, as this node takes it.
  static std::optional<TransferLogResult> HandOver(const std::string& sender, const go_protos::Log& l,
                                                   int64_t createTime = 0) {
    go_protos::TransferLogMsg t;
    t.Hash = sender + "_" + std::to_string(l.VirtualNode) + "_" + std::to_string(l.Index);
    t.CreateTime = createTime;
    t.Log = l;
    rive2duraz::message_center::Message msg;
    msg.Head.Sender = keystore::adapter::base58::Decode(sender);
    msg.Body.emplace();
    msg.Body->Content = t.Marshal();
    return HandleTransferLog({}, msg);
  }
  // sender's announcement of the masters in list, as this node takes it.
  static std::optional<NewMasterTask> Announce(RaftClusterManager& m, const std::string& sender,
                                               const std::string& list, const std::string& hash) {
    Task t;
    t.Hash = hash;
    t.ClusterId = static_cast<int>(COMMON_TASK);
    t.LogIndex = 77;
    t.Data = list;
    rive2duraz::message_center::Message msg;
    msg.Head.Sender = keystore::adapter::base58::Decode(sender);
    msg.Body.emplace();
    msg.Body->Content = SendTaskDataJson(t);
    return HandleNewMasterNode(m, {}, msg);
  }

  struct RoundAsk {
    uint64_t msgId;
    std::string to, body;
    std::chrono::nanoseconds wait;
  };
  struct Cut {
    int64_t vid;
    uint64_t last, oldLast;
  };
  std::vector<RoundAsk> roundAsks_;  // guarded by mu_
  std::vector<Task> forwards_;       // guarded by mu_
  std::vector<Cut> cuts_;            // guarded by mu_
  std::size_t failQueueAt_ = 0;      // 1-based; 0: never
};

TEST_F(MasterChangeTest, TheOldMasterReforwardsItsSurplusThenCutsIt) {
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  Fill(9, 120, 4);
  ASSERT_TRUE(SaveClusterRoundMasterWithFileStore(9, 4, self_));
  ASSERT_TRUE(m->Record(9)->changeMasterNode(self_, self_, 4, 0, 0));
  const ReconcileLog r = Reconcile([] { return Seq(115); });
  auto kept = m->Record(9)->changeMasterNode(self_, a_, 5, 4, 120, &r);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, 115u);
  ASSERT_EQ(roundAsks_.size(), 1u);
  EXPECT_EQ(roundAsks_[0].msgId, 24025u);
  EXPECT_EQ(roundAsks_[0].to, a_);
  EXPECT_EQ(roundAsks_[0].body, R"({"Vid":9,"Round":4,"Master":")" + self_ + R"("})");
  EXPECT_EQ(roundAsks_[0].wait, 10s);
  ASSERT_EQ(forwards_.size(), 5u);
  std::set<std::string> hashes;
  for (std::size_t k = 0; k < forwards_.size(); ++k) {
    const Task& t = forwards_[k];
    EXPECT_EQ(keystore::adapter::base58::Encode(t.To), a_);
    EXPECT_EQ(t.MsgId, 24020);
    EXPECT_EQ(t.ClusterId, 9);
    EXPECT_NE(t.LogIndex, 0);
    hashes.insert(t.Hash);
    go_protos::ForwardMsg fm;
    ASSERT_TRUE(fm.Unmarshal(t.Data));
    EXPECT_EQ(fm.Vid, 9);
    EXPECT_EQ(fm.TaskHash, t.Hash);
    EXPECT_EQ(fm.MsgID, 706u);
    EXPECT_EQ(fm.CreateTime, 0);
    EXPECT_EQ(fm.GetMessage(), RequestJson(706, "e" + std::to_string(116 + k)));
  }
  EXPECT_EQ(hashes.size(), 5u);
  auto last = GetLastLogWithFileStore(9);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Index, 115u);
  ASSERT_EQ(cuts_.size(), 1u);
  EXPECT_EQ(cuts_[0].last, 115u);
  EXPECT_EQ(cuts_[0].oldLast, 120u);
  // The entry appended next takes the cut index anew.
  EXPECT_EQ(MasterAddLog(9, 706, RequestJson(706, "new"), 5)->Index, 116u);
  EXPECT_EQ(m->Record(9)->MasterNodeId(), a_);
  EXPECT_EQ(m->Record(9)->LastMasterId(), self_);
  EXPECT_EQ(GetClusterRoundWithFileStore(9)->Round, 5);
  EXPECT_EQ(GetClusterRoundMasterWithFileStore(9, 5), a_);
}

TEST_F(MasterChangeTest, AMemberOfTheOldRoundOnlyCuts) {
  auto m = Manager({a_, b_});
  ASSERT_TRUE(m);
  Fill(9, 120, 4);
  ASSERT_TRUE(SaveClusterRoundMasterWithFileStore(9, 4, b_));
  const ReconcileLog r = Reconcile([] { return Seq(115); });
  auto kept = m->Record(9)->changeMasterNode(self_, a_, 5, 4, 120, &r);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, 115u);
  EXPECT_TRUE(forwards_.empty());
  EXPECT_EQ(GetLastLogWithFileStore(9)->Index, 115u);
}

TEST_F(MasterChangeTest, AnswersThatLeaveTheLogAsItStands) {
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  Fill(9, 120, 4);
  ASSERT_TRUE(SaveClusterRoundMasterWithFileStore(9, 4, self_));
  struct Case {
    const char* name;
    std::function<utils::Result<std::optional<std::string>>()> answer;
  };
  const Case cases[] = {
      {"120", [] { return Seq(120); }},
      {"more", [] { return Seq(121); }},
      {"0", [] { return Seq(0); }},
      {"silence", []() -> utils::Result<std::optional<std::string>> { return utils::Fail(kErrAreaIsNil); }},
      {"no body", []() -> utils::Result<std::optional<std::string>> { return std::optional<std::string>(); }},
      // 115 in 7 bytes reads as 0.
      {"7 bytes", [] { return utils::Result<std::optional<std::string>>(RoundSeqAnswer(115).substr(0, 7)); }},
  };
  int64_t round = 5;
  for (const auto& c : cases) {
    const ReconcileLog r = Reconcile(c.answer);
    auto kept = m->Record(9)->changeMasterNode(self_, a_, round++, 4, 120, &r);
    ASSERT_TRUE(kept) << c.name;
    EXPECT_EQ(*kept, 120u) << c.name;
    EXPECT_EQ(GetLastLogWithFileStore(9)->Index, 120u) << c.name;
  }
  EXPECT_TRUE(forwards_.empty());
  EXPECT_TRUE(cuts_.empty());
  EXPECT_EQ(ReadRoundSeqAnswer(RoundSeqAnswer(115) + "extra"), 115u);
  EXPECT_EQ(ReadRoundSeqAnswer(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)), 0x0807060504030201u);
}

// The new master's answer is missed for a moment. Before, the first miss
// kept the log as it stood: the requests this node took as master past
// what the new master holds stayed here, never re-forwarded, and the two
// logs stayed different unless the new master appended at those indexes.
TEST_F(MasterChangeTest, AReconciliationAsksAgainWhenTheNewMasterDoesNotAnswer) {
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  struct Case {
    const char* name;
    int misses;
    uint64_t kept;
    std::size_t forwarded, asked;
  };
  const Case cases[] = {
      {"answered at once", 0, 115, 5, 1},
      {"answered the second time", 1, 115, 5, 2},
      {"answered the third time", 2, 115, 5, 3},
      {"never answered", 3, 120, 0, 3},
  };
  int64_t vid = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fill(vid, 120, 4);
    ASSERT_TRUE(SaveClusterRoundMasterWithFileStore(vid, 4, self_));
    {
      std::lock_guard lock(mu_);
      forwards_.clear();
      roundAsks_.clear();
    }
    int misses = c.misses;
    const ReconcileLog r = Reconcile([&]() -> utils::Result<std::optional<std::string>> {
      if (misses > 0) {
        --misses;
        return utils::Fail(kErrAreaIsNil);
      }
      return Seq(115);
    });
    auto kept = m->Record(vid)->changeMasterNode(self_, a_, 5, 4, 120, &r);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(*kept, c.kept);
    EXPECT_EQ(GetLastLogWithFileStore(vid)->Index, c.kept);
    std::lock_guard lock(mu_);
    EXPECT_EQ(forwards_.size(), c.forwarded);
    EXPECT_EQ(roundAsks_.size(), c.asked);
    ++vid;
  }
}

// A host that stops while its reconciliation pauses before asking again
// (the announcement's handler that runs it has no stop of its own) waits
// for no pause: the question stays unanswered and the log as it stands. A
// stop during a question that is answered changes nothing. The pause is an
// hour: only the stop can end it. A stop requested before asks nothing:
// one question would wait out its answer time for an answer not used.
TEST_F(MasterChangeTest, AStopEndsTheReconciliationsPauseBeforeItAsksAgain) {
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  struct Case {
    const char* name;
    bool stopBefore;      // requested before the master change
    bool stopInQuestion;  // requested while the first question waits
    bool answered;        // the first question is answered
    uint64_t kept;
    std::size_t forwarded;
    std::size_t asked;
    bool fork = false;  // entries 1-100 of round 2: the answer asks again for round 2
  };
  const Case cases[] = {
      {"stopped before", true, false, false, 120, 0, 0},
      {"stopped while the question waits", false, true, false, 120, 0, 1},
      {"stopped while an answered question waits", false, true, true, 115, 5, 1},
      // The walk's answer so far (8) is half of one: taken, it would cut
      // 9-120 on it. The log stays for the next reconciliation.
      {"stopped before a fork's second question", false, true, true, 120, 0, 1, true},
  };
  int64_t vid = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fork) {
      Fill(vid, 100, 2);
      Fill(vid, 20, 4);
    } else {
      Fill(vid, 120, 4);
    }
    ASSERT_TRUE(SaveClusterRoundMasterWithFileStore(vid, 4, self_));
    {
      std::lock_guard lock(mu_);
      forwards_.clear();
      roundAsks_.clear();
    }
    std::stop_source stop;
    if (c.stopBefore) stop.request_stop();
    const ReconcileLog r = Reconcile(
        [&]() -> utils::Result<std::optional<std::string>> {
          if (c.stopInQuestion) stop.request_stop();
          // Of round 4 the new master holds none; its last below is 8, of round 2.
          if (c.fork) return utils::Result<std::optional<std::string>>(RoundSeqAnswer(RoundIndex{8, 2}));
          if (c.answered) return Seq(115);
          return utils::Fail(kErrAreaIsNil);
        },
        stop.get_token(), std::chrono::hours(1));
    auto kept = m->Record(vid)->changeMasterNode(self_, a_, 5, 4, 120, &r);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(*kept, c.kept);
    EXPECT_EQ(GetLastLogWithFileStore(vid)->Index, c.kept);
    std::lock_guard lock(mu_);
    EXPECT_EQ(forwards_.size(), c.forwarded);
    EXPECT_EQ(roundAsks_.size(), c.asked);
    ++vid;
  }
  // The manager's own stop, which the host requests first when it stops.
  EXPECT_FALSE(m->StopToken().stop_requested());
  m->RequestStop();
  EXPECT_TRUE(m->StopToken().stop_requested());
}

TEST_F(MasterChangeTest, AForwardThatCannotBeQueuedCutsNothing) {
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  Fill(9, 120, 4);
  ASSERT_TRUE(SaveClusterRoundMasterWithFileStore(9, 4, self_));
  failQueueAt_ = 3;
  const ReconcileLog r = Reconcile([] { return Seq(115); });
  auto kept = m->Record(9)->changeMasterNode(self_, a_, 5, 4, 120, &r);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), kErrNoTaskStore);
  EXPECT_EQ(forwards_.size(), 2u);
  EXPECT_EQ(GetLastLogWithFileStore(9)->Index, 120u);
  EXPECT_TRUE(cuts_.empty());
  // The master change itself still stands.
  EXPECT_EQ(m->Record(9)->MasterNodeId(), a_);
  EXPECT_EQ(GetClusterRoundWithFileStore(9)->Round, 5);
  // Run again (the next announcement, or the process ended before the cut),
  // it queues the tasks it queued before under the same hashes, so that the
  // new master, which may hold them already, takes each request once.
  std::vector<std::string> first;
  for (const Task& t : forwards_) first.push_back(t.Hash);
  forwards_.clear();
  failQueueAt_ = 0;
  kept = m->Record(9)->changeMasterNode(self_, a_, 6, 4, 120, &r);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, 115u);
  ASSERT_EQ(forwards_.size(), 5u);
  std::set<std::string> hashes;
  for (std::size_t i = 0; i < forwards_.size(); ++i) {
    const Task& t = forwards_[i];
    if (i < first.size()) EXPECT_EQ(t.Hash, first[i]) << i;
    go_protos::ForwardMsg fm;
    ASSERT_TRUE(fm.Unmarshal(t.Data));
    EXPECT_EQ(fm.TaskHash, t.Hash) << i;
    hashes.insert(t.Hash);
  }
  EXPECT_EQ(hashes.size(), forwards_.size());
  EXPECT_EQ(Forwarded(), (std::vector<std::string>{"e116", "e117", "e118", "e119", "e120"}));
}

// This node, master of its round R, took requests that never reached the
// other node before it went away, or took them on its side of a split while
// the other side took the same round number. When the other node comes
// back as master, the requests only this node holds are forwarded to it and
// the log is cut to what the two share. (The old answer to "your last index
// of round R" was 0 when the new master held none of R, read as unknown.)
TEST_F(MasterChangeTest, TheOldMastersUnsharedRequestsGoToTheNewMaster) {
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  struct Case {
    const char* name;
    std::vector<int64_t> mine, peer;
    int64_t peerRound2Master;  // 0: none recorded, 1: a_, 2: this node
    uint64_t wantKept;
    std::vector<std::string> wantForwarded;
  };
  const Case cases[] = {
      // The figure: the new master never saw round 2.
      {"died before replicating", {1, 1, 1, 1, 1, 2, 2}, {1, 1, 1, 1, 1, 3, 3}, 0, 5, {"e6", "e7"}},
      {"the new master began after", {2, 2}, {3, 3, 3}, 0, 0, {"e1", "e2"}},
      {"split, same round, longer", {1, 1, 1, 1, 1, 2, 2}, {1, 1, 1, 1, 1, 2, 2, 2}, 1, 5, {"e6", "e7"}},
      {"split, same round, shorter", {1, 1, 1, 1, 1, 2, 2}, {1, 1, 1, 1, 1, 2}, 1, 5, {"e6", "e7"}},
      {"replicated", {1, 1, 1, 1, 1, 2, 2}, {1, 1, 1, 1, 1, 2, 2, 3}, 2, 7, {}},
      {"replicated in part", {1, 1, 1, 1, 1, 2, 2}, {1, 1, 1, 1, 1, 2, 3}, 2, 6, {"e7"}},
      // A split while this node lagged behind round 1: the answer (the
      // peer's last entry of round 1) is past this node's own round 2.
      {"split after a lag", {1, 1, 1, 2, 2}, {1, 1, 1, 1, 1, 2, 2}, 1, 3, {"e4", "e5"}},
  };
  int64_t vid = 20;
  for (const auto& c : cases) {
    const int64_t peer = vid + 1;
    FillRounds(vid, c.mine, "e");
    FillRounds(peer, c.peer, "p");
    ASSERT_TRUE(SaveClusterRoundMasterWithFileStore(vid, 1, a_));
    ASSERT_TRUE(SaveClusterRoundMasterWithFileStore(vid, 2, self_));
    ASSERT_TRUE(SaveClusterRoundMasterWithFileStore(peer, 1, a_));
    if (c.peerRound2Master != 0) {
      ASSERT_TRUE(SaveClusterRoundMasterWithFileStore(peer, 2, c.peerRound2Master == 1 ? a_ : self_));
    }
    ASSERT_TRUE(SaveClusterRoundMasterWithFileStore(peer, 3, a_));
    {
      std::lock_guard lock(mu_);
      forwards_.clear();
    }
    const ReconcileLog r = MakeReconcileLog(self_, Links(PeerAnswers(m, peer)));
    auto kept = m->Record(vid)->changeMasterNode(self_, a_, 4, 2, c.mine.size(), &r);
    ASSERT_TRUE(kept) << c.name;
    EXPECT_EQ(*kept, c.wantKept) << c.name;
    const auto last = GetLastLogWithFileStore(vid);
    EXPECT_EQ(last ? last->Index : 0, c.wantKept) << c.name;
    EXPECT_EQ(Forwarded(), c.wantForwarded) << c.name;
    vid += 2;
  }
}

// Two splits in a row without a reconcile between: both sides mastered
// round 2 alone, and again a later round before the first fork was
// reconciled. A node asked about a round whose master it knows to be
// another answers with its last index of the round below, but that round
// may be forked too: the old master must keep only what both logs share
// (its requests past that go to the new master) and the new master's
// catch-up must send from there, or the logs keep two histories of round 2
// side by side and the new master's log lacks requests the old master
// answered. Each case is run both ways: the loser reconciling with the
// winner, and the winner catching the loser up.
TEST_F(MasterChangeTest, ALogForkedTwiceBeforeAReconcileKeepsOnlyWhatBothShare) {
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  {
    std::lock_guard lock(mu_);
    online_.insert(a_);
  }
  auto addLog = std::make_shared<TaskDbManager>(TaskDbManager::Options{
      .TaskClass = TASK_ADDLOG, .MsgID = 24008, .pump = &pump_, .run = [](std::function<void()> f) { f(); },
      .serverNodes = [this](int64_t) { return std::vector<std::string>{self_, a_}; },
      .selfId = [this] { return self_; }});
  SetTaskManagers({.Forward = nullptr, .Transfer = nullptr, .AddLog = addLog, .Common = nullptr});
  struct Case {
    const char* name;
    std::vector<int64_t> loser, winner;  // the rounds of each log's entries
    // Round i's master in each one's records: 'L' the loser, 'W' the winner.
    std::string loserMasters, winnerMasters;
    uint64_t shared;
    std::vector<std::string> forwarded;  // the loser's requests that go to the winner
  };
  const Case cases[] = {
      {"forked in rounds 2 and 3", {1, 1, 1, 2, 2, 3, 3}, {1, 1, 1, 2, 2, 2, 3, 3}, "WLL", "WWW", 3,
       {"e4", "e5", "e6", "e7"}},
      // The winner of round 3 announced itself, the second split came before
      // the loser had any of its entries.
      {"forked in 2, a member in 3, forked in 4", {1, 1, 1, 2, 2, 4, 4}, {1, 1, 1, 2, 2, 2, 3, 3, 4, 4}, "WLWL",
       "WWWW", 3, {"e4", "e5", "e6", "e7"}},
      {"forked in round 3 only", {1, 1, 1, 2, 2, 3, 3}, {1, 1, 1, 2, 2, 3, 3, 3}, "WWL", "WWW", 5, {"e6", "e7"}},
  };
  // One log's records, this process being `me` (the other node a_).
  const auto record = [this](int64_t vid, const std::string& masters, char me) {
    for (std::size_t r = 0; r < masters.size(); ++r) {
      ASSERT_TRUE(SaveClusterRoundMasterWithFileStore(vid, static_cast<int64_t>(r + 1), masters[r] == me ? self_ : a_));
    }
  };
  int64_t vid = 50;
  for (const auto& c : cases) {
    const int64_t newRound = std::max(c.loser.back(), c.winner.back()) + 1;
    // The loser reconciles: this node holds the loser's log, a_ the winner's.
    FillRounds(vid, c.loser, "e");
    record(vid, c.loserMasters, 'L');
    FillRounds(vid + 1, c.winner, "p");
    record(vid + 1, c.winnerMasters, 'L');
    {
      std::lock_guard lock(mu_);
      forwards_.clear();
    }
    const ReconcileLog r = MakeReconcileLog(self_, Links(PeerAnswers(m, vid + 1)));
    auto kept = m->Record(vid)->changeMasterNode(self_, a_, newRound, c.loser.back(), c.loser.size(), &r);
    ASSERT_TRUE(kept) << c.name;
    EXPECT_EQ(*kept, c.shared) << c.name;
    const auto last = GetLastLogWithFileStore(vid);
    EXPECT_EQ(last ? last->Index : 0, c.shared) << c.name;
    EXPECT_EQ(Forwarded(), c.forwarded) << c.name;
    // The winner catches up: this node holds the winner's log, a_ the loser's.
    FillRounds(vid + 2, c.winner, "p");
    record(vid + 2, c.winnerMasters, 'W');
    FillRounds(vid + 3, c.loser, "e");
    record(vid + 3, c.loserMasters, 'W');
    syncLogToNewMasterNode(*m, vid + 2, Links(PeerAnswers(m, vid + 3)));
    for (uint64_t i = 1; i <= c.winner.size(); ++i) {
      const std::string hash = a_ + "_" + std::to_string(vid + 2) + "_" + std::to_string(i);
      EXPECT_EQ(pump_.P2pTaskIsSentV2(a_, hash, TASK_ADDLOG), i > c.shared) << c.name << " entry " << i;
    }
    vid += 4;
  }
}

// Entries of the surplus that cannot be read are named in an error line;
// entries of a round another node mastered are cut but not forwarded.
TEST_F(MasterChangeTest, UnreadableSurplusEntriesAreLoggedWithTheirIndex) {
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  FillRounds(41, {1, 1, 1, 2, 2}, "e");
  {
    auto db = GetFileStoreDB(41);
    ASSERT_TRUE(db);
    // Entry 6: no Log record.
    ASSERT_TRUE((*db)->fileStore()->StoreMsg(kLogSubject, "", std::string("\xff\xff\xff", 3), 0));
  }
  LogDataCache().Remove("41-6");  // another test's entry
  ASSERT_TRUE(SaveClusterRoundMasterWithFileStore(41, 1, a_));
  ASSERT_TRUE(SaveClusterRoundMasterWithFileStore(41, 2, self_));
  LogCapture logs;
  const ReconcileLog r = MakeReconcileLog(self_, Links([](std::string_view) {
    return utils::Result<std::optional<std::string>>(RoundSeqAnswer(RoundIndex{2, 1}));
  }));
  auto kept = m->Record(41)->changeMasterNode(self_, a_, 3, 2, 6, &r);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, 2u);
  EXPECT_EQ(Forwarded(), (std::vector<std::string>{"e4", "e5"}));
  EXPECT_EQ(logs.Count("(entry 6 of 41)"), 1) << logs.Text();
  auto last = GetLastLogWithFileStore(41);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Index, 2u);
}

// A member holding, at the index its master sends, an entry of another
// history (another round, or the other side's entry of the same round
// number) does not confirm it as held: its tail from there goes (the
// requests it took as master to the master first) and the master's entry
// takes the index.
TEST_F(MasterChangeTest, AnEntryHeldFromAnotherHistoryIsRepaired) {
  auto m = Manager({a_, b_});
  ASSERT_TRUE(m);
  SetClusterManager(m);
  struct Case {
    const char* name;
    int64_t round;
    std::string content;
    bool repaired;
  };
  const Case cases[] = {
      {"a later round", 3, "n6", true},
      {"the same round from another master", 2, "n6", true},
      {"the same entry", 2, "e6", false},
  };
  int64_t vid = 30;
  for (const auto& c : cases) {
    FillRounds(vid, {1, 1, 1, 1, 1, 2, 2}, "e");
    ASSERT_TRUE(SaveClusterRoundMasterWithFileStore(vid, 1, a_));
    ASSERT_TRUE(SaveClusterRoundMasterWithFileStore(vid, 2, self_));
    {
      std::lock_guard lock(mu_);
      forwards_.clear();
    }
    ASSERT_TRUE(m->Record(vid)->changeMasterNode(self_, a_, 3, 0, 0));
    m->SetRepairLog(MakeRepairLog(self_, Links([](std::string_view) {
      return utils::Result<std::optional<std::string>>(utils::Fail(kErrAreaIsNil));
    })));
    go_protos::Log l;
    if (c.repaired) {
      l.MsgID = 706;
      l.VirtualNode = vid;
      l.Index = 6;
      l.Data = RequestJson(706, c.content);
      l.AppendedAt = 1700000000000;
      l.Round = c.round;
    } else {
      ASSERT_TRUE(l.Unmarshal(*GetLogWithFileStore(vid, 6)));
    }
    auto r = HandOver(a_, l);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->stored, c.repaired) << c.name;
    EXPECT_EQ(GetLastLogWithFileStore(vid)->Index, c.repaired ? 6u : 7u) << c.name;
    EXPECT_EQ(*GetLogWithFileStore(vid, 6), l.Marshal()) << c.name;
    const std::vector<std::string> want = c.repaired ? std::vector<std::string>{"e6", "e7"} : std::vector<std::string>{};
    EXPECT_EQ(Forwarded(), want) << c.name;
    vid += 1;
  }
  m->SetRepairLog(nullptr);
  SetClusterManager(nullptr);
}

// The new master's catch-up finds where a member's log stops being its
// own and sends from there (6 to 8, not 8 alone), so that the member finds
// the divergence and re-forwards its own requests.
TEST_F(MasterChangeTest, TheCatchUpSendsFromTheLastSharedIndex) {
  struct Case {
    const char* name;
    std::vector<int64_t> mine;                          // this node's rounds, cluster 9
    std::vector<std::pair<int64_t, bool>> mineMasters;  // round, mastered by this node
    std::vector<int64_t> member;                        // the member's rounds, read from cluster 10
    std::vector<std::pair<int64_t, bool>> memberMasters;
  };
  const Case cases[] = {
      // The member says it holds 7, but its 6 and 7 are another history of
      // round 2.
      {"another history of one round", {1, 1, 1, 1, 1, 2, 2, 2}, {{1, false}, {2, true}}, {1, 1, 1, 1, 1, 2, 2},
       {{1, false}, {2, false}}},
      // The member's own reconciliation went unanswered: it kept entries of
      // a round it mastered (2) past what it shares with this node, whose
      // entries there are of a later round (3).
      {"a member that kept an older round", {1, 1, 1, 1, 1, 3, 3, 3}, {{1, false}, {3, true}},
       {1, 1, 1, 1, 1, 2, 2}, {{1, false}, {2, false}, {3, true}}},
  };
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  {
    std::lock_guard lock(mu_);
    online_.insert(a_);
  }
  int64_t vid = 9;
  for (const auto& c : cases) {
    const int64_t peerVid = vid + 1;
    FillRounds(vid, c.mine, "e");
    for (auto [round, self] : c.mineMasters) {
      ASSERT_TRUE(SaveClusterRoundMasterWithFileStore(vid, round, self ? self_ : a_)) << c.name;
    }
    FillRounds(peerVid, c.member, "p");
    for (auto [round, self] : c.memberMasters) {
      ASSERT_TRUE(SaveClusterRoundMasterWithFileStore(peerVid, round, self ? self_ : a_)) << c.name;
    }
    auto addLog = std::make_shared<TaskDbManager>(TaskDbManager::Options{
        .TaskClass = TASK_ADDLOG, .MsgID = 24008, .pump = &pump_, .run = [](std::function<void()> f) { f(); },
        .serverNodes = [this](int64_t) { return std::vector<std::string>{self_, a_}; },
        .selfId = [this] { return self_; }});
    SetTaskManagers({.Forward = nullptr, .Transfer = nullptr, .AddLog = addLog, .Common = nullptr});
    const size_t before = pump_.LiveTasks(a_, TASK_ADDLOG);
    syncLogToNewMasterNode(*m, vid, Links(PeerAnswers(m, peerVid)));
    EXPECT_EQ(pump_.LiveTasks(a_, TASK_ADDLOG) - before, 3u) << c.name;
    for (uint64_t i = 1; i <= 8; ++i) {
      EXPECT_EQ(pump_.P2pTaskIsSentV2(a_, a_ + "_" + std::to_string(vid) + "_" + std::to_string(i), TASK_ADDLOG),
                i >= 6)
          << c.name << " entry " << i;
    }
    vid += 2;
  }
}

// This node won cluster 26 and holds 1..5; the member a_ holds 1..2. Its
// catch-up question goes unanswered at first (a loaded or briefly cut
// link): before, a_ was skipped, every later entry reached it past a gap,
// which it confirms unstored, and it lacked 3.. until the next master change.
// It is asked again while it is online, this node masters the cluster and
// the catch-up is not stopped, three times in all.
TEST_F(MasterChangeTest, AMemberWhoseCatchUpQuestionGoesUnansweredIsAskedAgain) {
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  {
    std::lock_guard lock(mu_);
    online_.insert(a_);
  }
  auto addLog = std::make_shared<TaskDbManager>(TaskDbManager::Options{
      .TaskClass = TASK_ADDLOG, .MsgID = 24008, .pump = &pump_, .run = [](std::function<void()> f) { f(); },
      .serverNodes = [this](int64_t) { return std::vector<std::string>{self_, a_}; },
      .selfId = [this] { return self_; }});
  SetTaskManagers({.Forward = nullptr, .Transfer = nullptr, .AddLog = addLog, .Common = nullptr});
  struct Case {
    const char* name;
    int unanswered;   // questions unanswered before a_ answers
    bool master;      // this node still masters the cluster
    bool caughtUp;    // 3..5 queued for a_
    std::size_t asked;
    bool stopped = false;  // the catch-up is stopped at the first miss
    bool stopBefore = false;  // stopped before it starts: it asks nothing
  };
  const Case cases[] = {
      {"answered at once", 0, true, true, 1},
      {"answered the second time", 1, true, true, 2},
      {"answered the third time", 2, true, true, 3},
      {"never answered", 3, true, false, 3},
      {"no longer master", 1, false, false, 1},
      {"stopped", 1, true, false, 1, true},
      {"stopped before it starts", 0, true, false, 0, false, true},
  };
  int64_t vid = 26;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(m->Record(vid)->changeMasterNode(self_, self_, 2, 0, 0));
    Fill(vid, 5, 2);
    if (!c.master) m->Record(vid)->SetAsideMaster();
    int fails = c.unanswered;
    {
      std::lock_guard lock(mu_);
      roundAsks_.clear();
    }
    std::stop_source stop;
    if (c.stopBefore) stop.request_stop();
    syncLogToNewMasterNode(*m, vid, Links([&](std::string_view) -> utils::Result<std::optional<std::string>> {
      if (fails > 0) {
        --fails;
        if (c.stopped) stop.request_stop();
        return utils::Fail(kErrAreaIsNil);
      }
      return std::optional<std::string>(RoundSeqAnswer(RoundIndex{2, 2}));
    }), stop.get_token());
    {
      std::lock_guard lock(mu_);
      // The first question of each try asks for the last entry (round 0);
      // a_'s 2 then is asked about by its round.
      std::size_t lastAsks = 0;
      for (const auto& a : roundAsks_) lastAsks += a.body == R"({"Vid":)" + std::to_string(vid) + R"(,"Round":0})";
      EXPECT_EQ(lastAsks, c.asked);
    }
    for (uint64_t i = 1; i <= 5; ++i) {
      EXPECT_EQ(pump_.P2pTaskIsSentV2(a_, a_ + "_" + std::to_string(vid) + "_" + std::to_string(i), TASK_ADDLOG),
                c.caughtUp && i >= 3)
          << i;
    }
    ++vid;
  }
}

TEST_F(MasterChangeTest, ACutForgetsTheCutIndexesSentToEveryMember) {
  auto m = Manager({a_, b_});
  ASSERT_TRUE(m);
  SetClusterManager(m);
  Fill(9, 6, 4);
  auto addLog = std::make_shared<TaskDbManager>(TaskDbManager::Options{
      .TaskClass = TASK_ADDLOG, .MsgID = 24008, .pump = &pump_, .run = [](std::function<void()> f) { f(); },
      .serverNodes = [this](int64_t) { return std::vector<std::string>{self_, a_, b_}; },
      .selfId = [this] { return self_; }});
  for (uint64_t i = 1; i <= 6; ++i) {
    auto bytes = GetLogWithFileStore(9, i);
    ASSERT_TRUE(bytes);
    go_protos::Log l;
    ASSERT_TRUE(l.Unmarshal(*bytes));
    addLog->ForwardMsgMgr(l);
  }
  for (const auto& member : {a_, b_}) EXPECT_EQ(pump_.LiveTasks(member, TASK_ADDLOG), 6u);
  ASSERT_TRUE(RemoveLogV2(9, 4));
  addLog->ForgetAfterCut(9, 4, 6);
  for (const auto& member : {a_, b_}) {
    EXPECT_TRUE(pump_.P2pTaskIsSentV2(member, member + "_9_4", TASK_ADDLOG));
    EXPECT_FALSE(pump_.P2pTaskIsSentV2(member, member + "_9_5", TASK_ADDLOG));
    EXPECT_FALSE(pump_.P2pTaskIsSentV2(member, member + "_9_6", TASK_ADDLOG));
    EXPECT_EQ(pump_.LiveTasks(member, TASK_ADDLOG), 4u);
    // Their lane elements went with them.
    EXPECT_EQ(pump_.LaneLength(member, TASK_ADDLOG, 9), 4u);
  }
  // The entry appended anew at index 5 goes to the members again.
  auto again = MasterAddLog(9, 706, RequestJson(706, "again"), 5);
  ASSERT_TRUE(again);
  addLog->ForwardMsgMgr(*again);
  for (const auto& member : {a_, b_}) EXPECT_EQ(pump_.LiveTasks(member, TASK_ADDLOG), 5u);
  SetClusterManager(nullptr);
}

// This node mastered clusters 4 and 14 (one lane to a member) while a_ was
// away, and queued their entries for it. a_ comes back as master of 4: it
// refuses this node's entries of 4 for good, and the first of them held the
// lane's front, so 14's entries never reached a_. They go with the
// announcement; and a later mastership of 4 starts its order anew, so its
// next append does not send a_ the entries this node took from it.
TEST_F(MasterChangeTest, ANodeThatLearnsOfAnotherMasterDropsTheEntriesItQueued) {
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  SetClusterManager(m);
  auto addLog = std::make_shared<TaskDbManager>(TaskDbManager::Options{
      .TaskClass = TASK_ADDLOG, .MsgID = 24008, .pump = &pump_, .run = [](std::function<void()> f) { f(); },
      .serverNodes = [this](int64_t) { return std::vector<std::string>{self_, a_}; },
      .selfId = [this] { return self_; }});
  SetTaskManagers({.Forward = nullptr, .Transfer = nullptr, .AddLog = addLog, .Common = GetTaskManagers().Common});
  for (int64_t vid : {4, 14}) {
    ASSERT_TRUE(m->Record(vid)->changeMasterNode(self_, self_, 2, 0, 0));
    Fill(vid, 3, 2);
    for (uint64_t i = 1; i <= 3; ++i) addLog->ForwardMsgMgr(EntryOf(vid, i));
  }
  ASSERT_EQ(pump_.LiveTasks(a_, TASK_ADDLOG), 6u);
  ASSERT_TRUE(Announce(*m, a_, NewMasterNodeMsgJson({4, a_, 3, 3}), "won4"));
  ASSERT_EQ(m->Record(4)->MasterNodeId(), a_);
  EXPECT_EQ(pump_.LiveTasks(a_, TASK_ADDLOG), 3u);
  for (uint64_t i = 1; i <= 3; ++i) {
    EXPECT_FALSE(pump_.P2pTaskIsSentV2(a_, a_ + "_4_" + std::to_string(i), TASK_ADDLOG)) << i;
    EXPECT_TRUE(pump_.P2pTaskIsSentV2(a_, a_ + "_14_" + std::to_string(i), TASK_ADDLOG)) << i;
  }
  // The lane's front is 14's first entry.
  std::size_t seen = 0;
  {
    std::lock_guard lock(sentMu_);
    seen = sent_.size();
  }
  pump_.Tick();
  {
    std::lock_guard lock(sentMu_);
    ASSERT_EQ(sent_.size(), seen + 1);
    go_protos::TransferLogMsg t;
    ASSERT_TRUE(t.Unmarshal(sent_.back().second));
    ASSERT_TRUE(t.Log);
    EXPECT_EQ(t.Log->VirtualNode, 14);
    EXPECT_EQ(t.Log->Index, 1u);
  }
  // As a member this node takes a_'s entry 4, then masters 4 alone again.
  go_protos::Log fromA = EntryOf(4, 3);
  fromA.Index = 4;
  fromA.Round = 3;
  fromA.Data = RequestJson(706, "a4");
  auto r = HandOver(a_, fromA);
  ASSERT_TRUE(r && r->stored);
  ASSERT_TRUE(m->Record(4)->changeMasterNode(self_, self_, 4, 3, 4));
  auto next = MasterAddLog(4, 706, RequestJson(706, "e5"), 4);
  ASSERT_TRUE(next);
  addLog->ForwardMsgMgr(*next);
  EXPECT_EQ(pump_.LiveTasks(a_, TASK_ADDLOG), 4u);
  EXPECT_TRUE(pump_.P2pTaskIsSentV2(a_, a_ + "_4_5", TASK_ADDLOG));
  EXPECT_FALSE(pump_.P2pTaskIsSentV2(a_, a_ + "_4_4", TASK_ADDLOG));
  SetClusterManager(nullptr);
}

// This node masters cluster 9 in round 4 and answers clients from its log
// while a_'s win of round 5 is recorded; a_ holds 1..8. Every request this
// node appended (its client was answered) must end in its log's kept part
// or among the re-forwards to a_, and no entry of this node's requests may
// carry a_'s round. Before, the change cut from the tail its caller had
// read before it began, so an entry appended since was cut and never
// re-forwarded, and appends went on while a_ was asked, to be cut the same
// way.
TEST_F(MasterChangeTest, RequestsAppendedAsMasterAroundAChangeToAnotherNodeAreNeverLost) {
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  struct Case {
    const char* name;
    bool before;  // one appended after the caller read the tail
    bool during;  // one tried while a_ is asked
    std::vector<std::string> forwarded;
  };
  const Case cases[] = {
      {"appended after the tail was read", true, false, {"e9", "e10", "late"}},
      {"tried while the new master is asked", false, true, {"e9", "e10"}},
      {"both", true, true, {"e9", "e10", "late"}},
  };
  int64_t vid = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DbClusterRecord* rec = m->Record(vid);
    ASSERT_TRUE(rec->changeMasterNode(self_, self_, 4, 0, 0));
    Fill(vid, 10, 4);
    {
      std::lock_guard lock(mu_);
      forwards_.clear();
    }
    const auto append = [&](const std::string& text) {
      return m->AppendAsMaster(vid, 706, RequestJson(706, text));
    };
    std::vector<std::string> answered;
    if (c.before) {
      auto late = append("late");
      ASSERT_TRUE(late) << late.error().message();
      EXPECT_EQ(late->Index, 11u);
      EXPECT_EQ(late->Round, 4);
      answered.push_back("late");
    }
    std::optional<bool> duringTaken;
    const ReconcileLog r = MakeReconcileLog(self_, Links([&](std::string_view) -> utils::Result<std::optional<std::string>> {
      if (c.during) {
        auto e = append("during");
        duringTaken = e.has_value();
        if (e) {
          answered.push_back("during");
        } else {
          EXPECT_EQ(e.error(), kErrNotClusterMaster);
        }
      }
      return std::optional<std::string>(RoundSeqAnswer(RoundIndex{8, 4}));
    }));
    auto kept = rec->changeMasterNode(self_, a_, 5, 4, 10, &r);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(*kept, 8u);
    EXPECT_EQ(GetLastLogWithFileStore(vid)->Index, 8u);
    const auto forwarded = Forwarded();
    EXPECT_EQ(forwarded, c.forwarded);
    for (const auto& text : answered) {
      EXPECT_NE(std::find(forwarded.begin(), forwarded.end(), text), forwarded.end()) << text << " answered, lost";
    }
    if (c.during) EXPECT_EQ(duringTaken, false);
    // a_ masters it now: nothing more is appended here.
    auto after = append("after");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), kErrNotClusterMaster);
    EXPECT_EQ(GetLastLogWithFileStore(vid)->Index, 8u);
    ++vid;
  }
}

// An append as master takes the round it masters the cluster in when it
// appends, not the one its caller saw: a later round of this node's own
// follows every entry of the earlier one, and a member or none appends
// nothing.
TEST_F(MasterChangeTest, AnAppendAsMasterTakesTheRoundOfTheMastershipItAppendsIn) {
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  DbClusterRecord* rec = m->Record(70);
  EXPECT_EQ(m->AppendAsMaster(70, 706, RequestJson(706, "none")).error(), kErrNotClusterMaster);
  ASSERT_TRUE(rec->changeMasterNode(self_, self_, 3, 0, 0));
  EXPECT_EQ(m->AppendAsMaster(70, 706, RequestJson(706, "e1"))->Round, 3);
  ASSERT_TRUE(rec->changeMasterNode(self_, self_, 4, 3, 1));
  auto e2 = m->AppendAsMaster(70, 706, RequestJson(706, "e2"));
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->Index, 2u);
  EXPECT_EQ(e2->Round, 4);
  rec->SetAsideMaster();
  EXPECT_EQ(m->AppendAsMaster(70, 706, RequestJson(706, "aside")).error(), kErrNotClusterMaster);
  rec->RestoreMaster();
  EXPECT_EQ(m->AppendAsMaster(70, 706, RequestJson(706, "e3"))->Index, 3u);
  EXPECT_EQ(m->AppendAsMaster(0, 706, RequestJson(706, "x")).error(), kErrBadClusterId);
}

// An entry this node appended as master is handed to the members after a_'s
// announcement was recorded and this node's queued entries dropped: a_
// refuses it (it is not a_'s master), and queued it would hold its lane to
// a_ for good, every later entry of that lane behind it. Before, it was
// queued; the catch-up of a win that a_'s announcement overtook queued the
// same way.
TEST_F(MasterChangeTest, NothingIsQueuedToTheMembersOnceAnotherNodeMasters) {
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  SetClusterManager(m);
  {
    std::lock_guard lock(mu_);
    online_.insert(a_);
  }
  // The server nodes as the host reads them: the master first.
  auto addLog = std::make_shared<TaskDbManager>(TaskDbManager::Options{
      .TaskClass = TASK_ADDLOG, .MsgID = 24008, .pump = &pump_, .run = [](std::function<void()> f) { f(); },
      .serverNodes = nullptr, .selfId = [this] { return self_; }});
  SetTaskManagers({.Forward = nullptr, .Transfer = nullptr, .AddLog = addLog, .Common = GetTaskManagers().Common});
  const int64_t vid = 24;
  ASSERT_TRUE(m->Record(vid)->changeMasterNode(self_, self_, 2, 0, 0));
  Fill(vid, 3, 2);
  for (uint64_t i = 1; i <= 2; ++i) addLog->ForwardMsgMgr(EntryOf(vid, i));
  ASSERT_EQ(pump_.LiveTasks(a_, TASK_ADDLOG), 2u);
  ASSERT_TRUE(Announce(*m, a_, NewMasterNodeMsgJson({vid, a_, 3, 3}), "won24"));
  ASSERT_EQ(m->Record(vid)->MasterNodeId(), a_);
  EXPECT_EQ(pump_.LiveTasks(a_, TASK_ADDLOG), 0u);
  addLog->ForwardMsgMgr(EntryOf(vid, 3));
  EXPECT_EQ(pump_.LiveTasks(a_, TASK_ADDLOG), 0u);
  addLog->SyncMembers(vid, [](const std::string&) { return std::optional<uint64_t>(0); });
  EXPECT_EQ(pump_.LiveTasks(a_, TASK_ADDLOG), 0u);
  EXPECT_EQ(pump_.LaneLength(a_, TASK_ADDLOG, static_cast<int>(vid % TASK_CNT)), 0u);
  // Set aside by an online check, this node still hands its entries over.
  ASSERT_TRUE(m->Record(vid)->changeMasterNode(self_, self_, 4, 3, 3));
  auto e4 = MasterAddLog(vid, 706, RequestJson(706, "e4"), 4);
  ASSERT_TRUE(e4);
  m->Record(vid)->SetAsideMaster();
  addLog->ForwardMsgMgr(*e4);
  EXPECT_TRUE(pump_.P2pTaskIsSentV2(a_, a_ + "_24_4", TASK_ADDLOG));
  SetClusterManager(nullptr);
}

// a_ announces itself master of round 5, this node records it, and only then
// drops what it queued for the members as master. Between the two the
// online state may move on: this node wins round 6 (an election, or it is
// the only member online), catches the members up and appends, and an online
// check may set that win aside for a new election that finds it again. The
// drop must not take the new mastership's catch-up and entries with it:
// their order would start anew, the next append would go out alone past a
// gap, and the members would lack them until the next master change. An
// online check that only sets a_'s record aside leaves the drop as it is.
TEST_F(MasterChangeTest, AWinBetweenAnAnnouncementsRecordAndItsDropKeepsTheWinsEntries) {
  auto m = Manager({a_, b_});
  ASSERT_TRUE(m);
  {
    std::lock_guard lock(mu_);
    online_ = {a_, b_};
  }
  // Runs once, in the drop, before it takes the cluster's order: the
  // announcement's record is in place, the drop not begun.
  std::function<void()> between;
  auto addLog = std::make_shared<TaskDbManager>(TaskDbManager::Options{
      .TaskClass = TASK_ADDLOG, .MsgID = 24008, .pump = &pump_, .run = [](std::function<void()> f) { f(); },
      .serverNodes =
          [this, &between](int64_t) {
            if (auto f = std::exchange(between, nullptr)) f();
            return std::vector<std::string>{self_, a_, b_};
          },
      .selfId = [this] { return self_; }});
  SetTaskManagers({.Forward = nullptr, .Transfer = nullptr, .AddLog = addLog, .Common = GetTaskManagers().Common});
  struct Case {
    const char* name;
    bool win;       // this node wins round 6 in between
    bool setAside;  // an online check sets the master aside in between
  };
  const Case cases[] = {
      {"this node wins round 6", true, false},
      {"this node wins round 6 and an online check sets it aside", true, true},
      {"an online check sets a_ aside", false, true},
  };
  int64_t vid = 21;  // one lane each
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DbClusterRecord* rec = m->Record(vid);
    // This node mastered round 4 and queued its entries 1..3.
    ASSERT_TRUE(rec->changeMasterNode(self_, self_, 4, 0, 0));
    Fill(vid, 3, 4);
    for (uint64_t i = 1; i <= 3; ++i) addLog->ForwardMsgMgr(EntryOf(vid, i));
    between = [&, vid] {
      ASSERT_EQ(rec->MasterNodeId(), a_);
      if (c.win) {
        ASSERT_TRUE(rec->changeMasterNode(self_, self_, 6, 4, 3));
        // Each member holds 1..2: the catch-up queues 3, then 4 is appended.
        syncLogToNewMasterNode(*m, vid, Links([](std::string_view) { return Seq(2); }));
        auto next = MasterAddLog(vid, 706, RequestJson(706, "e4"), 6);
        ASSERT_TRUE(next);
        addLog->ForwardMsgMgr(*next);
      }
      if (c.setAside) rec->SetAsideMaster();
    };
    ASSERT_TRUE(Announce(*m, a_, NewMasterNodeMsgJson({vid, a_, 3, 5}), "race" + std::to_string(vid)));
    EXPECT_FALSE(between);
    if (c.win) {
      if (c.setAside) rec->RestoreMaster();
      ASSERT_EQ(rec->MasterNodeId(), self_);
      auto next = MasterAddLog(vid, 706, RequestJson(706, "e5"), 6);
      ASSERT_TRUE(next);
      addLog->ForwardMsgMgr(*next);
    }
    // A win keeps 3..5 queued behind the old 1..2; else 1..3 went.
    const uint64_t from = c.win ? 3 : 1, to = c.win ? 5 : 3;
    for (const auto& member : {a_, b_}) {
      for (uint64_t i = from; i <= to; ++i) {
        EXPECT_EQ(pump_.P2pTaskIsSentV2(member, member + "_" + std::to_string(vid) + "_" + std::to_string(i),
                                        TASK_ADDLOG),
                  c.win)
            << member << " " << i;
      }
      EXPECT_EQ(pump_.LaneLength(member, TASK_ADDLOG, static_cast<int>(vid % TASK_CNT)), c.win ? 5u : 0u) << member;
    }
    ++vid;
  }
}

// Both sides of a split took round 2, and a_'s entries of it took this
// node's place (this node wrote none in it, or its own were cut at the
// heal). After a second split in which this node wrote nothing, a_ masters
// again: this node's last entry is of round 2, all shared with a_. Before,
// this node still recorded round 2 as its own: it asked a_ about round 2 as
// its master, heard "nothing shared", and cut a_'s entries and re-forwarded
// them to a_ as its own requests, which a_ then held twice.
TEST_F(MasterChangeTest, EntriesOfARoundTakenFromTheMasterMakeItThatRoundsMaster) {
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  SetClusterManager(m);
  struct Case {
    const char* name;
    int ownEntries;  // this node's entries of its round 2, cut at the heal
  };
  const Case cases[] = {
      {"none written here", 0},
      {"its own cut at the heal", 2},
  };
  int64_t vid = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t peer = vid + 1;  // a_'s log: entries 1..3 of its round 2
    FillRounds(peer, {2, 2, 2}, "a");
    ASSERT_TRUE(SaveClusterRoundMasterWithFileStore(peer, 2, a_));
    m->SetReconcileLog(MakeReconcileLog(self_, Links(PeerAnswers(m, peer))));
    ASSERT_TRUE(m->Record(vid)->changeMasterNode(self_, self_, 2, 0, 0));
    FillRounds(vid, std::vector<int64_t>(c.ownEntries, 2), "e");
    ASSERT_TRUE(m->ChangeMaster(vid, a_, 3, c.ownEntries > 0 ? 2 : 0, c.ownEntries));
    ASSERT_FALSE(GetLastLogWithFileStore(vid));
    for (uint64_t i = 1; i <= 3; ++i) {
      go_protos::Log l = EntryOf(peer, i);
      l.VirtualNode = vid;
      auto r = HandOver(a_, l);
      ASSERT_TRUE(r && r->stored) << i;
    }
    EXPECT_EQ(GetClusterRoundMasterWithFileStore(vid, 2), a_);
    {
      std::lock_guard lock(mu_);
      forwards_.clear();
    }
    ASSERT_TRUE(m->Record(vid)->changeMasterNode(self_, self_, 4, 2, 3));
    auto kept = m->ChangeMaster(vid, a_, 5, 2, 3);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, 3u);
    const auto last = GetLastLogWithFileStore(vid);
    EXPECT_EQ(last ? last->Index : 0, 3u);
    EXPECT_EQ(Forwarded(), std::vector<std::string>{});
    vid += 2;
  }
  m->SetReconcileLog(nullptr);
  SetClusterManager(nullptr);
}

TEST_F(MasterChangeTest, EntriesGoToTheMembersInIndexOrderAndCatchUpFillsTheRest) {
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  Fill(9, 5, 4);
  auto addLog = std::make_shared<TaskDbManager>(TaskDbManager::Options{
      .TaskClass = TASK_ADDLOG, .MsgID = 24008, .pump = &pump_, .run = [](std::function<void()> f) { f(); },
      .serverNodes = [this](int64_t) { return std::vector<std::string>{self_, a_}; },
      .selfId = [this] { return self_; }});
  const auto entry = [](uint64_t i) {
    go_protos::Log l;
    EXPECT_TRUE(l.Unmarshal(*GetLogWithFileStore(9, i)));
    return l;
  };
  addLog->ForwardMsgMgr(entry(2));
  // 5 arrives before 3 and 4: they go first, read from the log.
  addLog->ForwardMsgMgr(entry(5));
  addLog->ForwardMsgMgr(entry(3));
  EXPECT_EQ(pump_.LiveTasks(a_, TASK_ADDLOG), 4u);
  std::vector<uint64_t> order;
  for (int pass = 0; pass < 4; ++pass) {
    {
      std::lock_guard lock(sentMu_);
      sent_.clear();
    }
    // A pass drops one confirmed element or sends the front.
    for (int tick = 0; tick < 2; ++tick) pump_.Tick();
    std::lock_guard lock(sentMu_);
    ASSERT_EQ(sent_.size(), 1u);
    go_protos::TransferLogMsg t;
    ASSERT_TRUE(t.Unmarshal(sent_[0].second));
    order.push_back(t.Log->Index);
    ASSERT_TRUE(pump_.DeleteTaskV2(a_, t.Hash, TASK_ADDLOG));
  }
  EXPECT_EQ(order, (std::vector<uint64_t>{2, 3, 4, 5}));
  // The member says it holds 1 (entry 2 was refused as a gap there): the
  // catch-up sends 2..5 again, 2 although its hash was sent.
  addLog->SyncMembers(9, [](const std::string&) { return std::optional<uint64_t>(1); });
  EXPECT_EQ(pump_.LiveTasks(a_, TASK_ADDLOG), 4u);
}

// A new master's catch-up of an empty log queues nothing; the first two
// appends after it hand their entries over in either order (two requests
// taken side by side). Entry 1 must go out, before 2: left out, the member
// would refuse every later entry as past a gap until the next catch-up.
TEST_F(MasterChangeTest, AfterTheCatchUpOfAnEmptyLogTheFirstTwoAppendsGoOutInEitherOrder) {
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  auto addLog = std::make_shared<TaskDbManager>(TaskDbManager::Options{
      .TaskClass = TASK_ADDLOG, .MsgID = 24008, .pump = &pump_, .run = [](std::function<void()> f) { f(); },
      .serverNodes = [this](int64_t) { return std::vector<std::string>{self_, a_}; },
      .selfId = [this] { return self_; }});
  addLog->SyncMembers(9, [](const std::string&) { return std::optional<uint64_t>(0); });
  EXPECT_EQ(pump_.LiveTasks(a_, TASK_ADDLOG), 0u);
  auto one = MasterAddLog(9, 706, RequestJson(706, "one"), 4);
  auto two = MasterAddLog(9, 706, RequestJson(706, "two"), 4);
  ASSERT_TRUE(one && two);
  addLog->ForwardMsgMgr(*two);
  addLog->ForwardMsgMgr(*one);
  EXPECT_EQ(pump_.LiveTasks(a_, TASK_ADDLOG), 2u);
  std::vector<uint64_t> order;
  for (int pass = 0; pass < 2; ++pass) {
    {
      std::lock_guard lock(sentMu_);
      sent_.clear();
    }
    for (int tick = 0; tick < 2; ++tick) pump_.Tick();
    std::lock_guard lock(sentMu_);
    ASSERT_EQ(sent_.size(), 1u);
    go_protos::TransferLogMsg t;
    ASSERT_TRUE(t.Unmarshal(sent_[0].second));
    order.push_back(t.Log->Index);
    ASSERT_TRUE(pump_.DeleteTaskV2(a_, t.Hash, TASK_ADDLOG));
  }
  EXPECT_EQ(order, (std::vector<uint64_t>{1, 2}));
}

// The member comes back holding 1 (its entry 2 was confirmed as a gap)
// while 3..5 still wait in its lane from before: the catch-up's 2..5 go in
// that order, not behind the old 3..5 (each of which would reach the member
// past its gap, be confirmed unstored and leave it at 2 for good).
TEST_F(MasterChangeTest, ACatchUpIsNotOvertakenByTheEntriesItResends) {
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  Fill(9, 5, 4);
  auto addLog = std::make_shared<TaskDbManager>(TaskDbManager::Options{
      .TaskClass = TASK_ADDLOG, .MsgID = 24008, .pump = &pump_, .run = [](std::function<void()> f) { f(); },
      .serverNodes = [this](int64_t) { return std::vector<std::string>{self_, a_}; },
      .selfId = [this] { return self_; }});
  for (uint64_t i = 3; i <= 5; ++i) {
    go_protos::Log l;
    ASSERT_TRUE(l.Unmarshal(*GetLogWithFileStore(9, i)));
    addLog->ForwardMsgMgr(l);
  }
  // The old front went out once before the member came back.
  pump_.Tick();
  {
    std::lock_guard lock(sentMu_);
    ASSERT_EQ(sent_.size(), 1u);
    sent_.clear();
  }
  addLog->SyncMembers(9, [](const std::string&) { return std::optional<uint64_t>(1); });
  EXPECT_EQ(pump_.LaneLength(a_, TASK_ADDLOG, 9), 4u);
  // The member as the transfer handler keeps it: only last + 1 is stored,
  // every entry is confirmed.
  uint64_t memberLast = 1;
  std::vector<uint64_t> order;
  for (int tick = 0; tick < 40; ++tick) {
    pump_.Tick();
    std::vector<std::pair<std::string, std::string>> got;
    {
      std::lock_guard lock(sentMu_);
      got.swap(sent_);
    }
    for (const auto& [to, content] : got) {
      go_protos::TransferLogMsg t;
      ASSERT_TRUE(t.Unmarshal(content));
      order.push_back(t.Log->Index);
      if (t.Log->Index == memberLast + 1) ++memberLast;
      ASSERT_TRUE(pump_.DeleteTaskV2(to, t.Hash, TASK_ADDLOG));
    }
  }
  EXPECT_EQ(order, (std::vector<uint64_t>{2, 3, 4, 5}));
  EXPECT_EQ(memberLast, 5u);
  EXPECT_EQ(pump_.LaneLength(a_, TASK_ADDLOG, 9), 0u);
}

// The answer is the last index the member shares with the asker's history
// of the round: a round it holds none of is answered with the index before
// it, not with 0, and its round's entries from another master (two sides
// of a split in one round number) are not shared.
TEST_F(MasterChangeTest, AMemberAnswersTheLastIndexItSharesWithARound) {
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  const int64_t rounds[] = {1, 1, 2, 2, 2, 4};
  for (int64_t r : rounds) ASSERT_TRUE(MasterAddLog(9, 706, RequestJson(706, "x"), r));
  ASSERT_TRUE(SaveClusterRoundMasterWithFileStore(9, 2, b_));
  // Cluster 11 begins in round 3.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(MasterAddLog(11, 706, RequestJson(706, "y"), 3));
  const auto ask = [&](const std::string& sender, const std::string& body) -> std::optional<RoundIndex> {
    rive2duraz::message_center::Message msg;
    msg.Head.Sender = keystore::adapter::base58::Decode(sender);
    msg.Body.emplace();
    msg.Body->Content = body;
    auto r = HandleRoundSeq(*m, {}, msg);
    if (!r) return std::nullopt;
    EXPECT_EQ(r->size(), 16u);
    const RoundSeqReply got = ReadRoundSeqReply(*r);
    EXPECT_TRUE(got.known);
    EXPECT_EQ(ReadRoundSeqAnswer(*r), got.at.index);  // a reader of 8 bytes reads the index
    return got.at;
  };
  struct Case {
    int64_t vid, round;
    std::string master;
    uint64_t want;
    int64_t wantRound;
  };
  const Case cases[] = {
      {9, 1, "", 2, 1},   {9, 2, "", 5, 2},   {9, 3, "", 5, 2},  // none of round 3: the index before it
      {9, 4, "", 6, 4},   {9, 0, "", 6, 4},   {9, 9, "", 6, 4},
      {9, 2, b_, 5, 2},                       // the same master of round 2
      {9, 2, a_, 2, 1},                       // another history of round 2: shared up to round 1
      {9, 4, a_, 6, 4},                       // no master of round 4 recorded: taken as the same
      {11, 2, "", 0, 0},                      // nothing of round 2 or below: 0, known
      {10, 0, "", 0, 0},                      // an empty log
  };
  for (const auto& c : cases) {
    auto got = ask(a_, NodeClusterRoundInfoJson({c.vid, c.round, c.master}));
    ASSERT_TRUE(got) << c.vid << " " << c.round;
    EXPECT_EQ(got->index, c.want) << c.vid << " " << c.round << " " << c.master;
    EXPECT_EQ(got->round, c.wantRound) << c.vid << " " << c.round << " " << c.master;
  }
  LogCapture logs;
  EXPECT_FALSE(ask(NodeId('\x09'), NodeClusterRoundInfoJson({9, 0, ""})));
  EXPECT_EQ(logs.Count("getRoundSeqHandler: sender"), 1);
  EXPECT_FALSE(ask(a_, "nope"));
  EXPECT_FALSE(ask(a_, NodeClusterRoundInfoJson({1001, 0, ""})));
}

TEST_F(MasterChangeTest, AnAnnouncedMasterIsRecordedOnlyFromItself) {
  auto m = Manager({a_, b_});
  ASSERT_TRUE(m);
  Fill(4, 3, 2);
  const auto announce = [&](const std::string& sender, const std::string& list, const std::string& hash) {
    return Announce(*m, sender, list, hash);
  };
  LogCapture logs;
  auto got = announce(a_, NewMasterNodeMsgJson({4, a_, 9, 3}), "h1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->hash, "h1");
  EXPECT_EQ(got->clusterId, COMMON_TASK);
  ClusterView v = m->Record(4)->View();
  EXPECT_EQ(v.masterNodeId, a_);
  EXPECT_EQ(v.round, 3);
  EXPECT_EQ(v.logSeq, 9u);
  EXPECT_EQ(v.logRound, 2);
  EXPECT_EQ(GetClusterRoundMasterWithFileStore(4, 3), a_);
  // b_ naming a_, and a_ in a lower round: confirmed, nothing changes.
  got = announce(b_, NewMasterNodeMsgJson({4, a_, 9, 4}), "h2");
  ASSERT_TRUE(got);
  EXPECT_EQ(logs.Count("announced"), 1) << logs.Text();
  got = announce(b_, NewMasterNodeMsgJson({4, b_, 9, 2}), "h3");
  ASSERT_TRUE(got);
  EXPECT_EQ(m->Record(4)->View().masterNodeId, a_);
  EXPECT_EQ(m->Record(4)->View().round, 3);
  // A resend of a taken task (the pump's, before the confirmation came):
  // confirmed again, not applied again.
  got = announce(a_, NewMasterNodeMsgJson({4, a_, 9, 5}), "h1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->hash, "h1");
  EXPECT_EQ(m->Record(4)->View().round, 3);
  // Not a cluster node, or no hash: dropped, unconfirmed.
  EXPECT_FALSE(announce(NodeId('\x09'), NewMasterNodeMsgJson({4, NodeId('\x09'), 9, 9}), "h4"));
  EXPECT_FALSE(announce(a_, NewMasterNodeMsgJson({4, a_, 9, 9}), ""));
  EXPECT_EQ(m->Record(4)->View().round, 3);
}

// The clusters of one announcement change master side by side: while
// cluster 4 waits for the new master's answer (each may wait 10 s), 5 and
// 6 change; a cluster named twice changes in list order; the list returns
// once every change is done.
TEST_F(MasterChangeTest, AListsClustersChangeMasterSideBySide) {
  auto m = Manager({a_, b_});
  ASSERT_TRUE(m);
  for (int64_t vid : {4, 5, 6}) Fill(vid, 3, 2);
  std::atomic<int> waitedFor4{0}, sawOthers{0};
  MasterChangeLinks l;
  l.ask = [&](uint64_t msgId, const std::string& to, std::string_view body, std::chrono::nanoseconds)
      -> utils::Result<std::optional<std::string>> {
    EXPECT_EQ(msgId, MSGID_CLUSTERLOG_GET_ROUND_SEQ);
    EXPECT_EQ(keystore::adapter::base58::Encode(to), a_);
    auto r = ParseNodeClusterRoundInfo(body);
    if (r && r->Vid == 4 && waitedFor4.fetch_add(1) == 0) {
      sawOthers.store(rive2duraz::engine::testing::Eventually(
          [&] { return m->Record(5)->MasterNodeId() == a_ && m->Record(6)->MasterNodeId() == a_; }, 10s));
    }
    return Seq(3);  // the new master holds the same: nothing is cut
  };
  m->SetReconcileLog(MakeReconcileLog(self_, std::move(l)));
  Task t;
  t.Hash = "list";
  t.ClusterId = static_cast<int>(COMMON_TASK);
  t.Data = NewMasterNodeMsgJson(std::vector<NewMasterNodeMsg>{{4, a_, 3, 3}, {5, a_, 3, 3}, {4, a_, 3, 5}, {6, a_, 3, 3}});
  rive2duraz::message_center::Message msg;
  msg.Head.Sender = keystore::adapter::base58::Decode(a_);
  msg.Body.emplace();
  msg.Body->Content = SendTaskDataJson(t);
  LogCapture logs;
  auto got = HandleNewMasterNode(*m, {}, msg);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->hash, "list");
  EXPECT_EQ(sawOthers.load(), 1) << "5 and 6 waited for 4";
  EXPECT_EQ(waitedFor4.load(), 2);
  // 4 took round 3, then round 5 (the other order would refuse round 3).
  EXPECT_EQ(logs.Count("更新主节点轮次过低"), 0) << logs.Text();
  for (int64_t vid : {4, 5, 6}) {
    const ClusterView v = m->Record(vid)->View();
    EXPECT_EQ(v.masterNodeId, a_) << vid;
    EXPECT_EQ(v.round, vid == 4 ? 5 : 3) << vid;
    EXPECT_EQ(v.logSeq, 3u) << vid;
    EXPECT_EQ(GetLastLogWithFileStore(vid)->Index, 3u) << vid;
  }
}

TEST_F(MasterChangeTest, AMemberStoresTheNextEntryOfItsMasterOnly) {
  auto m = Manager({a_, b_});
  ASSERT_TRUE(m);
  SetClusterManager(m);
  ASSERT_TRUE(m->Record(4)->changeMasterNode(self_, a_, 3, 0, 0));
  std::vector<uint64_t> applied;
  SetMemberApply([&](const go_protos::Log& l) { applied.push_back(l.Index); });
  // Each copy its own CreateTime, which every confirmation echoes: a
  // confirmation may reach the master after a later copy went out.
  int64_t createTime = 1700000000000;
  const auto hand = [&](const std::string& sender, uint64_t index) {
    go_protos::Log l;
    l.MsgID = 706;
    l.VirtualNode = 4;
    l.Index = index;
    l.Data = RequestJson(706, "e" + std::to_string(index));
    l.AppendedAt = 1700000000000;
    l.Round = 3;
    return HandOver(sender, l, ++createTime);
  };
  LogCapture logs;
  auto r = hand(a_, 1);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->stored);
  EXPECT_EQ(r->hash, a_ + "_4_1");
  EXPECT_EQ(r->clusterId, 4);
  EXPECT_EQ(r->createTime, createTime);
  r = hand(a_, 1);  // again: confirmed, not stored twice
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->stored);
  EXPECT_EQ(r->createTime, createTime);
  r = hand(a_, 3);  // past a gap: confirmed unstored
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->stored);
  EXPECT_TRUE(r->gap);
  EXPECT_EQ(r->createTime, createTime);
  EXPECT_EQ(logs.Count("transferLogHandler: gap in 4"), 1) << logs.Text();
  EXPECT_FALSE(hand(b_, 2));  // not the master: not taken, not confirmed
  EXPECT_FALSE(hand(NodeId('\x09'), 2));
  r = hand(a_, 2);
  ASSERT_TRUE(r && r->stored);
  EXPECT_EQ(applied, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(GetLastLogWithFileStore(4)->Index, 2u);
  EXPECT_EQ(m->Record(4)->View().logSeq, 2u);
  // Stored as the master encoded it.
  go_protos::Log want;
  want.MsgID = 706;
  want.VirtualNode = 4;
  want.Index = 2;
  want.Data = RequestJson(706, "e2");
  want.AppendedAt = 1700000000000;
  want.Round = 3;
  EXPECT_EQ(*GetLogWithFileStore(4, 2), want.Marshal());
  SetMemberApply(nullptr);
  SetClusterManager(nullptr);
}

// Handlers run side by side: while entry 1 is being applied, its resent copy
// (held already) must not be confirmed and entry 2 must not be applied, or
// the master moves on and the member applies 2 before 1.
TEST_F(MasterChangeTest, AMemberAppliesEntriesInIndexOrderWhenHandlersRace) {
  auto m = Manager({a_, b_});
  ASSERT_TRUE(m);
  SetClusterManager(m);
  ASSERT_TRUE(m->Record(4)->changeMasterNode(self_, a_, 3, 0, 0));
  std::mutex mu;
  std::vector<uint64_t> applied;  // guarded by mu
  utils::Latch inFirst;
  std::atomic<bool> release{false}, firstDone{false};
  SetMemberApply([&](const go_protos::Log& l) {
    if (l.Index == 1) {
      inFirst.Set();
      while (!release.load()) std::this_thread::sleep_for(1ms);
    }
    std::lock_guard lock(mu);
    applied.push_back(l.Index);
    if (l.Index == 1) firstDone = true;
  });
  const auto hand = [&](uint64_t index) {
    go_protos::Log l;
    l.MsgID = 706;
    l.VirtualNode = 4;
    l.Index = index;
    l.Data = RequestJson(706, "e" + std::to_string(index));
    l.AppendedAt = 1700000000000;
    l.Round = 3;
    return HandOver(a_, l);
  };
  std::optional<TransferLogResult> first, again, second;
  std::atomic<bool> againDone{false}, secondDone{false};
  bool againAfterApply = false;
  std::thread t1([&] { first = hand(1); });
  inFirst.Wait();
  std::thread t2([&] {
    again = hand(1);
    againAfterApply = firstDone.load();
    againDone = true;
  });
  std::thread t3([&] {
    second = hand(2);
    secondDone = true;
  });
  // Both racers would finish at once if they did not wait for entry 1.
  (void)rive2duraz::engine::testing::Eventually([&] { return againDone.load() && secondDone.load(); }, 200ms);
  release = true;
  t1.join();
  t2.join();
  t3.join();
  ASSERT_TRUE(first && first->stored);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->stored);
  EXPECT_TRUE(againAfterApply) << "the repeat was confirmed while entry 1 was still being applied";
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->stored);
  EXPECT_EQ(applied, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(GetLastLogWithFileStore(4)->Index, 2u);
  SetMemberApply(nullptr);
  SetClusterManager(nullptr);
}

TEST_F(RaftElectionTest, AloneOnlineTheNodeMastersAtOnceAndElectsOnceAnotherComes) {
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  SaveRound(3, 7);
  std::atomic<std::size_t> asked{0};
  ClusterElections e(m, GrantingOptions(asked));
  EXPECT_TRUE(e.CheckOnline());
  ASSERT_TRUE(rive2duraz::engine::testing::Eventually([&] { return e.Running() == 0; }, 20s));
  for (int64_t vid = 1; vid <= CLUSTER_CNT; ++vid) ASSERT_EQ(m->Record(vid)->MasterNodeId(), self_) << vid;
  EXPECT_EQ(m->Record(3)->Round(), 8);
  EXPECT_EQ(m->Record(4)->Round(), 1);
  EXPECT_EQ(GetClusterRoundMasterWithFileStore(3, 8), self_);
  EXPECT_EQ(asked.load(), 0u);
  EXPECT_FALSE(e.CheckOnline());
  {
    std::lock_guard lock(mu_);
    online_ = {a_};
  }
  // The other node came: every cluster elects again, and this node wins.
  // A tick lasts until the votes it started have ended, as the real ones
  // mostly do.
  clock_.OnSleep([&] {
    auto winners = [&] {
      std::size_t n = 0;
      for (int64_t vid = 1; vid <= CLUSTER_CNT; ++vid) n += m->Record(vid)->MasterNodeId() == self_;
      return n;
    };
    // Settled: every vote asked has won, and no new one came for a while
    // (a stand's task may not have asked yet).
    for (int i = 0; i < 100; ++i) {
      const std::size_t before = asked.load();
      (void)rive2duraz::engine::testing::Eventually([&] { return winners() == asked.load(); }, 5s);
      std::this_thread::sleep_for(20ms);
      if (asked.load() == before && winners() == before) break;
    }
  });
  EXPECT_TRUE(e.CheckOnline());
  ASSERT_TRUE(rive2duraz::engine::testing::Eventually([&] { return e.Running() == 0; }, 60s));
  clock_.OnSleep(nullptr);
  EXPECT_EQ(m->Record(3)->MasterNodeId(), self_);
  EXPECT_EQ(m->Record(3)->Round(), 9);
  // The wins of a pass go out as one list: every cluster once, in a few
  // common tasks instead of one per cluster (at most 64 stand at once).
  const std::vector<std::string> lists = DrainCommonTasks(a_);
  EXPECT_LE(lists.size(), 2u * (CLUSTER_CNT + kMaxStanding - 1) / kMaxStanding);
  std::map<int64_t, int> announced;
  for (const std::string& data : lists) {
    auto list = nlohmann::json::parse(data, nullptr, false);
    ASSERT_TRUE(list.is_array()) << data;
    for (const auto& w : list) {
      ++announced[w.value("ClusterId", int64_t{0})];
      EXPECT_EQ(w.value("MasterNodeId", ""), self_);
      EXPECT_TRUE(w.contains("MembersSeq") && w["MembersSeq"].is_null());
      if (w.value("ClusterId", 0) == 3) EXPECT_EQ(w.value("Round", 0), 9);
    }
  }
  EXPECT_EQ(announced.size(), static_cast<std::size_t>(CLUSTER_CNT));
  EXPECT_TRUE(std::all_of(announced.begin(), announced.end(), [](const auto& kv) { return kv.second == 1; }));
  e.Stop();
}

// An online check that finds every cluster's members as they were at its
// last start (the other node's session went and came back between two
// checks) starts no election: the master known before the check stands.
// Left without one, this node would refuse that master's entries for good.
// When that start's election left no master, the cluster elects again.
TEST_F(RaftElectionTest, ACheckThatFindsTheMembersOfTheLastStartKeepsTheMaster) {
  enum Outcome { kKeeps, kAlone, kElects };
  struct Case {
    const char* name;
    bool otherOnline;
    bool hadMaster;  // the election of the last start left one
    Outcome want;    // kAlone: this node, alone online, masters every cluster
  };
  const Case cases[] = {
      {"the same members", true, true, kKeeps},
      {"the other node away", false, true, kAlone},
      // The last start's votes failed and the check ended it: nothing
      // stands, so the clusters elect again (the other node grants).
      {"the same members, no master left", true, false, kElects},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto m = Manager({a_});
    ASSERT_TRUE(m);
    for (int64_t vid = 1; vid <= CLUSTER_CNT; ++vid) {
      DbClusterRecord* c = m->Record(vid);
      ASSERT_TRUE(c);
      ASSERT_FALSE(c->SameMembersAsLastStart(utils::UnixSeconds(clock_), {self_, a_}));
      SaveRound(vid, 4);
      c->SetMaster(row.hadMaster ? a_ : "", 4);
    }
    {
      std::lock_guard lock(mu_);
      online_.clear();
      if (row.otherOnline) online_.insert(a_);
    }
    ClusterElections::Options o;
    std::atomic<std::size_t> asked{0};
    o.election = {.clock = &clock_, .jitterMs = [] { return int64_t{500}; },
                  .askVote = [&asked, grant = row.want == kElects](const std::string&, std::string_view,
                                                                      std::chrono::nanoseconds) {
                    asked.fetch_add(1);
                    return Grant(grant);
                  },
                  .voteWait = kVoteWait, .stop = {}};
    o.links.ask = [](uint64_t, const std::string&, std::string_view, std::chrono::nanoseconds)
        -> utils::Result<std::optional<std::string>> { return utils::Fail(kErrAreaIsNil); };
    o.links.retryPause = 0s;
    ClusterElections e(m, std::move(o));
    EXPECT_TRUE(e.CheckOnline());
    ASSERT_TRUE(rive2duraz::engine::testing::Eventually([&] { return e.Running() == 0; }, 60s));
    std::size_t kept = 0, mine = 0;
    for (int64_t vid = 1; vid <= CLUSTER_CNT; ++vid) {
      kept += m->Record(vid)->MasterNodeId() == a_;
      mine += m->Record(vid)->MasterNodeId() == self_;
    }
    EXPECT_EQ(kept, row.want == kKeeps ? std::size_t{CLUSTER_CNT} : 0u);
    EXPECT_EQ(mine, row.want == kKeeps ? 0u : std::size_t{CLUSTER_CNT});
    // One vote per cluster when it elects (two members), none otherwise.
    EXPECT_EQ(asked.load(), row.want == kElects ? std::size_t{CLUSTER_CNT} : 0u);
    e.Stop();
  }
}

// An online check that ends the elections gives up their votes: a vote
// waits up to 30 s for a member that went away, and a host cut from the
// other must see the cut, and take its clusters alone, at once.
TEST_F(RaftElectionTest, AnOnlineCheckGivesUpTheVotesOfTheElectionsItEnds) {
  online_ = {a_};
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;  // guarded by mu
  std::atomic<std::size_t> asked{0};
  ClusterElections e(m, ElectionsOptions([&](const std::string&, std::string_view, std::chrono::nanoseconds) {
    asked.fetch_add(1);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    return Grant(true);
  }));
  EXPECT_TRUE(e.CheckOnline());
  ASSERT_TRUE(rive2duraz::engine::testing::Eventually([&] { return asked.load() > 0; }, 60s));
  {
    std::lock_guard lock(mu_);
    online_.clear();
  }
  std::atomic<bool> checked{false};
  std::thread check([&] {
    EXPECT_TRUE(e.CheckOnline());
    checked.store(true);
  });
  // The votes still wait (nothing answers them until the end).
  const bool prompt =
      rive2duraz::engine::testing::Eventually([&] { return checked.load() && e.Running() == 0; }, 30s);
  std::size_t mine = 0;
  for (int64_t vid = 1; vid <= CLUSTER_CNT; ++vid) mine += m->Record(vid)->MasterNodeId() == self_;
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  check.join();
  EXPECT_TRUE(prompt);
  EXPECT_EQ(mine, std::size_t{CLUSTER_CNT});
  e.Stop();
  // A grant that comes after the check is no win of the new round.
  for (int64_t vid = 1; vid <= CLUSTER_CNT; ++vid) ASSERT_EQ(m->Record(vid)->Round(), 1) << vid;
}

// An online check waits for the round it ends (here its settled call, which
// prints a thousand clusters on a host) before its own loops begin. Another
// node's win announced meanwhile was won with the nodes the check saw and
// stands. Before, the check set the masters aside only after that wait, the
// announced one with them, and the cluster's loop cleared it: this node
// stood against it, or, its log behind the winner's, never stood, and the
// winner, its own loop ended, never announced again.
TEST_F(RaftElectionTest, AWinAnnouncedWhileACheckEndsTheLastRoundStands) {
  online_ = {a_, b_};
  auto m = Manager({a_, b_});
  ASSERT_TRUE(m);
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;  // guarded by mu
  std::atomic<int> settled{0};
  std::atomic<std::size_t> asked{0};
  ClusterElections::Options o = GrantingOptions(asked);
  o.settled = [&] {
    settled.fetch_add(1);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
  };
  ClusterElections e(m, std::move(o));
  EXPECT_TRUE(e.CheckOnline());
  ASSERT_TRUE(rive2duraz::engine::testing::Eventually([&] { return settled.load() == 1; }, 60s));
  // A cluster a_ is a member of.
  int64_t vid = 1;
  const auto withA = [&](int64_t v) {
    const auto& nodes = m->Record(v)->sortNodes;
    return std::find(nodes.begin(), nodes.end(), a_) != nodes.end();
  };
  while (vid < CLUSTER_CNT && !withA(vid)) ++vid;
  DbClusterRecord& c = *m->Record(vid);
  ASSERT_EQ(c.MasterNodeId(), self_);
  const int64_t won = c.Round();

  // b_ goes away; a_, which sees it too, wins the next round and announces.
  {
    std::lock_guard lock(mu_);
    online_ = {a_};
  }
  std::thread check([&] { EXPECT_TRUE(e.CheckOnline()); });
  EXPECT_TRUE(rive2duraz::engine::testing::Eventually([&] { return c.MasterNodeId().empty(); }, 10s))
      << "nothing set aside while the check waits for the last round";
  ASSERT_TRUE(m->ChangeMaster(vid, a_, won + 1, 0, 0));
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  check.join();
  ASSERT_TRUE(rive2duraz::engine::testing::Eventually([&] { return e.Running() == 0; }, 60s));
  EXPECT_EQ(c.MasterNodeId(), a_);
  EXPECT_EQ(c.Round(), won + 1);
  e.Stop();
}

// A round of elections goes by the online nodes its check saw. Here the
// other node's session drops right after the check: had the clusters read
// it again, each would take this node as master alone, unannounced, while
// the other node, seen online, keeps its own masters; and the next check,
// finding the session back as it saw it, would start nothing: two masters.
// A win goes to the nodes the check saw as well: the other node granted
// the vote, and without the announcement it would keep a master of its own
// or none.
TEST_F(RaftElectionTest, TheClustersOfAnOnlineCheckGoByTheNodesItSaw) {
  std::atomic<std::size_t> reads{0};
  auto made = RaftClusterManager::New({.selfId = self_, .nodes = {a_},
                                       .hasSession = [&reads](const std::string&) { return reads.fetch_add(1) == 0; },
                                       .queueTask = {}});
  ASSERT_TRUE(made);
  auto m = *made;
  std::atomic<std::size_t> asked{0};
  ClusterElections e(m, GrantingOptions(asked));
  EXPECT_TRUE(e.CheckOnline());
  ASSERT_TRUE(rive2duraz::engine::testing::Eventually([&] { return e.Running() == 0; }, 60s));
  for (int64_t vid = 1; vid <= CLUSTER_CNT; ++vid) ASSERT_EQ(m->Record(vid)->MasterNodeId(), self_) << vid;
  // Won by the vote of the other node, and announced to it.
  EXPECT_EQ(asked.load(), std::size_t{CLUSTER_CNT});
  std::set<int64_t> announced;
  for (const std::string& data : DrainCommonTasks(a_)) {
    auto list = nlohmann::json::parse(data, nullptr, false);
    ASSERT_TRUE(list.is_array()) << data;
    for (const auto& w : list) announced.insert(w.value("ClusterId", int64_t{0}));
  }
  EXPECT_EQ(announced.size(), std::size_t{CLUSTER_CNT});
  // The next check sees the session gone.
  EXPECT_TRUE(e.CheckOnline());
  e.Stop();
}

// The other node asks for a vote in a cluster this node masters: it knows
// no master (its session went and came back while this node's stayed, or
// the announcement never reached it). Refused for its older log, it would
// stand again and again while this node, seeing no change, kept the
// mastership to itself. The refusal makes the cluster elect again at the
// next check, in the term after the one the member asked in: there the
// member holds its vote for itself (a node that learns the master ends its
// loop keeping it, and a third member may have granted it too), so a
// request in that term is refused for good. The member grants in the next
// term, and learns the master from the win's announcement.
TEST_F(RaftElectionTest, AMasterThatRefusesAMembersVoteElectsAgain) {
  online_ = {a_};
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  MasterEveryClusterWithA(*m);
  std::mutex mu;
  std::vector<std::string> asked;  // guarded by mu
  ClusterElections e(m, ElectionsOptions([&](const std::string&, std::string_view body, std::chrono::nanoseconds) {
    std::lock_guard lock(mu);
    asked.emplace_back(body);
    // The member, having stood in term 7, refuses every other candidate
    // there, as its vote rule does.
    const auto req = ParseRaftReqVote(body);
    if (req && req->Term == 7) {
      return utils::Result<std::optional<std::string>>(RaftReqVoteReplyJson({req->Vid, 7, false, 2}));
    }
    return Grant(true);
  }));
  EXPECT_TRUE(e.CheckOnline());
  ASSERT_TRUE(rive2duraz::engine::testing::Eventually([&] { return e.Running() == 0; }, 60s));
  (void)DrainCommonTasks(a_);
  // A request in a term below the round crossed this node's win: the
  // member learns the master from its announcement.
  EXPECT_FALSE(DecideRaftVote(*m, {9, 5, a_, 2, 6}, a_).VoteGranted);
  EXPECT_FALSE(e.CheckOnline());
  ASSERT_TRUE(rive2duraz::engine::testing::Eventually([&] { return e.Running() == 0; }, 60s));
  EXPECT_EQ(m->Record(9)->Round(), 6);
  // The member stands in term 7 (it once took the clusters alone) with the
  // log (6, 2).
  EXPECT_FALSE(DecideRaftVote(*m, {9, 7, a_, 2, 6}, a_).VoteGranted);
  EXPECT_FALSE(e.CheckOnline());
  ASSERT_TRUE(rive2duraz::engine::testing::Eventually(
      [&] { return e.Running() == 0 && m->Record(9)->MasterNodeId() == self_; }, 60s));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(asked, std::vector<std::string>{RaftReqVoteJson({9, 8, self_, 4, 6})});
  }
  EXPECT_EQ(m->Record(9)->Round(), 9);
  for (int64_t vid = 1; vid <= CLUSTER_CNT; ++vid) {
    if (vid == 9) continue;
    ASSERT_EQ(m->Record(vid)->MasterNodeId(), self_) << vid;
    ASSERT_EQ(m->Record(vid)->Round(), 6) << vid;
  }
  const std::vector<std::string> lists = DrainCommonTasks(a_);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0], NewMasterNodeMsgJson({9, self_, 4, 9}));
  e.Stop();
}

// This node, master, refused a member's vote; that member then won and
// announced it. The flag of the refusal is stale: an online check that
// finds new nodes keeps the announced master, not elects over it.
TEST_F(MasterChangeTest, AStaleRefusalLeavesAnAnnouncedMasterAtTheNextOnlineChange) {
  online_ = {a_};
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  MasterEveryClusterWithA(*m);
  EXPECT_FALSE(DecideRaftVote(*m, {9, 7, a_, 2, 6}, a_).VoteGranted);
  ASSERT_TRUE(m->Record(9)->challenged.load());
  ASSERT_TRUE(Announce(*m, a_, NewMasterNodeMsgJson({9, a_, 4, 8}), "won9"));
  ASSERT_EQ(m->Record(9)->MasterNodeId(), a_);
  std::atomic<std::size_t> asked{0};
  ClusterElections e(m, GrantingOptions(asked));
  EXPECT_TRUE(e.CheckOnline());
  ASSERT_TRUE(rive2duraz::engine::testing::Eventually([&] { return e.Running() == 0; }, 60s));
  EXPECT_EQ(m->Record(9)->MasterNodeId(), a_);
  EXPECT_EQ(m->Record(9)->Round(), 8);
  EXPECT_EQ(asked.load(), 0u);
  e.Stop();
}

// A fake clock that also runs a hook whenever it is read.
class ReadHookClock : public FakeClock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    std::function<void()> hook;
    {
      std::lock_guard lock(hookMu_);
      hook = onNow_;
    }
    if (hook) hook();
    return FakeClock::Now();
  }
  void OnNow(std::function<void()> hook) {
    std::lock_guard lock(hookMu_);
    onNow_ = std::move(hook);
  }

 private:
  mutable std::mutex hookMu_;
  std::function<void()> onNow_;
};

// The vote of cluster 1000 ends after a tick's announcement, while that
// tick's pass is still on the clusters before it: the pass then finds the
// win, whose catch-up asks the member nothing before the win is announced
// (else the member would get entries of a master it does not know yet).
TEST_F(RaftElectionTest, AWinFoundInAPassIsAnnouncedBeforeItsCatchUp) {
  constexpr int64_t kLast = CLUSTER_CNT;
  online_ = {a_};
  auto m = Manager({a_});
  ASSERT_TRUE(m);
  ReadHookClock clock;
  const auto common = GetTaskManagers().Common;
  SetTaskManagers({.Forward = nullptr, .Transfer = nullptr,
                   .AddLog = std::make_shared<TaskDbManager>(TaskDbManager::Options{
                       .TaskClass = TASK_ADDLOG, .MsgID = 24008, .pump = &pump_,
                       .run = [](std::function<void()> f) { f(); },
                       .serverNodes = [this](int64_t) { return std::vector<std::string>{self_, a_}; },
                       .selfId = [this] { return self_; }}),
                   .Common = common});
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, released = false, caughtUp = false;  // guarded by mu
  std::size_t announcedAtCatchUp = 0;                         // guarded by mu
  ClusterElections::Options o;
  o.election = {.clock = &clock, .jitterMs = [] { return int64_t{500}; },
                .askVote = [&](const std::string&, std::string_view body, std::chrono::nanoseconds)
                    -> utils::Result<std::optional<std::string>> {
                  if (ParseRaftReqVote(body).value_or(RaftReqVote{}).Vid != kLast) return Grant(false);
                  std::unique_lock lock(mu);
                  asked = true;
                  cv.wait(lock, [&] { return released; });
                  return Grant(true);
                },
                .voteWait = kVoteWait, .stop = {}};
  o.links.ask = [&](uint64_t msgId, const std::string&, std::string_view body, std::chrono::nanoseconds)
      -> utils::Result<std::optional<std::string>> {
    EXPECT_EQ(msgId, MSGID_CLUSTERLOG_GET_ROUND_SEQ);
    if (auto r = ParseNodeClusterRoundInfo(body); r && r->Vid == kLast) {
      std::lock_guard lock(mu);
      announcedAtCatchUp = pump_.LiveTasks(a_, TASK_COMMON);
      caughtUp = true;
      cv.notify_all();
    }
    return utils::Fail(kErrAreaIsNil);
  };
  o.links.retryPause = 0s;
  std::atomic<bool> armed{false};
  std::atomic<std::thread::id> loopThread{};
  clock.OnSleep([&] {
    loopThread.store(std::this_thread::get_id());
    std::unique_lock lock(mu);
    // The next tick's announcement waits a while for a catch-up that
    // would ask before it.
    if (released) {
      cv.wait_for(lock, 2s, [&] { return caughtUp; });
      return;
    }
    if (asked) armed.store(true);
  });
  clock.OnNow([&] {
    // In the pass after the announcement: the first cluster that reads the
    // clock lets the vote end, and the pass goes on once it has.
    if (!armed.load() || std::this_thread::get_id() != loopThread.load()) return;
    {
      std::lock_guard lock(mu);
      if (released) return;
      released = true;
    }
    cv.notify_all();
    (void)rive2duraz::engine::testing::Eventually([&] { return m->Record(kLast)->MasterNodeId() == self_; }, 10s);
    std::this_thread::sleep_for(200ms);  // the vote task adds the win and ends
  });
  ClusterElections e(m, std::move(o));
  EXPECT_TRUE(e.CheckOnline());
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 120s, [&] { return caughtUp; }));
    EXPECT_EQ(announcedAtCatchUp, 1u);
    released = true;
  }
  cv.notify_all();
  e.Stop();
  clock.OnNow(nullptr);
  clock.OnSleep(nullptr);
  EXPECT_EQ(m->Record(kLast)->MasterNodeId(), self_);
}

}  // namespace
}  // namespace election_test
}  // namespace zelbim::clustermgr
