#include "host/cluster_tasks.h"

#include "rive2duraz/area.h"
#include "utils/task_pool.h"
#include "zelbim/chat/common/pipeline_handler.h"
#include "zelbim/clustermgr/cluster_log.h"
#include "zelbim/clustermgr/cluster_manager.h"
#include "zelbim/clustermgr/forward.h"
#include "zelbim/clustermgr/p2p_handler.h"
#include "zelbim/clustermgr/p2p_task_db.h"

namespace overlay_host {

void StartClusterTasks(rive2duraz::Area& area) {
  auto managers = zelbim::clustermgr::NewTaskManagers();
  zelbim::clustermgr::SetTaskManagers(managers);
  // Routed requests: the master logs and consumes them, then hands the entry
  // to the other members; any other node forwards them to the master.
  zelbim::chat::common::PipelineRoutes routes;
  routes.masterAddLog = zelbim::clustermgr::MasterAddLog;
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
  zelbim::chat::common::SetPipelineRoutes(std::move(routes));
  area.MessageCenter().router().Register(zelbim::clustermgr::MSGID_CLUSTERLOG_DELETE_COMMON_TASK,
                                         zelbim::clustermgr::deleteP2pSendTaskHandler, false);
  // Tasks stored by an earlier run were never confirmed: queue them again.
  utils::RunGuarded([managers] {
    for (const auto& m : {managers.Forward, managers.Transfer, managers.AddLog, managers.Common}) {
      m->ReloadAllClusters();
    }
  });
}

}  // namespace overlay_host
