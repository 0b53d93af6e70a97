// A master change as the other nodes of a cluster live it: the old master's
// log brought into line with the new master (the new master's last index of
// a round asked with 24025, the surplus re-forwarded as 24020 tasks and cut),
// the member's answer to 24025, the member's handling of an announced master
// (24019), and the new master's catch-up of its members.
//
// Plain functions over the installed manager and logs; safe from any task.
// The handlers run in their message's task and may wait on the network.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "rive2duraz/engine/packet.h"
#include "rive2duraz/message_center/message.h"
#include "utils/error.h"
#include "zelbim/clustermgr/cluster_log.h"
#include "zelbim/clustermgr/raft_cluster_manager.h"
#include "zelbim/clustermgr/task.h"

namespace rive2duraz::engine {
class Controller;
}

namespace zelbim::clustermgr {

inline constexpr uint64_t MSGID_CLUSTERLOG_GET_ROUND_SEQ = 24025;
// The answer's id (the request's names the answering handler).
inline constexpr uint64_t MSGID_CLUSTERLOG_GET_ROUND_SEQ_RECV = 24026;
inline constexpr std::chrono::seconds kRoundSeqWait{10};
// A 24025 question left unanswered is asked this often in all, the pause
// between: an answer missed for a moment (a loaded host, a session being
// made again) must not leave two logs different for good.
inline constexpr int kRoundSeqTries = 3;
inline constexpr std::chrono::seconds kRoundSeqPause{1};
// Clusters of one announcement list changing master at once.
inline constexpr std::size_t kParallelMasterChanges = 64;

struct NodeClusterRoundInfo {
  int64_t Vid = 0;
  int64_t Round = 0;
  // The master of Round as the asker knows it; empty: unknown. Two sides of
  // a split may take the same round number, and only the master tells the
  // two histories apart.
  std::string Master;
};
// {"Vid":…,"Round":…} with "Master":… after them when it is known (a
// reader that does not know the key skips it).
std::string NodeClusterRoundInfoJson(const NodeClusterRoundInfo& r);
std::optional<NodeClusterRoundInfo> ParseNodeClusterRoundInfo(std::string_view json);
// The 24025 answer as a reader of the first 8 bytes takes it: the index,
// little-endian.
std::string RoundSeqAnswer(uint64_t seq);
// The full answer: the index, then the round of its entry (8 bytes
// little-endian). A reader of the first 8 bytes ignores the round; its
// presence says that the index is known, so that 0 means "nothing in
// common" rather than "unknown".
std::string RoundSeqAnswer(const RoundIndex& at);
// The first 8 bytes little-endian; none or fewer bytes read as 0.
uint64_t ReadRoundSeqAnswer(const std::optional<std::string>& reply);
struct RoundSeqReply {
  RoundIndex at;
  bool known = false;  // a full answer; else index 0 is unknown
};
RoundSeqReply ReadRoundSeqReply(const std::optional<std::string>& reply);
// What a member answers to 24025 for vid: round 0 asks for its last entry;
// otherwise the last index it shares with the asker's history of round:
// the highest whose round is at most round, or below round when this
// node's master of round is known and is not master.
utils::Result<RoundIndex> SharedIndexOfRound(int64_t vid, int64_t round, const std::string& master);

struct MasterChangeLinks {
  // Sends body under msgId to the raw address and waits up to wait for the
  // answer (none or empty: no answer). By default through the area.
  using Ask = std::function<utils::Result<std::optional<std::string>>(
      uint64_t msgId, const std::string& to, std::string_view body, std::chrono::nanoseconds wait)>;
  Ask ask = nullptr;
  std::chrono::nanoseconds roundSeqWait = kRoundSeqWait;
  std::chrono::nanoseconds retryPause = kRoundSeqPause;
  // Persists and queues a 24020 task; by default the forward manager's.
  std::function<utils::Status(const Task& t)> queueForward = nullptr;
  // The log of vid was cut from oldLast back to last: the members' sent
  // records of the cut indexes go; by default the add-log manager's.
  std::function<void(int64_t vid, uint64_t last, uint64_t oldLast)> forgetCut = nullptr;
};

// The reconciliation a master change runs for a foreign new master (each
// of its questions asked kRoundSeqTries times in all while unanswered). The
// surplus is re-forwarded first and cut only once every task is queued: a
// failure to queue returns its error and cuts nothing. Surplus entries of a
// round this node was master of are re-forwarded; an unreadable one is
// logged with its index. Once stop is requested no question is asked, and
// a pause before one ends at once: the question stays unanswered (the log
// as it stands).
ReconcileLog MakeReconcileLog(std::string selfId, MasterChangeLinks links, std::stop_token stop = {});
// The repair of a member whose log the master's entries showed to diverge:
// its tail after keep is re-forwarded and cut the same way.
RepairLog MakeRepairLog(std::string selfId, MasterChangeLinks links);

// The sender of msg as Base58 when it is a configured cluster node (not
// this node) whose session proved it; none otherwise, with an error line
// naming the handler.
std::optional<std::string> ProvenClusterNode(const RaftClusterManager& m, const rive2duraz::engine::Packet& p,
                                             const rive2duraz::message_center::Message& msg, std::string_view handler);

// 24025 as a member takes it: the 8-byte answer, or none when dropped.
std::optional<std::string> HandleRoundSeq(RaftClusterManager& m, const rive2duraz::engine::Packet& p,
                                          const rive2duraz::message_center::Message& msg);
void roundSeqHandler(rive2duraz::engine::Controller* c, const rive2duraz::engine::Packet& p,
                     rive2duraz::message_center::Message& msg);

// 24019 (a common task's SendTaskData): each announced master, which must be
// the sender, recorded with this node's last entry, the cluster's known
// progress updated. Different clusters of a list change side by side (at
// most kParallelMasterChanges at once), one cluster's in list order; returns
// once all are done. The task's hash to confirm, or none when dropped.
struct NewMasterTask {
  std::string hash;
  int64_t clusterId = 0;
};
std::optional<NewMasterTask> HandleNewMasterNode(RaftClusterManager& m, const rive2duraz::engine::Packet& p,
                                                 const rive2duraz::message_center::Message& msg);
// Confirms with 24023 {Hash, -1000} through the area.
void newMasterNodeHandler(rive2duraz::engine::Controller* c, const rive2duraz::engine::Packet& p,
                          rive2duraz::message_center::Message& msg);

// The new master's catch-up of vid: each other member is asked its last
// index (24025, round 0), then the last index it shares with this node's
// history of the round of this node's entry there (its tail may be another
// history: a master that died before replicating, the other side of a
// split), and gets the entries after that one, in order, ahead of any new
// entry. An entry it holds otherwise is a divergence it repairs. A member
// that leaves a question unanswered is asked again (kRoundSeqTries in all)
// while it is online, this node masters vid and stop is not requested.
void syncLogToNewMasterNode(const RaftClusterManager& m, int64_t vid, const MasterChangeLinks& links,
                            std::stop_token stop = {});

}  // namespace zelbim::clustermgr
