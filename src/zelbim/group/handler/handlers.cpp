/*
 * Answers group queries from other nodes. GroupHandlerRows ties each message id to a handler,
 * which decodes the message content, reads the database or a group's manager, and replies through
 * SendReply, at once or by way of ReplyLater. The wake handlers and Rework call GetGroupMsgManager
 * only so that the manager exists. Failures are not handled alike: some handlers reply with code
 * 500 or an empty body, others stay silent, so changing an early return changes what the asker
 * sees.
 */
#include "zelbim/group/handler/handlers.h"

#include <set>
#include <string>

#include <fmt/format.h>

#include "rive2duraz/engine/log.h"
#include "rive2duraz/message_center/flood/flood.h"
#include "rive2duraz/message_center/sender_proof.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "utils/task_pool.h"
#include "zelbim/bean/group.h"
#include "zelbim/imdb/db/db.h"
#include "zelbim/imdb/group_members.h"
#include "zelbim/msgpool/msg_pool.h"
#include "zelbim/protos/group_sign.h"
#include "zelbim/tools/debug_log.h"

namespace zelbim::group::handler {
namespace {

namespace log = rive2duraz::engine;
using rive2duraz::nodestore::address::AddressFromB58String;
using rive2duraz::nodestore::address::B58String;

// Returns a reference into m, or to a static empty optional when there is no body. The reference
// is good only while m and its body live.
const std::optional<std::string>& Content(const Message& m) {
  static const std::optional<std::string> none;
  return m.Body ? m.Body->Content : none;
}

std::string SenderText(const Message& m) {
  return m.Head.GetSender().empty() ? std::string() : B58String(m.Head.GetSender());
}

// The reply from a task of its own: the handler's task may end first.
void ReplyLater(const Message& m, uint64_t id, std::string content) {
  utils::RunGuarded([m, id, content = std::move(content)] { SendReply(m, id, content); });
}

// Filters the merged change records: a member whose status is 3 or 4 does not count. Any other
// value, 0 included, is kept.
bool Kept(const go_protos::GroupMember& g) {
  const auto s = static_cast<int32_t>(g.GetMemberStatus());
  return s != 3 && s != 4;
}

KeyedMutex& ProfileQueries() {
  static auto* k = new KeyedMutex();
  return *k;
}

}  // namespace

// Hands the reply to whoever waits for this hash; the message is itself an answer, so none goes
// back. A body without content is still handed over, as an empty optional.
void GenericGroupRecv(engine::Controller*, const engine::Packet&, Message& m) {
  if (!m.Body) return;
  rive2duraz::message_center::flood::ResponseBytes(m.Body->GetHash(), m.Body->Content);
}

void WakeGroupManage(engine::Controller*, const engine::Packet&, Message& m) {
  const std::string text = Content(m).value_or("");
  tools::Info("WakeGroupManage {}", text);
  if (auto r = GetGroupMsgManager(AddressFromB58String(text)); !r) {
    log::Log().Error("WakeGroupManage GetGroupMsgManager err:{}", r.error().message());
  }
}

// Wakes the manager of each group in a list split by bars. For "A|B" the first round takes A and
// leaves B; the second finds no bar, takes the whole rest and ends. Empty content or a trailing
// bar still makes one lookup with an empty piece. A group that fails is logged and the loop goes
// on.
void GroupPushRun(engine::Controller*, const engine::Packet&, Message& m) {
  const auto& content = Content(m);
  if (!content) return;
  std::string_view rest = *content;
  while (true) {
    const size_t bar = rest.find('|');
    const std::string_view piece = rest.substr(0, bar);
    if (auto r = GetGroupMsgManager(AddressFromB58String(piece)); !r) {
      log::Log().Error("GroupPushRun GetGroupMsgManager err:{}", r.error().message());
    }
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
}

void SaveOfficialGroupId(engine::Controller*, const engine::Packet& p, Message& m) {
  // Only the messaging cluster announces official groups, on its own session
  // or sealed: the head's sender alone proves nothing.
  const std::string sender = SenderText(m);
  if (!rive2duraz::message_center::SenderProven(p, m) || !imdb::IsKnownClusterNode(sender)) {
    log::Log().Error("SaveOfficialGroupId refused from {}", sender);
    return;
  }
  const std::string id = Content(m).value_or("");
  tools::Info("SaveOfficialGroupId {}", id);
  if (auto r = imdb::SetOfficialGroupId(id); !r) log::Log().Error("SetOfficialGroupId err: {}", r.error().message());
}

// Replies in every case: ids joined by commas, as in "a,b", with code 200, or code 500 when the
// read fails or the list is empty. Only Msg tells these two failures apart.
void GetOfficialGroupId(engine::Controller*, const engine::Packet&, Message& m) {
  go_protos::RespBase resp;
  resp.Code = 200;
  tools::Info("GetOfficialGroupId from {}", SenderText(m));
  auto ids = imdb::GetOfficialGroupId();
  if (!ids) {
    resp.Code = 500;
    resp.Msg = ids.error().message();
    log::Log().Error("GetOfficialGroupId err: {}", ids.error().message());
  } else if (!ids->empty()) {
    std::string body;
    for (size_t i = 0; i < ids->size(); ++i) {
      if (i) body += ',';
      body += (*ids)[i];
    }
    resp.Body = std::move(body);
  } else {
    resp.Code = 500;
    resp.Msg = std::string(kNoOfficialGroup);
    log::Log().Error("GetOfficialGroupId err: {}", kNoOfficialGroup);
  }
  SendReply(m, MSGID_imnew_group_recv, resp.Marshal());
}

// Sends back the stored profile with InGroup worked out for the asker. Missing content or a stored
// profile that does not parse gets an empty reply; an unreadable request or a failed database read
// is only logged, and the asker gets nothing.
void GetGroupInfoMsg_H(engine::Controller*, const engine::Packet&, Message& m) {
  const auto& content = Content(m);
  if (!content) {
    ReplyLater(m, MSGID_imnew_group_recv, "");
    return;
  }
  auto req = bean::ParseGroupInfo(std::string_view(*content));
  if (!req) {
    log::Log().Error("GetGroupInfoMsg_H ParseGroupInfo err:{}", req.error().message());
    return;
  }
  const AddressNet group = imdb::RawMemberId(req->GroupId);
  // Per group: one slow profile (an image repair waits up to 30 s) holds up
  // no other group.
  KeyedMutex::Guard serial(ProfileQueries(), group);
  auto stored = imdb::GetGroupInfo_DB(group);
  if (!stored) {
    log::Log().Error("GetGroupInfoMsg_H GetGroupInfo_DB err:{}", stored.error().message());
    return;
  }
  auto info = bean::ParseGroupInfo(std::string_view(*stored));
  if (!info) {
    tools::Info("查询群信息错误:{}", info.error().message());
    ReplyLater(m, MSGID_imnew_group_recv, "");
    return;
  }
  // Whatever was stored, membership depends on who asks. It stays false when the manager is
  // missing or fails, and the profile is still sent.
  info->InGroup = false;
  auto manager = GetGroupMsgManager(imdb::RawMemberId(info->GroupId));
  if (!manager) {
    log::Log().Error("GetGroupInfoMsg_H GetGroupMsgManager err:{}", manager.error().message());
  } else if (*manager) {
    const std::string asker = MemberText(req->Sender);
    for (const auto& member : (*manager)->Members()->list.List) {
      if (MemberText(member.GetMemberId()) == asker) {
        info->InGroup = true;
        break;
      }
    }
  }
  ReplyLater(m, MSGID_imnew_group_recv, info->Proto().value_or(""));
}

// Builds the member summary from the change records, versions 1 to max, not from the manager. If
// these cannot be read the reply still goes out, with no members and a count of 0.
void GetGroupInfoPic(engine::Controller*, const engine::Packet&, Message& m) {
  const auto& content = Content(m);
  if (!content) return;
  go_protos::GroupMemberList req;
  if (auto st = req.Unmarshal(*content); !st) {
    tools::Info("查询请求转换失败:{}", st.error().message());
    return;
  }
  const AddressNet group = imdb::RawMemberId(req.GetGroupId());
  const std::string groupText = B58String(group);
  auto db = imdb::db::GetDB(groupText);
  const int64_t max = imdb::GetGroupMemChangeMaxVer(db, group).value_or(0);
  imdb::GroupMemChangeRecs merged;
  if (auto recs = imdb::GetGroupMemChangeRecs(db, group, 1, max, 0)) {
    merged = std::move(*recs);
  } else {
    tools::Info("获取群成员列表失败:{}", recs.error().message());
  }
  const AddressNet sender = AddressFromB58String(req.GetSender());

  go_protos::GroupMemberList reply;
  reply.GroupId = groupText;
  for (auto& member : merged.res) {
    if (!Kept(member)) continue;
    // An empty sender is ruled out first, or it could match a member whose id is empty. The test
    // has to come before the move on the next line, which may leave member without its id.
    if (!sender.empty() && imdb::RawMemberId(member.GetMemberId()) == sender) reply.JoinGroupStatus = 1;
    reply.List.push_back(std::move(member));
  }
  // Taken before the list is cut: with 7 kept members, Passwd is "7" and four members are sent.
  reply.Passwd = std::to_string(reply.List.size());
  reply.Version = max;
  reply.GsVer = merged.maxGsVer;
  tools::Info("获取gsVer:{}", merged.maxGsVer);
  // The picture shows at most four members; the count stays in Passwd.
  if (reply.List.size() >= 4) reply.List.resize(4);
  ReplyLater(m, MSGID_imnew_get_group_member_recv, reply.Marshal());
}

void GetIsGroupMembers(engine::Controller*, const engine::Packet&, Message& m) {
  const auto& content = Content(m);
  if (!content) return;
  go_protos::IsGroupMembersResp resp;
  go_protos::IsGroupMembersReq req;
  if (req.Unmarshal(*content)) {
    auto manager = GetGroupMsgManager(AddressFromB58String(req.GroupId));
    if (manager && *manager) {
      const auto view = (*manager)->Members();
      for (const std::string& id : req.MemberId) {
        if (!view->map.contains(id)) resp.NotMemberId.push_back(id);
      }
      // Set only when the ids were tested. If the request cannot be read or there is no manager,
      // the reply goes out blank, and its empty NotMemberId does not mean that all are members.
      resp.GroupId = req.GroupId;
    }
  }
  SendReply(m, MSGID_imnew_get_group_member_recv, resp.Marshal());
}

void GetInGroupMembers(engine::Controller*, const engine::Packet& p, Message& m) {
  // Unanswered: the answer would go to the node the head names.
  if (!rive2duraz::message_center::SenderProven(p, m)) {
    log::Log().Error("GetInGroupMembers dropped: sender {} not proven by its session", SenderText(m));
    return;
  }
  const auto& content = Content(m);
  if (!content) return;
  go_protos::RespBase resp;
  resp.Code = 200;
  auto fail = [&] {
    resp.Code = 500;
    resp.Msg = std::string(kBadParams);
    SendReply(m, MSGID_imnew_get_group_member_recv, resp.Marshal());
  };
  go_protos::IsGroupMembersReq req;
  if (!req.Unmarshal(*content)) return fail();
  const std::set<std::string> wanted(req.MemberId.begin(), req.MemberId.end());
  if (wanted.empty()) return fail();
  auto manager = GetGroupMsgManager(AddressFromB58String(req.GroupId));
  if (!manager || !*manager) return fail();
  const auto view = (*manager)->Members();
  // The request is not signed: only members and the cluster's nodes get
  // the members' keys and tokens, and only when the sender is proven.
  const std::string sender = SenderText(m);
  if (!view->map.contains(sender) && !imdb::IsKnownClusterNode(sender)) return fail();

  go_protos::GroupMemberList out;
  for (const auto& member : view->list.List) {
    const std::string text = MemberText(member.GetMemberId());
    if (!wanted.contains(text)) continue;
    // The view belongs to the manager, so the changes go into a copy: both ids in text form and
    // the update time cleared.
    go_protos::GroupMember copy = member;
    copy.GroupId = MemberText(member.GetGroupId());
    copy.MemberId = text;
    copy.UpdateTime = 0;
    out.List.push_back(std::move(copy));
  }
  resp.Body = out.Marshal();
  SendReply(m, MSGID_imnew_get_group_member_recv, resp.Marshal());
}

void GetGroupMemberList(engine::Controller*, const engine::Packet&, Message& m) {
  const auto& content = Content(m);
  if (!content) return;
  go_protos::GroupMemberListReq req;
  if (!req.Unmarshal(*content)) return;
  // The signature is checked first, so the address built from the key below belongs to the one who
  // signed. A refused request gets no answer.
  if (!go_protos::VerifyGroupMemberListReq(req)) return;
  // A page goes only to a current member: the signer's address must be in
  // the group's member list.
  const std::string signer = B58String(rive2duraz::nodestore::BuildAddr(req.GetEdPuk()));
  auto manager = GetGroupMsgManager(AddressFromB58String(req.GroupId));
  if (!manager || !*manager || !(*manager)->Members()->map.contains(signer)) return;
  // A Start of 0 asks from score 1 and a Start of 20 from 21, so a caller can pass the last score
  // it holds.
  auto page = imdb::GetGroupMemberByScore(req.GroupId, req.Start + 1, req.Count);
  if (!page) {
    log::Log().Error("GetGroupMemberByScore err:{}", page.error().message());
    return;
  }
  SendReply(m, MSGID_imnew_group_recv, page->Marshal());
}

utils::Result<std::vector<imdb::GroupStateRes>> getMemGroupIdList(const AddressNet& memberId) {
  return imdb::GetUserGroupState(imdb::db::GetDB(B58String(memberId)), memberId);
}

// A failed read of the states still ends in success, and a failed group is logged while the others
// go on. Groups this node does not push are passed over, so no manager is asked for here.
utils::Status Rework(std::string_view data) {
  auto states = getMemGroupIdList(AddressNet(data));
  if (!states) return {};
  for (const auto& s : *states) {
    if (!msgpool::IsPusherForAddr(s.GroupId)) continue;
    if (auto r = GetGroupMsgManager(s.GroupId); !r) {
      log::Log().Error("GetGroupMsgManager -- err:{}", r.error().message());
    }
  }
  return {};
}

// The last two rows share a receiver, which matches a reply by its body hash and not by its id.
std::vector<GroupHandlerRow> GroupHandlerRows() {
  return {
      {MSGID_imnew_get_group_info, "GetGroupInfoMsg_H", GetGroupInfoMsg_H},
      {MSGID_imnew_get_group_member, "GetGroupInfoPic", GetGroupInfoPic},
      {MSGID_imnew_get_is_members, "GetIsGroupMembers", GetIsGroupMembers},
      {MSGID_IMNEW_group_push_run, "GroupPushRun", GroupPushRun},
      {MSGID_IMNEW_get_group_member_list, "GetGroupMemberList", GetGroupMemberList},
      {MSGID_imnew_get_in_members, "GetInGroupMembers", GetInGroupMembers},
      {MSGID_imnew_get_group_wake, "WakeGroupManage", WakeGroupManage},
      {MSGID_imnew_save_official_group_id, "SaveOfficialGroupId", SaveOfficialGroupId},
      {MSGID_imnew_get_official_group_id, "GetOfficialGroupId", GetOfficialGroupId},
      {MSGID_imnew_group_recv, "GenericGroupRecv", GenericGroupRecv},
      {MSGID_imnew_get_group_member_recv, "GenericGroupRecv", GenericGroupRecv},
  };
}

}  // namespace zelbim::group::handler
