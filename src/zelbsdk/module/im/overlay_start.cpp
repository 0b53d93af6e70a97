#include "zelbsdk/module/im/overlay_start.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "keystore/adapter/base58/base58.h"
#include "keystore/adapterP2P/p2p_use_keystore.h"
#include "keystore/v1/crypto/hash.h"
#include "rive2duraz/area.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "socialfi_server/socialfi/client.h"
#include "utils/task_pool.h"
#include "zelbim/chat/common/reply_receivers.h"
#include "zelbim/config/config.h"
#include "zelbim/im_client.h"
#include "zelbim/imconfig/area.h"
#include "zelbim/tools/unique_index.h"
#include "zelbsdk/config/config.h"
#include "zelbsdk/module/base/intake.h"
#include "zelbsdk/module/base/node_state.h"
#include "zelbsdk/module/base/state.h"
#include "zelbsdk/module/im/device_register.h"
#include "zelbsdk/module/im/group_ops.h"
#include "zelbsdk/module/im/group_send.h"
#include "zelbsdk/utils/local_store.h"
#include "zelbsdk/utils/p2p_message.h"
#include "zelbsdk/utils/utils.h"

namespace zelbsdk::module::im {
namespace {

namespace fs = std::filesystem;
using rive2duraz::engine::Log;
using rive2duraz::nodestore::address::B58String;

std::mutex runP2pLock;
std::mutex devMu;
std::string devName;  // guarded by devMu
std::atomic<int64_t> startTasks{0};

bool IsWinId(std::string_view v) { return v.size() >= 3 && v.substr(0, 3) == "win"; }
std::string AsWinId(std::string_view v) { return IsWinId(v) ? std::string(v) : "win" + std::string(v); }

std::string Trim(std::string_view s) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::string> StoreString(std::string_view key) {
  auto* db = utils::LocalDb();
  if (!db) return std::nullopt;
  auto v = db->Get(key);
  if (!v || !*v) return std::nullopt;
  return **v;
}

struct HostPort {
  std::string host;
  int64_t port = 0;
};

::utils::Result<HostPort> SplitRemote(std::string_view remote) {
  const auto colon = remote.find(':');
  if (colon == std::string_view::npos) return ::utils::Fail(kErrNoPort);
  std::string_view portText = remote.substr(colon + 1);
  if (auto next = portText.find(':'); next != std::string_view::npos) portText = portText.substr(0, next);
  HostPort hp{std::string(remote.substr(0, colon)), 0};
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), hp.port);
  if (ec != std::errc() || end != portText.data() + portText.size() || portText.empty()) {
    return ::utils::Fail(kErrBadPort);
  }
  return hp;
}

// The machine id the area shows, with the device-name suffix rule.
std::string FixMachineId(std::string_view dev) {
  std::string id = MachineId();
  if (id.empty()) id = ::zelbim::tools::NewMachineID();
  if (auto* db = utils::LocalDb()) {
    auto stored = StoreString(config::MachineIdKey);
    if (!stored) {
      (void)db->Set(config::MachineIdKey, id);
    } else {
      id = AsWinId(*stored);
    }
  }
  if (dev == "temp") {
    if (id.find("_temp") == std::string::npos) id += "_temp";
  } else if (auto pos = id.find("_temp"); pos != std::string::npos && pos > 0 && id.size() >= 5) {
    id.resize(id.size() - 5);
  }
  SetMachineId(id);
  return id;
}

}  // namespace

std::string DevName() {
  std::lock_guard lock(devMu);
  return devName;
}

int64_t StartTasksRunning() { return startTasks.load(); }

std::string SetAreaName(std::string_view name) {
  std::string trimmed = Trim(name);
  if (trimmed.empty()) return utils::Out(config::OutStatusFail, config::OutStatusFailText);
  config::AreaName = std::move(trimmed);
  return utils::Out(config::OutStatusOK, config::OutStatusOkText);
}

std::string getOldMachineId() {
  if (!utils::LocalDb()) {
    Log().Error("=============== InitMachineIdV2 数据库没有初始化 getOldMachineId");
    return "";
  }
  auto v = StoreString(config::MachineIdKey);
  if (!v || v->empty()) {
    Log().Error("=============== InitMachineIdV2 数据库没值");
    SetMachineId("");
    return "";
  }
  SetMachineId(AsWinId(*v));
  return MachineId();
}

