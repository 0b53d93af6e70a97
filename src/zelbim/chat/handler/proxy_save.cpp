#include <mutex>

#include <fmt/format.h>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/engine/log.h"
#include "zelbim/chat/handler/internal.h"
#include "zelbim/chat/handler/reply.h"
#include "zelbim/clustermgr/cluster_manager.h"
#include "zelbim/clustermgr/forward.h"
#include "zelbim/clustermgr/server_node.h"
#include "zelbim/group/handler/delivery.h"
#include "zelbim/group/handler/handlers.h"
#include "zelbim/group/handler/manager.h"
#include "zelbim/imconfig/area.h"
#include "zelbim/imdb/db/db.h"
#include "zelbim/imdb/db/device_proxy.h"
#include "zelbim/imdb/group_records.h"
#include "zelbim/imdb/json_object.h"
#include "zelbim/msgpool/msg_pool.h"
#include "zelbim/protos/checksums.h"

namespace zelbim::chat::handler {
namespace {

using rive2duraz::engine::Log;

struct Official {
  std::mutex mu;
  std::string account;       // guarded by mu
  std::string groupManager;  // guarded by mu
};
Official& Officials() {
  static auto* const o = new Official();  // lives for the process
  return *o;
}

std::string OfficialManagerFor(const std::string& addr) {
  auto& o = Officials();
  std::lock_guard lock(o.mu);
  return !o.account.empty() && addr == o.account ? o.groupManager : "";
}

std::vector<go_protos::DeviceProxy> OnlineRecords(const std::string& addr) {
  std::vector<go_protos::DeviceProxy> out;
  for (auto& r : imdb::db::GetDeviceProxyList(addr)) {
    if (r.GetIsOnline()) out.push_back(std::move(r));
  }
  return out;
}

go_protos::P2PMessageNotice ListNotice(const go_protos::DeviceProxyList& list, std::string key) {
  go_protos::P2PMessageNotice n;
  n.Type = 4;
  n.Message = list.Marshal();
  n.Key = std::move(key);
  return n;
}

// The record carried by 7202: the content itself, or a cluster forward's
// Message. A counted forward is confirmed whatever becomes of its record.
std::optional<std::string> RecordOf(const Packet& pk, const Message& m) {
  const std::string& content = m.Body ? m.Body->GetContent() : protort::EmptyString();
  if (m.Head.GetSenderSuperId() != m.Head.GetSender()) return content;
  if (!ProvenClusterNode(pk, m)) {
    Log().Error("DevProxySave: forward from unknown cluster node {} dropped",
                keystore::adapter::base58::Encode(m.Head.GetSender()));
    return std::nullopt;
  }
  go_protos::ForwardMsg f;
  if (auto st = f.Unmarshal(content); !st) {
    Log().Error("PipelineHandler: json.Unmarshal ForwardMsg failed, err: {}", st.error().message());
    return std::nullopt;
  }
  internal::Background([sender = m.Head.GetSender(), hash = f.GetTaskHash(), vid = f.GetVid()] {
    (void)clustermgr::ConfirmForwardedTask(imconfig::GetArea(), sender, hash, vid);
  });
  return f.GetMessage();
}

}  // namespace

void SetOfficialAddresses(std::string account, std::string groupManager) {
  auto& o = Officials();
  std::lock_guard lock(o.mu);
  o.account = std::move(account);
  o.groupManager = std::move(groupManager);
}

void DevProxySave(Controller*, const Packet& pk, Message& m) {
  // RecordOf takes a forward only from a proven cluster node.
  const bool forwarded = m.Head.GetSenderSuperId() == m.Head.GetSender();
  auto content = RecordOf(pk, m);
  if (!content) return;
  go_protos::DeviceProxy p;
  if (auto st = p.Unmarshal(*content); !st) {
    Log().Error("DevProxySave err: {}", st.error().message());
    return;
  }
  if (p.GetVersion() == -1) {
    // Pruning only from a counted forward or signed by the user's key.
    auto sig = internal::RecordSignature(p, "DevProxySave decode webSign err:");
    go_protos::DeviceProxy form = p;
    form.Sign.clear();
    form.WebSign.clear();
    if (!forwarded && !(sig && internal::VerifyRecord(form, *sig) && internal::SignedByAddr(form))) {
      Log().Error("{}", kSaveSignErr);
      return;
    }
    auto keep = imdb::ParseJsonObject(p.GetMachineId(), "machine ids");
    if (!keep) return;
    std::map<std::string, std::string> ids;
    for (const auto& [k, v] : keep->items()) ids[k] = v.dump();
    imdb::db::DelDevice(p.GetAddr(), ids);
    return;
  }
  auto sig = internal::RecordSignature(p, "DevProxySave decode webSign err:");
  if (!sig) return;
  p.Sign.clear();
  p.WebSign.clear();
  if (!internal::VerifyRecord(p, *sig)) {
    Log().Error("{}", kSaveSignErr);
    return;
  }
  // Online records are the user's own word; offline ones may be the
  // proxy's sign-off, named by the stored record.
  bool bound = internal::SignedByAddr(p);
  if (!bound && !p.GetIsOnline()) {
    const auto stored = imdb::db::GetDeviceProxyListMap(p.GetAddr());
    auto it = stored.find(p.GetMachineId());
    bound = it != stored.end() && internal::SignedByNode(p, it->second.GetProxyId());
  }
  if (!bound) {
    Log().Error("{}", kSaveSignErr);
    return;
  }
  if (!p.GetIsOnline() && imdb::db::GetDelDeviceTag(p.GetAddr(), p.GetMachineId())) {
    imdb::db::DelDeviceProxy(p);
    return;
  }
  p.Updatetime = internal::NtpMillis();
  if (auto st = imdb::db::SetDeviceProxy(p); !st) {
    Log().Error("DevProxySave proxy: {} err: {}", p.GetAddr() + "/" + p.GetMachineId(), st.error().message());
  }
  if (!p.GetIsOnline()) {
    const auto at = p.GetMachineId().find("_temp");
    if (at != std::string::npos && at > 0) imdb::db::DelTempDeviceProxy(p);
  }
  const std::string raw = internal::Raw(p.GetAddr());
  if (clustermgr::IsPusherForAddrAndToken(raw, "")) pushProxyData(p.GetAddr());
  if (clustermgr::IsPusherForAddrAndToken(raw, "")) {
    (void)msgpool::DefaultPool().ClearMachineListAndOffLine(raw, p.GetMachineId());
    go_protos::DeviceProxyList list;
    list.Addr = p.GetAddr();
    list.MachineId = p.GetMachineId();
    for (auto& r : OnlineRecords(p.GetAddr())) list.List.push_back(std::move(r));
    if (auto ids = imdb::GetOfficialGroupId()) list.OfficialGroupId = *ids;
    list.Updatetime = p.GetUpdatetime();
    list.OfficialGroupManager = OfficialManagerFor(p.GetAddr());
    PushNoticeAllProxy(p.GetAddr(), {ListNotice(list, p.GetAddr() + p.GetMachineId() + go_protos::NewUuidText())});
    go_protos::AddrMidRec ver;
    if (auto db = imdb::db::GetDB(p.GetAddr())) {
      if (auto v = imdb::db::GetAddrMidRec(*db, raw, p.GetMachineId())) ver = *v;
    }
    internal::Background([raw, mid = p.GetMachineId(), ver] { GetAllAwakeUser(raw, mid, ver); });
  }
  go_protos::DeviceProxy only;
  only.Addr = p.GetAddr();
  only.MachineId = p.GetMachineId();
  only.ProxyId = p.GetProxyId();
  internal::Background([only] {
    if (auto r = group::handler::NewGroupRemoveMember(only)) r->Run(group::handler::Registry());
  });
  internal::Background([raw] { (void)group::handler::Rework(raw); });
}

void BindTempProxyAddr(Controller*, const Packet&, Message& m) {
  go_protos::RespBase resp;
  resp.Code = 0;
  resp.Msg = "ok";
  go_protos::BindDeviceProxy req;
  if (auto st = req.Unmarshal(m.Body ? m.Body->GetContent() : ""); !st) {
    resp.Code = 500;
    resp.Msg = fmt::format("DevProxySave err: {}", st.error().message());
    Log().Error("{}", resp.Msg);
    return SendReply(m, MSGID_imnew_set_msg_receipt_new_recv, resp);
  }
  go_protos::DeviceProxy p = req.Proxy ? *req.Proxy : go_protos::DeviceProxy{};
  auto sig = internal::RecordSignature(p, "DevProxySave decode webSign err:");
  p.Sign.clear();
  p.WebSign.clear();
  // The target address consents to nothing on the wire: only the device's
  // own user signs the binding.
  if (!sig || !internal::VerifyRecord(p, *sig) || !internal::SignedByAddr(p)) {
    Log().Error("{}", kSaveSignErr);
    resp.Code = 500;
    resp.Msg = std::string(kSaveSignErr);
    return SendReply(m, MSGID_imnew_set_msg_receipt_new_recv, resp);
  }
  p.Updatetime = internal::NtpMillis();
  if (clustermgr::IsPusherForAddrAndToken(internal::Raw(req.GetAddr()), "")) {
    Log().Error("BindTempProxyAddr {} isMaster", req.GetAddr() + "/" + p.GetAddr() + "/" + p.GetMachineId());
    imdb::db::SetTempDeviceProxy(req.GetAddr(), p);
    pushProxyData(req.GetAddr());
    go_protos::DeviceProxyList list;
    list.Addr = req.GetAddr();
    for (auto& r : OnlineRecords(req.GetAddr())) list.List.push_back(std::move(r));
    list.Updatetime = p.GetUpdatetime();
    PushNoticeAllProxy(p.GetAddr(), {ListNotice(list, p.GetAddr() + p.GetMachineId() + "GetDeviceProxyList" +
                                                          go_protos::NewUuidText())});
  }
  SendReply(m, MSGID_imnew_set_msg_receipt_new_recv, resp);
}

void pushProxyData(const std::string& addr) {
  const auto m = imdb::db::GetDeviceProxyAndTempListMap(addr);
  for (const auto& [key, rec] : m) {
    if (!rec.GetIsOnline()) continue;
    auto list = imdb::db::GetDeviceDataList(addr, 0, 0, 0);
    if (!list || list->List.empty()) return;
    for (auto& item : list->List) {
      if (auto it = m.find(item.GetAddr() + item.GetMachineId()); it != m.end()) item.IsOnline = it->second.GetIsOnline();
    }
    Log().Error("pushProxyData: {}", list->GetAddr());
    go_protos::P2PMessageNotice n;
    n.Type = 5;
    n.Message = list->Marshal();
    n.Key = fmt::format("dev{}{}{}", rec.GetAddr(), rec.GetMachineId(), list->GetVersion());
    if (auto st = msgpool::DefaultPool().PushNoticeData(internal::Raw(rec.GetAddr()), rec.GetMachineId(), {n}); !st) {
      Log().Error("pushProxyData addr: {}, mId: {} err: {}", rec.GetAddr(), rec.GetMachineId(), st.error().message());
    }
  }
}

void PushNoticeAllProxy(const std::string& addr, const std::vector<go_protos::P2PMessageNotice>& notices) {
  const std::string raw = internal::Raw(addr);
  for (const auto& r : OnlineRecords(addr)) {
    if (auto st = msgpool::DefaultPool().PushNoticeData(raw, r.GetMachineId(), notices); !st) {
      Log().Error("PushNoticeAllProxy addr: {}, mId: {} err: {}", r.GetAddr(), r.GetMachineId(), st.error().message());
    }
  }
}

}  // namespace zelbim::chat::handler
