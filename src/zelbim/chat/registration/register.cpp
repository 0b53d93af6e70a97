#include "zelbim/chat/registration/register.h"

#include <array>

#include "rive2duraz/area.h"
#include "zelbim/chat/common/pipeline_handler.h"
#include "zelbim/chat/common/reply_receivers.h"
#include "zelbim/chat/handler/handlers.h"
#include "zelbim/chat/handler/backup_tasks.h"
#include "zelbim/chat/handler/common_data.h"
#include "zelbim/chat/handler/device_proxy.h"
#include "zelbim/chat/handler/login_files.h"
#include "zelbim/group/handler/handlers.h"
#include "zelbim/imconfig/area.h"

namespace zelbim::chat::registration {
namespace {

namespace gh = group::handler;
namespace ch = chat::handler;
namespace cc = chat::common;
constexpr Via S = Via::kSearchSuper;
constexpr Via R = Via::kRouter;

constexpr std::array<Registration, 59> kHandlers = {{
    {700, S, "PipelineHandler", cc::PipelineHandler},
    {7022, S, "UserBackupFile", ch::UserBackupFile},
    {701, S, "GetUserInfo", ch::GetUserInfo},
    {7013, S, "GetUserDev", ch::GetUserDev},
    {702, R, "GetUserInfo_recv", cc::GetUserInfo_recv},
    {7011, S, "GetUserInfoOnly", ch::GetUserInfoOnly},
    {7021, R, "GetUserInfoOnly_recv", cc::GetUserInfoOnly_recv},
    {706, S, "PipelineHandler", cc::PipelineHandler},
    {7061, R, "SendmsghandlerRecv", cc::SendmsghandlerRecv},
    {7062, S, "PipelineHandler", cc::PipelineHandler},
    {23004, S, "AuthorizedLogin", ch::AuthorizedLogin},
    {70711, S, "GetNodeId", ch::GetNodeId},
    {70712, S, "GetNodeIdRecv", cc::GetNodeIdRecv},
    {7004, S, "PipelineHandler", cc::PipelineHandler},
    {7005, S, "GetAddrData_H1", ch::GetAddrData_H1},
    {7009, S, "GetFriendLocalVersion", ch::GetFriendLocalVersion},
    {70021, S, "GetAddrDataRecv_H", cc::GetAddrDataRecv_H},
    {7090, S, "PipelineHandler", cc::PipelineHandler},
    {7093, S, "PipelineHandler", cc::PipelineHandler},
    {7095, S, "PipelineHandler", cc::PipelineHandler},
    {7094, S, "PipelineHandler", cc::PipelineHandler},
    {70901, S, "GetAddrDataRecv_H", cc::GetAddrDataRecv_H},
    {7300, S, "SetUserProxy", ch::SetUserProxy},
    {7301, S, "GetUserFriendVer", ch::GetUserFriendVer},
    {7200, S, "RecDisConnectProxy", ch::RecDisConnectProxy},
    {7201, S, "ConnectProxy", ch::ConnectProxy},
    {7202, S, "DevProxySave", ch::DevProxySave},
    {7203, S, "PipelineHandler", cc::PipelineHandler},
    {7204, S, "BindTempProxyAddr", ch::BindTempProxyAddr},
    {7205, S, "SendP2pMsgToNode", ch::SendP2pMsgToNode},
    {7206, S, "SendMediaMsgToNode", ch::SendMediaMsgToNode},
    {7207, S, "SetDeviceNotice", ch::SetDeviceNotice},
    {7208, S, "GetDeviceNotice", ch::GetDeviceNotice},
    {7209, S, "ReportData", ch::ReportData},
    {12000, R, "QPSTest", ch::QPSTest},
    {17000, R, "ScanLogin", ch::ScanLogin},
    {18000, R, "PipelineHandler", cc::PipelineHandler},
    {18001, R, "GetChamberData", ch::GetChamberData},
    {18002, R, "PipelineHandler", cc::PipelineHandler},
    {18003, R, "GetChamberVersionListByVer_H", ch::GetChamberVersionListByVer_H},
    {19001, R, "PipelineHandler", cc::PipelineHandler},
    {19002, R, "FindBindDomain", ch::FindBindDomain},
    {190012, R, "GetBindDomain", ch::GetBindDomain},
    {19003, R, "ImageRepairHandler", ch::ImageRepairHandler},
    {19004, R, "GetUserInfo_recv", cc::GetUserInfo_recv},
    {9997, R, "GetUserInfo_recv", cc::GetUserInfo_recv},
    {19005, R, "PipelineHandler", cc::PipelineHandler},
    {19998, R, "GetUserInfo_recv", cc::GetUserInfo_recv},
    {21004, R, "ReqClientInfoes", ch::ReqClientInfoes},
    {21003, R, "ClearLoginInfo", ch::ClearLoginInfo},
    {70662, R, "GetAllUsers", ch::GetAllUsers},
    {22001, R, "UpdateDelFile", ch::UpdateDelFile},
    {22002, R, "RemoveDelFile", ch::RemoveDelFile},
    {23001, S, "GetAllOnlineClient", ch::GetAllOnlineClient},
    {23002, R, "CloseOnlineMachine", cc::CloseOnlineMachine},
    {23005, R, "CloseOnlineMachineV2", ch::CloseOnlineMachineV2},
    {23333, R, "NotifyMasterOkV2", ch::NotifyMasterOkV2},
    {23100, R, "SingleNodeHandler", cc::SingleNodeHandler},
    {23101, R, "GetCommonData", ch::GetCommonData},
}};

constexpr std::array<Registration, 21> kGroupHandlers = {{
    {80112, S, "GenericGroupRecv", gh::GenericGroupRecv},
    {80114, S, "PipelineHandler", cc::PipelineHandler},
    {8113, S, "PipelineHandler", cc::PipelineHandler},
    {80223, S, "PipelineHandler", cc::PipelineHandler},
    {80134, S, "PipelineHandler", cc::PipelineHandler},
    {8173, S, "PipelineHandler", cc::PipelineHandler},
    {8194, S, "PipelineHandler", cc::PipelineHandler},
    {8195, S, "PipelineHandler", cc::PipelineHandler},
    {8094, S, "PipelineHandler", cc::PipelineHandler},
    {806, S, "GetGroupInfoMsg_H", gh::GetGroupInfoMsg_H},
    {808, S, "GetGroupInfoPic", gh::GetGroupInfoPic},
    {8081, S, "GenericGroupRecv", gh::GenericGroupRecv},
    {4024, S, "GetGroupMemberList", gh::GetGroupMemberList},
    {809, S, "GetIsGroupMembers", gh::GetIsGroupMembers},
    {8092, S, "GetInGroupMembers", gh::GetInGroupMembers},
    {80881, S, "WakeGroupManage", gh::WakeGroupManage},
    {4023, S, "GroupPushRun", gh::GroupPushRun},
    {23007, S, "PipelineHandler", cc::PipelineHandler},
    {23009, S, "PipelineHandler", cc::PipelineHandler},
    {23011, S, "SaveOfficialGroupId", gh::SaveOfficialGroupId},
    {23012, S, "GetOfficialGroupId", gh::GetOfficialGroupId},
}};

void Bind(rive2duraz::Area& area, std::span<const Registration> table) {
  for (const Registration& r : table) {
    if (r.via == Via::kSearchSuper) {
      area.Messaging().Register_search_super(r.id, r.handler);
    } else {
      area.MessageCenter().router().Register(r.id, r.handler, false);
    }
  }
}

// The handler table, then the callbacks at their places in it.
void BindChat(rive2duraz::Area& area) {
  auto& msg = area.Messaging();
  const auto at = [](uint64_t id) {
    for (std::size_t i = 0; i < kHandlers.size(); ++i) {
      if (kHandlers[i].id == id) return i;
    }
    return kHandlers.size();
  };
  const std::span<const Registration> all(kHandlers);
  const std::size_t closed = at(7200);   // the two node-closed callbacks come before 7200
  const std::size_t god = at(7201);      // the became-god callback before 7201
  const std::size_t version = at(23001);  // the version callback before 23001
  Bind(area, all.subspan(0, closed));
  msg.Register_nodeClosedCallback(ch::DisConnectProxy);
  msg.Register_nodeClosedCallback2(ch::OffConnectProxy);
  Bind(area, all.subspan(closed, god - closed));
  msg.Register_nodeBeenGodAddrCallback(ch::UpdateUserProxy);
  Bind(area, all.subspan(god, version - god));
  msg.Register_versionCallback(ch::IsAreaVersionUpdate);
  Bind(area, all.subspan(version));
}

}  // namespace

std::span<const Registration> HandlerTable() { return kHandlers; }
std::span<const Registration> GroupHandlerTable() { return kGroupHandlers; }

void RegisterHandler() {
  if (auto area = imconfig::GetArea()) BindChat(*area);
}

void RegisterGroupHandler() {
  if (auto area = imconfig::GetArea()) Bind(*area, kGroupHandlers);
}

}  // namespace zelbim::chat::registration
