// Master election of the virtual clusters: the per-cluster loop that decides
// when this node stands, asks every other member in turn for its vote (all
// must grant), records the win as a master change and announces it to the
// other online nodes as common tasks; and the member's side that answers a
// vote request.
//
// `RaftElection` is safe to share between threads; `StartElection` blocks
// its caller for the whole loop, and at most one loop runs per cluster.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "rive2duraz/engine/packet.h"
#include "rive2duraz/message_center/message.h"
#include "utils/clock.h"
#include "utils/error.h"
#include "utils/task_group.h"
#include "utils/thread_annotations.h"
#include "zelbim/clustermgr/master_change.h"
#include "zelbim/clustermgr/raft_cluster_manager.h"

namespace rive2duraz::engine {
class Controller;
}

namespace zelbim::clustermgr {

inline constexpr uint64_t MSGID_CLUSTER_RAFT_VOTE = 24029;
// The answer to a vote request travels under an id of its own: the
// request's id names the voter's handler on both sides.
inline constexpr uint64_t MSGID_CLUSTER_RAFT_VOTE_RECV = 24030;
inline constexpr uint64_t MSGID_CLUSTER_NEW_MASTER_NODE = 24019;
inline constexpr std::chrono::milliseconds kElectionTick{50};
inline constexpr std::chrono::seconds kVoteWait{30};
// A node whose log is at most this far behind the cluster's still stands.
inline constexpr uint64_t kMaxStandGap = 10;
// Vote requests of one round of elections under way at once.
inline constexpr std::size_t kMaxStanding = 64;
// Vote requests under way at once, those of ended rounds included (each
// holds a task until its answer or its wait's end).
inline constexpr std::size_t kMaxAsking = 4 * kMaxStanding;
// A vote request given up because the elections that asked it ended.
inline const utils::Error& kErrVoteGivenUp = ::utils::ErrorConstant("vote given up: the elections ended");

// Asks another cluster node through this node's area and waits up to wait
// for its answer (none when it gives none).
utils::Result<std::optional<std::string>> AskClusterNode(uint64_t msgId, const std::string& to, std::string_view body,
                                                         std::chrono::nanoseconds wait);

struct RaftReqVote {
  int64_t Vid = 0;
  int64_t Term = 0;
  std::string CandidateId;
  uint64_t Seq = 0;
  int64_t SeqTerm = 0;
};
struct RaftReqVoteReply {
  int64_t Vid = 0;
  int64_t Term = 0;
  bool VoteGranted = false;
  uint64_t Seq = 0;
};
struct NewMasterNodeMsg {
  int64_t ClusterId = 0;
  std::string MasterNodeId;
  uint64_t LogSeq = 0;
  int64_t Round = 0;
};

// {"vid","term","cid","seq","sterm"}.
std::string RaftReqVoteJson(const RaftReqVote& v);
std::optional<RaftReqVote> ParseRaftReqVote(std::string_view json);
// {"vid","term","grant","seq"}.
std::string RaftReqVoteReplyJson(const RaftReqVoteReply& r);
// Only "grant" counts; none when the body is no such object.
std::optional<bool> ParseRaftReqVoteGrant(std::string_view json);
// The member's "term" of a reply; none when absent or not a number.
std::optional<int64_t> ParseRaftReqVoteTerm(std::string_view json);
// A list of one: [{"ClusterId","MasterNodeId","LogSeq","Round","MembersSeq":null}].
std::string NewMasterNodeMsgJson(const NewMasterNodeMsg& m);
// The same objects for several wins, in their order.
std::string NewMasterNodeMsgJson(const std::vector<NewMasterNodeMsg>& list);

// The wins of a round of elections waiting to be announced, so that the
// wins of one pass over the clusters go out as one list. Safe to share
// between threads.
class Announcements {
 public:
  void Add(NewMasterNodeMsg m);
  std::vector<NewMasterNodeMsg> Take();
  // Whether clusterId's win waits.
  bool Holds(int64_t clusterId);

