// Profile, node, address-data, chamber, domain and image-repair queries.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "protort/forms.h"
#include "rive2duraz/area.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "utils/json_writer.h"
#include "zelbim/bean/envelopes.h"
#include "zelbim/bean/user_message.h"
#include "zelbim/chat/handler/handlers.h"
#include "zelbim/chat/handler/reply.h"
#include "zelbim/clustermgr/forward.h"
#include "zelbim/imconfig/area.h"
#include "zelbim/imconfig/keys.h"
#include "zelbim/imdb/db/chamber.h"
#include "zelbim/imdb/db/db.h"
#include "zelbim/imdb/db/errors.h"
#include "zelbim/imdb/db/user_store.h"
#include "zelbim/imdb/group_records.h"
#include "zelbim/protos/envelope_sign.h"
#include "zelbim/tools/debug_log.h"

namespace zelbim::chat::handler {
namespace {

namespace log = rive2duraz::engine;
using rive2duraz::nodestore::address::AddressFromB58String;
using rive2duraz::nodestore::address::B58String;

std::string Text(std::optional<std::string_view> c) { return std::string(c.value_or("")); }

std::shared_ptr<imdb::db::IDB> AllNodesDb() { return imdb::db::GetDB(imdb::kAllNodesDB); }

// The owner of an envelope signed it: From is the address of EDPuk and Sign
// verifies over body.
bool SignedByFrom(const go_protos::NewUserMessageBase& base) {
  return !base.GetEDPuk().empty() && rive2duraz::nodestore::BuildAddr(base.GetEDPuk()) == base.GetFrom() &&
         go_protos::VerifySign(base);
}

// The queries of an owner's own records (7005, 18001), answered under
// 70021: the content is a NewUserMessageBase signed by its From. read gives
// the answer, an error (logged), or nothing for a refusal; every failure
// answers no content.
using OwnerRead = std::function<std::optional<utils::Result<std::string>>(const go_protos::NewUserMessageBase& base,
                                                                          const std::string& fromText)>;
void OwnerQuery(const Message& m, std::string_view seenLine, const OwnerRead& read) {
  std::string answer;
  auto parsed = bean::ParseNewUserMessageBase(ContentOf(m));
  if (!parsed.err) {
    tools::Info("获取节点保存信息解析失败:{}", parsed.err.error().message());
  } else {
    const std::string from = B58String(parsed.base.GetFrom());
    tools::Info("{}{}", seenLine, from);
    if (SignedByFrom(parsed.base)) {
      if (auto got = read(parsed.base, from); got && !*got) {
        tools::Info("获取节点保存信息解析失败:{}", got->error().message());
      } else if (got) {
        answer = std::move(**got);
      }
    }
  }
  SendReply(m, MSGID_imnew_get_addr_data_recv, answer);
}

std::string BigEndian8(int64_t v) {
  std::string out(8, '\0');
  auto u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(u & 0xff);
    u >>= 8;
  }
  return out;
}

}  // namespace

void GetUserInfo(Controller*, const Packet&, Message& m) {
  const auto start = std::chrono::steady_clock::now();
  const std::string addr = Text(ContentOf(m));
  const std::string text = B58String(addr);
  struct Elapsed {
    std::chrono::steady_clock::time_point start;
    const std::string& text;
    ~Elapsed() {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      tools::Info("获取个人信息:持续时间:{} addr:{}", static_cast<int64_t>(ms), text);
    }
  } elapsed{start, text};
  if (text.size() < 41 || text.size() > 45) {
    SendReply(m, MSGID_imnew_get_userinfo_recv, "");
    return;
  }
  std::string record;
  if (auto db = imdb::db::GetDB(text)) {
    if (auto r = imdb::db::GetUserInfo(*db, addr); r && *r) record = **r;
  }
  if (record.empty()) {
    log::Log().Error("查询用户不存在:{}", text);
  } else {
    tools::Info("获取个人信息成功{}", text);
  }
  SendReply(m, MSGID_imnew_get_userinfo_recv, record);
}

void GetUserInfoOnly(Controller*, const Packet&, Message& m) {
  const std::string addr = Text(ContentOf(m));
  std::string record;
  if (auto db = imdb::db::GetDB(B58String(addr))) {
    auto r = imdb::db::GetUserInfo(*db, addr);
    if (!r) {
      tools::Info("查询用户出错:{}", r.error().message());
    } else if (*r) {
      record = **r;
    }
  }
  if (!record.empty()) {
    if (auto u = bean::ParseUserMessage(record); !u) tools::Info("解析个人信息失败:{}", u.error().message());
  }
  SendReply(m, MSGID_imnew_get_userinfo_only_recv, record);
}

void GetUserDev(Controller*, const Packet&, Message& m) {
  auto req = bean::ParseDisConnectProxyMsg(ContentOf(m));
  std::string record;
  if (req) {
    if (auto db = AllNodesDb()) {
      const std::string key = std::string(imconfig::DBKEYPRE_user_proxy) + AddressFromB58String(req->Addr);
      if (auto r = db->HGet(key, req->MachineId); r && *r) record = **r;
    }
  }
  SendReply(m, MSGID_imnew_get_userinfo_recv, record);
}

void GetUserFriendVer(Controller*, const Packet&, Message& m) {
  const int64_t v = imdb::db::getLocalVersion(ContentOf(m).value_or(""), "2");
  SendReply(m, MSGID_imnew_get_userinfo_recv, std::to_string(v));
}

void GetFriendLocalVersion(Controller*, const Packet&, Message& m) {
  RespReply out(m, MSGID_imnew_get_addr_data_recv, 200);
  out.resp.Msg = std::to_string(imdb::db::getLocalVersion(ContentOf(m).value_or(""), "2"));
}

