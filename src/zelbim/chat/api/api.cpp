/*
 * Carries out the client requests by encoding a record, sending it, waiting for the reply and
 * decoding the answer. Business operations wrap their record with Envelope and go through
 * SendBusinessRequest to the god node; direct ones use Direct, which first looks up a server node
 * for an address. RespRequest and DecodeResp interpret RespBase answers, and Refusal turns an
 * error into such an answer for operations that return a bare record. The only state held here is
 * the mutex-guarded set of waits, read anew for each request.
 */
#include "zelbim/chat/api/api.h"

#include <atomic>
#include <mutex>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/area.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "zelbim/chat/api/ttl.h"
#include "zelbim/clustermgr/server_node.h"
#include "zelbim/imconfig/area.h"
#include "zelbim/tools/debug_log.h"

namespace zelbim::chat::api {
namespace {

using rive2duraz::engine::Log;
using rive2duraz::message_center::WaitResult;

struct WaitSetting {
  std::mutex mu;
  Waits w;  // guarded by mu
};
// A function-local static is constructed on first use and under the language's own locking, so the
// waits are ready however early a caller asks.
WaitSetting& WaitSlot() {
  static WaitSetting s;
  return s;
}

// A request to a server node of addr's cluster; without one the receiver
// is empty and the send refuses it ("params fail").
WaitResult Direct(rive2duraz::Area& area, uint64_t msgId, std::string_view addr, std::string_view content,
                  std::chrono::nanoseconds wait) {
  // The wait is handed to the send alone; the time spent on this lookup comes on top of it.
  const std::string server = clustermgr::GetOneServerNodeAddressNet(addr, "").value_or("");
  return area.Messaging().SendP2pMsgProxyWaitRequest(msgId, server, "", imconfig::ProxyId(), content, wait);
}

// Direct with the area check of the operations that have none of their own.
WaitResult Direct(uint64_t msgId, std::string_view addr, std::string_view content, std::chrono::nanoseconds wait) {
  // The area is checked before the server lookup, and its absence is reported through the same err
  // field as a failed send, so callers need a single test.
  auto area = imconfig::GetArea();
  if (!area) {
    WaitResult r;
    r.err = utils::Fail(kErrAreaNil);
    return r;
  }
  return Direct(*area, msgId, addr, content, wait);
}

// Mind the argument order, to before from. An empty address is treated like a missing one: the
// field stays unset instead of being sent as an empty string.
go_protos::GlobalBusinessReq Envelope(uint64_t msgId, std::string data, std::optional<std::string> to,
                                      std::optional<std::string> from) {
  go_protos::GlobalBusinessReq req;
  req.MsgId = msgId;
  req.Data = std::move(data);
  if (to && !to->empty()) req.To = std::move(to);
  if (from && !from->empty()) req.From = std::move(from);
  return req;
}

// A RespBase answer: an absent or empty one is the empty record.
utils::Result<go_protos::RespBase> DecodeResp(const std::optional<std::string>& reply) {
  go_protos::RespBase resp;
  // An empty reply leaves Code at 0, so callers that test the code take it as success.
  if (reply && !reply->empty()) {
    if (auto st = resp.Unmarshal(*reply); !st) return utils::Fail(st.error());
  }
  return resp;
}

// The business requests that answer a RespBase and turn a refusal into an
// error (with the record).
utils::Result<go_protos::RespBase> RespRequest(const go_protos::GlobalBusinessReq& env,
                                               go_protos::RespBase* refused) {
  // Three things can fail here, in this order: the send, the decoding, and the service's own
  // verdict in Code. All of them reach the caller as an error, so a successful result has Code 0.
  auto reply = SendBusinessRequest(env);
  if (!reply) return utils::Fail(reply.error());
  auto resp = DecodeResp(*reply);
  if (!resp) return resp;
  if (resp->Code != 0) {
    // The error carries only Msg, so the whole record is copied out first for a caller that wants
    // the code; null skips the copy.
    if (refused) *refused = *resp;
    return utils::Fail(resp->Msg);
  }
  return resp;
}

// Ties a record to its key: From must equal the address built from EDPuk. The callers test this
// before sending, so a mismatch costs no request.
bool FromIsEdPukAddr(const go_protos::NewUserMessageBase& base) {
  return base.GetFrom() == rive2duraz::nodestore::BuildAddr(base.GetEDPuk());
}

go_protos::RespBase Refusal(const utils::Error& e) {
  go_protos::RespBase r;
  r.Code = 500;
  r.Msg = e.message();
  return r;
}

}  // namespace

void SetWaits(Waits w) {
  // The struct is replaced as a whole under the lock and GetWaits returns a copy, so a reader
  // cannot see half of an update. A request already under way keeps the wait it was given.
  std::lock_guard lock(WaitSlot().mu);
  WaitSlot().w = w;
}

Waits GetWaits() {
  std::lock_guard lock(WaitSlot().mu);
  return WaitSlot().w;
}

utils::Result<std::optional<std::string>> SendBusinessRequest(const go_protos::GlobalBusinessReq& req) {
  // Declared ahead of the first return so that the early exits are timed as well.
  Ttl ttl("SendBusinessRequest");
  auto area = imconfig::GetArea();
  if (!area) return utils::Fail(kErrAreaNil);
  // The god node's id is passed both as receiver and in the place where Direct passes
  // imconfig::ProxyId().
  const std::string god = area->GodID();
  auto r = area->Messaging().SendP2pMsgProxyWaitRequest(req.GetMsgId(), god, "", god, req.Marshal(),
                                                        GetWaits().business);
  // err is a status that is true on success, so the negation means the send failed.
  if (!r.err) return utils::Fail(r.err.error());
  // A missing and an empty reply are folded into one "none", which lets callers test a single
  // condition.
  if (!r.reply || r.reply->empty()) return std::optional<std::string>();
  return std::move(r.reply);
}

utils::Result<std::optional<bean::UserMessage>> GetUserInfoRemote(std::string_view addr) {
  Ttl ttl("GetUserInfoRemote");
  auto area = imconfig::GetArea();
  if (!area) {
    Log().Error("GetUserInfoRemote is nil");
    return utils::Fail(kErrAreaNil);
  }
  // The Base58 text is for the log lines only; the request uses addr as it came in.
  const std::string text = rive2duraz::nodestore::address::B58String(std::string(addr));
  // The address is given twice: first to choose the server node, then as the body of the request.
  auto r = Direct(*area, MSGID_imnew_get_userinfo, addr, addr, GetWaits().direct);
  if (!r.err) {
    tools::Info("  MSGID_imnew_get_userinfo :{} addr:{}", r.err.error().message(), text);
    return utils::Fail(r.err.error());
  }
  if (!r.reply || r.reply->empty()) {
    tools::Info(" nil 没有找到用户 {}", text);
    // Not finding the user is a success holding no value. Callers must test the result first and
    // then the optional inside it.
    return std::optional<bean::UserMessage>();
  }
  auto user = bean::ParseUserMessage(*r.reply);
  if (!user) {
    tools::Info("解析个人信息失败:{}", user.error().message());
    return utils::Fail(user.error());
  }
  return std::optional<bean::UserMessage>(std::move(*user));
}

utils::Result<std::optional<bean::DisConnectProxyMsg>> GetUserInfoDev(const bean::DisConnectProxyMsg& req) {
  Ttl ttl("GetUserInfoDev");
  auto area = imconfig::GetArea();
  if (!area) {
    Log().Error("GetUserInfoDev is nil");
    return utils::Fail(kErrAreaNil);
  }
  // req.Addr is Base58 text, while the lookup takes the decoded address; the log lines below can
  // therefore print req.Addr directly.
  const std::string addr = keystore::adapter::base58::Decode(req.Addr);
  auto r = Direct(*area, MSGID_imnew_get_user_dev, addr, req.Proto().value_or(""), GetWaits().direct);
  if (!r.err) {
    tools::Info("  MSGID_imnew_get_user_dev :{} addr:{}", r.err.error().message(), req.Addr);
    return utils::Fail(r.err.error());
  }
  if (!r.reply || r.reply->empty()) {
    tools::Info(" nil 没有找到用户 {}", req.Addr);
    return std::optional<bean::DisConnectProxyMsg>();
  }
  auto rec = bean::ParseDisConnectProxyMsg(*r.reply);
  if (!rec) {
    tools::Info("解析个人信息失败:{}", rec.error().message());
    return utils::Fail(rec.error());
  }
  return std::optional<bean::DisConnectProxyMsg>(std::move(*rec));
}

// Returns a bare record, so local failures and the server's own refusals arrive alike as a nonzero
// Code. A refusal from the server is passed on unchanged.
go_protos::RespBase ImageRepirApi(const go_protos::ImageRepairList& list) {
  Ttl ttl("ImageRepirApi");
  auto area = imconfig::GetArea();
  if (!area) return Refusal(kErrAreaNil);
  const std::string node = keystore::adapter::base58::Decode(list.GetNodeId());
  auto r = Direct(*area, MSGID_ImageRepir_List, node, list.Marshal(), GetWaits().direct);
  if (!r.err) {
    Log().Error("Set MSGID_ImageRepir_List error {}", r.err.error().message());
    return Refusal(r.err.error());
  }
  go_protos::RespBase resp;
  if (r.reply && !r.reply->empty()) {
    if (auto st = resp.Unmarshal(*r.reply); !st) {
      Log().Error("ImageRepirApi resp.Unmarshal err: {}", st.error().message());
      return Refusal(st.error());
    }
  }
  return resp;
}

utils::Status UpdateUserinfo(const bean::UserMessage& msg) {
  Ttl ttl("UpdateUserinfo");
  // Encoding comes first, so a message that cannot be encoded fails without any traffic.
  auto bytes = msg.Proto();
  if (!bytes) return utils::Fail(bytes.error());
  auto resp = RespRequest(Envelope(MSGID_imnew_upload_userinfo, std::move(*bytes), msg.To, msg.To), nullptr);
  if (!resp) return utils::Fail(resp.error());
  return {};
}

utils::Result<std::optional<std::string>> SendMessageNew(const bean::UserMessage& msg) {
  Ttl ttl("SendMessageNew");
  auto bytes = msg.Proto();
  if (!bytes) return utils::Fail(bytes.error());
  // The reply is handed back undecoded. A success here means the exchange completed; what the
  // service answered is for the caller to read.
  return SendBusinessRequest(Envelope(MSGID_imnew_send_msg, std::move(*bytes), msg.To, msg.From));
}

utils::Result<go_protos::RespBase> SetMsgReceiptNew(const go_protos::UserMessageRecv& rec) {
  Ttl ttl("SetMsgReceiptNew");
  // The receipt's From fills both ends of the envelope.
  return RespRequest(Envelope(MSGID_imnew_set_msg_receipt_new, rec.Marshal(), rec.From, rec.From), nullptr);
}

utils::Result<go_protos::RespBase> SetBlockStranger(const go_protos::BlockStrangerRequest& req) {
  Ttl ttl("SetBlockStranger");
  // The envelope takes decoded addresses, whereas the marshalled request keeps its Base58 texts.
  // An address that decodes to nothing is left out by Envelope.
  return RespRequest(Envelope(MSGID_imnew_set_block_stranger, req.Marshal(), keystore::adapter::base58::Decode(req.To),
                              keystore::adapter::base58::Decode(req.From)),
                     nullptr);
}

go_protos::RespBase DoAddrData(const go_protos::NewUserMessageBase& base) {
  Ttl ttl("DoAddrData");
  if (!FromIsEdPukAddr(base)) return Refusal(utils::Error("sdk错误"));
  // The record's From becomes the envelope's To, and its To becomes the envelope's From.
  auto reply = SendBusinessRequest(Envelope(MSGID_imnew_save_addr_dataNew, base.Marshal(), base.From, base.To));
  if (!reply) {
    tools::Info("存信息错误:{}", reply.error().message());
    return Refusal(reply.error());
  }
  // DecodeResp is used directly and not through RespRequest, because a refusal has to reach the
  // caller as the full record with its own code.
  auto resp = DecodeResp(*reply);
  if (!resp) return Refusal(resp.error());
  if (resp->Code != 0) {
    Log().Error("DoAddrData code:{} msg:{}", resp->Code, resp->Msg);
    return *resp;
  }
  // The service's record is not forwarded on success; the caller gets a fresh one with Code 0.
  return {};
}

utils::Status SetChamberDataApi(const go_protos::NewUserMessageBase& base) {
  Ttl ttl("SetChamberDataApi");
  if (!FromIsEdPukAddr(base)) return utils::Fail(kErrFromNotEdpuk);
  auto reply = SendBusinessRequest(Envelope(MSGID_set_chamber_data, base.Marshal(), base.From, base.From));
  if (!reply) return utils::Fail(reply.error());
  // The reply is not decoded, so this status tells that the exchange worked and nothing about the
  // content of the answer.
  return {};
}

utils::Status LoadUserData(const go_protos::LoadDataRequest& req, std::string_view addr) {
  Ttl ttl("LoadUserData");
  // The address goes in as both to and from, copied because Envelope takes ownership of its
  // strings.
  auto reply = SendBusinessRequest(
      Envelope(MSGID_LoadUserData, req.Marshal(), std::string(addr), std::string(addr)));
  if (!reply) return utils::Fail(reply.error());
  return {};
}

utils::Result<go_protos::NewUserMessageListBase> DoGetAddrData(const go_protos::NewUserMessageBase& base) {
  Ttl ttl("DoGetAddrData");
  go_protos::NewUserMessageListBase list;
  auto r = Direct(MSGID_imnew_get_addr_dataNew, base.GetFrom(), base.Marshal(), GetWaits().direct);
  if (!r.err) {
    tools::Info("取信息错误:{}", r.err.error().message());
    return utils::Fail(r.err.error());
  }
  if (r.reply && !r.reply->empty()) {
    // Only a failed send is an error in this operation. A reply that does not decode is logged and
    // the list is still returned, as it is for an empty reply.
    if (auto st = list.Unmarshal(*r.reply); !st) tools::Info("取信息错误序列化错误:{}", st.error().message());
  }
  return list;
}

utils::Result<go_protos::RespBase> RecvSendNoticeData(const go_protos::P2PMessageNoticeRecv& rec) {
  Ttl ttl("RecvSendNoticeData");
  auto r = Direct(MSGID_imnew_msg_p2p_notice_recv, keystore::adapter::base58::Decode(rec.Addr), rec.Marshal(),
                  GetWaits().direct);
  if (!r.err) return utils::Fail(r.err.error());
  // A nonzero Code stays inside a successful result here, unlike in RespRequest, so callers have
  // to look at it themselves.
  return DecodeResp(r.reply);
}

utils::Status OnlineMachineRcv(std::string_view addr, std::string_view content) {
  Ttl ttl("OnlineMachineRcv");
  auto r = Direct(MSGID_imnew__online_machine_rcv, addr, content, GetWaits().direct);
  if (!r.err) {
    tools::Info("  MSGID_imnew__online_machine_rcv :{} addr:{}", r.err.error().message(),
                rive2duraz::nodestore::address::B58String(std::string(addr)));
    // The status is returned as it stands, which keeps the original error; the reply bytes are not
    // looked at in either case.
    return r.err;
  }
  return {};
}

go_protos::RespBase FindDomain(const go_protos::BindDomainReq& req, std::string_view addr) {
  Ttl ttl("FindDomain");
  // A missing area also shows up in r.err, so the branch below turns it into a 500 record like any
  // failed send.
  auto r = Direct(MSGID_get_bind_domain, addr, req.Marshal(), GetWaits().domain);
  if (!r.err) {
    tools::Info("获取域名信息错误:{}", r.err.error().message());
    return Refusal(r.err.error());
  }
  auto resp = DecodeResp(r.reply);
  if (!resp) {
    tools::Info("获取域名信息错误错误:{}", resp.error().message());
    return Refusal(resp.error());
  }
  return *resp;
}

utils::Result<go_protos::RespBase> ConnectUserProxy(const go_protos::DeviceProxy& rec) {
  Ttl ttl("ConnectUserProxy");
  auto area = imconfig::GetArea();
  if (!area) return utils::Fail(kErrAreaNilShort);
  // The record names its target itself, so no server lookup takes place; the decoded id serves as
  // receiver and as proxy.
  const std::string proxy = keystore::adapter::base58::Decode(rec.ProxyId);
  Log().Error("{}ConnectNodeCallback proxyId: {}", std::string(57, '='), rec.ProxyId);
  auto r = area->Messaging().SendP2pMsgProxyWaitRequest(MSGID_imnew_connect_proxy, proxy, "", proxy, rec.Marshal(),
                                                        GetWaits().proxy);
  if (!r.err) {
    Log().Error("{}MSGID_imnew_user_proxy error {}", std::string(61, '='), r.err.error().message());
    return utils::Fail(r.err.error());
  }
  // This test must stay ahead of DecodeResp, which would turn an empty reply into a record with
  // Code 0 and so report a connection nobody confirmed.
  if (!r.reply || r.reply->empty()) {
    Log().Error("#ConnectUserProxy========= nil");
    return utils::Fail(kErrResNil);
  }
  return DecodeResp(r.reply);
}

}  // namespace zelbim::chat::api
