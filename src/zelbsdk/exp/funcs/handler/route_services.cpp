#include "zelbsdk/exp/funcs/handler/route_services.h"

#include <chrono>
#include <mutex>

#include "zelbsdk/module/im/facade.h"

namespace zelbsdk::exp::funcs::handler {
namespace {

std::mutex routeServicesMu;
RouteServices routeServices;  // guarded by routeServicesMu

}  // namespace

void SetRouteServices(RouteServices s) {
  std::lock_guard lock(routeServicesMu);
  routeServices = std::move(s);
}

RouteServices GetRouteServices() {
  RouteServices s;
  {
    std::lock_guard lock(routeServicesMu);
    s = routeServices;
  }
  if (!s.FindNode) s.FindNode = [](std::string_view) { return HeldNode(); };
  if (!s.MessageDataRecvWithApi) {
    s.MessageDataRecvWithApi = [](const std::string& content, const HeldNode& node) {
      return module::im::MessageDataRecvWithApi(content, node);
    };
  }
  if (!s.MessageDataRecvWithApi2) {
    s.MessageDataRecvWithApi2 = [](const std::string& content, const go_proto::P2PFriendInfo& from,
                                   const go_proto::P2PFriendInfo& to, std::string_view priKey) {
      return module::im::MessageDataRecvWithApi2(content, from, to, priKey);
    };
  }
  if (!s.NowMillis) {
    s.NowMillis = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  return s;
}

}  // namespace zelbsdk::exp::funcs::handler
