// Random bytes as an HTTP request body, read the way the routes read it:
// into the front's group records and the any-object query, and as an SDK
// result text for isok; the message, profile and contact routes' request
// records must read or refuse without fault. A record that reads must write JSON that reads back
// to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zelbsdk/exp/funcs/handler/group_records.h"
#include "zelbsdk/exp/funcs/handler/group_routes.h"
#include "zelbsdk/exp/funcs/handler/keystore_route.h"
#include "zelbsdk/exp/funcs/handler/query.h"
#include "zelbsdk/exp/funcs/handler/route_queries.h"

namespace {

using namespace zelbsdk::exp::funcs::handler;

template <typename R>
void RoundTrip(const Request& req) {
  R rec;
  if (!queryParamBind(&req, rec)) return;
  const std::string json = rec.Json();
  R again;
  Request back{"POST", "/", json};
  if (!queryParamBind(&back, again) || !(again == rec) || again.Json() != json) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rive2duraz::engine::Log().SetLevel(0);  // the error lines are not what is tested
  const Request req{"POST", "/", std::string(reinterpret_cast<const char*>(data), size)};
  RoundTrip<GroupMemberChange>(req);
  RoundTrip<ApplyJoinGroupParam>(req);
  RoundTrip<GroupInfoApi>(req);
  {
    SetNewChamberDataQuery chamber;
    UpdateLoginAddressDataQuery login;
    PassFriendRecvQuery receipt;
    DelGroupChatQuery del;
    UpdateFriendInfoQuery contacts;
    (void)queryParamBind(&req, chamber);
    (void)queryParamBind(&req, login);
    (void)queryParamBind(&req, receipt);
    (void)queryParamBind(&req, del);
    (void)queryParamBind(&req, contacts);
  }
  // The group and identity routes' own requests, and the change they build.
  GroupChangeQuery change;
  if (queryParamBind(&req, change) && change.Data) {
    if (auto built = BuildGroupMemberChange(*change.Data, 1)) (void)built->Marshal();
  }
  CreateGroupQuery create;
  if (queryParamBind(&req, create)) (void)create.LogText();
  ApplyJoinGroupQuery apply;
  (void)queryParamBind(&req, apply);
  CreateKeyStoreQuery keys;
  (void)queryParamBind(&req, keys);
  AnyObjectQuery any;
  (void)queryParamBind(&req, any);
  (void)isok(req.body);
  return 0;
}
