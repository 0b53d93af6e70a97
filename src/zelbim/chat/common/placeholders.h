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

#define ZELB_IM_PLACEHOLDERS(X)                                                                                   \
  X(GetUserInfo) X(GetUserDev) X(GetUserInfoOnly) X(AuthorizedLogin) X(GetNodeId) X(GetAddrData_H1)               \
  X(GetFriendLocalVersion) X(SetUserProxy) X(GetUserFriendVer) X(RecDisConnectProxy) X(QPSTest) \
  X(GetChamberData) X(GetChamberVersionListByVer_H) X(FindBindDomain) X(GetBindDomain) X(ImageRepairHandler) \
  X(GetAllUsers) X(GetAllOnlineClient) X(CloseOnlineMachineV2)

#define ZELB_IM_DECLARE_PLACEHOLDER(name) void name(Controller* c, const Packet& p, Message& m);
ZELB_IM_PLACEHOLDERS(ZELB_IM_DECLARE_PLACEHOLDER)
#undef ZELB_IM_DECLARE_PLACEHOLDER

// The line a stand-in writes (informational level).
std::string DroppedLine(const char* name, uint64_t msgId);

// The node callbacks.
void DisConnectProxy(const std::string& addr, const std::string& machineID, const std::string& devName);
void UpdateUserProxy(const std::string& addr, const std::string& machineID, const std::string& devName);
utils::Status IsAreaVersionUpdate(const std::shared_ptr<rive2duraz::engine::Session>& s, uint32_t version);

}  // namespace zelbim::chat::common::placeholder
