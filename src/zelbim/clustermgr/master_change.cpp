#include "zelbim/clustermgr/master_change.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <set>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "keystore/adapter/base58/base58.h"
#include "protort/json_read.h"
#include "rive2duraz/area.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/message_center/sender_proof.h"
#include "utils/expire_cache.h"
#include "utils/json_writer.h"
#include "utils/sync.h"
#include "utils/task_group.h"
#include "utils/task_pool.h"
#include "zelbim/clustermgr/cluster_log.h"
#include "zelbim/clustermgr/election.h"
#include "zelbim/clustermgr/internal/json_int.h"
#include "zelbim/clustermgr/p2p_task_db.h"
#include "zelbim/clustermgr/server_node.h"
#include "zelbim/common/message_json.h"
#include "zelbim/imconfig/area.h"
#include "zelbim/protos/task_info.pb.h"
#include "zelbim/tools/debug_log.h"
#include "zelbim/tools/unique_index.h"

namespace zelbim::clustermgr {
namespace {

using internal::ReadJsonInt;
using rive2duraz::engine::Log;

MasterChangeLinks WithDefaults(MasterChangeLinks l) {
  if (!l.ask) l.ask = AskClusterNode;
  if (!l.queueForward) {
    l.queueForward = [](const Task& t) -> utils::Status {
      auto forward = GetTaskManagers().Forward;
      if (!forward) return utils::Fail(kErrNoTaskPump);
      return forward->AddTaskDataToDbV2(t);
    };
  }
  if (!l.forgetCut) {
    l.forgetCut = [](int64_t vid, uint64_t last, uint64_t oldLast) {
      if (auto addLog = GetTaskManagers().AddLog) addLog->ForgetAfterCut(vid, last, oldLast);
    };
  }
  return l;
}

// Announcements already taken, by "<sender>_<hash>": the pump sends a task
// again until its confirmation arrives, and a resend must not run the master
// change (with its round-store writes and its 24025 wait) a second time.
utils::ExpireCache& TakenAnnouncements() {
  static auto* cache = new utils::ExpireCache(std::chrono::hours(24), 100000);
  return *cache;
}

struct TailEntry {
  uint64_t seq = 0;
  int64_t round = 0;
};
TailEntry TailOf(int64_t vid) {
  if (auto last = GetLastLogWithFileStore(vid)) return {last->Index, last->Round};
  return {};
}

// The master of each round of vid's log as this node recorded it; a round
// read once.
class RoundMasters {
 public:
  explicit RoundMasters(int64_t vid) : vid_(vid) {}
  // A master already known for a round (the caller's read of it).
  void Know(int64_t round, std::string master) { known_[round] = std::move(master); }
  const std::string& Of(int64_t round) {
    auto it = known_.find(round);
    if (it == known_.end()) it = known_.emplace(round, GetClusterRoundMasterWithFileStore(vid_, round)).first;
    return it->second;
  }

