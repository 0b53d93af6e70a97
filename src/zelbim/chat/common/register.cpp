#include "zelbim/chat/common/register.h"

#include <array>

#include "rive2duraz/area.h"
#include "rive2duraz/message_center/flood/flood.h"
#include "zelbim/chat/common/pipeline_handler.h"
#include "zelbim/chat/handler/handlers.h"
#include "zelbim/chat/common/placeholders.h"
#include "zelbim/imconfig/area.h"

namespace zelbim::chat::common {
namespace {

namespace ph = placeholder;
constexpr Via S = Via::kSearchSuper;
constexpr Via R = Via::kRouter;

void ReplyToWaiter(const Message& m) {
  if (!m.Body) return;
  rive2duraz::message_center::flood::ResponseBytes(m.Body->GetHash(), m.Body->Content);
}

constexpr std::array<Registration, 59> kHandlers = {{
    {700, S, "PipelineHandler", PipelineHandler},
    {7022, S, "UserBackupFile", ph::UserBackupFile},
    {701, S, "GetUserInfo", chat::handler::GetUserInfo},
    {7013, S, "GetUserDev", chat::handler::GetUserDev},
    {702, R, "GetUserInfo_recv", GetUserInfo_recv},
    {7011, S, "GetUserInfoOnly", chat::handler::GetUserInfoOnly},
    {7021, R, "GetUserInfoOnly_recv", GetUserInfoOnly_recv},
    {706, S, "PipelineHandler", PipelineHandler},
    {7061, R, "SendmsghandlerRecv", SendmsghandlerRecv},
    {7062, S, "PipelineHandler", PipelineHandler},
    {23004, S, "AuthorizedLogin", chat::handler::AuthorizedLogin},
    {70711, S, "GetNodeId", chat::handler::GetNodeId},
    {70712, S, "GetNodeIdRecv", GetNodeIdRecv},
    {7004, S, "PipelineHandler", PipelineHandler},
    {7005, S, "GetAddrData_H1", chat::handler::GetAddrData_H1},
    {7009, S, "GetFriendLocalVersion", chat::handler::GetFriendLocalVersion},
    {70021, S, "GetAddrDataRecv_H", GetAddrDataRecv_H},
    {7090, S, "PipelineHandler", PipelineHandler},
    {7093, S, "PipelineHandler", PipelineHandler},
    {7095, S, "PipelineHandler", PipelineHandler},
    {7094, S, "PipelineHandler", PipelineHandler},
    {70901, S, "GetAddrDataRecv_H", GetAddrDataRecv_H},
    {7300, S, "SetUserProxy", chat::handler::SetUserProxy},
    {7301, S, "GetUserFriendVer", chat::handler::GetUserFriendVer},
    {7200, S, "RecDisConnectProxy", chat::handler::RecDisConnectProxy},
    {7201, S, "ConnectProxy", ph::ConnectProxy},
    {7202, S, "DevProxySave", ph::DevProxySave},
    {7203, S, "PipelineHandler", PipelineHandler},
    {7204, S, "BindTempProxyAddr", ph::BindTempProxyAddr},
    {7205, S, "SendP2pMsgToNode", ph::SendP2pMsgToNode},
    {7206, S, "SendMediaMsgToNode", ph::SendMediaMsgToNode},
    {7207, S, "SetDeviceNotice", ph::SetDeviceNotice},
    {7208, S, "GetDeviceNotice", ph::GetDeviceNotice},
    {7209, S, "ReportData", ph::ReportData},
    {12000, R, "QPSTest", chat::handler::QPSTest},
    {17000, R, "ScanLogin", ph::ScanLogin},
    {18000, R, "PipelineHandler", PipelineHandler},
    {18001, R, "GetChamberData", chat::handler::GetChamberData},
    {18002, R, "PipelineHandler", PipelineHandler},
    {18003, R, "GetChamberVersionListByVer_H", chat::handler::GetChamberVersionListByVer_H},
    {19001, R, "PipelineHandler", PipelineHandler},
    {19002, R, "FindBindDomain", chat::handler::FindBindDomain},
    {190012, R, "GetBindDomain", chat::handler::GetBindDomain},
    {19003, R, "ImageRepairHandler", chat::handler::ImageRepairHandler},
    {19004, R, "GetUserInfo_recv", GetUserInfo_recv},
    {9997, R, "GetUserInfo_recv", GetUserInfo_recv},
    {19005, R, "PipelineHandler", PipelineHandler},
    {19998, R, "GetUserInfo_recv", GetUserInfo_recv},
    {21004, R, "ReqClientInfoes", ph::ReqClientInfoes},
    {21003, R, "ClearLoginInfo", ph::ClearLoginInfo},
    {70662, R, "GetAllUsers", chat::handler::GetAllUsers},
    {22001, R, "UpdateDelFile", ph::UpdateDelFile},
    {22002, R, "RemoveDelFile", ph::RemoveDelFile},
    {23001, S, "GetAllOnlineClient", chat::handler::GetAllOnlineClient},
    {23002, R, "CloseOnlineMachine", CloseOnlineMachine},
    {23005, R, "CloseOnlineMachineV2", chat::handler::CloseOnlineMachineV2},
    {23333, R, "NotifyMasterOkV2", ph::NotifyMasterOkV2},
    {23100, R, "SingleNodeHandler", SingleNodeHandler},
    {23101, R, "GetCommonData", ph::GetCommonData},
}};

constexpr std::array<Registration, 21> kGroupHandlers = {{
    {80112, S, "GenericGroupRecv", GenericGroupRecv},
    {80114, S, "PipelineHandler", PipelineHandler},
    {8113, S, "PipelineHandler", PipelineHandler},
    {80223, S, "PipelineHandler", PipelineHandler},
    {80134, S, "PipelineHandler", PipelineHandler},
    {8173, S, "PipelineHandler", PipelineHandler},
    {8194, S, "PipelineHandler", PipelineHandler},
    {8195, S, "PipelineHandler", PipelineHandler},
    {8094, S, "PipelineHandler", PipelineHandler},
    {806, S, "GetGroupInfoMsg_H", ph::GetGroupInfoMsg_H},
    {808, S, "GetGroupInfoPic", ph::GetGroupInfoPic},
    {8081, S, "GenericGroupRecv", GenericGroupRecv},
    {4024, S, "GetGroupMemberList", ph::GetGroupMemberList},
    {809, S, "GetIsGroupMembers", ph::GetIsGroupMembers},
    {8092, S, "GetInGroupMembers", ph::GetInGroupMembers},
    {80881, S, "WakeGroupManage", ph::WakeGroupManage},
    {4023, S, "GroupPushRun", ph::GroupPushRun},
    {23007, S, "PipelineHandler", PipelineHandler},
    {23009, S, "PipelineHandler", PipelineHandler},
    {23011, S, "SaveOfficialGroupId", ph::SaveOfficialGroupId},
    {23012, S, "GetOfficialGroupId", ph::GetOfficialGroupId},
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
  msg.Register_nodeClosedCallback(chat::handler::DisConnectProxy);
  msg.Register_nodeClosedCallback2(ph::OffConnectProxy);
  Bind(area, all.subspan(closed, god - closed));
  msg.Register_nodeBeenGodAddrCallback(chat::handler::UpdateUserProxy);
  Bind(area, all.subspan(god, version - god));
  msg.Register_versionCallback(chat::handler::IsAreaVersionUpdate);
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

void GetDefineDataBack(Controller*, const Packet&, Message& m) { ReplyToWaiter(m); }
void GetUserInfo_recv(Controller*, const Packet&, Message& m) { ReplyToWaiter(m); }
void GetUserInfoOnly_recv(Controller*, const Packet&, Message& m) { ReplyToWaiter(m); }
void SendmsghandlerRecv(Controller*, const Packet&, Message& m) { ReplyToWaiter(m); }
void GetNodeIdRecv(Controller*, const Packet&, Message& m) { ReplyToWaiter(m); }
void GetAddrDataRecv_H(Controller*, const Packet&, Message& m) { ReplyToWaiter(m); }
void GenericGroupRecv(Controller*, const Packet&, Message& m) { ReplyToWaiter(m); }

void CloseOnlineMachine(Controller*, const Packet&, Message&) {}

}  // namespace zelbim::chat::common
