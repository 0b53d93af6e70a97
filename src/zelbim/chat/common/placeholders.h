// Stand-ins for the handlers and node callbacks that other parts of the
// service provide, one named function each, so the registration table
// already names every handler: each logs the message it drops. The part
// that builds a handler replaces its row's function and deletes the
// stand-in here.
#pragma once

#include <cstdint>
#include <string>

#include "utils/error.h"
#include "zelbim/chat/common/handler.h"

namespace rive2duraz::engine {
class Session;
}

namespace zelbim::chat::common::placeholder {

#define ZELB_IM_PLACEHOLDERS(X) \
  X(UserBackupFile) \
  X(ConnectProxy) \
  X(DevProxySave) X(BindTempProxyAddr) X(SendP2pMsgToNode) X(SendMediaMsgToNode) X(SetDeviceNotice) \
  X(GetDeviceNotice) X(ReportData) X(ScanLogin) \
  X(ReqClientInfoes) X(ClearLoginInfo) \
  X(UpdateDelFile) X(RemoveDelFile) X(NotifyMasterOkV2) \
  X(GetCommonData) X(GetGroupInfoMsg_H) X(GetGroupInfoPic) X(GetGroupMemberList) X(GetIsGroupMembers) \
  X(GetInGroupMembers) X(WakeGroupManage) X(GroupPushRun) X(SaveOfficialGroupId) X(GetOfficialGroupId)

#define ZELB_IM_DECLARE_PLACEHOLDER(name) void name(Controller* c, const Packet& p, Message& m);
ZELB_IM_PLACEHOLDERS(ZELB_IM_DECLARE_PLACEHOLDER)
#undef ZELB_IM_DECLARE_PLACEHOLDER

// The line a stand-in writes (informational level).
std::string DroppedLine(const char* name, uint64_t msgId);

// The node callbacks.
void OffConnectProxy(const std::string& addr, const std::string& machineID, const std::string& devName,
                     int64_t connVer);

}  // namespace zelbim::chat::common::placeholder
