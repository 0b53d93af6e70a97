#include "zelbsdk/exp/funcs/handler/routes.h"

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

// The websocket upgrade comes with the websocket; it reads no body.
void WsNotAvailable(const Request&, response::Reply& w) { response::Fail(w, kMsgNotAvailable); }

}  // namespace

RouteTable ApiRoutes() {
  RouteTable t;
  t.reserve(kRoutePaths.size());
  for (auto path : kRoutePaths) {
    t.push_back(Route{std::string(path), path == "/ws" ? RouteHandler(WsNotAvailable) : RouteHandler(NotAvailable)});
  }
  return t;
}

}  // namespace zelbsdk::exp::funcs::handler
