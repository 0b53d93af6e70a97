#include "zelbsdk/module/im/receipts.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "utils/clock.h"
#include "utils/hex.h"
#include "utils/task_pool.h"
#include "zelbim/bean/group.h"
#include "zelbim/chat/api/api.h"
#include "zelbim/group/api/api.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/group_envelope.h"
#include "zelbsdk/config/config.h"
#include "zelbsdk/crypt/crypt.h"
#include "zelbsdk/module/base/state.h"
#include "zelbsdk/module/im/group_message.h"
#include "zelbsdk/module/im/group_ops.h"
#include "zelbsdk/module/im/group_send.h"
#include "zelbsdk/module/im/internal/fields.h"
#include "zelbsdk/module/im/private_send.h"
#include "zelbsdk/utils/p2p_message.h"
#include "zelbsdk/utils/utils.h"

namespace zelbsdk::module::im {
namespace {

using rive2duraz::engine::Log;
namespace b58 = ::keystore::adapter::base58;
namespace api = ::zelbim::chat::api;
namespace gapi = ::zelbim::group::api;

std::atomic<int64_t> g_running{0};

// Counts the task while it runs.
void Start(std::function<void()> f) {
  ++g_running;
  ::utils::RunGuarded([f = std::move(f)] {
    struct Done {
      ~Done() { --g_running; }
    } done;
    f();
  });
}

using internal::B58;

enum class Kind { kOwn, kCaller, kNodeInfo };

// Whose receipts these are, as the task needs it.
struct Actor {
  Kind kind = Kind::kOwn;
  std::string edpuk, curpuk;  // raw keys of the upload envelopes
  std::function<::utils::Result<std::string>(std::string_view)> sign;
  std::string addrText;   // the upload list's addr
  std::string machineId;  // of the upload list and the direct-chat receipt
  std::string fromRaw;    // the direct-chat receipt's From
  std::string resultFrom, resultTo;
};

// The client's pending address-data changes, each re-signed with its item
// version raised by one; none when no change qualifies.
std::optional<go_protos::ToBeUploadDataList> SignUploads(const std::vector<go_protos::ToBeUploadData>& list,
                                                         const Actor& a) {
  go_protos::ToBeUploadDataList out;
  for (const auto& c : list) {
    if (c.Cmd != 1) continue;
    go_protos::NewAddressData item;
    if (auto st = item.Unmarshal(c.GetBody()); !st) {
      Log().Error("ToBeUploadData NewAddressData err:{}", st.error().message());
      continue;
    }
    item.Version += 1;
    go_protos::NewUserMessageBase env;
    env.EDPuk = a.edpuk;
    env.CurPuk = a.curpuk;
    env.From = b58::Decode(c.From);
    env.To = b58::Decode(c.To);
    env.Version = item.Version;
    env.Body = item.Marshal();
    auto sig = a.sign(*env.Body);
    if (!sig) {
      Log().Error("ToBeUploadData sign err:{}", sig.error().message());
      continue;
    }
    env.Sign = std::move(*sig);
    go_protos::ToBeUploadData signedChange = c;
    signedChange.Body = env.Marshal();
    out.List.push_back(std::move(signedChange));
    out.LocalVersion = item.Version;
  }
  if (out.List.empty()) return std::nullopt;
  out.Addr = a.addrText;
  out.MachineId = a.machineId;
  return out;
}

void QueueReceipt(const utils::P2PMessage& rec) {
  base::PutCH(utils::NewChMsgWithMsgType(config::ChMsgSin, utils::ToByte(rec), 0));
}

struct ReceiptJob {
  Actor actor;
  go_protos::GroupBufMsg env;
  go_protos::MessageDataRecv body;
  utils::P2PMessage rec;
  std::chrono::steady_clock::time_point start;
};

// Steps 1 to 3; false when the task ends here.
bool SendReceipts(ReceiptJob& j) {
  const Actor& a = j.actor;
  const bool own = a.kind == Kind::kOwn;
  auto uploads = SignUploads(j.body.ToBeUploadDataList, a);
  auto failWithBody = [&](std::optional<std::string> body) {
    j.env.Body = std::move(body);
    j.rec.Message = groupBufMsgToBase64(j.env);
    j.rec.Reach = "false";
  };
  if (j.body.Cmd == 1) {
    go_protos::GroupMessageRecv g;
    if (auto st = g.Unmarshal(j.body.GetData()); !st) {
      Log().Info("群消息回执处理 err :{}", st.error().message());
      j.rec.Reach = "false";
      return false;
    }
    for (int64_t v : g.MessageVersion) {
      if (own) {
        Log().Info("messageDataRecv =============== 群消息回执处理 groupId: {} ver: {}", g.GroupId, v);
      } else {
        internal::Emergency(fmt::format("messageDataRecv =============== 群消息回执处理 ver: {}", v));
      }
    }
    if (own) {
      Log().Info("群消息回执处理 states: {} {} uploads: {}", g.GroupMsgStateList.size(), g.ToGroupMsgStateList.size(),
                 g.ToBeUploadDataList ? g.ToBeUploadDataList->List.size() : 0);
    }
    g.ToBeUploadDataList = nullptr;
    if (uploads) g.ToBeUploadDataList.Emplace() = std::move(*uploads);
    auto r = gapi::RecvGroupMsgV3(g);
    if (!r) {
      Log().Info("群消息回执处理 err :{} -- resp={}", r.error().message(), "<nil>");
      // A refusal's record is not handed back by the request API.
      failWithBody(std::nullopt);
      return false;
    }
    Log().Info("群消息回执处理成功");
    if (!own) Log().Info("消息回执处理");
    return true;
  }
  if (j.body.Cmd == 2) {
    go_protos::UserMessageRecv u;
    if (auto st = u.Unmarshal(j.body.GetData()); !st) {
      Log().Info("消息回执处理 err :{}", st.error().message());
      j.rec.Reach = "false";
      return false;
    }
    if (own) {
      Log().Info("消息回执处理 messages: {} states: {} {}", u.UserMessageList.size(), u.ChatMsgStateList.size(),
                 u.ToChatMsgStateList.size());
      for (const auto& c : j.body.ToBeUploadDataList) {
        if (c.Cmd != 1) continue;
        go_protos::NewAddressData item;
        if (item.Unmarshal(c.GetBody())) Log().Info("消息回执处理 upload {} {} {}", item.InnerKey, item.OpType, item.Version);
      }
    }
    u.ToBeUploadDataList = nullptr;
    if (uploads) u.ToBeUploadDataList.Emplace() = std::move(*uploads);
    u.MachineID = a.machineId;
    internal::SetBytes(u.From, a.fromRaw);
    auto r = api::SetMsgReceiptNew(u);
    if (!r) {
      Log().Info("消息回执处理 err :{} -- resp={}", r.error().message(), "<nil>");
      failWithBody(std::nullopt);
      return false;
    }
    if (a.kind == Kind::kNodeInfo) Log().Info("消息回执处理成功 code:{}", r->Code);
  }
  return true;
}

void Notices(ReceiptJob& j) {
  Log().Info("通知消息回执处理 recv : cmd {} notices {}", j.body.Cmd, j.body.Notice.size());
  if (j.body.Notice.empty()) return;
  go_protos::P2PMessageNoticeRecv n;
  n.Addr = j.actor.addrText;
  n.MachineId = j.actor.machineId;
  n.Keys = j.body.Notice;
  Log().Info("通知消息回执处理 data : {} keys", n.Keys.size());
  auto r = api::RecvSendNoticeData(n);
  if (!r) {
    Log().Info("通知消息回执处理 err :{} -- resp={}", r.error().message(), "<nil>");
    j.rec.Message.clear();  // an undelivered request has no reply text
    j.rec.Reach = "false";
    return;
  }
  if (r->Code != 0) {
    Log().Info("通知消息回执处理 err=code:{} msg:{}", r->Code, r->Msg);
    j.rec.Message = r->Msg;
    j.rec.Reach = "false";
    return;
  }
  Log().Info("通知消息回执处理成功 code:{}", r->Code);
}

// Steps 1 and 2 of the entries: the envelope and its receipt body.
std::optional<std::pair<go_protos::GroupBufMsg, go_protos::MessageDataRecv>> ReceiptInput(std::string_view content) {
  if (content.size() >= kMaxReceiptContent) {
    Log().Error("messageDataRecv content too big {}", content.size());
    return std::nullopt;
  }
  auto env = utils::ParseContentProto(content);
  if (!env) {
    Log().Error("GetChamberData ParseAddrData failed:{}", env.error().message());
    return std::nullopt;
  }
  go_protos::MessageDataRecv body;
  if (auto st = body.Unmarshal(env->GetBody()); !st) {
    Log().Error("GetChamberData ParseAddrData failed:{}", st.error().message());
    return std::nullopt;
  }
  return std::pair{std::move(*env), std::move(body)};
}

void StartReceipt(Actor actor, go_protos::GroupBufMsg env, go_protos::MessageDataRecv body,
                  std::string_view content) {
  auto j = std::make_shared<ReceiptJob>();
  j->actor = std::move(actor);
  j->env = std::move(env);
  j->body = std::move(body);
  j->rec.Type = config::MsgTypeCollectRecv;
  j->rec.From = j->actor.resultFrom;
  j->rec.To = j->actor.resultTo;
  j->rec.Message = std::string(content);
  j->rec.Reach = "true";
  j->start = std::chrono::steady_clock::now();
  Start([j] {
    // Every way out queues the one result.
    struct Finish {
      ReceiptJob& j;
      ~Finish() {
        QueueReceipt(j.rec);
        if (j.actor.kind != Kind::kOwn) {
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                j.start)
                              .count();
          internal::Emergency(fmt::format("--------------  - wait:{} -- end:{}", ms, ms));
        }
      }
    } finish{*j};
    if (!SendReceipts(*j)) return;
    if (j->actor.kind == Kind::kOwn) Notices(*j);
  });
}

::utils::Result<Actor> NodeActor(const GroupNode& node, Kind kind) {
  auto id = node.Identity();
  if (!id) return ::utils::Fail(id.error());
  Actor a;
  a.kind = kind;
  a.edpuk = id->EPuk;
  a.curpuk = internal::CPukBytes(*id);
  a.addrText = B58(id->Id);
  a.machineId = MachineId();
  a.fromRaw = id->Id;
  a.resultFrom = a.resultTo = a.addrText;
  return a;
}

// The group record's request, checked in the caller's task.
struct GroupInfoRequest {
  go_protos::GroupBufMsg env;
  std::string gid, gidText, encoding;
};

std::optional<GroupInfoRequest> GroupInfoInput(std::string_view content) {
  auto env = utils::ParseContentProto(content);
  if (!env) {
    Log().Error("create group parse content: {}", env.error().message());
    return std::nullopt;
  }
  auto info = ::zelbim::bean::ParseGroupInfo(env->GetBody());
  if (!info) {
    Log().Error("ParseGroupInfo: {}", info.error().message());
    return std::nullopt;
  }
  GroupInfoRequest r;
  r.gidText = info->GroupId;
  r.gid = b58::Decode(r.gidText);
  if (r.gid.empty()) {
    Log().Error("invalied gid: {}", r.gidText);
    return std::nullopt;
  }
  info->GroupId = r.gid;
  info->Sender = b58::Decode(info->Sender);
  auto bytes = info->Proto();
  if (!bytes) {
    Log().Error("ParseGroupInfo: {}", bytes.error().message());
    return std::nullopt;
  }
  r.encoding = std::move(*bytes);
  r.env = std::move(*env);
  return r;
}

void Fetch(GroupInfoRequest req, utils::P2PMessage rec, bool own) {
  Start([req = std::move(req), rec = std::move(rec), own]() mutable {
    auto r = gapi::GetGroupInfoMsg(req.gid, req.encoding);
    if (!r) {
      Log().Info("get group info error");
      if (own) ReconnectWhenOffline();
      rec.Reach = "false";
      rec.Time = ::utils::UnixSeconds(::utils::RealClock());
      QueueReceipt(rec);
      return;
    }
    if (!r->has_value()) {
      Log().Info("get groupinfo empty");
      rec.Reach = "";
      rec.Time = ::utils::UnixSeconds(::utils::RealClock());
      QueueReceipt(rec);
      return;
    }
    auto& info = **r;
    rec.Time = info.CreateTime;
    rec.Reach = "true";
    rec.Id = info.Version;
    info.GroupId = req.gidText;
    info.Sender = B58(info.Sender);
    info.Owner = B58(info.Owner);
    if (info.Img.find("http:") != std::string::npos) {
      go_protos::ImageRepairList ask;
      ask.NodeId = req.gidText;
      auto answer = api::ImageRepirApi(ask);
      if (!answer.GetBody().empty()) {
        go_protos::ImageRepair repaired;
        if (repaired.Unmarshal(answer.GetBody()) && !repaired.FileHash.empty()) info.Img = repaired.FileHash;
      }
    }
    auto bytes = info.Proto();
    if (!bytes) {
      Log().Info("GetGroupInfo params error");
      rec.Reach = "false";
      QueueReceipt(rec);
      return;
    }
    req.env.Body = std::move(*bytes);
    rec.Message = groupBufMsgToBase64(req.env);
    QueueReceipt(rec);
  });
}

bool StartGroupInfo(std::string_view content, const GroupNode& node, bool own) {
  auto req = GroupInfoInput(content);
  if (!req) return false;
  auto id = node.Identity();
  if (!id) {
    Log().Error("GetGroupInfo identity: {}", id.error().message());
    return false;
  }
  utils::P2PMessage rec;
  rec.Type = config::MsgTypeGetGroupInfo;
  rec.From = rec.To = B58(id->Id);
  rec.EDPuk = ::utils::HexEncode(id->EPuk);
  rec.CurPuk = ::utils::HexEncode(internal::CPukBytes(*id));
  rec.Protobuf = true;
  rec.Message = std::string(content);
  Fetch(std::move(*req), std::move(rec), own);
  return true;
}

}  // namespace

