#include "zelbsdk/exp/funcs/handler/group_routes.h"

#include <chrono>
#include <mutex>

#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "zelbim/bean/group.h"
#include "zelbim/protos/checksums.h"
#include "zelbim/protos/group_info.pb.h"
#include "zelbsdk/exp/funcs/handler/caller_keys.h"
#include "zelbsdk/exp/funcs/handler/internal/json_fields.h"
#include "zelbsdk/exp/funcs/handler/result_chan.h"
#include "zelbsdk/exp/funcs/handler/route_services.h"
#include "zelbsdk/exp/funcs/handler/routes.h"
#include "zelbsdk/module/im/group_info_fetch.h"
#include "zelbsdk/module/im/group_ops.h"
#include "zelbsdk/protos/go_proto/group_operation.pb.h"

namespace zelbsdk::exp::funcs::handler {
namespace {

using namespace internal;  // NOLINT: the field readers
using rive2duraz::engine::Log;
namespace im = module::im;

constexpr std::string_view kCmdJoinGroup = "1039";
constexpr std::string_view kCmdCreateGroup = "1033";
constexpr std::string_view kCmdGroupInfo = "42";
constexpr std::string_view kCmdDissolve = "1037";
constexpr std::string_view kCmdChangeMember = "1035";
constexpr std::string_view kCmdUpdateGroup = "1036";

std::mutex groupServicesMu;
GroupRouteServices& groupServices = *new GroupRouteServices();  // guarded by groupServicesMu; lives for the process

std::optional<std::string> B(const std::string& s) { return s; }

// A client member: the group id and the texts as bytes, flags copied.
go_proto::GroupMember ClientMember(const GroupMember& m, std::string_view groupId, int64_t createTime,
                                   bool withDomains) {
  go_proto::GroupMember g;
  g.GroupId = std::string(groupId);
  g.MemberId = B(m.MemberId);
  g.MemberImg = B(m.MemberImg);
  g.NickName = B(m.NickName);
  g.MemberEdpuk = B(m.MemberEdpuk);
  g.EncryptToken = B(m.EncryptToken);
  g.CurPuk = B(m.CurPuk);
  g.MsgContent = B(m.MsgContent);
  g.AddrDataContent = B(m.AddrDataContent);
  g.MemberStatus = static_cast<go_proto::MemberStatus>(m.MemberStatus);
  g.NotDisturb = m.NotDisturb;
  g.Topping = m.Topping;
  g.InviteId = m.InviteId;
  g.GIsEditNice = m.GIsEditNice;
  g.CreateTime = createTime;
  if (withDomains) {
    for (const auto& d : m.DomainList) {
      go_proto::UserDomain u;
      u.Domain = d.Domain;
      u.Level = d.Level;
      u.Version = d.Version;
      u.Owner = d.Owner;
      u.Type = d.Type;
      u.BindNode = d.BindNode;
      g.DomainList.push_back(std::move(u));
    }
  }
  return g;
}

bool KeysMatch(std::string_view nodeID, std::string_view priKey, std::string_view pubKey, std::string_view curPub,
               std::string_view changePri = {}) {
  return CallerKeysMatch(CallerKeys{nodeID, priKey, pubKey, changePri, curPub});
}

template <typename Q>
bool Read(const Request& req, Q& q, response::Reply& w) {
  if (queryParamBind(&req, q)) return true;
  response::Fail(w, kMsgInvalidQuery);
  return false;
}

// The held identity for the request, or the refusal written.
std::shared_ptr<const im::GroupNode> Held(const GroupRouteServices& s, const std::string& id, response::Reply& w) {
  auto node = s.FindNode(id);
  if (!node) response::Fail(w, kMsgNodeInfoEmpty);
  return node;
}

}  // namespace

void SetGroupRouteServices(GroupRouteServices s) {
  std::lock_guard lock(groupServicesMu);
  groupServices = std::move(s);
}

GroupRouteServices GetGroupRouteServices() {
  GroupRouteServices s;
  {
    std::lock_guard lock(groupServicesMu);
    s = groupServices;
  }
  if (!s.CreateGroup) {
    s.CreateGroup = [](const std::string& id, const std::string& pub, const std::string& cur, const std::string& pri,
                       const std::string& content) {
      return im::CreateGroupV3WithApi2(im::NodeGroupSecrets(), id, pub, cur, pri, content).has_value();
    };
  }
  if (!s.ChangeGroupMember) {
    s.ChangeGroupMember = [](const std::string& id, const std::string& pub, const std::string& cur,
                             const std::string& pri, const std::string& content) {
      return im::groupMemberChangeV3WithApiV2(im::NodeGroupSecrets(), id, pub, cur, pri, content);
    };
  }
  if (!s.GroupDissolve) {
    s.GroupDissolve = [](const std::string& id, const std::string& pub, const std::string& cur,
                         const std::string& pri, const std::string& content) {
      return im::DissolveGroupV3WithApi2(im::NodeGroupSecrets(), id, pub, cur, pri, content);
    };
  }
  // Applications always go out under the node's own identity.
  if (!s.ApplyJoinGroup) {
    s.ApplyJoinGroup = [](const std::string&, const std::string&, const std::string&, const std::string&,
                          const std::string& content) { return im::ApplyJoinGroupV3WithApi(content); };
  }
  if (!s.JoinGroupApply) {
    s.JoinGroupApply = [](const std::string& content, const std::shared_ptr<const im::GroupNode>&) {
      return im::ApplyJoinGroupV3WithApi(content);
    };
  }
  if (!s.UpdateGroup) {
    s.UpdateGroup = [](const std::string& content, const std::shared_ptr<const im::GroupNode>& node) {
      return im::UpdateGroupV3WithApi(content, node);
    };
  }
  // The fetch of one argument; the facade's overload with a defaulted node is
  // visible too where both headers are.
  if (!s.GetGroupInfo) {
    s.GetGroupInfo = [](const std::string& content) {
      return static_cast<std::string (*)(std::string_view)>(&im::GetGroupInfo)(content);
    };
  }
  // One table of held identities and one clock for every route.
  if (!s.FindNode || !s.NowMillis) {
    const RouteServices shared = GetRouteServices();
    if (!s.FindNode) s.FindNode = shared.FindNode;
    if (!s.NowMillis) s.NowMillis = shared.NowMillis;
  }
  if (!s.NewRequestId) s.NewRequestId = [] { return go_protos::NewUuidText(); };
  return s;
}

// ---- request records

::utils::Status Mem::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "Mem";
  return ReadFields(j, depth, r,
                    {Text(r, "id", Id), Int(r, "status", Status), Text(r, "name", Name), Text(r, "cur_puk", CurPuk)});
}

