// The machine list of a user, closing machines from the main device and
// authorised login.
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "keystore/v1/crypto/curve25519.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "zelbim/bean/tables.h"
#include "zelbim/bean/user_message.h"
#include "zelbim/chat/handler/handlers.h"
#include "zelbim/chat/handler/reply.h"
#include "zelbim/imconfig/keys.h"
#include "zelbim/imdb/db/db.h"
#include "zelbim/imdb/db/machine_store.h"
#include "zelbim/imdb/group_records.h"
#include "zelbim/msgpool/msg_pool.h"
#include "zelbim/protos/checksums.h"
#include "zelbim/protos/data.pb.h"

namespace zelbim::chat::handler {
namespace {

namespace log = rive2duraz::engine;
using rive2duraz::nodestore::address::AddressFromB58String;
using rive2duraz::nodestore::address::B58String;

constexpr std::size_t kAcceptedCloseRequests = 100000;

// Signed close requests already carried out, by signature: a replay would
// otherwise pass again, since the stored version is not raised.
class AcceptedRequests {
 public:
  // False when the key was accepted before.
  bool Accept(const std::string& key) {
    std::lock_guard lock(mu_);
    if (!seen_.insert(key).second) return false;
    order_.push_back(key);
    if (order_.size() > kAcceptedCloseRequests) {
      seen_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::string> seen_;  // guarded by mu_
  std::deque<std::string> order_;         // guarded by mu_
};

AcceptedRequests& AcceptedCloseRequests() {
  static auto* a = new AcceptedRequests();
  return *a;
}

// Decodes a signed user message and completes its machine id from the head.
utils::Result<bean::UserMessage> SignedUserMessage(const Message& m) {
  auto u = bean::ParseUserMessage(ContentOf(m));
  if (!u) return u;
  if (u->MachineId.empty()) u->MachineId = m.Head.SenderMachineID;
  return u;
}

bool SignatureHolds(const bean::UserMessage& u) {
  return u.EDPuk.size() == 32 && u.Verify_UserMsg() && u.GetFromAddr() == u.From;
}

std::shared_ptr<imdb::db::IDB> AllNodes() { return imdb::db::GetDB(imdb::kAllNodesDB); }

}  // namespace

void GetAllOnlineClient(Controller*, const Packet&, Message& m) {
  RespReply out(m, MSGID_imnew_get_addr_data_recv, 0);
  auto u = SignedUserMessage(m);
  if (!u) {
    out.Set(500, "GetAllOnlineClient 参数解析err: " + u.error().message());
    return;
  }
  const std::string from = B58String(u->From);
  if (!SignatureHolds(*u)) {
    log::Log().Error("GetAllOnlineClient  签名验证失败 {}", from);
    out.Set(503, "签名验证失败");
    return;
  }
  out.resp.Body = u->Content;
  go_protos::GetAllOnlineClient req;
  if (auto r = req.Unmarshal(u->Content); !r) {
    out.Set(500, "GetAllOnlineClient 参数解析err: " + r.error().message());
    return;
  }
  // Only the signer's own machines are listed.
  if (req.Addr != from) {
    log::Log().Error("GetAllOnlineClient  签名验证失败 {}", from);
    out.Set(503, "签名验证失败");
    return;
  }
  auto table = imdb::db::GetMachineIdByAddrV2(AddressFromB58String(req.Addr));
  if (!table) {
    log::Log().Error("GetAllOnlineClient err: {}", table.error().message());
    out.Set(501, "GetAllOnlineClient err: " + table.error().message());
    return;
  }
  for (const auto& [id, rec] : *table) req.List.push_back(rec.ProtoDisConnectProxyMsg());
  out.resp.Code = 0;
  out.resp.Msg = "OK";
  out.resp.Body = req.Marshal();
}

void CloseOnlineMachineV2(Controller*, const Packet&, Message& m) {
  RespReply out(m, MSGID_imnew_get_addr_data_recv, 0);
  auto u = SignedUserMessage(m);
  if (!u) {
    const std::string text = fmt::format("CloseOnlineMachine params user message err :{}", u.error().message());
    log::Log().Error("{}", text);
    out.Set(500, text);
    return;
  }
  const std::string from = B58String(u->From);
  if (!SignatureHolds(*u)) {
    const std::string text = fmt::format("签名验证失败 {}", from);
    log::Log().Error("{}", text);
    out.Set(500, text);
    return;
  }
  go_protos::CloseMachine req;
  if (!req.Unmarshal(u->Content)) {
    const std::string text = fmt::format("解析参数失败 {}", from);
    log::Log().Error("{}", text);
    out.Set(501, text);
    return;
  }
  const std::string& mid = u->MachineId;
  auto db = AllNodes();
  const std::string hash = std::string(imconfig::DBKEYPRE_user_proxy) + u->From;
  std::optional<std::string> stored;
  if (db) {
    if (auto r = db->HGet(hash, mid); r) stored = *r;
  }
  if (!stored || stored->empty()) {
    log::Log().Error("close machine 未获取到设备信息, addr: {}, machine: {}", from, mid);
    out.Set(502, fmt::format("获取设备信息失败: {}, {}", from, mid));
    return;
  }
  auto rec = bean::ParseDisConnectProxyMsg(*stored);
  if (!rec) {
    log::Log().Error("close machine 解析设备信息 addr: {}, machine: {}, unmarshal err: {}", from, mid,
                     rec.error().message());
    out.Set(503, fmt::format("获取设备信息失败: {}, {}", from, mid));
    return;
  }
  if (static_cast<int32_t>(req.Version) != rec->Version + 1) {
    log::Log().Error("close machine version {} stored {}", static_cast<int32_t>(req.Version), rec->Version);
    out.Set(503, fmt::format("设备操作失败: {}, {}", from, mid));
    return;
  }
  if (rec->DevType != 1) {
    log::Log().Error("close machine 非主设备不能踢设备下线 addr: {}, machine: {}, devType: {}", from, mid, rec->DevType);
    out.Set(504, fmt::format("非主设备: {}, {}, {}", from, mid, rec->DevType));
    return;
  }
  if (!AcceptedCloseRequests().Accept(u->Sign)) {
    log::Log().Error("close machine replayed request addr: {}, machine: {}", from, mid);
    out.Set(503, fmt::format("设备操作失败: {}, {}", from, mid));
    return;
  }
  auto table = imdb::db::GetMachineIdByAddrV2(u->From);
  if (!table) {
    log::Log().Error("close machine GetMachineIdByAddrV2 err: {}", table.error().message());
    out.Set(505, fmt::format("获取设备信息失败: {}", from));
    return;
  }
  std::vector<const bean::DisConnectProxyMsg*> chosen;
  for (const auto& [id, r] : *table) {
    if (req.Type == 1 && id == req.Machine) {
      chosen.push_back(&r);
      break;
    }
    // A machine with a device record stands in the table without its device
    // type: the asking main device never closes itself.
    if (req.Type == 2 && r.DevType != 1 && id != mid) chosen.push_back(&r);
  }
  for (const auto* r : chosen) {
    if (req.IsDel) {
      const std::vector<std::string> fields{r->MachineId};
      auto d = db ? db->HDel(hash, fields) : utils::Result<int64_t>(utils::Fail(imdb::db::kErrNoStore));
      if (!d) log::Log().Error("close machine HDel {} err: {}", r->MachineId, d.error().message());
      imdb::db::DropMachineTable(from);
    }
    go_protos::OffLine off;
    off.Hash = go_protos::NewUuidText();
    off.IsDel = req.IsDel;
    if (auto p = msgpool::DefaultPool().PushOffLine(AddressFromB58String(r->Addr), r->MachineId, &off); !p) {
      log::Log().Error("close machine PushOffLine {} err: {}", r->MachineId, p.error().message());
    }
  }
  out.Set(0, "OK");
}

void AuthorizedLogin(Controller*, const Packet&, Message& m) {
  RespReply out(m, MSGID_imnew_set_msg_receipt_new_recv, 0, "AuthorizedLogin resp err");
  const auto content = ContentOf(m).value_or("");
  go_protos::AuthorizedLogin req;
  if (auto r = req.Unmarshal(content); !r) {
    out.Set(500, "参数解析错误 err: " + r.error().message());
    return;
  }
  go_protos::AuthorizedLogin unsigned_req = req;
  unsigned_req.Sign.reset();
  const std::string& puk = req.EDPuk.value_or("");
  const bool signedOk = puk.size() == 32 &&
                        keystore::v1::crypto::Ed25519Verify(puk, unsigned_req.Marshal(), req.Sign.value_or("")) &&
                        B58String(rive2duraz::nodestore::BuildAddr(puk)) == req.ToAddr;
  if (!signedOk) {
    log::Log().Error("AuthorizedLogin 参数验签失败");
    out.Set(500, "参数验签失败");
    return;
  }
  const std::string user = AddressFromB58String(req.ToAddr);
  std::string target = req.P2PMachineId;
  auto records = imdb::db::GetUserProxyAll(user);
  if (!records) {
    out.Set(1002, records.error().message());
    return;
  }
  if (req.Method == 2) {
    for (const auto& [id, rec] : *records) {
      log::Log().Error("AuthorizedLogin machine {} devType {}", rec.MachineId, rec.DevType);
      if (rec.DevType != 1) continue;
      target = rec.MachineId;
      if (!bean::IsOnline(bean::DeviceIsOnline(req.ToAddr, target))) {
        out.Set(1002, "主设备不在线");
        return;
      }
      break;
    }
  } else {
    for (const auto& a : req.ActionMachine) {
      if (a.MachineId != req.P2PMachineId) {
        out.Set(1002, "授权参数错误，必须传入被授权设备数据");
        return;
      }
    }
    out.resp = imdb::db::SetProxyDevInfo(req.ToAddr, target, req.ActionMachine);
    if (out.resp.Code != 0) log::Log().Error("AuthorizedLogin err :{}", out.resp.Msg);
  }
  go_protos::P2PMessageNotice notice;
  notice.Type = 3;
  notice.Message = std::string(content);
  notice.Key = "P2pNoticeTypeAuthLogin" + req.ToAddr + req.P2PMachineId;
  // Ids only: the request carries the authorised machine's secrets.
  log::Log().Error("AuthorizedLogin from {} to {} method {} machine {} target {}", req.FromAddr, req.ToAddr,
                   req.Method, req.P2PMachineId, target);
  if (auto p = msgpool::DefaultPool().PushNoticeData(user, target, {notice}); !p) {
    log::Log().Error("AuthorizedLogin PushNoticeData err: {}", p.error().message());
  }
}

}  // namespace zelbim::chat::handler
