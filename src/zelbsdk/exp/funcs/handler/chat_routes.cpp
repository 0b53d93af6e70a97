#include <string>

#include "zelbim/protos/checksums.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/group_info.pb.h"
#include "zelbsdk/exp/funcs/handler/caller_keys.h"
#include "zelbsdk/exp/funcs/handler/dispatch.h"
#include "zelbsdk/exp/funcs/handler/internal/read_query.h"
#include "zelbsdk/exp/funcs/handler/message_routes.h"
#include "zelbsdk/exp/funcs/handler/result_chan.h"
#include "zelbsdk/exp/funcs/handler/route_queries.h"
#include "zelbsdk/exp/funcs/handler/route_services.h"
#include "zelbsdk/exp/funcs/handler/routes.h"
#include "zelbsdk/module/im/facade.h"
#include "zelbsdk/module/im/group_ops.h"
#include "zelbsdk/module/im/private_send.h"
#include "zelbsdk/protos/go_proto/group_operation.pb.h"
#include "zelbsdk/protos_v8/chat_message.pb.h"

namespace zelbsdk::exp::funcs::handler {
namespace {

namespace im = ::zelbsdk::module::im;

constexpr int64_t kGenre = 0;

std::string TextBuffer(const std::string& msg) {
  protos_v8::ContentText text;
  text.Text = msg;
  protos_v8::ChatMsgBuffer buf;
  buf.MsgType = 1;
  buf.MsgContent = text.Marshal();
  return buf.Marshal();
}

// The group send under caller keys, refusing what the SDK's group entry
// refuses before it starts.
bool SendGroup(const std::string& nodeID, const std::string& pubKey, const std::string& curPub,
               const std::string& priKey, const std::string& content, const std::string& groupId) {
  if (content.empty() || groupId.empty()) return false;
  // The SDK's entry, which sends as the caller's test device "<nodeID>-test-api".
  return im::SendGroupMsg4WithApi(nodeID, pubKey, curPub, priKey, content, groupId, kGenre);
}

}  // namespace

void SendMsgHandler(const Request& req, response::Reply& w) {
  SendMsgQuery q;
  if (!internal::ReadQuery(req, w, q)) return;
  if (!CallerKeysMatch({q.NodeID, q.PriKey, q.PubKey, q.ChangePri, q.CurPub})) {
    return response::Fail(w, kMsgInvalidQuery);
  }
  const int64_t now = GetRouteServices().NowMillis() / 1000;
  AwaitResult(w, "10", TextBuffer(q.Msg), [&](const std::string& content) {
    return im::sendMsgWithApi2(now, q.NodeID, q.ToId, q.ToPuk, content, q.PubKey, q.CurPub, q.PriKey, q.ChangePri, 0,
                               false);
  });
}

void SendPriMsgHandler(const Request& req, response::Reply& w) {
  SendMsgQuery q;
  if (!internal::ReadQuery(req, w, q)) return;
  if (!CallerKeysMatch({q.NodeID, q.PriKey, q.PubKey, q.ChangePri, q.CurPub})) {
    return response::Fail(w, kMsgInvalidQuery);
  }
  go_protos::GroupBufMsg env;
  env.Cmd = "44";
  env.Hash = go_protos::NewUuidText();
  env.Body = TextBuffer(q.Msg);
  auto content = EncodeContent(env);
  const int64_t now = GetRouteServices().NowMillis() / 1000;
  if (!content || !im::sendMsgWithApi2(now, q.NodeID, q.ToId, q.ToPuk, *content, q.PubKey, q.CurPub, q.PriKey,
                                       q.ChangePri, 0, false)) {
    return response::Fail(w, kMsgFaild);
  }
  response::OkText(w, "OK");
}

void SendGroupMsgHandler(const Request& req, response::Reply& w) {
  SendMsgQuery q;
  if (!internal::ReadQuery(req, w, q)) return;
  // The group send takes no key-agreement key.
  if (!CallerKeysMatch({q.NodeID, q.PriKey, q.PubKey, {}, {}})) return response::Fail(w, kMsgInvalidQuery);
  AwaitResult(w, "10", TextBuffer(q.Msg), [&](const std::string& content) {
    return SendGroup(q.NodeID, q.PubKey, q.CurPub, q.PriKey, content, q.ToId);
  });
}

void DelGroupChat(const Request& req, response::Reply& w) {
  DelGroupChatQuery q;
  if (!internal::ReadQuery(req, w, q)) return;
  if (!CallerKeysMatch({q.NodeID, q.PriKey, q.PubKey, {}, {}}) || !q.Data || !q.Data->OperationMember) {
    return response::Fail(w, kMsgInvalidQuery);
  }
  const GroupOperationQuery& d = *q.Data;
  const GroupMember& m = *d.OperationMember;
  go_proto::GroupOperationContent op;
  op.GroupId = d.GroupId;
  op.GroupOperationTypes = static_cast<go_proto::GroupOperationTypes>(d.GroupOperationTypes);
  auto& member = op.OperationMember.Emplace();
  member.GroupId = d.GroupId;
  member.MemberId = m.MemberId;
  member.MemberStatus = static_cast<go_proto::MemberStatus>(m.MemberStatus);
  member.MemberImg = m.MemberImg;
  member.NickName = m.NickName;
  member.MemberEdpuk = m.MemberEdpuk;
  member.CreateTime = GetRouteServices().NowMillis();
  member.InviteId = m.InviteId;
  member.GIsEditNice = "0";
  AwaitResult(w, "50", op.Marshal(), [&](const std::string& content) {
    return SendGroup(q.NodeID, q.PubKey, q.CurPub, q.PriKey, content, q.ToId);
  });
}

void MessageDataRecvHandler(const Request& req, response::Reply& w) {
  NodeQuery q;
  if (!internal::ReadQuery(req, w, q)) return;
  const RouteServices s = GetRouteServices();
  HeldNode node = s.FindNode(q.NodeID);
  if (!node) return response::Fail(w, kMsgNodeInfoEmpty);
  if (!s.MessageDataRecvWithApi) return response::Fail(w, kMsgNotAvailable);
  go_protos::MessageDataRecv recv;
  recv.Cmd = 2;
  recv.Data = q.Content;
  AwaitResult(w, "81", recv.Marshal(),
              [&](const std::string& content) { return s.MessageDataRecvWithApi(content, node); });
}

void DelSingleChat(const Request& req, response::Reply& w) {
  NodeQuery q;
  if (!internal::ReadQuery(req, w, q)) return;
  const RouteServices s = GetRouteServices();
  HeldNode node = s.FindNode(q.NodeID);
  if (!node) return response::Fail(w, kMsgNodeInfoEmpty);
  protos_v8::ContentSingleSys notice;
  notice.Type = 4;
  protos_v8::ChatMsgBuffer buf;
  buf.MsgType = 2;
  buf.MsgContent = notice.Marshal();
  const int64_t now = s.NowMillis();
  AwaitResult(w, "50", buf.Marshal(), [&](const std::string& content) {
    return im::sendMsgWithApi(now, node, q.ToId, q.ToPuk, content, 0, false);
  });
}

void LoadInitDataHandler(const Request& req, response::Reply& w) {
  LoadDataQuery q;
  if (!internal::ReadQuery(req, w, q)) return;
  response::OkText(w, "OK");
}

void LoadUserDataBatch(const Request& req, response::Reply& w) { LoadInitDataHandler(req, w); }

}  // namespace zelbsdk::exp::funcs::handler