::utils::Status CreateGroupQuery::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "Query";
  return ReadFields(j, depth, r,
                    {Text(r, "nodeID", NodeID), Text(r, "pubKey", PubKey), Text(r, "curPub", CurPub),
                     Text(r, "priKey", PriKey), Text(r, "name", Name), List(r, "mems", Mems)});
}

std::string CreateGroupQuery::LogText() const {
  std::string out = "{NodeID:" + NodeID + " PubKey:" + PubKey + " CurPub:" + CurPub + " Name:" + Name + " Mems:[";
  for (size_t i = 0; i < Mems.size(); ++i) {
    const auto& m = Mems[i];
    if (i > 0) out += " ";
    out += "{Id:" + m.Id + " Status:" + std::to_string(m.Status) + " Name:" + m.Name + " CurPuk:" + m.CurPuk + "}";
  }
  return out + "]}";
}

::utils::Status GetGroupInfoQuery::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "Query";
  return ReadFields(j, depth, r, {Text(r, "nodeID", NodeID), Text(r, "ID", ID)});
}

::utils::Status GroupDissolveQuery::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "Query";
  return ReadFields(j, depth, r,
                    {Text(r, "nodeID", NodeID), Text(r, "pubKey", PubKey), Text(r, "curPub", CurPub),
                     Text(r, "priKey", PriKey), Text(r, "ID", ID), Text(r, "rawContent", RawContent)});
}

::utils::Status GroupChangeQuery::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "Query";
  return ReadFields(j, depth, r,
                    {Text(r, "nodeID", NodeID), Text(r, "pubKey", PubKey), Text(r, "curPub", CurPub),
                     Text(r, "priKey", PriKey), Record("data", Data)});
}

