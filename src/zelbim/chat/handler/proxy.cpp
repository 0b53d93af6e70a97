// Machine records: the 7300 and 7200 statements, the node callbacks that
// make them, and the client version check.
#include <algorithm>
#include <cctype>
#include <latch>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "rive2duraz/area.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/engine/session.h"
#include "rive2duraz/message_center/sender_proof.h"
#include "rive2duraz/nodestore/address/address.h"
#include "utils/task_pool.h"
#include "zelbim/bean/codecs.h"
#include "zelbim/chat/handler/handlers.h"
#include "zelbim/chat/handler/internal.h"
#include "zelbim/chat/handler/reply.h"
#include "zelbim/clustermgr/cluster_manager.h"
#include "zelbim/clustermgr/forward.h"
#include "zelbim/group/handler/handlers.h"
#include "zelbim/imconfig/area.h"
#include "zelbim/imdb/db/device_proxy.h"
#include "zelbim/imdb/db/machine_store.h"
#include "zelbim/imdb/group_records.h"
#include "zelbim/msgpool/msg_pool.h"
#include "zelbim/tools/debug_log.h"
#include "zelbim/warning/error_manager.h"

namespace zelbim::chat::handler {
namespace {

namespace log = rive2duraz::engine;
using rive2duraz::nodestore::address::AddressFromB58String;
using rive2duraz::nodestore::address::B58String;

constexpr uint32_t kLowestCurrentVersion = 16777216;  // "1.0.0.0"
constexpr std::size_t kInvalidMidEntries = 100000;
constexpr int64_t kInvalidMidAgeNs = int64_t{24} * 3600 * 1000000000;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Outdated client machines: key -> Unix nanoseconds of the last finding.
// Bounded in size and age; an aged-out machine is marked again at its next
// announcement.
class InvalidMachines {
 public:
  void Mark(const std::string& key, int64_t now) {
    std::lock_guard lock(mu_);
    if (marks_.size() >= kInvalidMidEntries && !marks_.contains(key)) {
      std::erase_if(marks_, [now](const auto& e) { return now - e.second > kInvalidMidAgeNs; });
      if (marks_.size() >= kInvalidMidEntries) {
        marks_.erase(std::min_element(marks_.begin(), marks_.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; }));
      }
    }
    marks_[key] = now;
  }
  void Clear(const std::string& key) {
    std::lock_guard lock(mu_);
    marks_.erase(key);
  }
  bool Has(const std::string& key, int64_t now) {
    std::lock_guard lock(mu_);
    auto it = marks_.find(key);
    return it != marks_.end() && now - it->second <= kInvalidMidAgeNs;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, int64_t> marks_;  // guarded by mu_
};

InvalidMachines& invalidMid() {
  static auto* m = new InvalidMachines();
  return *m;
}

// Serialises the 7200 handler's read-modify-write of the cached table.
std::mutex& ProxyUserLock() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Whether the user's stored device record of the machine names proxy as its
// proxy. The store takes device records only once a signature holds (the
// user's, or for an offline record the proxy the stored one names: 7201,
// 7202); what it stamps on them afterwards (update time, online flag, the
// key left out of its cache) is outside that signature, so the stored
// record is taken as it stands.
bool DeviceRecordNamesProxy(const bean::DisConnectProxyMsg& rec, const std::string& proxy) {
  // As stored: settling online flags would go through the machine table
  // this statement is about to change.
  const auto stored = imdb::db::GetDeviceProxyListByDb(rec.Addr);
  auto it = stored.find(rec.MachineId);
  return it != stored.end() && it->second.GetProxyId() == proxy;
}

// Machine records are not signed. They come from a node of the cluster, or
// from the machine's proxy node (the record's ProxyId, as DoProxyHandle
// sends them) when the user's signed device record names that proxy; either
// proven by its own session or the encrypted channel.
bool TrustedSender(const Packet& p, const Message& m, const bean::DisConnectProxyMsg& rec) {
  if (!rive2duraz::message_center::SenderProven(p, m)) return false;
  if (clustermgr::IsKnownClusterNode(m.Head.GetSender())) return true;
  const std::string sender = SenderText(m);
  return !sender.empty() && sender == rec.ProxyId && DeviceRecordNamesProxy(rec, sender);
}

std::string SelfText(rive2duraz::Area& area) { return B58String(area.GetNodeSelf().Idinfo.Id); }

void SendMachineRecord(const std::string& addr, const std::string& machineID, const std::string& devName,
                       bool offline, bool anyProxy) {
  auto area = imconfig::GetArea();
  if (!area) return;
  const std::string self = SelfText(*area);
  int32_t base = 0;
  if (auto table = imdb::db::GetMachineIdByAddrV2(addr)) {
    if (auto it = table->find(machineID); it != table->end() && (anyProxy || it->second.ProxyId == self)) {
      base = it->second.Version;
    }
  }
  bean::DisConnectProxyMsg rec;
  rec.Addr = B58String(addr);
  rec.ProxyId = self;
  rec.Version = base + 1;
  rec.MachineId = machineID;
  rec.DevName = devName;
  rec.IsNotOnline = offline;
  DoProxyHandle(addr, MSGID_imnew_user_proxy, rec);
}

}  // namespace

void SetUserProxy(Controller*, const Packet& p, Message& m) {
  if (Unproven(p, m, "SetUserProxy")) return;
  const auto content = ContentOf(m);
  if (!content) return;
  auto rec = bean::ParseDisConnectProxyMsg(content);
  if (!rec) {
    log::Log().Error(" SetUserProxy ParseUserMessage error : {}", rec.error().message());
    return;
  }
  if (!TrustedSender(p, m, *rec)) {
    log::Log().Error("SetUserProxy refused from {} for {}", SenderText(m), rec->Addr);
    return;
  }
  const std::string addr = AddressFromB58String(rec->Addr);
  if (invalidMid().Has(rec->Addr + rec->MachineId, NowNs())) return;
  if (imdb::db::CheckIsBlackAddr(rec->Addr)) {
    log::Log().Error("SaveUserProxy addr is in black addr list, addr:{}", rec->Addr);
    return;
  }
  tools::Info("SetUserProxy addr:{} machine:{} dev:{} online:{}", rec->Addr, rec->MachineId, rec->DevName,
              !rec->IsNotOnline);
  auto stored = imdb::db::SaveUserProxy(addr, rec->MachineId, *rec);
  if (!stored) {
    log::Log().Error(" SaveUserProxy db error {} ", stored.error().message());
    return;
  }
  if (stored->IsNotOnline) {
    warning::GetErrorLogManager().LogSuccess("p2p", "p2pSend" + stored->Addr + stored->MachineId);
    return;
  }
  if (clustermgr::IsPusherForAddrAndToken(addr, "")) {
    (void)msgpool::DefaultPool().ClearMachineListAndOffLine(addr, rec->MachineId);
  }
  utils::RunGuarded([addr] { (void)group::handler::Rework(addr); });
}

void RecDisConnectProxy(Controller*, const Packet& p, Message& m) {
  if (Unproven(p, m, "RecDisConnectProxy")) return;
  auto rec = bean::ParseDisConnectProxyMsg(ContentOf(m));
  if (!rec) {
    log::Log().Error("RecDisConnectProxy ParseDisConnectProxyMsg error : {}", rec.error().message());
    return;
  }
  if (!TrustedSender(p, m, *rec)) {
    log::Log().Error("RecDisConnectProxy refused from {} for {}", SenderText(m), rec->Addr);
    return;
  }
  tools::Info("RecDisConnectProxy addr:{}", rec->Addr);
  std::lock_guard lock(ProxyUserLock());
  const std::string addr = AddressFromB58String(rec->Addr);
  auto stored = imdb::db::SaveUserProxy(addr, rec->MachineId, *rec);
  if (!stored) {
    log::Log().Error("RecDisConnectProxy SaveUserProxy error : {}", stored.error().message());
    return;
  }
  // The user's whole table (cached or read), so the cache never holds
  // fewer machines than the store.
  imdb::db::MachineTable table;
  if (auto t = imdb::db::GetMachineIdByAddr(AddressFromB58String(stored->Addr))) table = std::move(*t);
  table[stored->MachineId] = *stored;
  imdb::db::CacheMachineTable(stored->Addr, std::move(table));
}

void DisConnectProxy(const std::string& addr, const std::string& machineID, const std::string& devName) {
  auto area = imconfig::GetArea();
  if (!area || !area->GetNodeSelf().GetIsSuper()) return;
  SendMachineRecord(addr, machineID, devName, true, false);
}

void UpdateUserProxy(const std::string& addr, const std::string& machineID, const std::string& devName) {
  SendMachineRecord(addr, machineID, devName, false, true);
}

void DoProxyHandle(std::string_view addr, uint64_t msgId, const bean::DisConnectProxyMsg& record) {
  auto content = record.Proto();
  if (!content) {
    log::Log().Error("disconnect proxy msg proto failed {}", content.error().message());
    return;
  }
  auto area = imconfig::GetArea();
  const auto nodes = clustermgr::GetAllRaftNode();
  if (!area || nodes.empty()) return;
  const std::string proxy = imconfig::ProxyId();
  std::latch done(static_cast<std::ptrdiff_t>(nodes.size()));
  std::vector<std::function<void()>> sends;
  for (const auto& id : nodes) {
    sends.push_back([&area, &id, msgId, &proxy, &content, &done] {
      struct CountDown {
        std::latch& l;
        ~CountDown() { l.count_down(); }
      } guard{done};
      auto r = area->Messaging().SendP2pMsgProxy(msgId, AddressFromB58String(id), "", proxy, *content);
      if (!r.err) log::Log().Error("################ 发送消息错误:{}", r.err.error().message());
    });
  }
  (void)addr;
  utils::RunGuardedBatch(std::move(sends));
  done.wait();
}

std::string MachineType(std::string_view machineId) {
  std::string t(machineId.substr(0, 3));
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "and") return "android";
  if (t == "dar") return "mac";
  return t;
}