 private:
  utils::Mutex mu_;
  std::vector<NewMasterNodeMsg> wins_ GUARDED_BY(mu_);
};

// Why this node may stand (or kNo), deciding by the first rule that tells:
// the stored round against the cluster's, then the last entry's round
// against the cluster's log round, then the sequence (at most 10 behind).
enum class StandReason { kRound, kLogRound, kLog, kGap, kNo };
StandReason MayStand(int64_t clusterTerm, int64_t mySeqTerm, uint64_t mySeq, int64_t round, int64_t logRound,
                     uint64_t logSeq);

// Queues msgId with data for every other online node of the manager as a
// common task; returns once all are queued (failures are logged).
void broadcastP2pTaskMsg(const RaftClusterManager& m, uint64_t msgId, const std::string& data);
// The same for the other nodes among online (node ids), as an online check
// saw them.
void broadcastP2pTaskMsg(const RaftClusterManager& m, uint64_t msgId, const std::string& data,
                         const std::vector<std::string>& online);

class RaftElection {
 public:
  // Sends the vote request to the member (raw address) and waits up to wait
  // for its answer: an error when sending or waiting failed, none or empty
  // when the answer was empty.
  using AskVote = std::function<utils::Result<std::optional<std::string>>(
      const std::string& to, std::string_view body, std::chrono::nanoseconds wait)>;

  struct Options {
    // Ticks, timers and the member stamps read this clock; the tick sleeps
    // on it.
    utils::Clock* clock = &utils::RealClock();
    // The timer's extra milliseconds, uniform in [0, 1999]; by default from a
    // source seeded with the clock's nanoseconds.
    std::function<int64_t()> jitterMs = nullptr;
    // By default through the messaging service's overlay area.
    AskVote askVote = nullptr;
    std::chrono::nanoseconds voteWait = kVoteWait;
    // Ends every loop at its next tick (the host's shutdown).
    std::stop_token stop = {};
    // When set, each vote request runs on a task of this group and the
    // attempt gives it up on stop: the request's own wait, up to voteWait,
    // goes on there.
    utils::TaskGroup* asks = nullptr;
  };

  RaftElection(std::shared_ptr<RaftClusterManager> m, Options o);

  // The loop of cluster vid: ends when a master is known, this node cannot
  // take part, the members equal the last start's, or on stop.
  void StartElection(int64_t vid);

  // The same loop in steps, so that one task can drive every cluster: Begin
  // does what comes before the first tick (none when the loop ends there),
  // Tick what follows each tick's sleep. kStand: this node has turned
  // candidate and startRaftVote is next. The loop's end (its record idle
  // again) is the Loop's destruction.
  struct Loop {
    explicit Loop(DbClusterRecord& c) : c(c) {}
    ~Loop() { c.electStat.store(0); }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    DbClusterRecord& c;
    std::shared_ptr<RaftVoteInfo> rec;
    uint64_t seq = 0;       // this node's last entry, read again at each expired tick
    int64_t seqRound = 0;
    int64_t clusterTerm = 0;  // the stored round at the start, or a later one an expired tick found
  };
  enum class Step { kEnd, kTick, kStand };
  std::unique_ptr<Loop> Begin(int64_t vid);
  // The same with the cluster's members that count as online given.
  std::unique_ptr<Loop> Begin(int64_t vid, const std::vector<std::string>& onlineMembers);
  Step Tick(Loop& l);
  // One attempt: true when this node won and announced itself, at once or,
  // with wins given, by adding the win to them.
  bool startRaftVote(DbClusterRecord& c, Announcements* wins = nullptr);
  // Asks the other members one after another; true only when all grant.
  bool selectMasterNode2(DbClusterRecord& c, int64_t logSeqRound, uint64_t logSeq, int64_t clusterRound);
  void convertToFollower(int64_t vid, int64_t newTerm);
  void convertToCandidate(int64_t vid, int64_t term);

 private:
  int64_t Jitter();
  // One vote request, given up on stop when the options say so.
  utils::Result<std::optional<std::string>> AskVoteOf(const std::string& to, const std::string& body);

