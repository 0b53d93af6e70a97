#include "zelbsdk/exp/funcs/handler/route_services.h"

#include <chrono>
#include <mutex>

namespace zelbsdk::exp::funcs::handler {
namespace {

std::mutex servicesMu;
RouteServices services;  // guarded by servicesMu

}  // namespace

void SetRouteServices(RouteServices s) {
  std::lock_guard lock(servicesMu);
  services = std::move(s);
}

RouteServices GetRouteServices() {
  RouteServices s;
  {
    std::lock_guard lock(servicesMu);
    s = services;
  }
  if (!s.FindNode) s.FindNode = [](std::string_view) { return HeldNode(); };
  if (!s.NowMillis) {
    s.NowMillis = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  return s;
}

}  // namespace zelbsdk::exp::funcs::handler
