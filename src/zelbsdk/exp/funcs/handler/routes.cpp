#include "zelbsdk/exp/funcs/handler/routes.h"

#include <map>

#include "zelbsdk/exp/funcs/handler/message_routes.h"
#include "zelbsdk/exp/funcs/handler/group_routes.h"
#include "zelbsdk/exp/funcs/handler/keystore_route.h"
#include "zelbsdk/exp/funcs/handler/ws_server.h"

namespace zelbsdk::exp::funcs::handler {
namespace {

// A route whose SDK services are not there yet.
void NotAvailable(const Request& req, response::Reply& w) {
  AnyObjectQuery q;
  if (!queryParamBind(&req, q)) {
    response::Fail(w, kMsgInvalidQuery);
    return;
  }
  response::Fail(w, kMsgNotAvailable);
}

// The routes built so far; the others answer that they are not available.
const std::map<std::string_view, void (*)(const Request&, response::Reply&)>& BuiltRoutes() {
  static const auto* const table = new std::map<std::string_view, void (*)(const Request&, response::Reply&)>{
      {"/SendMsg", SendMsgHandler},
      {"/SendPriMsg", SendPriMsgHandler},
      {"/SendGroupMsg", SendGroupMsgHandler},
      {"/DelGroupChat", DelGroupChat},
      {"/MessageDataRecv", MessageDataRecvHandler},
      {"/DelSingleChat", DelSingleChat},
      {"/LoadInitData", LoadInitDataHandler},
      {"/LoadUserDataBatch", LoadUserDataBatch},
      {"/GetLocalInfo", GetLocalInfo},
      {"/SetBlockStranger", SetBlockStrangerHandler},
      {"/AddFriend", AddFriendHandler},
      {"/UpdateUserInfo", UpdateUserInfoHandler},
      {"/GetUserinfo", GetUserinfoHandler},
      {"/SetNewChamberData", SetNewChamberDataHandler},
      {"/GetNodeBindDomain", GetNodeBindDomainHandler},
      {"/PassFriendRecv", PassFriendRecv},
      {"/UpdateFriendInfo", UpdateFriendInfo},
      {"/UpdateLoginAddressData", UpdateLoginAddressData},
      {"/JoinGroupApply", JoinGroupApply},
      {"/CreateGroup", CreateGroup},
      {"/GetGroupInfo", GetGroupInfo},
      {"/GroupDissolve", GroupDissolve},
      {"/ChangeGroupMember", ChangeGroupMember},
      {"/UpdateGroup", UpdateGroup},
      {"/ManagerGroupMember", ManagerGroupMember},
      {"/ApplyJoinGroup", ApplyJoinGroup},
      {"/CreateKeyStore", CreateKeyStore},
  };
  return *table;
}

}  // namespace

RouteTable ApiRoutes() {
  RouteTable t;
  t.reserve(kRoutePaths.size());
  const auto& built = BuiltRoutes();
  for (auto path : kRoutePaths) {
    if (path == "/ws") {
      t.push_back(Route{std::string(path), {}, WsRoute()});
      continue;
    }
    RouteHandler h = NotAvailable;
    if (auto it = built.find(path); it != built.end()) h = it->second;
    t.push_back(Route{std::string(path), std::move(h)});
  }
  return t;
}

}  // namespace zelbsdk::exp::funcs::handler
