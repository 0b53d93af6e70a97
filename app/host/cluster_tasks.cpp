#include "host/cluster_tasks.h"

#include "rive2duraz/area.h"
#include "rive2duraz/engine/log.h"
#include "utils/task_pool.h"
#include "zelbim/chat/common/pipeline_handler.h"
#include "zelbim/clustermgr/cluster_log.h"
#include "zelbim/clustermgr/cluster_manager.h"
#include "zelbim/clustermgr/forward.h"
#include "zelbim/clustermgr/p2p_handler.h"
#include "zelbim/clustermgr/election.h"
#include "zelbim/clustermgr/master_change.h"
#include "zelbim/clustermgr/p2p_task_db.h"
#include "zelbim/clustermgr/raft_cluster_manager.h"
#include "zelbim/common_map/func_map.h"
#include "zelbim/imdb/db/db.h"

namespace overlay_host {

void StartClusterTasks(rive2duraz::Area& area) {
  auto managers = zelbim::clustermgr::NewTaskManagers();
  zelbim::clustermgr::SetTaskManagers(managers);
  // Routed requests: the master logs and consumes them, then hands the entry
  // to the other members; any other node forwards them to the master.
  zelbim::chat::common::PipelineRoutes routes;
  // Appended only while this node still masters the cluster, in the round
  // it masters it in: a master change waits for the appends under way.
  routes.masterAddLog = [](int64_t vid, uint64_t msgId, std::string_view data,
                           int64_t) -> utils::Result<go_protos::Log> {
    auto m = std::dynamic_pointer_cast<zelbim::clustermgr::RaftClusterManager>(
        zelbim::clustermgr::GetClusterManager());
    if (!m) return utils::Fail(zelbim::clustermgr::kErrNotClusterMaster);
    return m->AppendAsMaster(vid, msgId, data);
  };
  routes.round = [](int64_t vid) -> int64_t {
    auto m = zelbim::clustermgr::GetClusterManager();
    auto c = m ? m->Cluster(vid) : std::nullopt;
    return c ? c->round : 0;
  };
  routes.forwardMsgMgr = [addLog = managers.AddLog](const go_protos::Log& entry) { addLog->ForwardMsgMgr(entry); };
  routes.addForwardTask = [forward = managers.Forward](const zelbim::clustermgr::Task& t) {
    return forward->AddTaskDataToDbV2(t);
  };
  routes.spawn = [](std::function<void()> step) { utils::RunGuarded(std::move(step)); };
  // The forwards taken, in the task store beside the tasks: a sender whose
  // confirmation died with this process sends the task to the next one.
  namespace cm = zelbim::clustermgr;
  const auto store = [] { return zelbim::imdb::db::GetDB(cm::kTaskStoreAddr); };
  routes.wasTaken = [store](std::string_view key) { return cm::ForwardTaken(store(), key); };
  routes.markTaken = [store](std::string_view key) { return cm::MarkForwardTaken(store(), key); };
  routes.unmarkTaken = [store](std::string_view key) { return cm::UnmarkForwardTaken(store(), key); };
  zelbim::chat::common::SetPipelineRoutes(std::move(routes));
  auto& router = area.MessageCenter().router();
  router.Register(cm::MSGID_CLUSTERLOG_DELETE_COMMON_TASK, cm::deleteP2pSendTaskHandler, false);
  // Between the cluster's nodes: votes, announced masters, a round's last
  // index, forwarded requests and the entries the master hands over.
  router.Register(cm::MSGID_CLUSTER_RAFT_VOTE, cm::raftVoteHandler, false);
  router.Register(cm::MSGID_CLUSTER_NEW_MASTER_NODE, cm::newMasterNodeHandler, false);
  router.Register(cm::MSGID_CLUSTERLOG_GET_ROUND_SEQ, cm::roundSeqHandler, false);
  router.Register(cm::MSGID_CLUSTER_RAFT_VOTE_RECV, cm::clusterReplyHandler, false);
  router.Register(cm::MSGID_CLUSTERLOG_GET_ROUND_SEQ_RECV, cm::clusterReplyHandler, false);
  router.Register(zelbim::chat::common::MSGID_CLUSTER_FORWARD_MSG, zelbim::chat::common::forwardMsgHandler, false);
  router.Register(cm::MSGID_CLUSTERLOG_NOTIFY_MEMBER_SAVE, cm::transferLogHandler, false);
  // A member's database follows the log: it applies each stored entry.
  cm::SetMemberApply([](const go_protos::Log& entry) {
    if (auto r = zelbim::common_map::ApplyLogEntry(entry, false); !r) {
      rive2duraz::engine::Log().Error("transferLogHandler: apply {} - {} failed: {}", entry.VirtualNode, entry.Index,
                                      r.error().message());
    }
  });
  // Tasks stored by an earlier run were never confirmed: queue them again.
  utils::RunGuarded([managers] {
    for (const auto& m : {managers.Forward, managers.Transfer, managers.AddLog, managers.Common}) {
      m->ReloadAllClusters();
    }
  });
}

}  // namespace overlay_host