void GetNodeId(Controller*, const Packet&, Message& m) {
  std::string id;
  if (auto area = imconfig::GetArea()) id = area->GetNodeSelf().Idinfo.Id;
  SendReply(m, MSGID_imnew_get_node_id_recv, id);
}

void GetAllUsers(Controller*, const Packet&, Message& m) {
  auto users = imdb::db::FindSyncUserListId();
  std::string json = "null";
  if (!users) {
    log::Log().Error("GetAllUsers FindSyncUserListId err: {}", users.error().message());
  } else {
    utils::JsonWriter w;
    w.BeginArray();
    for (const auto& u : *users) w.String(protort::Base64(u));
    w.EndArray();
    json = w.Take();
  }
  SendReply(m, MSGID_imnew_get_addr_data_recv, json);
}

void QPSTest(Controller*, const Packet&, Message& m) { SendReply(m, MSGID_imnew_get_msg_recv, Text(ContentOf(m))); }

void GetAddrData_H1(Controller*, const Packet&, Message& m) {
  OwnerQuery(m, "获取节点保存信息:", [](const go_protos::NewUserMessageBase& base, const std::string& from)
                                        -> std::optional<utils::Result<std::string>> {
    auto db = imdb::db::GetDB(from);
    if (!db) return std::nullopt;
    return imdb::db::GetAddrData1(*db, base);
  });
}

void GetChamberData(Controller*, const Packet&, Message& m) {
  OwnerQuery(m, "获取密室保存:", [](const go_protos::NewUserMessageBase& base, const std::string& from)
                                   -> std::optional<utils::Result<std::string>> {
    go_protos::ChamberData chamber;
    if (!chamber.Unmarshal(base.GetBody())) chamber = go_protos::ChamberData();
    // Only the owner reads its own chambers: the node is the signer.
    if (chamber.NodeId != from) return std::nullopt;
    return imdb::db::GetChamberData(chamber);
  });
}

void GetChamberVersionListByVer_H(Controller*, const Packet&, Message& m) {
  // The request carries neither a signature nor a trusted sender, so it
  // cannot show whose chambers it may read: it is answered as a failed check.
  go_protos::NodeMachineByVersion req;
  if (auto r = req.Unmarshal(ContentOf(m).value_or("")); !r) {
    tools::Info("获取节点保存信息解析失败:{}", r.error().message());
  } else {
    tools::Info("通过版本获取密室保存:{} - {} ", req.NodeId, req.Version);
  }
  SendReply(m, MSGID_imnew_get_addr_data_recv, "");
}

void FindBindDomain(Controller*, const Packet&, Message& m) {
  RespReply out(m, MSGID_imnew_get_addr_data_recv, 0);
  go_protos::BindDomainReq req;
  if (auto r = req.Unmarshal(ContentOf(m).value_or("")); !r) {
    out.Set(500, "BindDomainReq 参数解析err: " + r.error().message());
    return;
  }
  const std::string key = std::string(imconfig::DBKEY_BindNodeDomain) + req.Domain + std::to_string(req.Version);
  auto db = AllNodesDb();
  auto got = db ? db->HGet(key, "1") : utils::Result<std::optional<std::string>>(std::nullopt);
  if (!got) {
    log::Log().Error("查找域名 查找 domain:{} version：{} err:{}", req.Domain, req.Version, got.error().message());
    return;
  }
  if (*got && !(*got)->empty()) out.resp.Body = **got;
}

void GetBindDomain(Controller*, const Packet&, Message& m) {
  RespReply out(m, MSGID_imnew_get_addr_data_recv, 200);
  go_protos::BindDomainReq req;
  if (!req.Unmarshal(ContentOf(m).value_or(""))) return;
  go_protos::BindDomainList list;
  list.NodeId = req.NodeId;
  list.Cmd = static_cast<int32_t>(req.BindType);
  const std::string key =
      std::string(imconfig::DBKEY_UserBindNodeDomain) + AddressFromB58String(req.NodeId) + BigEndian8(req.Version);
  if (auto db = AllNodesDb()) {
    if (auto members = db->SMembers(key)) {
      for (const auto& bytes : *members) {
        go_protos::UserDomain d;
        if (d.Unmarshal(bytes)) list.DomainList.push_back(std::move(d));
      }
    }
  }
  out.resp.Body = list.Marshal();
}

void ImageRepairHandler(Controller*, const Packet& p, Message& m) {
  const auto content = ContentOf(m);
  if (!content) return;
  RespReply out(m, MSGID_imnew_get_addr_data_recv, 200);
  go_protos::ImageRepairList req;
  if (auto r = req.Unmarshal(*content); !r) {
    log::Log().Error("ImageRepairHandler unmarshal err: {}", r.error().message());
    return;
  }
  auto db = AllNodesDb();
  if (req.IsSave) {
    // Repair records are written by the messaging cluster only; reads stay open.
    if (Unproven(p, m, "ImageRepairHandler save")) {
      out.Silence();
      return;
    }
    const std::string sender = SenderText(m);
    if (!ProvenClusterNode(p, m)) {
      log::Log().Error("ImageRepairHandler save refused from {}", sender);
      out.resp.Code = 500;
      return;
    }
    for (const auto& entry : req.List) {
      auto w = db ? db->Set("IMG" + entry.NodeId, entry.Marshal()) : utils::Status(utils::Fail(imdb::db::kErrNoStore));
      if (!w) log::Log().Error("ImageRepairHandler save {} err: {}", entry.NodeId, w.error().message());
    }
    return;
  }
  if (!db) return;
  auto got = db->Get("IMG" + req.NodeId);
  if (got && *got && !(*got)->empty()) out.resp.Body = **got;
}

}  // namespace zelbim::chat::handler
