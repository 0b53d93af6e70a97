#include "zelbim/im_client.h"

#include <mutex>
#include <set>

#include "keystore/adapter/keystore_interface.h"
#include "rive2duraz/area.h"
#include "rive2duraz/engine/log.h"
#include "zelbim/chat/api/api.h"
#include "zelbim/chat/handler/device_proxy.h"
#include "zelbim/chat/registration/register.h"
#include "zelbim/clustermgr/cluster_manager.h"
#include "zelbim/group/handler/links.h"
#include "zelbim/group/handler/manager.h"
#include "zelbim/imconfig/area.h"
#include "zelbim/imdb/db/services.h"
#include "zelbim/imdb/group_records.h"
#include "zelbim/tools/debug_log.h"

namespace zelbim {

using rive2duraz::message_center::Message;

const std::array<std::string_view, 29> kServiceShowSet = {
    "pipeline_handler.func1",
    "pipeline_handler.PipelineHandler",
    "pipeline_handler.processClientMsg",
    "pipeline_handler.processServerMsg",
    "handlers.LogMonitor",
    "handlers.LogMonitorHandler",
    "handlers.NotifyMasterOk",
    "clusterlog.ApplyLog",
    "clusterlog.AddLog",
    "clusterlog.Confirmed",
    "clusterlog.AddMsgToTempLogDB",
    "logdb.saveLog",
    "sort_cache.AddLogToCache",
    "sync.runSyncTask",
    "templog_db.saveToLogDb",
    "p2p_handler.transferLogHandler",
    "p2p_handler.confirmLogCacheRecvHandler",
    "p2p_handler.deleteP2pSendTaskHandler",
    "p2p_handler.dealLogHandler",
    "require.AddRequire",
    "p2p_task_db.sendTaskDataToPusher",
    "p2p_task_db.getTaskDbKey",
    "p2p_task_db.getTaskIndexKey",
    "p2p_task_db.AddTaskDataToDb",
    "p2p_task_db.DelTaskDataForDb",
    "dbcluster.changeMasterNode",
    "message.sendMsgNew",
    "message_push.SendOneMsg",
    "message_push.pushMessage",
};

namespace {

// Load-time defaults, before anything of the service runs.
const bool kLoaded = [] {
  for (std::string_view e : kServiceShowSet) tools::AddShowMethod(e);
  rive2duraz::engine::Log().SetLevel(rive2duraz::engine::kLevelInfo);
  return true;
}();

// The stores' links to the overlay, through the area held in imconfig.
class DeviceQuery final : public imdb::db::DeviceRecordQuery {
 public:
  utils::Result<std::optional<bean::DisConnectProxyMsg>> GetUserInfoDev(const bean::DisConnectProxyMsg& req) override {
    return chat::api::GetUserInfoDev(req);
  }
};

class AreaOnline final : public imdb::db::OnlineCheck {
 public:
  bool CheckProxyClientIsOnline(std::string_view addr, std::string_view machineId) override {
    auto area = imconfig::GetArea();
    return area && area->CheckProxyClientIsOnline(std::string(addr), std::string(machineId));
  }
};

class AnnounceLinks final : public imdb::OfficialIdAnnounceLinks {
 public:
  std::optional<std::vector<imdb::RaftNode>> RaftNodes() override { return clustermgr::GetRaftNodes(); }
  imdb::AddressNet OwnProxyId() override { return imconfig::ProxyId(); }
  utils::Result<std::optional<std::string>> SendP2pMsgProxyWaitRequest(
      uint64_t msgId, const imdb::AddressNet& to, const std::optional<imdb::AddressNet>& toProxy,
      const imdb::AddressNet& fromProxy,
      std::string_view content, std::chrono::milliseconds timeout) override {
    auto area = imconfig::GetArea();
    if (!area) return utils::Fail(chat::api::kErrAreaNil);
    auto r = area->Messaging().SendP2pMsgProxyWaitRequest(msgId, to, toProxy.value_or(""), fromProxy, content,
                                                          timeout);
    if (!r.err) return utils::Fail(r.err.error());
    return std::move(r.reply);
  }
};

void ConnectStores() {
  // Live for the process: stores may still ask them while it exits.
  static auto* const query = new DeviceQuery();
  static auto* const online = new AreaOnline();
  imdb::db::SetDeviceRecordQuery(query);
  imdb::db::SetOnlineCheck(online);
  imdb::SetOfficialIdAnnounceLinks(std::make_shared<AnnounceLinks>());
}

// The group handlers' replies and image repairs, and their registry with
// the process defaults before any handler makes it.
void ConnectGroupHandlers() {
  group::handler::SetReplySender([](const Message& req, uint64_t id, std::string_view content) -> utils::Status {
    auto area = imconfig::GetArea();
    if (!area) return utils::Fail(chat::api::kErrAreaNil);
    return area->Messaging().SendP2pReplyMsg(req, id, content);
  });
  group::handler::SetImageRepairApi(chat::api::ImageRepirApi);
  (void)group::handler::ConfigureRegistry({});
}

// Areas already started, so a second call changes nothing.
bool FirstStart(const std::shared_ptr<rive2duraz::Area>& area) {
  static std::mutex mu;
  static std::set<std::weak_ptr<rive2duraz::Area>, std::owner_less<std::weak_ptr<rive2duraz::Area>>> started;
  std::lock_guard lock(mu);
  return started.insert(area).second;
}

}  // namespace

void RegisterIMClient(const std::shared_ptr<rive2duraz::Area>& area,
                      std::shared_ptr<keystore::adapter::KeystoreInterface> keys, std::string imPwd) {
  (void)kLoaded;
  if (!area || !FirstStart(area)) return;
  imconfig::SetArea(area);
  chat::handler::SetNodeKeys(std::move(keys), std::move(imPwd));
  ConnectStores();
  ConnectGroupHandlers();
  if (!area->WaitAutonomyFinish(area->Stop())) return;  // the area ended first
  chat::registration::RegisterHandler();
  chat::registration::RegisterGroupHandler();
  tools::Info("################### ver 1");
}

}  // namespace zelbim
