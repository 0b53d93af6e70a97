#include <mutex>

#include <fmt/format.h>

#include "keystore/adapter/base58/base58.h"
#include "keystore/adapter/keystore_interface.h"
#include "keystore/v1/crypto/curve25519.h"
#include "rive2duraz/engine/log.h"
#include "utils/task_group.h"
#include "zelbim/bean/virtual_cluster.h"
#include "zelbim/chat/handler/internal.h"
#include "zelbim/chat/handler/reply.h"
#include "zelbim/clustermgr/cluster_manager.h"
#include "zelbim/clustermgr/forward.h"
#include "zelbim/clustermgr/task.h"
#include "zelbim/config/config.h"
#include "zelbim/imdb/db/device_proxy.h"
#include "zelbim/protos/data_sign.h"
#include "zelbim/tools/aes.h"
#include "zelbim/tools/unique_index.h"

namespace zelbim::chat::handler {
namespace {

using rive2duraz::engine::Log;

struct NodeKeys {
  std::mutex mu;
  std::shared_ptr<keystore::adapter::KeystoreInterface> keys;  // guarded by mu
  std::string pwd;                                             // guarded by mu
};
NodeKeys& Keys() {
  static auto* const k = new NodeKeys();  // lives for the process
  return *k;
}

// The AES key of a record's encrypted fields: its Addr text, cut or filled
// with zero bytes to 32.
std::string FieldKey(const std::string& addr) {
  std::string key = addr.substr(0, 32);
  key.resize(32, '\0');
  return key;
}

void SendTask(const std::string& node, int64_t vid, const std::string& record, const go_protos::DeviceProxy& p) {
  clustermgr::Task t;
  t.To = internal::Raw(node);
  t.MsgId = static_cast<int>(MSGID_imnew_save_proxy);
  t.ClusterId = static_cast<int>(vid);
  t.LogIndex = tools::GetUniqueIndex();
  t.BuildHash();
  t.Data = clustermgr::NewForwardMsg(vid, record, t.Hash).Marshal();
  Log().Error("AddTaskDataToDb DevProxySave 上下线 ======================= addr: {}, mid: {}, online: {}, ver: {} "
              "toNode: {}",
              p.GetAddr(), p.GetMachineId(), p.GetIsOnline(), p.GetVersion(), node);
  const auto common = clustermgr::GetTaskManagerCommon();
  auto st = clustermgr::AddP2pTaskInfoV2(t, common.TaskClass, common.MsgID, common.IsBatch);
  if (!st) Log().Error("DoProxyHandle clustermgr.AddTaskDataToDb error {}", st.error().message());
}

}  // namespace

void SetNodeKeys(std::shared_ptr<keystore::adapter::KeystoreInterface> keys, std::string pwd) {
  auto& k = Keys();
  std::lock_guard lock(k.mu);
  k.keys = std::move(keys);
  k.pwd = std::move(pwd);
}

void ConnectProxy(Controller*, const Packet&, Message& m) {
  go_protos::RespBase resp;
  resp.Code = 0;
  resp.Msg = "ok";
  const auto answer = [&](uint32_t code, std::string msg) {
    resp.Code = code;
    resp.Msg = std::move(msg);
    SendReply(m, MSGID_imnew_set_msg_receipt_new_recv, resp);
  };
  go_protos::DeviceProxy p;
  auto dec = p.Unmarshal(m.Body ? m.Body->GetContent() : "");
  if (!dec) return answer(500, "ConnectProxy 参数解析err: " + dec.error().message());
  if (!p.GetIp().empty() && p.GetIsOnline()) {
    auto country = tools::AesDecrypt(p.GetCountryCode(), FieldKey(p.GetAddr()));
    if (!country) Log().Error("getLocalIp AesEncrypt err: {}", country.error().message());
    const std::string c = country ? *country : "";
    if (config::Get().ForbiddenArea.contains(c)) {
      Log().Info("{}:{}", kForbiddenArea, c);
      return answer(122, std::string(kForbiddenArea));
    }
  }
  auto sig = internal::RecordSignature(p, "ConnectProxy decode webSign err:");
  if (!sig) return answer(500, std::string(kSignErr));
  p.Sign.clear();
  p.WebSign.clear();
  // The record binds to its user and names this node as its proxy.
  if (!internal::VerifyRecord(p, *sig) || !internal::SignedByAddr(p) || p.GetProxyId() != internal::SelfText()) {
    Log().Error("{}", kSignErr);
    return answer(500, std::string(kSignErr));
  }
  const auto stored = imdb::db::GetDeviceProxyListMap(p.GetAddr());
  if (auto it = stored.find(p.GetMachineId()); it != stored.end() && p.GetVersion() < it->second.GetVersion()) {
    resp.Body = std::to_string(it->second.GetVersion());
    return answer(120, std::string(kVersionErr));
  }
  p.Sign = *sig;
  (void)DoConnectProxy(p);
  SendReply(m, MSGID_imnew_set_msg_receipt_new_recv, resp);
}

utils::Status DoConnectProxy(const go_protos::DeviceProxy& p) {
  const std::string record = p.Marshal();
  const int64_t vid = bean::GetVirtualClusterIdByAddr(keystore::adapter::base58::Encode(internal::Raw(p.GetAddr())));
  utils::TaskGroup tasks;
  for (const auto& node : clustermgr::GetAllOnlineNode()) {
    tasks.Go([node, vid, &record, &p] { SendTask(node, vid, record, p); });
  }
  tasks.Wait();
  return {};
}

void OffConnectProxy(const std::string& addr, const std::string& machineID, const std::string&, int64_t connVer) {
  std::shared_ptr<keystore::adapter::KeystoreInterface> keys;
  std::string pwd;
  {
    auto& k = Keys();
    std::lock_guard lock(k.mu);
    keys = k.keys;
    pwd = k.pwd.empty() ? config::Get().Wallet_keystore_default_pwd : k.pwd;
  }
  if (!keys) return;
  auto net = keys->GetNetAddr(pwd);
  if (!net) {
    Log().Error("err: {}", net.error().message());
    return;
  }
  const std::string addrText = keystore::adapter::base58::Encode(addr);
  const auto stored = imdb::db::GetDeviceProxyListMap(addrText);
  auto it = stored.find(machineID);
  if (it == stored.end()) return;
  go_protos::DeviceProxy p = it->second;
  if (p.GetProxyId() != internal::SelfText()) return;
  p.IsOnline = false;
  p.Version = connVer;
  p.EdPuk = net->puk;
  p.Sign.clear();
  p.WebSign.clear();
  if (auto st = go_protos::SignDeviceProxy(p, net->prk); !st || !internal::VerifyRecord(p, p.GetSign())) {
    Log().Error("DevProxySave 参数验签错误");
    return;
  }
  (void)DoConnectProxy(p);
}

}  // namespace zelbim::chat::handler