::utils::Status ManagerGroupMemberQuery::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "Query";
  return ReadFields(j, depth, r, {Text(r, "nodeID", NodeID), Record("data", Data)});
}

::utils::Status JoinGroupApplyQuery::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "Query";
  return ReadFields(j, depth, r, {Text(r, "nodeID", NodeID), Record("data", Data)});
}

::utils::Status ApplyJoinGroupQuery::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "Query";
  return ReadFields(j, depth, r,
                    {Text(r, "nodeID", NodeID), Text(r, "priKey", PriKey), Text(r, "changePri", ChangePri),
                     Text(r, "pubKey", PubKey), Text(r, "curPub", CurPub), Record("data", Data)});
}

// ---- builds

std::vector<go_proto::GroupMember> ParseGroupMem(std::string_view groupId, int64_t now,
                                                 const std::vector<GroupMember>& members) {
  std::vector<go_proto::GroupMember> out;
  out.reserve(members.size());
  for (const auto& m : members) out.push_back(ClientMember(m, groupId, now, true));
  return out;
}

std::optional<go_proto::GroupMemberChange> BuildGroupMemberChange(const GroupMemberChange& d, int64_t now) {
  if (!d.OperationMember || !d.GroupInfo || !d.GroupInfo->GroupConfig || !d.GroupMemberList) return std::nullopt;
  const std::string& gid = d.GroupId;
  const std::string t = std::to_string(now);

  go_proto::GroupMember op = ClientMember(*d.OperationMember, gid, now, false);

  const GroupInfo& fi = *d.GroupInfo;
  go_proto::GroupInfo info;
  info.GroupId = gid;
  info.Owner = B(fi.Owner);
  info.NickName = B(fi.NickName);
  info.Img = B(fi.Img);
  info.Announcement = B(fi.Announcement);
  info.Notices = B(fi.Notices);
  info.QrCode = B(fi.QrCode);
  info.Edpuk = B(fi.Edpuk);
  info.CurPuk = B(fi.CurPuk);
  info.Sign = B(fi.Sign);
  info.Version = fi.Version;
  info.Status = fi.Status;
  info.CreateTime = now;
  info.Timestamp = t;
  const GroupConfig& fc = *fi.GroupConfig;
  go_proto::GroupConfig cfg;
  cfg.IsRename = fc.IsRename;
  cfg.IsAstrict = fc.IsAstrict;
  cfg.IsAllChat = fc.IsAllChat;
  cfg.IsQrAllow = fc.IsQrAllow;
  cfg.IsApplied = fc.IsApplied;
  cfg.Num = fc.Num;
  cfg.AdminNum = fc.AdminNum;
  cfg.MbrChat = fc.MbrChat;
  cfg.GroupId = gid;
  cfg.Version = fc.Version;

  const GroupMemberList& fl = *d.GroupMemberList;
  go_proto::GroupMemberList list;
  list.GroupId = gid;
  list.Version = fl.Version;
  list.JoinGroupStatus = fl.JoinGroupStatus;
  list.Edpuk = B(fl.Edpuk);
  list.CurPuk = B(fl.CurPuk);
  list.Sign = B(fl.Sign);
  list.Passwd = B(fl.Passwd);
  list.List = ParseGroupMem(gid, now, fl.List);

  // The sender and the configuration travel encoded as well.
  list.Sender = op.Marshal();
  info.Content = cfg.Marshal();
  info.GroupConfig = cfg;

  go_proto::GroupMemberChange change;
  change.GroupId = gid;
  change.GroupOperationTypes = d.GroupOperationTypes;
  change.ChangeList = ParseGroupMem(gid, now, d.ChangeList);
  change.Types = d.Types;
  change.Timestamp = t;
  change.AddrData = B(d.AddrData);

  go_proto::GroupOperationContent raw;
  raw.GroupId = gid;
  raw.GroupOperationTypes = static_cast<go_proto::GroupOperationTypes>(d.GroupOperationTypes);
  raw.GroupMember = list.List;
  raw.GroupInfo = info;
  raw.GroupConfig = cfg;
  raw.OperationMember = op;
  change.RawContent = raw.Marshal();

  change.OperationMember = std::move(op);
  change.GroupInfo = std::move(info);
  change.GroupMemberList = std::move(list);
  return change;
}