int64_t ReceiptTasksRunning() { return g_running.load(); }

bool messageDataRecv(std::string_view content, std::shared_ptr<const GroupNode> own) {
  auto in = ReceiptInput(content);
  if (!in || !own) return false;
  auto a = NodeActor(*own, Kind::kOwn);
  if (!a) {
    Log().Error("messageDataRecv identity: {}", a.error().message());
    return false;
  }
  a->sign = [own](std::string_view body) { return own->Sign(body); };
  StartReceipt(std::move(*a), std::move(in->first), std::move(in->second), content);
  return true;
}

bool messageDataRecvWithApi2(std::string_view content, const go_proto::P2PFriendInfo& from,
                             const go_proto::P2PFriendInfo& to, std::string_view pri) {
  auto in = ReceiptInput(content);
  if (!in) return false;
  auto keys = internal::DecodeCallerKeys(from.CPubKey, from.CPubCurve, pri, true,
                                         {.pub = "decode edpuk:", .cur = "decode curpub: ", .pri = "decode priKey: "});
  if (!keys) return false;
  Actor a;
  a.kind = Kind::kCaller;
  a.edpuk = keys->pub;
  a.curpuk = keys->cur;
  a.sign = [key = keys->pri](std::string_view body) -> ::utils::Result<std::string> { return crypt::Sign(key, body); };
  a.addrText = from.CId;
  a.machineId = from.CId + "-test-api";
  a.fromRaw = b58::Decode(from.CId);
  a.resultFrom = from.CId;
  a.resultTo = to.CId;
  StartReceipt(std::move(a), std::move(in->first), std::move(in->second), content);
  return true;
}

bool messageDataRecvWithApi(std::string_view content, std::shared_ptr<const GroupNode> info) {
  auto in = ReceiptInput(content);
  if (!in || !info) return false;
  auto a = NodeActor(*info, Kind::kNodeInfo);
  if (!a) {
    Log().Error("messageDataRecv identity: {}", a.error().message());
    return false;
  }
  a->sign = [info](std::string_view body) { return info->Sign(body); };
  StartReceipt(std::move(*a), std::move(in->first), std::move(in->second), content);
  return true;
}

bool getGroupInfo(std::string_view content, std::shared_ptr<const GroupNode> own) {
  if (content.empty()) {
    Log().Info("GetGroupInfo params error");
    return false;
  }
  return own && StartGroupInfo(content, *own, true);
}

bool getGroupInfoWithApi(std::string_view content, std::shared_ptr<const GroupNode> info) {
  return info && StartGroupInfo(content, *info, false);
}

}  // namespace zelbsdk::module::im