void invalidClient(const std::string& key, uint32_t rqVersion, std::string_view mType) {
  const bool known = mType == "ios" || mType == "mac" || mType == "win" || mType == "android";
  if (rqVersion == 0 || !known || rqVersion <= kLowestCurrentVersion) {
    invalidMid().Mark(key, NowNs());
  } else {
    invalidMid().Clear(key);
  }
}

bool IsInvalidMachine(const std::string& key) { return invalidMid().Has(key, NowNs()); }

void CheckClientVersion(const std::string& addr, const std::string& machineId, uint32_t version) {
  // Too short for a device type: neither marked nor pushed on a guess.
  if (machineId.size() < 3) return;
  const std::string mType = MachineType(machineId);
  invalidClient(B58String(addr) + machineId, version, mType);
  auto current = bean::ChacheAreaContent().GetAndHave(mType);
  if (!current || current->AreaVersionUint32 == 0) {
    tools::Info("此节点没有大区记录，不做版本对比操作");
    return;
  }
  if (version == current->AreaVersionUint32) return;
  tools::Info("client version {} area version {}", version, current->AreaVersionUint32);
  utils::RunGuarded([addr, machineId] {
    auto area = imconfig::GetArea();
    if (!area) return;
    go_protos::ToSdkOnlineMsg msg;
    msg.Cmd = 82;
    auto r = area->Messaging().SendP2pMsgProxyMachineID(MSGID_pull_sig, addr, "", area->GodID(), machineId,
                                                        msg.Marshal());
    if (!r.err) {
      log::Log().Error("发送大区信息失败 {}", r.err.error().message());
    } else {
      tools::Info("发送大区信息成功 {}", B58String(addr));
    }
  });
}

utils::Status IsAreaVersionUpdate(const std::shared_ptr<rive2duraz::engine::Session>& s, uint32_t version) {
  if (s) CheckClientVersion(s->GetName(), s->GetMachineID(), version);
  return {};
}

}  // namespace zelbim::chat::handler
