#include "rive2duraz/proxy_rec/proxy_rec.h"

#include <algorithm>
#include <utility>

#include "rive2duraz/protos/proxyinfo.pb.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/number.h"

namespace rive2duraz::proxy_rec {

namespace {

// Files r by node and machine: a new machine as it came, a known one only
// from an equal or newer version.
void FileRecord(std::map<AddressNet, std::map<std::string, ProxyInfo>>& byNode, const ProxyInfo& r,
           std::chrono::system_clock::time_point now) {
  auto& machines = byNode[r.NodeId];
  auto it = machines.find(r.MachineId);
  if (it == machines.end()) {
    ProxyInfo stored = r;
    stored.syncTime = now;
    machines.emplace(r.MachineId, std::move(stored));
    return;
  }
  if (r.Version < it->second.Version) return;
  it->second.ProxyId = r.ProxyId;
  it->second.Version = r.Version;
  it->second.syncTime = now;
}

go_protos::ProxyInfo ToWire(const ProxyInfo& r) {
  go_protos::ProxyInfo w;
  if (!r.NodeId.empty()) w.Id = r.NodeId;
  if (!r.ProxyId.empty()) w.ProxyId = r.ProxyId;
  w.MachineID = r.MachineId;
  w.Version = r.Version;
  return w;
}

ProxyInfo FromWire(const go_protos::ProxyInfo& w) {
  return ProxyInfo{.NodeId = w.GetId(), .ProxyId = w.GetProxyId(), .MachineId = w.MachineID, .Version = w.Version};
}

}  // namespace

utils::Result<std::string> ProxyInfo::Proto() const { return ToWire(*this).Marshal(); }

utils::Result<std::optional<ProxyInfo>> ParseProxyProto(std::optional<std::string_view> bytes) {
  if (!bytes) return std::optional<ProxyInfo>{};
  go_protos::ProxyInfo w;
  if (auto st = protort::Unmarshal(*bytes, w); !st) return std::unexpected(st.error());
  return std::optional<ProxyInfo>{FromWire(w)};
}

utils::Result<std::vector<ProxyInfo>> ParseProxyesProto(std::optional<std::string_view> bytes) {
  std::vector<ProxyInfo> out;
  if (!bytes) return out;
  go_protos::ProxyRepeated w;
  if (auto st = protort::Unmarshal(*bytes, w); !st) return std::unexpected(st.error());
  out.reserve(w.Proxys.size());
  for (const auto& p : w.Proxys) out.push_back(FromWire(p));
  return out;
}

utils::Result<std::string> ProxyesProto(const std::vector<ProxyInfo>& records) {
  go_protos::ProxyRepeated w;
  w.Proxys.reserve(records.size());
  for (const auto& r : records) w.Proxys.push_back(ToWire(r));
  return w.Marshal();
}

void MergeAnswer(std::map<std::string, ProxyInfo>& merged, const AddressNet& nodeId,
                 const std::vector<ProxyInfo>& answer) {
  for (const ProxyInfo& p : answer) {
    auto it = merged.find(p.MachineId);
    if (it == merged.end()) {
      merged.emplace(p.MachineId,
                     ProxyInfo{.NodeId = nodeId, .ProxyId = p.ProxyId, .MachineId = p.MachineId, .Version = p.Version});
    } else if (p.Version > it->second.Version) {
      it->second.ProxyId = p.ProxyId;
      it->second.Version = p.Version;
    }
  }
}

// ---- the loops ----

PeriodicLoop::PeriodicLoop(std::stop_token stop, std::chrono::nanoseconds period, std::function<void()> step) {
  forward_.emplace(stop, std::function<void()>([this] { own_.request_stop(); }));
  group_.Go([stop = own_.get_token(), period, step = std::move(step)] {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Each tick checks the signal first: a cancelled area runs no step.
    while (!cv.wait_for(lock, stop, period, [] { return false; }) && !stop.stop_requested()) step();
  });
}

PeriodicLoop::~PeriodicLoop() {
  own_.request_stop();
  group_.Wait();
  forward_.reset();
}

// ---- ProxyData ----

std::unique_ptr<ProxyData> ProxyData::NewProxyData(std::stop_token stop, const utils::Clock& clock) {
  std::unique_ptr<ProxyData> d(new ProxyData(stop, clock));
  d->loop_ = std::make_unique<PeriodicLoop>(stop, ProxySyncTime, [p = d.get()] { p->CleanOnce(); });
  return d;
}

ProxyData::~ProxyData() { loop_.reset(); }

bool ProxyData::AddOrUpdateProxyRec(const std::vector<ProxyInfo>& nodes, const AddressNet& proxyId,
                                    const AddressNet&) {
  if (stop_.stop_requested()) {
    engine::Log().Error("proxy data have stopped!!!!!!");
    return false;
  }
  std::unique_lock lock(optLock_);
  const auto now = clock_.Now();
  for (const ProxyInfo& r : nodes) {
    if (r.NodeId.empty() || r.ProxyId.empty()) continue;
    if (r.ProxyId != proxyId) continue;
    FileRecord(proxyMapInfo_, r, now);
  }
  return true;
}

std::pair<bool, std::vector<ProxyInfo>> ProxyData::GetNodeIdProxy(const ProxyInfo& query) const {
  return GetNodeIdProxy2(query.NodeId, query.MachineId);
}

std::pair<bool, std::vector<ProxyInfo>> ProxyData::GetNodeIdProxy2(const AddressNet& nodeId,
                                                                   const std::string& machineId) const {
  if (nodeId.empty()) return {false, {}};
  std::shared_lock lock(optLock_);
  auto node = proxyMapInfo_.find(nodeId);
  if (node == proxyMapInfo_.end()) return {false, {}};
  std::vector<ProxyInfo> out;
  if (machineId.empty()) {
    for (const auto& [m, r] : node->second) {
      if (!r.ProxyId.empty()) out.push_back(r);
    }
    return {true, std::move(out)};
  }
  auto it = node->second.find(machineId);
  if (it == node->second.end() || it->second.ProxyId.empty()) return {false, {}};
  out.push_back(it->second);
  return {true, std::move(out)};
}

void ProxyData::CleanOnce() {
  std::unique_lock lock(optLock_);
  const auto now = clock_.Now();
  const auto life = ProxySyncTime * ProxyDataInvalieTime;
  for (auto node = proxyMapInfo_.begin(); node != proxyMapInfo_.end();) {
    auto& machines = node->second;
    for (auto it = machines.begin(); it != machines.end();) {
      const ProxyInfo& r = it->second;
      if (r.NodeId.empty() || r.ProxyId.empty() || r.Version == 0 || now - r.syncTime >= life) {
        it = machines.erase(it);
      } else {
        ++it;
      }
    }
    node = machines.empty() ? proxyMapInfo_.erase(node) : std::next(node);
  }
}

// ---- ProxyCache ----

bool ProxyCache::AddOrUpdateProxyRec(const std::vector<ProxyInfo>& records) {
  if (records.empty()) {
    engine::Log().Error("input nodes is empty!!!!!!");
    return false;
  }
  if (stop_.stop_requested()) {
    engine::Log().Error("proxy cache have stopped!!!!!!");
    return false;
  }
  std::lock_guard lock(optLock_);
  const auto now = clock_.Now();
  for (const ProxyInfo& r : records) {
    FileRecord(proxyMapInfo_, r, now);
  }
  return true;
}

std::pair<bool, std::vector<ProxyInfo>> ProxyCache::GetNodeIdProxy(const AddressNet& nodeId,
                                                                   const std::string& machineId) {
  if (nodeId.empty()) return {false, {}};
  std::lock_guard lock(optLock_);
  auto node = proxyMapInfo_.find(nodeId);
  if (node == proxyMapInfo_.end()) return {false, {}};
  auto& machines = node->second;
  const auto now = clock_.Now();
  const auto stale = [&](const ProxyInfo& r) { return now - r.syncTime >= CacheValidTime; };
  if (!machineId.empty()) {
    auto it = machines.find(machineId);
    if (it == machines.end() || it->second.ProxyId.empty()) return {false, {}};
    if (stale(it->second)) {
      machines.erase(it);
      return {false, {}};
    }
    return {true, {it->second}};
  }
  std::vector<ProxyInfo> out;
  for (auto it = machines.begin(); it != machines.end(); ++it) {
    if (it->second.ProxyId.empty()) continue;
    if (stale(it->second)) {
      machines.erase(it);
      return {false, {}};
    }
    out.push_back(it->second);
  }
  return {true, std::move(out)};
}

// ---- ProxyDetailInfo ----

bool checkNeedServerNode(const AddressNet& nodes, const AddressNet& clientId, const std::set<AddressNet>& saveNodes) {
  if (nodes.empty() || clientId.empty() || saveNodes.empty()) return false;
  if (saveNodes.contains(nodes)) return false;
  if (saveNodes.size() < static_cast<size_t>(MAX_REC_PROXY_CNT)) return true;
  namespace num = nodestore::address;
  std::vector<AddressNet> list(saveNodes.begin(), saveNodes.end());
  list.push_back(nodes);
  std::sort(list.begin(), list.end(), [](const AddressNet& a, const AddressNet& b) { return num::Compare(a, b) > 0; });
  const int n = static_cast<int>(list.size());
  int p = 0;
  for (int i = n - 1; i >= 0; --i) {
    if (num::Compare(list[i], clientId) > 0) {
      p = i;
      break;
    }
  }
  if (list[p] == nodes) return true;
  int counter = 1;
  for (int i = 1;; ++i) {
    bool any = false;
    if (p - i >= 0) {
      any = true;
      if (list[p - i] == nodes) return true;
      if (++counter >= MAX_REC_PROXY_CNT) return false;
    }
    if (p + i < n) {
      any = true;
      if (list[p + i] == nodes) return true;
      if (++counter >= MAX_REC_PROXY_CNT) return false;
    }
    if (!any) return false;
  }
}

std::unique_ptr<ProxyDetailInfo> ProxyDetailInfo::NewProxyDetail(std::stop_token stop, ProxyNet* net) {
  if (net == nullptr) {
    engine::Log().Error("please input valid msgCenter!!!!");
    return nullptr;
  }
  std::unique_ptr<ProxyDetailInfo> d(new ProxyDetailInfo(stop, *net));
  d->loop_ = std::make_unique<PeriodicLoop>(stop, ProxySyncTime, [p = d.get()] { p->SendOnce(); });
  return d;
}

ProxyDetailInfo::~ProxyDetailInfo() { loop_.reset(); }

void ProxyDetailInfo::RaiseLocked(const AddressNet& id) { ++allSaveAddrs_[id]; }

void ProxyDetailInfo::LowerLocked(const AddressNet& id) {
  auto it = allSaveAddrs_.find(id);
  if (it == allSaveAddrs_.end()) return;
  if (it->second < 2) {
    allSaveAddrs_.erase(it);
  } else {
    --it->second;
  }
}

bool ProxyDetailInfo::AddProxyDetail(const AddressNet& clientAddr, const AddressNet& proxyId,
                                     const std::string& machineId, int64_t version) {
  if (clientAddr.empty() || proxyId.empty()) return false;
  // Held across the search and the sends, as the other writers expect.
  std::unique_lock lock(optLock_);
  auto it = proxyMapInfo_.find(clientAddr);
  if (it == proxyMapInfo_.end()) {
    auto found = net_.SearchNearNodes(clientAddr, MAX_REC_PROXY_CNT);
    if (!found) {
      engine::Log().Error("get save node failed!!!! err:{}", found.error().message());
      return false;
    }
    if (found->empty()) {
      engine::Log().Error("can not find save nodes!!!!");
      return false;
    }
    ProxyNodeRecInfo rec{.NodeId = clientAddr, .ProxyId = proxyId, .SaveNodes = {}, .MachineInfoes = {}};
    rec.MachineInfoes[machineId] = version;
    for (const AddressNet& n : *found) {
      if (rec.SaveNodes.insert(n).second) RaiseLocked(n);
    }
    proxyMapInfo_.emplace(clientAddr, std::move(rec));
  } else {
    auto& machines = it->second.MachineInfoes;
    auto m = machines.find(machineId);
    if (m != machines.end()) {
      if (version <= m->second) return true;
      m->second = version;
    } else {
      machines.emplace(machineId, version);
    }
  }
  Push(getSyncProxyInfoAppClientAddr(clientAddr, machineId));
  return true;
}

bool ProxyDetailInfo::RemoveProxyDetail(const AddressNet& addr, const std::string& machineId, int64_t version) {
  std::unique_lock lock(optLock_);
  auto it = proxyMapInfo_.find(addr);
  if (it == proxyMapInfo_.end()) {
    engine::Log().Error("can not find any proxy info!!!!!");
    return false;
  }
  auto& machines = it->second.MachineInfoes;
  auto m = machines.find(machineId);
  if (m == machines.end()) {
    engine::Log().Error("can not find proxy info by machine id!!!!!");
    return false;
  }
  if (version < m->second) {
    engine::Log().Error("the version of record is bigger then delete, ignore operation!!!!!");
    return false;
  }
  machines.erase(m);
  if (machines.empty()) {
    // The counts follow the records: a save node of no served app node is
    // not reported as one.
    for (const AddressNet& n : it->second.SaveNodes) LowerLocked(n);
    proxyMapInfo_.erase(it);
  }
  return true;
}

void ProxyDetailInfo::NodeOnlineDeal(const nodestore::Node& node) {
  if (!node.GetIsSuper()) return;
  const AddressNet id = node.Idinfo.Id;
  if (id.empty()) return;
  std::unique_lock lock(optLock_);
  for (auto& [client, rec] : proxyMapInfo_) {
    if (rec.SaveNodes.empty()) {
      rec.SaveNodes.insert(id);
      RaiseLocked(id);
      continue;
    }
    if (rec.SaveNodes.contains(id)) continue;
    if (rec.SaveNodes.size() < static_cast<size_t>(MAX_REC_PROXY_CNT)) {
      rec.SaveNodes.insert(id);
      RaiseLocked(id);
      continue;
    }
    if (!checkNeedServerNode(id, rec.NodeId, rec.SaveNodes)) continue;
    auto found = net_.SearchNearNodes(rec.NodeId, MAX_REC_PROXY_CNT);
    if (!found || found->empty()) continue;
    for (const AddressNet& n : rec.SaveNodes) LowerLocked(n);
    rec.SaveNodes = std::set<AddressNet>(found->begin(), found->end());
    for (const AddressNet& n : rec.SaveNodes) RaiseLocked(n);
  }
}

void ProxyDetailInfo::NodeOfflineDeal(const AddressNet& offlineAddr) {
  if (offlineAddr.empty()) {
    engine::Log().Error("the offline addr is empty!!!!!");
    return;
  }
  std::unique_lock lock(optLock_);
  if (!allSaveAddrs_.contains(offlineAddr)) return;
  for (auto& [client, rec] : proxyMapInfo_) {
    if (rec.SaveNodes.erase(offlineAddr) == 0) continue;
    LowerLocked(offlineAddr);
    auto found = net_.SearchNearNodes(rec.NodeId, MAX_REC_PROXY_CNT);
    if (!found) continue;
    for (const AddressNet& n : *found) {
      if (rec.SaveNodes.insert(n).second) RaiseLocked(n);
    }
  }
}

bool ProxyDetailInfo::CheckIsSaveAddr(const AddressNet& addr) {
  if (addr.empty()) return false;
  std::unique_lock lock(optLock_);
  auto it = allSaveAddrs_.find(addr);
  return it != allSaveAddrs_.end() && it->second != 0;
}

bool ProxyDetailInfo::AddWhiteNode(const AddressNet& nodeId) {
  if (nodeId.empty()) return false;
  std::unique_lock lock(optLock_);
  whiteNodes_.insert(nodeId);
  return true;
}

bool ProxyDetailInfo::AddWhiteNodes(const std::vector<AddressNet>& list) {
  if (list.empty()) return false;
  std::unique_lock lock(optLock_);
  for (const AddressNet& n : list) {
    if (!n.empty()) whiteNodes_.insert(n);
  }
  return true;
}

void ProxyDetailInfo::RemoveWhiteNode(const AddressNet& nodeId) {
  std::unique_lock lock(optLock_);
  whiteNodes_.erase(nodeId);
}

std::vector<AddressNet> ProxyDetailInfo::GetWhiteNode() const {
  std::shared_lock lock(optLock_);
  return {whiteNodes_.begin(), whiteNodes_.end()};
}

bool ProxyDetailInfo::CheckWhiteNode(const AddressNet& nodeId) const {
  std::shared_lock lock(optLock_);
  return whiteNodes_.contains(nodeId);
}

std::map<AddressNet, std::vector<ProxyInfo>> ProxyDetailInfo::getSyncProxyInfoAppClientAddr(
    const AddressNet& clientAddr, const std::string& machineId) const {
  std::map<AddressNet, std::vector<ProxyInfo>> out;
  if (proxyMapInfo_.empty() || clientAddr.empty()) {
    engine::Log().Error("invalid param!!!!!!");
    return out;
  }
  auto it = proxyMapInfo_.find(clientAddr);
  if (it == proxyMapInfo_.end()) {
    engine::Log().Error("can not find proxy info for the node addr!!!!");
    return out;
  }
  const ProxyNodeRecInfo& rec = it->second;
  std::vector<ProxyInfo> list;
  for (const auto& [m, v] : rec.MachineInfoes) {
    if (m == machineId) list.push_back(ProxyInfo{.NodeId = rec.NodeId, .ProxyId = rec.ProxyId, .MachineId = m, .Version = v});
  }
  for (const AddressNet& n : rec.SaveNodes) out[n] = list;
  for (const AddressNet& n : whiteNodes_) {
    if (!out.contains(n)) out[n] = list;
  }
  return out;
}

std::map<AddressNet, std::vector<ProxyInfo>> ProxyDetailInfo::getSyncProxyInfo() const {
  std::map<AddressNet, std::vector<ProxyInfo>> out;
  std::vector<ProxyInfo> all;
  for (const auto& [client, rec] : proxyMapInfo_) {
    std::vector<ProxyInfo> list;
    for (const auto& [m, v] : rec.MachineInfoes) {
      list.push_back(ProxyInfo{.NodeId = rec.NodeId, .ProxyId = rec.ProxyId, .MachineId = m, .Version = v});
    }
    for (const AddressNet& n : rec.SaveNodes) {
      if (whiteNodes_.contains(n)) continue;
      auto& dst = out[n];
      dst.insert(dst.end(), list.begin(), list.end());
    }
    all.insert(all.end(), list.begin(), list.end());
  }
  for (const AddressNet& n : whiteNodes_) out[n] = all;
  return out;
}

void ProxyDetailInfo::Push(const std::map<AddressNet, std::vector<ProxyInfo>>& lists) {
  for (const auto& [recv, list] : lists) {
    auto bytes = ProxyesProto(list);
    if (!bytes) continue;
    net_.SendSyncProxy(recv, *bytes);
  }
}

void ProxyDetailInfo::SendOnce() {
  std::map<AddressNet, std::vector<ProxyInfo>> lists;
  {
    std::shared_lock lock(optLock_);
    if (proxyMapInfo_.empty()) return;
    lists = getSyncProxyInfo();
  }
  // Sent outside the lock: a slow receiver holds up no binding change.
  Push(lists);
}

std::optional<ProxyNodeRecInfo> ProxyDetailInfo::Record(const AddressNet& clientAddr) const {
  std::shared_lock lock(optLock_);
  auto it = proxyMapInfo_.find(clientAddr);
  if (it == proxyMapInfo_.end()) return std::nullopt;
  return it->second;
}

uint32_t ProxyDetailInfo::SaveCount(const AddressNet& addr) const {
  std::shared_lock lock(optLock_);
  auto it = allSaveAddrs_.find(addr);
  return it == allSaveAddrs_.end() ? 0 : it->second;
}

}  // namespace rive2duraz::proxy_rec
