#include "zelbim/clustermgr/election.h"

#include <algorithm>
#include <limits>
#include <random>
#include <utility>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/area.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/message_center/flood/flood.h"
#include "rive2duraz/message_center/sender_proof.h"
#include "utils/json_writer.h"
#include "utils/sync.h"
#include "utils/task_group.h"
#include "utils/thread_annotations.h"
#include "zelbim/clustermgr/cluster_log.h"
#include "zelbim/clustermgr/internal/json_int.h"
#include "zelbim/clustermgr/p2p_task_db.h"
#include "zelbim/clustermgr/server_node.h"
#include "zelbim/imconfig/area.h"
#include "zelbim/tools/unique_index.h"

namespace zelbim::clustermgr {
namespace {

using internal::ReadJsonInt;
using rive2duraz::engine::Log;

struct LastEntry {
  uint64_t seq = 0;
  int64_t round = 0;
};
LastEntry LastEntryOf(int64_t vid) {
  if (auto last = GetLastLogWithFileStore(vid)) return {last->Index, last->Round};
  return {};
}

std::string Members(const std::vector<std::string>& ids) { return fmt::format("[{}]", fmt::join(ids, " ")); }

int64_t SeenTerm(RaftVoteInfo& rec) {
  utils::MutexLock lock(rec.lock);
  return rec.SeenTerm;
}

// Rounds step by one per election: a term above half the range is never
// reached, only sent, and stepping past one near the top would overflow.
// Such a term is neither stood in nor granted.
constexpr int64_t kMaxNamedTerm = std::numeric_limits<int64_t>::max() / 2;

// A term a peer named, to stand in next.
void NoteSeenTerm(RaftVoteInfo& rec, int64_t term) REQUIRES(rec.lock) {
  if (term <= kMaxNamedTerm) rec.SeenTerm = std::max(rec.SeenTerm, term);
}

}  // namespace

utils::Result<std::optional<std::string>> AskClusterNode(uint64_t msgId, const std::string& to, std::string_view body,
                                                         std::chrono::nanoseconds wait) {
  auto area = imconfig::GetArea();
  if (!area) return utils::Fail(kErrAreaIsNil);
  auto r = area->Messaging().SendP2pMsgWaitRequest(msgId, to, body, wait);
  if (!r.err) return utils::Fail(r.err.error());
  return r.reply;
}

std::string RaftReqVoteJson(const RaftReqVote& v) {
  utils::JsonWriter w;
  w.BeginObject();
  w.Key("vid").Int(v.Vid);
  w.Key("term").Int(v.Term);
  w.Key("cid").String(v.CandidateId);
  w.Key("seq").Uint(v.Seq);
  w.Key("sterm").Int(v.SeqTerm);
  w.EndObject();
  return w.Take();
}

std::optional<RaftReqVote> ParseRaftReqVote(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  RaftReqVote v;
  if (!ReadJsonInt(j, "vid", v.Vid) || !ReadJsonInt(j, "term", v.Term) || !ReadJsonInt(j, "seq", v.Seq) ||
      !ReadJsonInt(j, "sterm", v.SeqTerm)) {
    return std::nullopt;
  }
  if (auto it = j.find("cid"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    v.CandidateId = it->get<std::string>();
  }
  return v;
}

std::string RaftReqVoteReplyJson(const RaftReqVoteReply& r) {
  utils::JsonWriter w;
  w.BeginObject();
  w.Key("vid").Int(r.Vid);
  w.Key("term").Int(r.Term);
  w.Key("grant").Bool(r.VoteGranted);
  w.Key("seq").Uint(r.Seq);
  w.EndObject();
  return w.Take();
}

std::optional<bool> ParseRaftReqVoteGrant(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("grant");
  if (it == j.end() || it->is_null()) return false;
  if (!it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<int64_t> ParseRaftReqVoteTerm(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("term")) return std::nullopt;
  int64_t term = 0;
  if (!ReadJsonInt(j, "term", term)) return std::nullopt;
  return term;
}

std::string NewMasterNodeMsgJson(const NewMasterNodeMsg& m) { return NewMasterNodeMsgJson(std::vector{m}); }

std::string NewMasterNodeMsgJson(const std::vector<NewMasterNodeMsg>& list) {
  utils::JsonWriter w;
  w.BeginArray();
  for (const NewMasterNodeMsg& m : list) {
    w.BeginObject();
    w.Key("ClusterId").Int(m.ClusterId);
    w.Key("MasterNodeId").String(m.MasterNodeId);
    w.Key("LogSeq").Uint(m.LogSeq);
    w.Key("Round").Int(m.Round);
    w.Key("MembersSeq").Null();
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

void Announcements::Add(NewMasterNodeMsg m) {
  utils::MutexLock lock(mu_);
  wins_.push_back(std::move(m));
}

std::vector<NewMasterNodeMsg> Announcements::Take() {
  utils::MutexLock lock(mu_);
  return std::exchange(wins_, {});
}

bool Announcements::Holds(int64_t clusterId) {
  utils::MutexLock lock(mu_);
  return std::any_of(wins_.begin(), wins_.end(), [&](const NewMasterNodeMsg& m) { return m.ClusterId == clusterId; });
}

StandReason MayStand(int64_t clusterTerm, int64_t mySeqTerm, uint64_t mySeq, int64_t round, int64_t logRound,
                     uint64_t logSeq) {
  if (clusterTerm > round) return StandReason::kRound;
  if (clusterTerm < round) return StandReason::kNo;
  if (mySeqTerm > logRound) return StandReason::kLogRound;
  if (mySeqTerm < logRound) return StandReason::kNo;
  if (mySeq >= logSeq) return StandReason::kLog;
  if (logSeq - mySeq <= kMaxStandGap) return StandReason::kGap;
  return StandReason::kNo;
}

void broadcastP2pTaskMsg(const RaftClusterManager& m, uint64_t msgId, const std::string& data) {
  broadcastP2pTaskMsg(m, msgId, data, m.OnlineNodes());
}

void broadcastP2pTaskMsg(const RaftClusterManager& m, uint64_t msgId, const std::string& data,
                         const std::vector<std::string>& online) {
  const std::string self = m.SelfId();
  utils::TaskGroup group;
  for (const auto& n : m.RaftNodes()) {
    if (n.Id == self || std::find(online.begin(), online.end(), n.Id) == online.end()) continue;
    group.Go([&data, msgId, id = n.Id] {
      Task t;
      t.To = keystore::adapter::base58::Decode(id);
      t.MsgId = static_cast<int>(msgId);
      t.ClusterId = static_cast<int>(COMMON_TASK);
      t.LogIndex = tools::GetUniqueIndex();
      t.Data = data;
      t.BuildHash();
      if (auto st = BroadcastP2pMsgByTaskCacheV2(std::move(t)); !st) {
        Log().Error("broadcastP2pMsg: send p2p msg failed, nodeId: {}, err: {}", id, st.error().message());
      }
    });
  }
  group.Wait();
}

RaftElection::RaftElection(std::shared_ptr<RaftClusterManager> m, Options o) : m_(std::move(m)), o_(std::move(o)) {
  if (!o_.clock) o_.clock = &utils::RealClock();
  if (!o_.askVote) {
    o_.askVote = [](const std::string& to, std::string_view body, std::chrono::nanoseconds wait) {
      return AskClusterNode(MSGID_CLUSTER_RAFT_VOTE, to, body, wait);
    };
  }
}

int64_t RaftElection::Jitter() {
  if (o_.jitterMs) return o_.jitterMs();
  // A fresh source per draw, seeded by the time, so nodes started together
  // still spread their attempts.
  std::mt19937_64 rng(static_cast<uint64_t>(o_.clock->Now().time_since_epoch().count()));
  return std::uniform_int_distribution<int64_t>(0, 1999)(rng);
}

void RaftElection::convertToFollower(int64_t vid, int64_t newTerm) {
  auto rec = m_->loadRaftVoteInfo(vid);
  if (!rec) return;
  utils::MutexLock lock(rec->lock);
  const int64_t old = rec->CurTerm;
  rec->CurTerm = newTerm;
  rec->Role = RaftRoleType_Follower;
  rec->VoteFor.clear();
  rec->VotesCnt = 0;
  rec->ResetTimeout(o_.clock->Now(), Jitter());
  Log().Error("raft vote vid:{} 转换为Follower self:{} term:{}, oldTerm:{}", vid, rec->Id, newTerm, old);
}

void RaftElection::convertToCandidate(int64_t vid, int64_t term) {
  auto rec = m_->loadRaftVoteInfo(vid);
  if (!rec) return;
  utils::MutexLock lock(rec->lock);
  rec->CurTerm = term;
  rec->Role = RaftRoleType_Candidate;
  rec->VoteFor = m_->SelfId();
  rec->VotesCnt = 1;
  rec->ResetTimeout(o_.clock->Now(), Jitter());
  Log().Error("raft vote vid:{} 转换为Candidate self:{} term:{}", vid, rec->Id, rec->CurTerm);
}

void RaftElection::StartElection(int64_t vid) {
  auto l = Begin(vid);
  if (!l) return;
  for (;;) {
    o_.clock->SleepFor(kElectionTick);
    if (o_.stop.stop_requested()) return;
    switch (Tick(*l)) {
      case Step::kEnd:
        return;
      case Step::kTick:
        break;
      case Step::kStand:
        startRaftVote(l->c);
        break;
    }
  }
}

std::unique_ptr<RaftElection::Loop> RaftElection::Begin(int64_t vid) { return Begin(vid, m_->OnlineMembers(vid)); }

std::unique_ptr<RaftElection::Loop> RaftElection::Begin(int64_t vid, const std::vector<std::string>& onlineMembers) {
  DbClusterRecord* c = m_->Record(vid);
  if (!c) {
    Log().Error("StartElection 1111111");
    return nullptr;
  }
  int32_t idle = 0;
  if (!c->electStat.compare_exchange_strong(idle, 1)) {
    Log().Error("StartElection 222222");
    return nullptr;
  }
  auto l = std::make_unique<Loop>(*c);

  // The members that count are those online: a change of them makes the
  // next start a new election.
  if (c->SameMembersAsLastStart(utils::UnixSeconds(*o_.clock), onlineMembers)) {
    // The members are those of the last start, whose outcome stands: the
    // master the online check set aside comes back (an online set that
    // went and came back between two checks would leave none).
    c->RestoreMaster(o_.stop);
    if (o_.stop.stop_requested()) return nullptr;
    if (!c->MasterNodeId().empty()) {
      Log().Error("raft vote vid:{} 准备投票, 重复选举 onlineNodes:{}", vid, Members(c->sortNodes));
      return nullptr;
    }
    // That start's election left no master (its votes failed, and a check
    // ended it): nothing stands, and waiting for the members to change
    // would leave the cluster without one until they do.
    Log().Error("raft vote vid:{} members as at the last start, which left no master: electing again", vid);
  }
  l->rec = m_->loadRaftVoteInfo(vid);
  if (!l->rec) return nullptr;
  const LastEntry mine = LastEntryOf(vid);
  l->seq = mine.seq;
  l->seqRound = mine.round;
  if (auto info = GetClusterRoundWithFileStore(vid)) {
    l->clusterTerm = info->Round;
  } else {
    Log().Error("electionMasterNode GetClusterRoundWithFileStore vid:{}, err:{}", vid, info.error().message());
  }
  convertToFollower(vid, l->clusterTerm);
  // The caller found no master, but another member's win may have been
  // announced since: cleared, it would never be announced again, and this
  // node, its log behind the winner's, would never stand.
  if (!c->ClearMasterUnlessAnother(m_->SelfId())) {
    Log().Error("raft vote vid:{} master {} announced before the election began: it stands", vid,
                c->MasterNodeId());
    return nullptr;
  }
  Log().Error("raft vote vid:{} 准备投票 seq:{} clusterTerm:{} seqTerm:{} onlineNodes:{}", vid, mine.seq,
              l->clusterTerm, mine.round, Members(c->sortNodes));
  return l;
}

RaftElection::Step RaftElection::Tick(Loop& l) {
  DbClusterRecord* c = &l.c;
  const int64_t vid = c->id;
  RaftVoteInfo* rec = l.rec.get();
  const std::string self = m_->SelfId();
  if (!c->inCluster) {
    Log().Error("StartElection 自己不在集群中: {}", vid);
    return Step::kEnd;
  }
  const ClusterView v = c->View();
  if (!v.masterNodeId.empty()) {
    int64_t term = 0;
    {
      utils::MutexLock lock(rec->lock);
      term = rec->CurTerm;
    }
    Log().Error("raft vote vid:{} 选举结束 term:{} master:{}", vid, term, v.masterNodeId);
    return Step::kEnd;
  }
  const auto member = AreaClusterMember(vid);
  if (!member) {
    Log().Error("没有在大区生成的raft集群列表中中找到对应集群, 集群id: {}", vid);
    return Step::kEnd;
  }
  if (!member->NodeIds.contains(self)) {
    Log().Error("raft election, 本节点不在大区配置成生的集群中, 不能参与选举,集群id: {}, selfNode：{}, 大区配置生成的集群成员: [{}]",
                vid, self, fmt::join(member->NodeIds, " "));
    return Step::kEnd;
  }
  bool expired = false;
  {
    utils::MutexLock lock(rec->lock);
    expired = rec->Expired(o_.clock->Now());
  }
  if (!expired) return Step::kTick;
  // The stored round may have moved on since the loop began: this node won
  // a round, then a member's vote request set the mastership aside to elect
  // again. The loop stands from it, as one begun now would; from the round
  // at its start it would never stand again, and nothing else would.
  if (auto info = GetClusterRoundWithFileStore(vid); info && info->Round > l.clusterTerm) l.clusterTerm = info->Round;
  // So may the log (entries taken as a member, or appended as master): the
  // cluster's progress counts them, and the last entry of the start would
  // fall behind it and never stand.
  const LastEntry mine = LastEntryOf(vid);
  l.seq = mine.seq;
  l.seqRound = mine.round;
  const int64_t clusterTerm = l.clusterTerm;
  switch (MayStand(clusterTerm, l.seqRound, l.seq, v.round, v.logRound, v.logSeq)) {
    case StandReason::kRound:
      Log().Error("StartElection  round能否发起投票: {}, {}", clusterTerm, v.round);
      break;
    case StandReason::kLogRound:
      Log().Error("StartElection logRound能否发起投票: {}, {}", l.seqRound, v.logRound);
      break;
    case StandReason::kLog:
      Log().Error("StartElection log能否发起投票: {}, {}", l.seq, v.logSeq);
      break;
    case StandReason::kGap:
      Log().Error("StartElection seq间隔小于10能否发起投票: {}, {}", l.seq, v.logSeq);
      break;
    case StandReason::kNo:
      Log().Error("raft vote vid:{} 无法发起选举 curRound:{} round:{} curLogRound:{} logRound:{} curLogSeq:{} logSeq:{} lastMaster:{}",
                  vid, clusterTerm, v.round, l.seqRound, v.logRound, l.seq, v.logSeq, v.lastMasterId);
      convertToFollower(vid, clusterTerm);
      return Step::kTick;
  }
  convertToCandidate(vid, std::max(clusterTerm, SeenTerm(*rec)));
  return Step::kStand;
}

bool RaftElection::startRaftVote(DbClusterRecord& c, Announcements* wins) {
  const LastEntry last = LastEntryOf(c.id);
  int64_t clusterRound = 0;
  if (auto info = GetClusterRoundWithFileStore(c.id)) {
    clusterRound = info->Round;
  } else {
    Log().Error("startRaftVote GetClusterRoundWithFileStore vid:{}, err:{}", c.id, info.error().message());
  }
  if (auto rec = m_->loadRaftVoteInfo(c.id)) clusterRound = std::max(clusterRound, SeenTerm(*rec));
  if (!selectMasterNode2(c, last.round, last.seq, clusterRound)) {
    convertToFollower(c.id, clusterRound);
    return false;
  }
  const std::string self = m_->SelfId();
  (void)c.changeMasterNode(self, self, clusterRound + 1, last.round, last.seq);
  const NewMasterNodeMsg won{c.id, self, last.seq, clusterRound + 1};
  Log().Error("raft vote vid:{} 自己成为主节点, 广播信息 self:{} term:{}", c.id, self, c.Round());
  if (wins) {
    wins->Add(won);
  } else {
    broadcastP2pTaskMsg(*m_, MSGID_CLUSTER_NEW_MASTER_NODE, NewMasterNodeMsgJson(won));
  }
  return true;
}

utils::Result<std::optional<std::string>> RaftElection::AskVoteOf(const std::string& to, const std::string& body) {
  if (!o_.asks || !o_.stop.stop_possible()) return o_.askVote(to, body, o_.voteWait);
  using Answer = utils::Result<std::optional<std::string>>;
  auto slot = std::make_shared<utils::OneSlot<Answer>>();
  o_.asks->Go([slot, ask = o_.askVote, to, body, wait = o_.voteWait] { (void)slot->TryPut(ask(to, body, wait)); });
  if (auto answer = slot->Take(o_.stop)) return std::move(*answer);
  return utils::Fail(kErrVoteGivenUp);
}

bool RaftElection::selectMasterNode2(DbClusterRecord& c, int64_t logSeqRound, uint64_t logSeq, int64_t clusterRound) {
  if (c.nodes.size() < static_cast<std::size_t>(CLUSTER_MEMBER_NODE_MIN_CNT)) return false;
  const std::string self = m_->SelfId();
  const std::string body = RaftReqVoteJson({c.id, clusterRound, self, logSeq, logSeqRound});
  for (const auto& n : c.nodes) {
    if (n.Id.empty() || n.Id == self) continue;
    const std::string to = keystore::adapter::base58::Decode(n.Id);
    Log().Error("raft vote vid:{} 发起投票 self:{} target:{}, term:{}", c.id, self, n.Id, clusterRound);
    auto r = AskVoteOf(to, body);
    if (!r) {
      Log().Error("raft vote vid:{} 发起投票 失败-发送p2p消息失败 self:{} target:{} err: {}", c.id, self, n.Id,
                  r.error().message());
      return false;
    }
    if (!*r || (*r)->empty()) {
      Log().Error("raft vote vid:{} 发起投票 失败-回复内容为空 self:{} target:{}", c.id, self, n.Id);
      return false;
    }
    const auto grant = ParseRaftReqVoteGrant(**r);
    if (!grant) {
      Log().Error("raft vote vid:{} 发起投票 失败-解析结果失败 self:{} target:{} err: {}", c.id, self, n.Id,
                  "invalid RaftReqVoteReply");
      return false;
    }
    if (!*grant) {
      Log().Error("raft vote vid:{} 发起投票 失败-对方不同意 self:{} target:{}", c.id, self, n.Id);
      // A member in a later term refuses every request below it: the next
      // attempt asks in that term.
      if (const auto term = ParseRaftReqVoteTerm(**r); term && *term > clusterRound) {
        if (auto rec = m_->loadRaftVoteInfo(c.id)) {
          utils::MutexLock lock(rec->lock);
          NoteSeenTerm(*rec, *term);
        }
      }
      return false;
    }
  }
  return true;
}

ClusterElections::ClusterElections(std::shared_ptr<RaftClusterManager> m, Options o)
    : m_(std::move(m)), o_(std::move(o)) {}

ClusterElections::~ClusterElections() { Stop(); }

void ClusterElections::Start() {
  (void)CheckOnline();
  checker_.Go([this, stop = checks_.get_token()] {
    while (utils::SleepFor(stop, o_.checkEvery)) (void)CheckOnline();
  });
}

void ClusterElections::Stop() {
  checks_.request_stop();
  checker_.Wait();
  {
    utils::MutexLock lock(mu_);
    EndLoops();
  }
  // The vote requests the loops gave up: each ends when its ask is
  // answered or times out (voteWait).
  asks_.Wait();
}

void ClusterElections::EndLoops() {
  loops_.request_stop();
  group_.Wait();
}

bool ClusterElections::CheckOnline() {
  utils::MutexLock lock(mu_);
  if (checks_.stop_requested() && checked_) return false;
  std::vector<std::string> online = m_->OnlineNodes();
  if (checked_ && online == lastOnline_) {
    ElectChallenged();
    return false;
  }
  Log().Error("cluster online nodes changed: [{}] -> [{}]", fmt::join(lastOnline_, " "), fmt::join(online, " "));
  checked_ = true;
  lastOnline_ = std::move(online);
  std::vector<int64_t> vids;
  // The ended round stops before anything is set aside: its loops still
  // starting would bring back (RestoreMaster) the masters set aside here.
  loops_.request_stop();
  for (int64_t vid = 1; vid <= CLUSTER_CNT; ++vid) {
    DbClusterRecord* c = m_->Record(vid);
    if (!c || !c->inCluster) continue;
    // Every cluster elects anew: a master recorded from here on was
    // announced in this round of elections (see ElectOrTake). Set aside
    // before the ended round's loops are waited for, which may take
    // seconds: a win announced meanwhile, set aside after it, would be
    // cleared by its cluster's loop, and a member whose log is behind the
    // winner's would never stand, nor the winner hear of it. A cluster
    // whose members are those of its last start keeps its master, unless a
    // member challenged it while this node still masters it (a flag left
    // from before another node's announced win is stale).
    if (c->challenged.exchange(false) && c->isMaster(m_->SelfId())) {
      c->ClearMaster();
    } else {
      c->SetAsideMaster();
    }
    vids.push_back(vid);
  }
  EndLoops();
  loops_ = std::stop_source();
  RaftElection::Options eo = o_.election;
  eo.stop = loops_.get_token();
  eo.asks = &asks_;
  election_ = std::make_shared<RaftElection>(m_, std::move(eo));
  GoLoops(std::move(vids), true);
  return true;
}

void ClusterElections::ElectChallenged() {
  if (!election_) return;
  const std::string self = m_->SelfId();
  std::vector<int64_t> vids;
  for (int64_t vid = 1; vid <= CLUSTER_CNT; ++vid) {
    DbClusterRecord* c = m_->Record(vid);
    if (!c || !c->challenged.exchange(false) || !c->isMaster(self)) continue;
    // A member stands because it knows no master (its sessions went and
    // came back while this node's stayed, or the announcement never came):
    // refused for its log, it would stand for good. This node stands in
    // the term after the one the member asked in (DecideRaftVote), and its
    // win's announcement tells it.
    Log().Error("cluster vid:{} a member asked for a vote while this node masters it: electing again", vid);
    c->ClearMaster();
    vids.push_back(vid);
  }
  if (vids.empty()) return;
  GoLoops(std::move(vids), false);
}

void ClusterElections::GoLoops(std::vector<int64_t> vids, bool settles) {
  group_.Go([this, vids = std::move(vids), online = lastOnline_, e = election_, stop = loops_.get_token(), settles] {
    RunLoops(vids, online, *e, stop);
    if (settles && !stop.stop_requested() && o_.settled) o_.settled();
  });
}

void ClusterElections::RunLoops(const std::vector<int64_t>& vids, const std::vector<std::string>& online,
                                RaftElection& e, std::stop_token stop) {
  struct Running {
    std::unique_ptr<RaftElection::Loop> loop;
    std::atomic<bool> standing{false};
  };
  std::vector<std::unique_ptr<Running>> live(vids.size());
  {
    // The first steps read and write the stores: a few tasks share them.
    constexpr std::size_t kStarters = 8;
    utils::TaskGroup starters;
    for (std::size_t w = 0; w < kStarters; ++w) {
      starters.Go([&, w] {
        for (std::size_t i = w; i < vids.size(); i += kStarters) {
          if (stop.stop_requested()) return;
          if (!MustElect(vids[i], online)) continue;
          if (auto l = e.Begin(vids[i], m_->MembersAmong(vids[i], online))) {
            live[i] = std::make_unique<Running>();
            live[i]->loop = std::move(l);
          }
        }
      });
    }
    starters.Wait();
  }
  std::erase(live, nullptr);
  const std::string self = m_->SelfId();
  utils::TaskGroup tasks;
  std::atomic<std::size_t> standing{0};
  // A common task per win would queue a thousand tasks in one lane, each
  // waiting for its confirmation: the wins since the last tick go as one.
  Announcements wins;
  auto catchUp = [&](DbClusterRecord& c) {
    tasks.Go([this, &c, stop] {
      if (!stop.stop_requested()) syncLogToNewMasterNode(*m_, c.id, o_.links, stop);
    });
  };
  // A member takes entries only from a master it knows: the catch-up of a
  // win that still waits for its announcement starts after it.
  std::vector<DbClusterRecord*> afterAnnouncing;
  auto announce = [&] {
    const std::vector<NewMasterNodeMsg> list = wins.Take();
    if (!list.empty()) {
      Log().Error("raft vote: announcing {} wins in one list", list.size());
      // To the nodes the check saw: a node that granted a vote is one of
      // them, even when its session is away this moment.
      broadcastP2pTaskMsg(*m_, MSGID_CLUSTER_NEW_MASTER_NODE, NewMasterNodeMsgJson(list), online);
    }
    for (DbClusterRecord* c : std::exchange(afterAnnouncing, {})) catchUp(*c);
  };
  while (!live.empty()) {
    o_.election.clock->SleepFor(kElectionTick);
    // Before the pass: a winner's loop ends in it and its catch-up begins,
    // which must follow the announcement.
    announce();
    if (stop.stop_requested()) break;
    for (auto it = live.begin(); it != live.end();) {
      Running& r = **it;
      // A vote request waits up to its limit for a silent member: past this
      // many at once (or this many still asked by ended rounds), a cluster
      // whose timer ran out stands a tick later.
      if (r.standing.load() || standing.load() >= kMaxStanding || asks_.Running() >= kMaxAsking) {
        ++it;
        continue;
      }
      const RaftElection::Step step = e.Tick(*r.loop);
      if (step == RaftElection::Step::kEnd) {
        DbClusterRecord& c = r.loop->c;
        it = live.erase(it);  // its record is idle again
        if (c.isMaster(self)) {
          // Its vote may have ended after this tick's announcement.
          if (wins.Holds(c.id)) {
            afterAnnouncing.push_back(&c);
          } else {
            catchUp(c);
          }
        }
        continue;
      }
      if (step == RaftElection::Step::kStand) {
        r.standing.store(true);
        standing.fetch_add(1);
        tasks.Go([&e, &r, &standing, &wins] {
          e.startRaftVote(r.loop->c, &wins);
          standing.fetch_sub(1);
          r.standing.store(false);
        });
      }
      ++it;
    }
  }
  tasks.Wait();
  announce();
  tasks.Wait();
}

void ClusterElections::ElectOrTake(int64_t vid, RaftElection& e, std::stop_token stop) {
  if (!MustElect(vid, m_->OnlineNodes())) return;
  DbClusterRecord* c = m_->Record(vid);
  e.StartElection(vid);
  if (stop.stop_requested() || !c->isMaster(m_->SelfId())) return;
  syncLogToNewMasterNode(*m_, vid, o_.links, stop);
}

bool ClusterElections::MustElect(int64_t vid, const std::vector<std::string>& onlineNodes) {
  DbClusterRecord* c = m_->Record(vid);
  if (!c || !c->inCluster) return false;
  const std::string self = m_->SelfId();
  // What the check saw, not what the sessions say now: a session that
  // drops after the check and is back by the next one would have this node
  // take the cluster alone, unannounced, while the other node still sees it
  // and keeps its own master, and the next check would find no change.
  const auto online = m_->MembersAmong(vid, onlineNodes);
  if (online.size() == 1 && online.front() == self) {
    // Every member must grant a vote, so a cluster with only this node
    // online would never elect: it takes this node as master at once.
    (void)c->SameMembersAsLastStart(utils::UnixSeconds(*o_.election.clock), online);
    int64_t stored = 0;
    if (auto info = GetClusterRoundWithFileStore(vid)) stored = info->Round;
    const LastEntry last = LastEntryOf(vid);
    if (auto st = m_->ChangeMaster(vid, self, stored + 1, last.round, last.seq); !st) {
      Log().Error("cluster vid:{} alone online, master change failed: {}", vid, st.error().message());
    }
    return false;
  }
  // Another member won and announced it before this loop began: the loop
  // would forget that master and stand against it.
  const std::string known = c->MasterNodeId();
  return known.empty() || known == self;
}

namespace {

RaftReqVoteReply DecideVote(RaftClusterManager& m, const RaftReqVote& req, const std::string& senderId) {
  RaftReqVoteReply reply{req.Vid, 0, false, 0};
  DbClusterRecord* c = m.Record(req.Vid);
  auto rec = m.loadRaftVoteInfo(req.Vid);
  if (!c || !rec) return reply;
  const LastEntry mine = LastEntryOf(req.Vid);
  reply.Seq = mine.seq;
  int64_t stored = 0;
  if (auto info = GetClusterRoundWithFileStore(req.Vid)) stored = info->Round;
  const bool member = std::find(c->sortNodes.begin(), c->sortNodes.end(), req.CandidateId) != c->sortNodes.end();
  // A vote names its candidate; only the candidate itself may ask for it.
  const bool fromCandidate = req.CandidateId == senderId;
  const bool logUpToDate = std::tie(req.SeqTerm, req.Seq) >= std::tie(mine.round, mine.seq);
  utils::MutexLock lock(rec->lock);
  if (member && fromCandidate) NoteSeenTerm(*rec, req.Term);
  reply.Term = rec->CurTerm;
  if (!member || !fromCandidate || req.Term < stored || req.Term < rec->CurTerm || req.Term > kMaxNamedTerm ||
      !logUpToDate) {
    return reply;
  }
  if (req.Term > rec->CurTerm) {
    rec->CurTerm = req.Term;
    rec->VoteFor.clear();
    rec->Role = RaftRoleType_Follower;
    rec->VotesCnt = 0;
  }
  reply.Term = rec->CurTerm;
  if (!rec->VoteFor.empty() && rec->VoteFor != req.CandidateId) return reply;
  rec->VoteFor = req.CandidateId;
  reply.VoteGranted = true;
  return reply;
}

}  // namespace

RaftReqVoteReply DecideRaftVote(RaftClusterManager& m, const RaftReqVote& req, const std::string& senderId) {
  const RaftReqVoteReply reply = DecideVote(m, req, senderId);
  DbClusterRecord* c = m.Record(req.Vid);
  // A term below this node's round is a request that crossed this node's
  // win, whose announcement is on its way: no challenge.
  if (!reply.VoteGranted && c && req.CandidateId == senderId && c->isMaster(m.SelfId()) && req.Term >= c->Round() && req.Term <= kMaxNamedTerm &&
      std::find(c->sortNodes.begin(), c->sortNodes.end(), senderId) != c->sortNodes.end()) {
    c->challenged.store(true);
    // The member voted for itself in its term, and others may have granted
    // it there: a vote holds for its term, and a node that learns the
    // master ends its loop keeping it. Standing in that term again, this
    // node would be refused for good; it stands in the next one.
    if (auto rec = m.loadRaftVoteInfo(req.Vid)) {
      utils::MutexLock lock(rec->lock);
      NoteSeenTerm(*rec, req.Term + 1);
    }
  }
  return reply;
}

std::optional<std::string> HandleRaftVote(RaftClusterManager& m, const rive2duraz::engine::Packet& p,
                                          const rive2duraz::message_center::Message& msg) {
  const std::string& sender = msg.Head.GetSender();
  const std::string senderId = sender.empty() ? std::string() : keystore::adapter::base58::Encode(sender);
  const auto nodes = m.RaftNodes();
  const bool known = !senderId.empty() && senderId != m.SelfId() &&
                     std::any_of(nodes.begin(), nodes.end(), [&](const RaftNode& n) { return n.Id == senderId; });
  // Votes decide who appends every member's log: only a configured cluster
  // node whose session proved its id may ask for one.
  if (!rive2duraz::message_center::SenderProven(p, msg) || !known) {
    Log().Error("raftVoteHandler: sender {} is not a known cluster node", senderId);
    return std::nullopt;
  }
  if (!msg.Body || !msg.Body->Content || msg.Body->Content->empty()) {
    Log().Error("raftVoteHandler: empty content from {}", senderId);
    return std::nullopt;
  }
  auto req = ParseRaftReqVote(*msg.Body->Content);
  if (!req) {
    Log().Error("raftVoteHandler: json.Unmarshal RaftReqVote failed from {}", senderId);
    return std::nullopt;
  }
  const RaftReqVoteReply r = DecideRaftVote(m, *req, senderId);
  Log().Error("raftVoteHandler vid:{} candidate:{} term:{} seq:{} sterm:{} grant:{}", req->Vid, req->CandidateId,
              req->Term, req->Seq, req->SeqTerm, r.VoteGranted);
  return RaftReqVoteReplyJson(r);
}

void raftVoteHandler(rive2duraz::engine::Controller*, const rive2duraz::engine::Packet& p,
                     rive2duraz::message_center::Message& msg) {
  auto m = std::dynamic_pointer_cast<RaftClusterManager>(GetClusterManager());
  if (!m) {
    Log().Error("raftVoteHandler: no cluster manager");
    return;
  }
  auto reply = HandleRaftVote(*m, p, msg);
  if (!reply) return;
  auto area = imconfig::GetArea();
  if (!area) {
    Log().Error("raftVoteHandler: reply failed: area is nil");
    return;
  }
  if (auto st = area->Messaging().SendP2pReplyMsg(msg, MSGID_CLUSTER_RAFT_VOTE_RECV, *reply); !st) {
    Log().Error("raftVoteHandler: reply failed: {}", st.error().message());
  }
}

void clusterReplyHandler(rive2duraz::engine::Controller*, const rive2duraz::engine::Packet&,
                         rive2duraz::message_center::Message& m) {
  if (!m.Body) return;
  (void)rive2duraz::message_center::flood::ResponseBytes(m.Body->GetHash(), m.Body->Content);
}

}  // namespace zelbim::clustermgr
