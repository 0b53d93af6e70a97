// The routes of the local HTTP interface, registered in their fixed order.
// Until the SDK services behind a route are in place it reads its request
// and answers Fail "service not available".
//
// Stateless; safe from any thread.
#pragma once

#include <array>
#include <string_view>

#include "zelbsdk/exp/funcs/handler/server.h"

namespace zelbsdk::exp::funcs::handler {

inline constexpr std::string_view kMsgInvalidQuery = "invalid query input";
inline constexpr std::string_view kMsgNotAvailable = "service not available";

inline constexpr std::array<std::string_view, 28> kRoutePaths = {
    "/GetLocalInfo",      "/SendMsg",           "/SendGroupMsg",      "/SendPriMsg",
    "/AddFriend",         "/UpdateUserInfo",    "/GetUserinfo",       "/SetNewChamberData",
    "/JoinGroupApply",    "/GetNodeBindDomain", "/LoadInitData",      "/MessageDataRecv",
    "/PassFriendRecv",    "/CreateGroup",       "/GetGroupInfo",      "/GroupDissolve",
    "/ChangeGroupMember", "/UpdateFriendInfo",  "/UpdateLoginAddressData", "/UpdateGroup",
    "/ManagerGroupMember", "/DelSingleChat",    "/DelGroupChat",      "/ApplyJoinGroup",
    "/LoadUserDataBatch", "/SetBlockStranger",  "/CreateKeyStore",    "/ws",
};

// The 28 routes.
RouteTable ApiRoutes();

}  // namespace zelbsdk::exp::funcs::handler
