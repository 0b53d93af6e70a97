// The routed pipeline: requests that the messaging cluster serves go to the
// master of the virtual cluster that owns them. The master appends a request
// to its cluster's log and runs the request's consumer; any other node
// forwards it to the master as a cluster task. Only ids with an entry in the
// consumer table (common_map) are routed; the others are dropped with one
// error line.
//
// The handlers keep no state; the routes are set by the host before its
// handlers run and read from any task.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "zelbim/chat/common/handler.h"
#include "zelbim/clustermgr/task.h"
#include "zelbim/protos/msg_ids.h"
#include "zelbim/protos/task_info.pb.h"

namespace zelbim::chat::common {

using namespace zelbim::msgid;  // the service's message ids

inline constexpr uint64_t MSGID_CLUSTER_FORWARD_MSG = 24020;

inline const utils::Error& kErrNoClusterLog = ::utils::ErrorConstant("cluster log is nil");
inline const utils::Error& kErrNoForwardManager = ::utils::ErrorConstant("forward task manager is nil");

// What routing needs of the cluster. Every member may be null: no log means
// an append fails, no forward manager means a forward fails, no round is 0,
// no self id means the area's own id, no spawn means a guarded pool task.
struct PipelineRoutes {
  // Appends the payload to cluster vid's log as its master; the entry.
  std::function<utils::Result<go_protos::Log>(int64_t vid, uint64_t msgId, std::string_view payload, int64_t round)>
      masterAddLog;
  // Replicates an appended entry to the cluster's other members.
  std::function<void(const go_protos::Log& entry)> forwardMsgMgr;
  // Stores and queues a forward task for the master.
  std::function<utils::Status(const clustermgr::Task& t)> addForwardTask;
  // The current round of cluster vid.
  std::function<int64_t(int64_t vid)> round;
  // This node's id (Base58 text).
  std::function<std::string()> selfId;
  // Runs a forward step in the background.
  std::function<void(std::function<void()>)> spawn;
  // The forwarded tasks taken, by "<sender>_<task hash>", where a restart
  // finds them: a sender whose confirmation was lost with this node's
  // process sends the task again, and the request must not be logged or
  // passed on a second time. A task is marked before it is taken and the
  // mark taken back when taking it fails. Each none: only this process
  // remembers.
  std::function<utils::Result<bool>(std::string_view key)> wasTaken;
  std::function<utils::Status(std::string_view key)> markTaken;
  std::function<utils::Status(std::string_view key)> unmarkTaken;
};
void SetPipelineRoutes(PipelineRoutes r);

// The one handler of the 23 pipeline ids.
void PipelineHandler(Controller* c, const Packet& p, Message& m);

// 23100: decodes a CommonData (a failure is answered under 19998 with the
// error's text) and routes the message by its address without consulting
// the consumer table.
void SingleNodeHandler(Controller* c, const Packet& p, Message& m);

// Routes one request to cluster vid: appended and consumed when this node is
// the cluster's master, forwarded otherwise; nothing without a master. Every
// failure ends in a log line. payload, when given, is m's JSON text already
// made (a request routed to two clusters is written out once).
void processClientMsg(Controller* c, const Packet& p, int64_t vid, Message& m,
                      const std::string* payload = nullptr);

// 24020 from another cluster node, proven by its session: the master of the
// forwarded request's cluster appends the request (its exact JSON), runs its
// consumer (the answer goes to the requester the decoded head names) and
// hands the entry to the members; another node forwards it on to the master
// it knows. Either confirms the task to its sender with {TaskHash, Vid}; with
// no master known the task stays unconfirmed and comes again. A task hash
// taken before, by this process or (through the routes' taken store) an
// earlier one, is only confirmed again.
struct ForwardConfirm {
  std::string taskHash;
  int64_t vid = 0;
};
std::optional<ForwardConfirm> HandleForwardMsg(Controller* c, const Packet& p, Message& m);
// Forgets the forwards this process took, as a new process starts (tests).
void ForgetTakenForwards();
void forwardMsgHandler(Controller* c, const Packet& p, Message& m);

}  // namespace zelbim::chat::common