::utils::Status InitMachineIdV2(const std::string& dir) {
  Log().Error("InitMachineIdV2 get parent path: {}", dir);
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return ::utils::Fail(::utils::Error{ec.message()});
    fs::permissions(dir, fs::perms::all, fs::perm_options::replace, ec);
  }
  const fs::path file = fs::path(dir) / config::MachinIDfile;
  Log().Error("=============== InitMachineIdV2 file: {}", file.string());
  std::string candidate;
  if (!fs::exists(file, ec)) candidate = getOldMachineId();
  if (candidate.empty()) candidate = ::zelbim::tools::NewMachineID();
  Log().Error("=============== InitMachineIdV2 candidate: {}", candidate);
  const bool existed = fs::exists(file, ec);
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary | (existed ? std::ios::openmode{} : std::ios::trunc));
  if (!f) return ::utils::Fail(::utils::Error{"open " + file.string() + " failed"});
  if (!existed) fs::permissions(file, fs::perms::all, fs::perm_options::replace, ec);
  std::stringstream all;
  all << f.rdbuf();
  const std::string content = all.str();
  if (!content.empty()) {
    SetMachineId(AsWinId(content));
    Log().Error("=============== InitMachineIdV2 found: {}", MachineId());
    return {};
  }
  f.clear();
  f.seekp(0);
  f << candidate;
  f.flush();
  if (!f) return ::utils::Fail(::utils::Error{"write " + file.string() + " failed"});
  SetMachineId(candidate);
  Log().Error("=============== InitMachineIdV2 written: {}", candidate);
  return {};
}

