// The first step of every route: its request read into its record.
#pragma once

#include "zelbsdk/exp/funcs/handler/query.h"
#include "zelbsdk/exp/funcs/handler/routes.h"
#include "zelbsdk/exp/funcs/response/response.h"

namespace zelbsdk::exp::funcs::handler::internal {

// False, with the reply "invalid query input" written, when it cannot be read.
template <QueryRecord Q>
bool ReadQuery(const Request& req, response::Reply& w, Q& q) {
  if (queryParamBind(&req, q)) return true;
  response::Fail(w, kMsgInvalidQuery);
  return false;
}

}  // namespace zelbsdk::exp::funcs::handler::internal
