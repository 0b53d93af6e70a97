#include "zelbsdk/exp/funcs/handler/routes.h"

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

}  // namespace

RouteTable ApiRoutes() {
  RouteTable t;
  t.reserve(kRoutePaths.size());
  for (auto path : kRoutePaths) {
    if (path == "/ws") {
      t.push_back(Route{std::string(path), {}, WsRoute()});
      continue;
    }
    t.push_back(Route{std::string(path), NotAvailable});
  }
  return t;
}

}  // namespace zelbsdk::exp::funcs::handler