// ---- routes

void JoinGroupApply(const Request& req, response::Reply& w) {
  JoinGroupApplyQuery q;
  if (!Read(req, q, w)) return;
  const auto s = GetGroupRouteServices();
  auto node = Held(s, q.NodeID, w);
  if (!node) return;
  const std::string hash = s.NewRequestId();
  go_proto::ApplyJoinGroupList list;
  if (q.Data) {
    list.GroupId = q.Data->GroupId;
    list.JoinGroupList = q.Data->JoinGroupList;
    list.Version = q.Data->Version;
  }
  AwaitResultWithId(w, hash, kCmdJoinGroup, list.Marshal(),
                    [&](const std::string& content) { return s.JoinGroupApply(content, node); });
}

void CreateGroup(const Request& req, response::Reply& w) {
  CreateGroupQuery q;
  if (!Read(req, q, w)) return;
  Log().Error("创建群: {}", q.LogText());
  // Also refuses a node id that is not Base58, which would otherwise leave
  // the request id alone to make the group address.
  if (!KeysMatch(q.NodeID, q.PriKey, q.PubKey, q.CurPub)) {
    response::Fail(w, kMsgInvalidQuery);
    return;
  }
  const auto s = GetGroupRouteServices();
  const std::string hash = s.NewRequestId();
  const std::string group = rive2duraz::nodestore::B58String(
      rive2duraz::nodestore::BuildAddr(rive2duraz::nodestore::address::AddressFromB58String(q.NodeID) + hash));

  ::zelbim::bean::GroupTransactions tx;
  tx.GroupId = group;
  tx.GroupInfo = std::make_shared<::zelbim::bean::GroupInfo>();
  tx.GroupInfo->NickName = q.Name;
  tx.GroupMemberList = std::make_shared<::zelbim::bean::GroupMemberList>();
  for (const auto& m : q.Mems) {
    auto gm = std::make_shared<::zelbim::bean::GroupMember>();
    gm->MemberId = m.Id;
    gm->MemberStatus = m.Status;
    gm->NickName = m.Name;
    gm->CurPuk = m.CurPuk;
    Log().Error("群成员信息: {{MemberId:{} MemberStatus:{} NickName:{} CurPuk:{}}}", gm->MemberId, gm->MemberStatus,
                gm->NickName, gm->CurPuk);
    tx.GroupMemberList->List.push_back(std::move(gm));
  }
  auto body = tx.Proto();
  if (!body) {
    response::Fail(w, body.error().message());
    return;
  }
  AwaitResultWithId(w, hash, kCmdCreateGroup, std::move(*body), [&](const std::string& content) {
    return s.CreateGroup(q.NodeID, q.PubKey, q.CurPub, q.PriKey, content);
  });
}

void GetGroupInfo(const Request& req, response::Reply& w) {
  GetGroupInfoQuery q;
  if (!Read(req, q, w)) return;
  const auto s = GetGroupRouteServices();
  const std::string hash = s.NewRequestId();
  ::zelbim::bean::GroupInfo info;
  info.GroupId = q.ID;
  auto body = info.Proto();
  if (!body) {
    response::Fail(w, body.error().message());
    return;
  }
  AwaitResultWithId(w, hash, kCmdGroupInfo, std::move(*body),
                    [&](const std::string& content) { return isok(s.GetGroupInfo(content)); });
}

void GroupDissolve(const Request& req, response::Reply& w) {
  GroupDissolveQuery q;
  if (!Read(req, q, w)) return;
  if (!KeysMatch(q.NodeID, q.PriKey, q.PubKey, q.CurPub)) {
    response::Fail(w, kMsgInvalidQuery);
    return;
  }
  const auto s = GetGroupRouteServices();
  const std::string hash = s.NewRequestId();
  go_protos::GroupMember member;
  member.MemberId = B(q.NodeID);
  go_protos::GroupMemberChange change;
  change.GroupId = q.ID;
  change.OperationMember = std::move(member);
  change.RawContent = B(q.RawContent);
  AwaitResultWithId(w, hash, kCmdDissolve, change.Marshal(), [&](const std::string& content) {
    return s.GroupDissolve(q.NodeID, q.PubKey, q.CurPub, q.PriKey, content);
  });
}