 private:
  const int64_t vid_;
  std::unordered_map<int64_t, std::string> known_;
};

// One 24025 question to the other node: its answer, none when unanswered.
using AskRoundSeq = std::function<std::optional<RoundSeqReply>(const NodeClusterRoundInfo& q)>;

// The last index of vid that this node's log shares with the other node's,
// asked from round (this node's entry there being of that round) down. The
// other node steps one round down from a round whose master it knows to be
// another, but the round below may be forked too (two splits without a
// reconcile between): so the question goes again for the round of this
// node's entry at each answer, until the other node's entries up to there
// are of the round asked and this node's entry there is too. None when
// the first question is unanswered; an old 8-byte answer (not known) as it
// came. A later question unanswered, or an entry of this node unreadable,
// leaves the answer had so far: nothing past it is shared.
std::optional<RoundSeqReply> LastSharedIndex(int64_t vid, int64_t round, RoundMasters& masters,
                                             const AskRoundSeq& ask) {
  std::optional<RoundSeqReply> found;
  for (;;) {
    const auto answer = ask({vid, round, masters.Of(round)});
    if (!answer || !answer->known) return found ? found : answer;
    if (answer->at.index == 0) return answer;
    // This node may hold fewer of the answer's round, its own entries past
    // them already of later rounds.
    auto own = LastIndexUpToRound(vid, answer->at.round);
    if (!own) {
      Log().Error("vid:{}: own entries up to round {} unreadable, shared taken at the answer {}: {}", vid,
                  answer->at.round, answer->at.index, own.error().message());
      return found ? found : answer;
    }
    RoundSeqReply at{*own, true};
    if (own->index > answer->at.index) {
      auto e = ReadLogFromCacheOrDb(vid, answer->at.index);
      if (!e) {
        Log().Error("vid:{}: own entry {} unreadable, shared taken there: {}", vid, answer->at.index,
                    e.error().message());
        return RoundSeqReply{answer->at, true};
      }
      at.at = {answer->at.index, e->Round};
    }
    found = at;
    // Both hold entries of the round asked up to there, of one master.
    if (answer->at.round == round && at.at.round == round) return found;
    if (at.at.round <= 0 || at.at.round >= round) return found;
    round = at.at.round;
  }
}

// The task of a re-forwarded entry is named by the entry: a reconciliation
// run again over the same surplus (its tasks queued, the process ended or a
// later task failed before the cut) queues the same tasks, which the task
// store holds once and the new master takes once.
std::string ReforwardHash(const go_protos::Log& entry) {
  return fmt::format("reforward_{}_{}_{}_{}", entry.VirtualNode, entry.Index, entry.Round, entry.AppendedAt);
}

// The 24020 tasks of the surplus entries keep+1..last, in index order: those
// of a round this node was master of are client requests only it may hold.
// Entries that cannot be read or decoded are logged with their index; the
// cut removes them all the same.
std::vector<Task> SurplusForwards(int64_t vid, const std::string& self, const std::string& newMaster,
                                  RoundMasters& masters, uint64_t keep, uint64_t last) {
  std::vector<Task> tasks;
  for (uint64_t i = keep + 1; i <= last; ++i) {
    auto bytes = GetLogFromCacheOrDb(vid, i);
    if (!bytes) {
      Log().Error("changeMasterNode: surplus entry {} of {} unreadable, not re-forwarded: {}", i, vid,
                  bytes.error().message());
      continue;
    }
    go_protos::Log entry;
    if (auto st = entry.Unmarshal(*bytes); !st) {
      Log().Error("changeMasterNode: Error unmarshalling logDataBs {} (entry {} of {})", st.error().message(), i, vid);
      continue;
    }
    if (masters.Of(entry.Round) != self) continue;
    auto msg = common::UnmarshalMessageJson(entry.GetData());
    if (!msg) {
      Log().Error("changeMasterNode: Error unmarshalling MessageBody {} (entry {} of {})", msg.error().message(), i,
                  vid);
      continue;
    }
    if (!msg->Body) {
      Log().Error("changeMasterNode: entry {} of {} has no body, not re-forwarded", i, vid);
      continue;
    }
    Task t;
    t.To = keystore::adapter::base58::Decode(newMaster);
    t.MsgId = MSGID_CLUSTER_FORWARD_MSG;
    t.ClusterId = static_cast<int>(vid);
    t.LogIndex = tools::GetUniqueIndex();
    t.Hash = ReforwardHash(entry);
    tools::Info("旧轮次我是主节点，补数据给新轮次主节点: {} 的消息： {} - {} - {}", newMaster, vid, i, t.Hash);
    go_protos::ForwardMsg fm;
    fm.Vid = vid;
    fm.Message = entry.GetData();
    fm.TaskHash = t.Hash;
    fm.MsgID = msg->Body->MessageId;
    t.Data = fm.Marshal();
    tasks.push_back(std::move(t));
  }
  return tasks;
}

// Re-forwards the surplus after keep to master and then cuts it: every task
// is stored and queued first, the cut last, so a failure loses nothing.
utils::Status CutSurplus(const MasterChangeLinks& l, const std::string& self, DbClusterRecord& c,
                         const std::string& master, RoundMasters& masters, uint64_t keep, uint64_t last) {
  for (const auto& t : SurplusForwards(c.id, self, master, masters, keep, last)) {
    if (auto st = l.queueForward(t); !st) {
      Log().Error("changeMasterNode clustermgr.AddTaskDataToDb error {}", st.error().message());
      return utils::Fail(st.error());
    }
  }
  if (auto st = RemoveLogV2(c.id, keep); !st) {
    Log().Error("我是原来轮次的主节点，删除旧数据失败: {}, myseq: {}, masterSeq: {}", c.id, last, keep);
    return utils::Fail(st.error());
  }
  // The entries appended anew at the cut indexes must reach the members
  // although their hashes were sent before.
  l.forgetCut(c.id, keep, last);
  const TailEntry tail = TailOf(c.id);
  c.SetLogProgress(tail.seq, tail.round);
  return {};
}

}  // namespace

std::string NodeClusterRoundInfoJson(const NodeClusterRoundInfo& r) {
  utils::JsonWriter w;
  w.BeginObject();
  w.Key("Vid").Int(r.Vid);
  w.Key("Round").Int(r.Round);
  if (!r.Master.empty()) w.Key("Master").String(r.Master);
  w.EndObject();
  return w.Take();
}

std::optional<NodeClusterRoundInfo> ParseNodeClusterRoundInfo(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  NodeClusterRoundInfo r;
  if (!ReadJsonInt(j, "Vid", r.Vid) || !ReadJsonInt(j, "Round", r.Round)) return std::nullopt;
  if (auto m = j.find("Master"); m != j.end() && !m->is_null()) {
    if (!m->is_string()) return std::nullopt;
    r.Master = m->get<std::string>();
  }
  return r;
}

namespace {
void PutLe(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint64_t GetLe(std::string_view in) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}
}  // namespace

std::string RoundSeqAnswer(uint64_t seq) {
  std::string out;
  PutLe(out, seq);
  return out;
}

std::string RoundSeqAnswer(const RoundIndex& at) {
  std::string out;
  PutLe(out, at.index);
  PutLe(out, static_cast<uint64_t>(at.round));
  return out;
}

uint64_t ReadRoundSeqAnswer(const std::optional<std::string>& reply) {
  if (!reply || reply->size() < 8) return 0;
  return GetLe(*reply);
}

RoundSeqReply ReadRoundSeqReply(const std::optional<std::string>& reply) {
  RoundSeqReply r;
  r.at.index = ReadRoundSeqAnswer(reply);
  if (reply && reply->size() >= 16) {
    r.at.round = static_cast<int64_t>(GetLe(std::string_view(*reply).substr(8)));
    r.known = true;
  }
  return r;
}

utils::Result<RoundIndex> SharedIndexOfRound(int64_t vid, int64_t round, const std::string& master) {
  if (round == 0) return LastIndexUpToRound(vid, std::numeric_limits<int64_t>::max());
  int64_t upTo = round;
  if (!master.empty()) {
    // This node's entries of the round are another master's: another
    // history of the same round number, shared with the asker only below it.
    const std::string mine = GetClusterRoundMasterWithFileStore(vid, round);
    if (!mine.empty() && mine != master) upTo = round - 1;
  }
  return LastIndexUpToRound(vid, upTo);
}

ReconcileLog MakeReconcileLog(std::string selfId, MasterChangeLinks links, std::stop_token stop) {
  return [self = std::move(selfId), l = WithDefaults(std::move(links)), stop = std::move(stop)](
             DbClusterRecord& c, const std::string& newMaster, const std::string& roundMaster, int64_t myRound,
             uint64_t mySeq) -> utils::Result<uint64_t> {
    // An empty log has nothing the new master could lack.
    if (mySeq == 0) return mySeq;
    const std::string to = keystore::adapter::base58::Decode(newMaster);
    RoundMasters masters(c.id);
    masters.Know(myRound, roundMaster);
    // Unanswered, the log stays as it is, and entries of this node's
    // requests the new master lacks stay here, never re-forwarded, until
    // the new master appends at their indexes; a later question unanswered
    // takes the shared part for shorter than it is, and re-forwards what the
    // new master holds. Each is asked again.
    // A question left for the stop makes the walk's answer partial: the
    // log stays as it stands then, as when the first one goes unasked.
    bool stopped = false;
    const auto answer = LastSharedIndex(c.id, myRound, masters, [&](const NodeClusterRoundInfo& q)
                                                                    -> std::optional<RoundSeqReply> {
      constexpr int tries = kRoundSeqTries;
      for (int attempt = 1;; ++attempt) {
        // A stopping host asks nothing: a question would wait out its
        // answer time, and the answer would go unused.
        if (stop.stop_requested()) {
          stopped = true;
          return std::nullopt;
        }
        auto reply = l.ask(MSGID_CLUSTERLOG_GET_ROUND_SEQ, to, NodeClusterRoundInfoJson(q), l.roundSeqWait);
        if (reply) return ReadRoundSeqReply(*reply);
        Log().Error("changeMasterNode get master round seq send p2p: {}, {}, {}, err :{} ({} of {})", c.id, q.Round,
                    newMaster, reply.error().message(), attempt, tries);
        if (attempt >= tries) return std::nullopt;
        // A stopping host asks no more.
        if (!utils::SleepFor(stop, l.retryPause)) {
          stopped = true;
          return std::nullopt;
        }
      }
    });
    if (!answer || stopped) return mySeq;
    const uint64_t masterSeq = answer->at.index;
    // Only a full answer tells "nothing in common" (0) from "unknown".
    if (masterSeq == 0 && !answer->known) return mySeq;
    if (masterSeq >= mySeq) return mySeq;
    Log().Error("我是原轮次主节点，新注解在原轮次seq与我不匹配,删除本地多余的seq, vid:{}, masterNode: {}, round: {}, myseq: {}, masterSeq: {}",
                c.id, newMaster, myRound, mySeq, masterSeq);
    if (auto st = CutSurplus(l, self, c, newMaster, masters, masterSeq, mySeq); !st) return utils::Fail(st.error());
    return masterSeq;
  };
}

RepairLog MakeRepairLog(std::string selfId, MasterChangeLinks links) {
  return [self = std::move(selfId), l = WithDefaults(std::move(links))](
             DbClusterRecord& c, const std::string& master, uint64_t keep) -> utils::Status {
    const TailEntry tail = TailOf(c.id);
    if (tail.seq <= keep) return {};
    Log().Error("vid:{} log diverges from master {} after {}: entries {}..{} re-forwarded where taken here and cut",
                c.id, master, keep, keep + 1, tail.seq);
    RoundMasters masters(c.id);
    return CutSurplus(l, self, c, master, masters, keep, tail.seq);
  };
}

std::optional<std::string> ProvenClusterNode(const RaftClusterManager& m, const rive2duraz::engine::Packet& p,
                                             const rive2duraz::message_center::Message& msg, std::string_view handler) {
  const std::string& sender = msg.Head.GetSender();
  const std::string senderId = sender.empty() ? std::string() : keystore::adapter::base58::Encode(sender);
  const auto nodes = m.RaftNodes();
  const bool known = !senderId.empty() && senderId != m.SelfId() &&
                     std::any_of(nodes.begin(), nodes.end(), [&](const RaftNode& n) { return n.Id == senderId; });
  if (!rive2duraz::message_center::SenderProven(p, msg) || !known) {
    Log().Error("{}: sender {} is not a known cluster node", handler, senderId);
    return std::nullopt;
  }
  if (!msg.Body || !msg.Body->Content || msg.Body->Content->empty()) {
    Log().Error("{}: empty content from {}", handler, senderId);
    return std::nullopt;
  }
  return senderId;
}

std::optional<std::string> HandleRoundSeq(RaftClusterManager& m, const rive2duraz::engine::Packet& p,
                                          const rive2duraz::message_center::Message& msg) {
  auto sender = ProvenClusterNode(m, p, msg, "getRoundSeqHandler");
  if (!sender) return std::nullopt;
  auto req = ParseNodeClusterRoundInfo(*msg.Body->Content);
  if (!req || !m.Record(req->Vid)) {
    Log().Error("getRoundSeqHandler: json.Unmarshal NodeClusterRoundInfo failed from {}", *sender);
    return std::nullopt;
  }
  auto at = SharedIndexOfRound(req->Vid, req->Round, req->Master);
  if (!at) {
    // Unanswered: an asker must not take an unreadable log for an empty one.
    Log().Error("getRoundSeqHandler vid: {}, round: {}, from: {}: log unreadable: {}", req->Vid, req->Round, *sender,
                at.error().message());
    return std::nullopt;
  }
  tools::Info("getRoundSeqHandler vid: {}, round: {}, master: {}, seq: {}, from: {}", req->Vid, req->Round,
              req->Master, at->index, *sender);
  return RoundSeqAnswer(*at);
}

void roundSeqHandler(rive2duraz::engine::Controller*, const rive2duraz::engine::Packet& p,
                     rive2duraz::message_center::Message& msg) {
  auto m = std::dynamic_pointer_cast<RaftClusterManager>(GetClusterManager());
  if (!m) return;
  auto reply = HandleRoundSeq(*m, p, msg);
  if (!reply) return;
  auto area = imconfig::GetArea();
  if (!area) {
    Log().Error("getRoundSeqHandler: reply failed: area is nil");
    return;
  }
  if (auto st = area->Messaging().SendP2pReplyMsg(msg, MSGID_CLUSTERLOG_GET_ROUND_SEQ_RECV, *reply); !st) {
    Log().Error("getRoundSeqHandler: reply failed: {}", st.error().message());
  }
}

std::optional<NewMasterTask> HandleNewMasterNode(RaftClusterManager& m, const rive2duraz::engine::Packet& p,
                                                 const rive2duraz::message_center::Message& msg) {
  auto sender = ProvenClusterNode(m, p, msg, "newMasterNodeHandler");
  if (!sender) return std::nullopt;
  auto j = nlohmann::json::parse(*msg.Body->Content, nullptr, false);
  NewMasterTask task;
  std::optional<std::string> data;
  if (!j.is_discarded() && j.is_object()) {
    if (auto h = j.find("Hash"); h != j.end() && h->is_string()) task.hash = h->get<std::string>();
    (void)ReadJsonInt(j, "ClusterId", task.clusterId);
    if (auto d = j.find("Data"); d != j.end() && d->is_string()) data = protort::FromBase64(d->get<std::string>());
  }
  if (task.hash.empty() || !data) {
    Log().Error("newMasterNodeHandler: json.Unmarshal SendTaskData failed from {}", *sender);
    return std::nullopt;
  }
  const std::string takenKey = *sender + "_" + task.hash;
  if (TakenAnnouncements().Get(takenKey)) return task;
  TakenAnnouncements().Add(takenKey, true);
  auto list = nlohmann::json::parse(*data, nullptr, false);
  if (list.is_discarded() || !list.is_array()) {
    // Confirmed all the same: sending it again cannot make it readable.
    Log().Error("newMasterNodeHandler: json.Unmarshal NewMasterNodeMsg failed from {}", *sender);
    return task;
  }
  // Each cluster's changes in list order; a cluster's first change names
  // its place.
  std::vector<std::vector<NewMasterNodeMsg>> byCluster;
  std::unordered_map<int64_t, std::size_t> place;
  for (const auto& e : list) {
    NewMasterNodeMsg nm;
    if (!e.is_object() || !ReadJsonInt(e, "ClusterId", nm.ClusterId) || !ReadJsonInt(e, "LogSeq", nm.LogSeq) ||
        !ReadJsonInt(e, "Round", nm.Round)) {
      Log().Error("newMasterNodeHandler: bad NewMasterNodeMsg from {}", *sender);
      continue;
    }
    if (auto id = e.find("MasterNodeId"); id != e.end() && id->is_string()) nm.MasterNodeId = id->get<std::string>();
    // A node announces only itself: another's mastership needs its own word.
    if (nm.MasterNodeId != *sender) {
      Log().Error("newMasterNodeHandler: {} announced {} as master of {}, dropped", *sender, nm.MasterNodeId,
                  nm.ClusterId);
      continue;
    }
    if (!m.Record(nm.ClusterId)) {
      Log().Error("newMasterNodeHandler: no cluster {} from {}", nm.ClusterId, *sender);
      continue;
    }
    auto [it, fresh] = place.try_emplace(nm.ClusterId, byCluster.size());
    if (fresh) byCluster.emplace_back();
    byCluster[it->second].push_back(std::move(nm));
  }
  const auto change = [&m](const std::vector<NewMasterNodeMsg>& changes) {
    for (const NewMasterNodeMsg& nm : changes) {
      DbClusterRecord* c = m.Record(nm.ClusterId);
      const TailEntry mine = TailOf(nm.ClusterId);
      auto kept = m.ChangeMaster(nm.ClusterId, nm.MasterNodeId, nm.Round, mine.round, mine.seq);
      // Recorded (a failed reconciliation records it all the same): what
      // this node queued for the members as master is the new master's now.
      // Unless a later change came first: this node may have won the next
      // round since and queued its catch-up and appends, both under the
      // cluster's order lock, which the check below runs under (the round
      // stays through an online check that sets the master aside). It takes
      // only the record's view lock, whose holders wait on nothing.
      if (c->MasterNodeId() == nm.MasterNodeId) {
        if (auto addLog = GetTaskManagers().AddLog) {
          addLog->ForgetMastered(nm.ClusterId, [&] {
            const ClusterView now = c->View();
            return now.round == nm.Round && now.masterNodeId != m.SelfId();
          });
        }
      }
      if (!kept) {
        Log().Error("newMasterNodeHandler vid:{} master:{} round:{} err: {}", nm.ClusterId, nm.MasterNodeId,
                    nm.Round, kept.error().message());
        continue;
      }
      const TailEntry after = TailOf(nm.ClusterId);
      c->SetLogProgress(std::max(nm.LogSeq, after.seq), after.round);
    }
  };
  if (byCluster.size() <= 1) {
    for (const auto& changes : byCluster) change(changes);
    return task;
  }
  // A change may wait up to 10 s for the new master's answer: the clusters
  // of a list change side by side (a cluster's own changes stay in order),
  // and the list is confirmed once all are done.
  std::atomic<std::size_t> next{0};
  utils::TaskGroup workers;
  for (std::size_t w = 0; w < std::min(byCluster.size(), kParallelMasterChanges); ++w) {
    workers.Go([&] {
      for (std::size_t i = next.fetch_add(1); i < byCluster.size(); i = next.fetch_add(1)) change(byCluster[i]);
    });
  }
  workers.Wait();
  return task;
}

void newMasterNodeHandler(rive2duraz::engine::Controller*, const rive2duraz::engine::Packet& p,
                          rive2duraz::message_center::Message& msg) {
  auto m = std::dynamic_pointer_cast<RaftClusterManager>(GetClusterManager());
  if (!m) return;
  // The session's proof is read here; the change itself may wait up to 10 s
  // for the new master's answer, which must not queue behind it.
  if (!ProvenClusterNode(*m, p, msg, "newMasterNodeHandler")) return;
  utils::RunGuarded([m, msg] {
    auto task = HandleNewMasterNode(*m, rive2duraz::engine::Packet{}, msg);
    if (!task) return;
    (void)ConfirmForwardedTask(imconfig::GetArea(), msg.Head.GetSender(), task->hash, COMMON_TASK);
  });
}

void syncLogToNewMasterNode(const RaftClusterManager& m, int64_t vid, const MasterChangeLinks& links,
                            std::stop_token stop) {
  auto addLog = GetTaskManagers().AddLog;
  if (!addLog) return;
  const MasterChangeLinks l = WithDefaults(links);
  const auto ask = [&](const std::string& member, const NodeClusterRoundInfo& q) -> std::optional<RoundSeqReply> {
    // A stopped catch-up asks nothing: the question would hold up the
    // election that waits for it, and the member is caught up by the next.
    if (stop.stop_requested()) return std::nullopt;
    auto reply = l.ask(MSGID_CLUSTERLOG_GET_ROUND_SEQ, keystore::adapter::base58::Decode(member),
                       NodeClusterRoundInfoJson(q), l.roundSeqWait);
    if (!reply) {
      Log().Error("syncLogToNewMasterNode vid:{} member:{} err: {}", vid, member, reply.error().message());
      return std::nullopt;
    }
    return ReadRoundSeqReply(*reply);
  };
  RoundMasters masters(vid);
  // A member whose place went unanswered is skipped, and every entry
  // appended later reaches it past a gap, which it confirms unstored: it
  // would lack them until the next master change. It is asked again, a few
  // times, while it is online and this node masters vid.
  std::set<std::string> only;  // empty: every member
  for (int attempt = 1;; ++attempt) {
    std::set<std::string> unanswered;
    const uint64_t myLast = TailOf(vid).seq;
    addLog->SyncMembers(vid, [&](const std::string& member) -> std::optional<uint64_t> {
      if (!only.empty() && !only.contains(member)) return std::nullopt;
      if (!m.IsOnlineNode(member)) return std::nullopt;
      const auto last = ask(member, {vid, 0, ""});
      if (!last) {
        unanswered.insert(member);
        return std::nullopt;
      }
      const uint64_t have = last->at.index;
      // Whether the member's entries up to there are this node's: asked by
      // the round (and its master) of this node's entry at that index.
      const uint64_t mine = std::min(have, myLast);
      if (mine == 0 || !last->known) return have;
      auto read = ReadLogFromCacheOrDb(vid, mine);
      if (!read) {
        Log().Error("syncLogToNewMasterNode vid:{}: entry {} unreadable, member {} taken at {}", vid, mine, member,
                    have);
        return have;
      }
      const go_protos::Log& entry = *read;
      const auto shared = LastSharedIndex(vid, entry.Round, masters,
                                          [&](const NodeClusterRoundInfo& q) { return ask(member, q); });
      if (!shared) {
        unanswered.insert(member);
        return std::nullopt;
      }
      if (!shared->known) return have;
      const uint64_t at = shared->at.index;
      if (at < have) {
        Log().Error("syncLogToNewMasterNode vid:{}: member {} holds {} but shares only {}: the rest goes again", vid,
                    member, have, at);
      }
      return std::min(have, at);
    });
    if (unanswered.empty() || attempt >= kRoundSeqTries || stop.stop_requested()) return;
    const DbClusterRecord* c = m.Record(vid);
    if (!c || !c->isMaster(m.SelfId())) return;
    Log().Error("syncLogToNewMasterNode vid:{}: {} unanswered, asked again ({} of {})", vid,
                fmt::join(unanswered, " "), attempt + 1, kRoundSeqTries);
    // A stopped election waits for its catch-ups: a stop asks no more.
    if (!utils::SleepFor(stop, l.retryPause)) return;
    only = std::move(unanswered);
  }
}

}  // namespace zelbim::clustermgr