  const std::shared_ptr<RaftClusterManager> m_;
  Options o_;
};

// The host's elections: every cluster this node serves elects again
// whenever the set of online nodes changes (checked every second). A cluster
// whose only online member is this node takes it as master directly, in the
// stored round plus one; otherwise its election runs (unless another
// member's win was announced since the change), and a node that became
// master catches its members up. The clusters go by the online nodes the
// check saw, so that any change after it is the next check's. A change ends
// the loops still running, giving up their votes, before the new ones
// start, and clears every master.
class ClusterElections {
 public:
  struct Options {
    // The loops' clock, jitter, vote sender and vote wait (its stop token is
    // the runner's own).
    RaftElection::Options election = {};
    MasterChangeLinks links = {};
    std::chrono::nanoseconds checkEvery = std::chrono::seconds(1);
    // Called on a loop's task once every cluster of a round of elections
    // has its outcome (not when a change or the stop ended them).
    std::function<void()> settled = nullptr;
  };
  ClusterElections(std::shared_ptr<RaftClusterManager> m, Options o);
  // Stops the checks and every loop, and waits for them and for the vote
  // requests they gave up.
  ~ClusterElections();
  ClusterElections(const ClusterElections&) = delete;
  ClusterElections& operator=(const ClusterElections&) = delete;

  // The first check at once, then one every checkEvery on a pool task.
  void Start();
  // As the destructor: the checks and loops stopped, and the vote requests
  // they gave up waited for (each for at most its voteWait).
  void Stop();
  // One check: true when the online nodes differ from the last check's (the
  // clusters then elect again). Unchanged, the clusters whose mastership a
  // member challenged (see DecideRaftVote) elect again alone.
  bool CheckOnline();
  // The one-online-member rule or the election of vid, then the catch-up.
  void ElectOrTake(int64_t vid, RaftElection& e, std::stop_token stop);
  // Whether the current round of elections still runs.
  std::size_t Running() const { return group_.Running(); }

 private:
  void EndLoops() REQUIRES(mu_);
  // A round of elections of the challenged clusters this node masters.
  void ElectChallenged() REQUIRES(mu_);
  // A round of elections of vids on a task of group_, over the nodes the
  // last check saw; settles: it reports its outcome to o_.settled.
  void GoLoops(std::vector<int64_t> vids, bool settles) REQUIRES(mu_);
  // The one-online-member rule (online: the nodes the check saw) and a
  // master already announced: true when vid still has to elect.
  bool MustElect(int64_t vid, const std::vector<std::string>& online);
  // A round of elections: every cluster's loop stepped by this one task
  // each tick, and only the vote requests and catch-ups on tasks of their
  // own, so that a thousand waiting loops hold no thousand threads.
  void RunLoops(const std::vector<int64_t>& vids, const std::vector<std::string>& online, RaftElection& e,
                std::stop_token stop);

  const std::shared_ptr<RaftClusterManager> m_;
  Options o_;
  utils::Mutex mu_;  // one check at a time
  std::vector<std::string> lastOnline_ GUARDED_BY(mu_);
  bool checked_ GUARDED_BY(mu_) = false;
  std::stop_source loops_ GUARDED_BY(mu_);
  std::shared_ptr<RaftElection> election_ GUARDED_BY(mu_);
  utils::TaskGroup group_;
  // The vote requests, which may outlive the round that asked them.
  utils::TaskGroup asks_;
  std::stop_source checks_;
  utils::TaskGroup checker_;
};

// The member's answer to a vote request from sender (Base58): granted when
// the candidate is the sender and a member, its term is at least the stored
// round, its last entry (round, then index) is at least this node's, and
// this node voted for nobody else in that term; a grant is kept in the
// election record. A request in a term at least the cluster's round,
// refused while this node masters the cluster, marks it challenged: the
// candidate knows no master.
RaftReqVoteReply DecideRaftVote(RaftClusterManager& m, const RaftReqVote& req, const std::string& senderId);

// 24029 as the member takes it: the reply body, or none when the request is
// dropped (not from a proven, configured cluster node; undecodable).
std::optional<std::string> HandleRaftVote(RaftClusterManager& m, const rive2duraz::engine::Packet& p,
                                          const rive2duraz::message_center::Message& msg);
// The handler of 24029: answers under 24030 through the messaging service's
// area.
void raftVoteHandler(rive2duraz::engine::Controller* c, const rive2duraz::engine::Packet& p,
                     rive2duraz::message_center::Message& m);

// The handler of the answers to this node's waiting requests (24030, 24026):
// the waiting request gets the answer's content.
void clusterReplyHandler(rive2duraz::engine::Controller* c, const rive2duraz::engine::Packet& p,
                         rive2duraz::message_center::Message& m);

}  // namespace zelbim::clustermgr