void ChangeGroupMember(const Request& req, response::Reply& w) {
  GroupChangeQuery q;
  if (!Read(req, q, w)) return;
  if (!KeysMatch(q.NodeID, q.PriKey, q.PubKey, q.CurPub) || !q.Data) {
    response::Fail(w, kMsgInvalidQuery);
    return;
  }
  const auto s = GetGroupRouteServices();
  const std::string hash = s.NewRequestId();
  auto change = BuildGroupMemberChange(*q.Data, s.NowMillis());
  if (!change) {
    response::Fail(w, kMsgInvalidQuery);
    return;
  }
  AwaitResultWithId(w, hash, kCmdChangeMember, change->Marshal(), [&](const std::string& content) {
    return s.ChangeGroupMember(q.NodeID, q.PubKey, q.CurPub, q.PriKey, content);
  });
}

void UpdateGroup(const Request& req, response::Reply& w) {
  GroupChangeQuery q;
  if (!Read(req, q, w)) return;
  const auto s = GetGroupRouteServices();
  auto node = Held(s, q.NodeID, w);
  if (!node) return;
  const std::string hash = s.NewRequestId();
  auto change = q.Data ? BuildGroupMemberChange(*q.Data, s.NowMillis()) : std::nullopt;
  if (!change) {
    response::Fail(w, kMsgInvalidQuery);
    return;
  }
  AwaitResultWithId(w, hash, kCmdUpdateGroup, change->Marshal(),
                    [&](const std::string& content) { return s.UpdateGroup(content, node); });
}

void ManagerGroupMember(const Request& req, response::Reply& w) {
  ManagerGroupMemberQuery q;
  if (!Read(req, q, w)) return;
  const auto s = GetGroupRouteServices();
  if (!Held(s, q.NodeID, w)) return;
  const std::string hash = s.NewRequestId();
  go_proto::GroupMemberChange change;
  if (q.Data) {
    const auto& d = *q.Data;
    change.GroupId = d.GroupId;
    change.GroupOperationTypes = d.GroupOperationTypes;
    change.OperationMember = d.OperationMember;
    change.GroupInfo = d.GroupInfo;
    change.GroupMemberList = d.GroupMemberList;
    change.ChangeList = d.ChangeList;
    change.RawContent = d.RawContent;
    change.Types = d.Types;
  }
  // No SDK entry takes this envelope: the slot is registered and removed,
  // the answer is always "faild".
  AwaitResultWithId(w, hash, kCmdUpdateGroup, change.Marshal(), [](const std::string&) { return false; });
}

go_proto::ApplyJoinGroupList ApplyJoinList(const ApplyJoinGroupParam& d) {
  go_proto::ApplyJoinGroupList list;
  list.GroupId = d.GroupId;
  list.ApplyType = d.ApplyType;
  list.Version = d.Version;
  for (const auto& m : d.JoinGroupList) list.JoinGroupList.push_back(ClientMember(m, d.GroupId, m.CreateTime, true));
  return list;
}

void ApplyJoinGroup(const Request& req, response::Reply& w) {
  ApplyJoinGroupQuery q;
  if (!Read(req, q, w)) return;
  if (!KeysMatch(q.NodeID, q.PriKey, q.PubKey, q.CurPub, q.ChangePri) || !q.Data) {
    response::Fail(w, kMsgInvalidQuery);
    return;
  }
  const go_proto::ApplyJoinGroupList list = ApplyJoinList(*q.Data);
  const auto s = GetGroupRouteServices();
  const std::string hash = s.NewRequestId();
  AwaitResultWithId(w, hash, kCmdJoinGroup, list.Marshal(), [&](const std::string& content) {
    return s.ApplyJoinGroup(q.NodeID, q.PubKey, q.CurPub, q.PriKey, content);
  });
}

}  // namespace zelbsdk::exp::funcs::handler
