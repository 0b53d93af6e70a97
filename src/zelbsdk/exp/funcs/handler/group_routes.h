// The group routes of the local interface: creation, information, dissolution,
// member changes, update and join applications. Each reads its request
// record, builds the group record the SDK expects, wraps it in the command
// envelope under the route's code and waits for the result under the
// request id. Routes acting with caller keys refuse keys that do not belong
// together before anything is built or sent; routes acting for a held
// identity answer "node info is empty" without one.
//
// Safe from any thread: each request works on its own records; requests
// share only the waiting-request table and the SDK entries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protort/json_read.h"
#include "utils/error.h"
#include "zelbsdk/exp/funcs/handler/group_records.h"
#include "zelbsdk/exp/funcs/handler/query.h"
#include "zelbsdk/exp/funcs/response/response.h"
#include "zelbsdk/module/im/group_secrets.h"
#include "zelbsdk/protos/go_proto/sdk_message.pb.h"

namespace zelbsdk::exp::funcs::handler {

// The SDK entries and inputs the group routes use. Unset members take the
// SDK's own, and the identity table and clock of `RouteServices`; tests set
// their own.
struct GroupRouteServices {
  // Node id (Base58), Ed25519 and X25519 public keys, Ed25519 private key
  // (hex), envelope text; true once the SDK has taken the request.
  using CallerEntry = std::function<bool(const std::string& nodeID, const std::string& pubKey,
                                         const std::string& curPub, const std::string& priKey,
                                         const std::string& content)>;
  using HeldEntry =
      std::function<bool(const std::string& content, const std::shared_ptr<const module::im::GroupNode>& node)>;

  CallerEntry CreateGroup;
  CallerEntry ChangeGroupMember;
  CallerEntry GroupDissolve;
  CallerEntry ApplyJoinGroup;
  HeldEntry UpdateGroup;
  HeldEntry JoinGroupApply;
  // Envelope text → result text {"code","data"}.
  std::function<std::string(const std::string& content)> GetGroupInfo;
  // The held identity under a Base58 id; null when there is none.
  std::function<std::shared_ptr<const module::im::GroupNode>(std::string_view id)> FindNode;
  // Unix time in milliseconds.
  std::function<int64_t()> NowMillis;
  std::function<std::string()> NewRequestId;
};

void SetGroupRouteServices(GroupRouteServices s);
GroupRouteServices GetGroupRouteServices();

// One member of a creation request.
struct Mem {
  std::string Id;
  int32_t Status = 0;
  std::string Name;
  std::string CurPuk;
  ::utils::Status ReadJson(const protort::Json& j, int depth);
};

struct CreateGroupQuery {
  std::string NodeID, PubKey, CurPub, PriKey, Name;
  std::vector<Mem> Mems;
  ::utils::Status ReadJson(const protort::Json& j, int depth);
  // Field by field with names, the private key left out.
  std::string LogText() const;
};

struct GetGroupInfoQuery {
  std::string NodeID, ID;
  ::utils::Status ReadJson(const protort::Json& j, int depth);
};

struct GroupDissolveQuery {
  std::string NodeID, PubKey, CurPub, PriKey, ID, RawContent;
  ::utils::Status ReadJson(const protort::Json& j, int depth);
};

// /ChangeGroupMember (with keys) and /UpdateGroup (node id only).
struct GroupChangeQuery {
  std::string NodeID, PubKey, CurPub, PriKey;
  std::optional<GroupMemberChange> Data;
  ::utils::Status ReadJson(const protort::Json& j, int depth);
};

struct ManagerGroupMemberQuery {
  std::string NodeID;
  std::optional<go_proto::GroupMemberChange> Data;
  ::utils::Status ReadJson(const protort::Json& j, int depth);
};

struct JoinGroupApplyQuery {
  std::string NodeID;
  std::optional<go_proto::ApplyJoinGroupList> Data;
  ::utils::Status ReadJson(const protort::Json& j, int depth);
};

struct ApplyJoinGroupQuery {
  std::string NodeID, PriKey, ChangePri, PubKey, CurPub;
  std::optional<ApplyJoinGroupParam> Data;
  ::utils::Status ReadJson(const protort::Json& j, int depth);
};

// Client members from front members: the group id and every text as bytes,
// each with its domains, all created at `now`.
std::vector<go_proto::GroupMember> ParseGroupMem(std::string_view groupId, int64_t now,
                                                 const std::vector<GroupMember>& members);

// The client change /ChangeGroupMember and /UpdateGroup send, every time
// field at `now`; none when the operating member, the profile with its
// configuration or the member list is missing.
std::optional<go_proto::GroupMemberChange> BuildGroupMemberChange(const GroupMemberChange& d, int64_t now);

// The client join-application list /ApplyJoinGroup sends: every member
// with the list's group id and its domains; rawContent is not carried.
go_proto::ApplyJoinGroupList ApplyJoinList(const ApplyJoinGroupParam& d);

void JoinGroupApply(const Request& req, response::Reply& w);
void CreateGroup(const Request& req, response::Reply& w);
void GetGroupInfo(const Request& req, response::Reply& w);
void GroupDissolve(const Request& req, response::Reply& w);
void ChangeGroupMember(const Request& req, response::Reply& w);
void UpdateGroup(const Request& req, response::Reply& w);
void ManagerGroupMember(const Request& req, response::Reply& w);
void ApplyJoinGroup(const Request& req, response::Reply& w);

}  // namespace zelbsdk::exp::funcs::handler