std::string RunP2p(std::string_view remoteaddr, std::string_view nodeAddr, std::string_view dev) {
  const auto started = std::chrono::steady_clock::now();
  Log().Error("---------------RunP2p start---------------- Global nil: {}", base::Global().global == nullptr);
  if (!base::KStore || !base::KStore->Wallet) {
    Log().Info("KStore is null");
    return utils::Out(config::OutStatusFail, kErrKStore.message());
  }
  auto ks = base::KStore->Wallet->GetKeystoreUse();
  if (!ks) {
    Log().Info("KStore GetNetAddrKeyPair ERR: {}", ks.error().String());
    return utils::Out(config::OutStatusFail, ks.error().String());
  }
  auto net = (*ks)->GetNetAddrKeyPair(config::ImPassWord);
  if (!net) {
    Log().Info("KStore GetNetAddrKeyPair ERR: {}", net.error().String());
    return utils::Out(config::OutStatusFail, net.error().String());
  }
  auto keys = ::keystore::adapterP2P::P2PUseKeystore::New(*ks, net->prk);
  if (!keys) {
    Log().Info("adapter.NewKeystoreItr err: {}", keys.error().message());
    return utils::Out(config::OutStatusFail, keys.error().message());
  }
  if (auto st = runP2p(remoteaddr, nodeAddr, *keys, dev); !st) {
    Log().Error("RunP2p err={}", st.error().message());
    return utils::Out(config::OutStatusFail, st.error().message());
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  Log().Error("---------------RunP2p end----------------time={}", ms.count());
  return utils::Out(config::OutStatusOK, config::OutStatusOkText);
}

::utils::Status runP2p(std::string_view remoteaddr, std::string_view, std::shared_ptr<::keystore::adapter::KeystoreInterface> keys,
                       std::string_view dev) {
  std::lock_guard runLock(runP2pLock);
  // The messaging service signs the node's offline device records with them.
  const std::shared_ptr<::keystore::adapter::KeystoreInterface> serviceKeys = keys;
  Log().Info("==================runP2p start===================================areaName");
  const base::OverlayContext ctx = base::Global();
  if (!ctx.global) return ::utils::Fail(kErrNoOverlay);
  // Checked before the area is made, so a bad address leaves the running
  // area (and the name) as they were.
  auto remote = SplitRemote(remoteaddr);
  if (!remote) return ::utils::Fail(remote.error());
  const std::string areaName = ::keystore::v1::crypto::Sha256(config::AreaName);
  rive2duraz::AreaOptions options;
  options.confDir = config::Conf;
  auto made = rive2duraz::Area::NewAreaByGlobal(areaName, std::move(keys), config::ImPassWord, *ctx.global, options);
  if (!made) {
    Log().Info("{}", made.error().message());
    return ::utils::Fail(made.error());
  }
  std::shared_ptr<rive2duraz::Area> area = *made;
  area->SetTransports(ctx.transports);
  // The new area is the node's before the old one goes, so the old one's
  // closing connections are no longer taken for the node's.
  std::shared_ptr<rive2duraz::Area> old = base::P2PArea();
  base::SetP2PArea(area);
  ::zelbim::imconfig::SetArea(area);
  if (old) {
    old->DestroyByGlobal(ctx.global);
    Log().Error("DestroyByGlobal 机器Id:{}", old->GetMachineID());
  }

  if (!area->SetAreaGodAddr(remote->host, remote->port).first) return ::utils::Fail(kErrSetAreaGodAddr);
  area->SetLeveldbPath((fs::path(config::Conf) / "p2pmessage").string());
  area->SetPhoneNode();
  area->AddrManager().AddSuperPeerAddr(areaName, std::string(remoteaddr));
  if (::zelbim::config::Get().NetType != "release") area->SetNetTypeToTest();

  (void)area->SetMachineID(FixMachineId(dev));
  {
    std::lock_guard lock(devMu);
    devName = std::string(dev);
    if (!dev.empty()) {
      if (auto* db = utils::LocalDb()) {
        if (auto st = db->Set(config::DevNameKey, dev); !st) Log().Error("DevNameKey set err: {}", st.error().message());
      }
    } else if (auto stored = StoreString(config::DevNameKey)) {
      devName = *stored;
    }
    (void)area->SetDevName(devName);
  }
  const std::string self = B58String(area->GetNetId());
  const std::string verKey = ConnVerKey(self, area->GetMachineID());
  (void)area->SetConnVer(utils::GetConnVer(verKey));
  Log().Error("addr: {}, mid: {} connVer: {}  dbVer: {}", self, area->GetMachineID(), area->GetConnVer(),
              utils::StoredDecimal(StoreString(verKey).value_or("")));

  // A replaced area's late events are not the node's any more.
  std::weak_ptr<rive2duraz::Area> weak = area;
  auto current = [weak] {
    auto a = weak.lock();
    return a && a == base::P2PArea();
  };
  area->AddNewConnCallback([current](const rive2duraz::nodestore::address::AddressNet& addr, const std::string& mid,
                                     const std::string& name, int64_t ver) {
    if (current()) ConnectNodeCallback(addr, mid, name, ver);
  });
  area->AddClosedConnCallback([current](const rive2duraz::nodestore::address::AddressNet& addr,
                                        const std::string& mid, const std::string& name, int64_t) {
    if (current()) ConnectNodeOfflineCallback(addr, mid, name);
  });
  {
    std::lock_guard lock(base::P2PLock);
    if (auto st = area->StartUPGlobal(false, *ctx.global, config::P2pIp, static_cast<uint16_t>(config::P2pPort));
        !st) {
      return st;
    }
  }
  Log().Info("fffffffffff  machineID {}, 获取：{}", MachineId(), area->GetMachineID());
  area->CloseVnode();
  if (auto [ok, id] = area->SetAreaGodAddr(remote->host, remote->port); ok && !id.empty()) {
    ::zelbim::imconfig::SetProxyId(::keystore::adapter::base58::Decode(id));
  }
  auto& msg = area->Messaging();
  msg.Register_p2p(config::Msg_Text_ID, base::RecvMsgHandler);
  msg.Register_p2p(config::MSGID_pull_sig, base::RevMsgHandlerNew);
  msg.Register_p2p(20002, ::zelbim::chat::common::GetDefineDataBack);
  msg.Register_p2p(config::MSGID_P2P_CommonDatabase_Reply, HandleCommonDatabaseReply);
  base::SetIdinfo(area->GetIdInfo());
  SetConnectionHooks({.CheckOnline = CheckOnline, .ReConnect = [] { return ReConnect() ? "true" : "false"; }});

  ++startTasks;
  ::utils::RunGuarded([area, serviceKeys] {
    struct Done {
      ~Done() { --startTasks; }
    } done;
    Log().Info("---------启动IM模块-------------");
    ::zelbim::RegisterIMClient(area, serviceKeys, config::ImPassWord);
    (void)::socialfi::RegisterIMClient(area);
    // A later start replaced this area: its flags are not this task's.
    if (base::P2PArea() != area || area->Destroyed()) return;
    base::Start = true;
    base::Close = false;
  });
  return {};
}

void HandleCommonDatabaseReply(rive2duraz::engine::Controller*, const rive2duraz::engine::Packet&,
                               rive2duraz::message_center::Message& m) {
  if (!m.Body || m.Body->GetContent().empty()) return;
  const rive2duraz::nodestore::IdInfo& cloud = base::CloudIdInfo();
  utils::P2PMessage msg;
  msg.Type = config::MsgTypeAsyncGetCommonDatabase;
  msg.From = cloud.Id.empty() ? "" : B58String(cloud.Id);
  msg.EDPuk = ::utils::HexEncode(cloud.EPuk);
  msg.CurPuk = ::utils::HexEncode(std::string_view(reinterpret_cast<const char*>(cloud.CPuk.data()), cloud.CPuk.size()));
  msg.Reach = "true";
  msg.Message = m.Body->GetContent();
  msg.Time = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  msg.Protobuf = true;
  Log().Info("HandleCommonDatabaseReply result={}", m.Body->GetContent());
  base::PutCH(utils::NewChMsgWithMsgType(config::ChMsgSin, msg.Json(), 0));
}

}  // namespace zelbsdk::module::im
