// Joining the network (the bootstrap dials, one dial over the allowed
// transports, the reconnect loop), the three connection callbacks and the
// discovery loop of an area.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "rive2duraz/addr_manager/resolver.h"
#include "rive2duraz/area.h"
#include "rive2duraz/engine/quic_transport.h"
#include "rive2duraz/engine/tcp_transport.h"
#include "rive2duraz/engine/ws_transport.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/message_center/flood/flood.h"
#include "rive2duraz/nodestore/net_speed.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/ntp/ntp.h"
#include "utils/task_pool.h"

namespace rive2duraz {

namespace {

using namespace std::chrono_literals;
using nodestore::address::AddressNet;
using nodestore::address::B58String;

inline const utils::Error& kErrConnTypeNotSupport = ::utils::ErrorConstant("conn type is not support");
inline const utils::Error& kErrNoConnect = ::utils::ErrorConstant("no connect are available");
inline const utils::Error& kErrSendTimeout = ::utils::ErrorConstant("send timeout error");

int64_t NowUnixMillis() {
  auto t = ntp::GetNtpTime();
  if (t.time_since_epoch().count() == 0) t = std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::vector<std::chrono::nanoseconds> Area::ReconnectSteps() { return {1s, 2s, 4s, 8s, 16s, 32s, 64s}; }

// ---- dials ----

std::pair<bool, utils::Status> Area::connectNet(const std::string& host, uint16_t port, bool secure) {
  const nodestore::NodePtr& self = NodeManager_->NodeSelf();
  const int16_t mask = ConnLimitType();
  const bool quic = (mask & config::CONN_TYPE_QUIC) != 0 && mask != config::CONN_TYPE_WS;
  const bool tcp = (mask & config::CONN_TYPE_TCP) != 0 && mask != config::CONN_TYPE_WS;
  const bool wsOnly = mask == config::CONN_TYPE_WS;
  uint16_t ownPort = 0;
  if (quic) {
    ownPort = self->QuicPort;
  } else if (tcp) {
    ownPort = self->TcpPort;
  } else if (wsOnly) {
    ownPort = secure ? self->WssPort : self->WsPort;
  } else {
    return {false, utils::Fail(kErrConnTypeNotSupport)};
  }
  if (host == self->Addr && port == ownPort) return {false, {}};
  const std::string key = host + ":" + std::to_string(port);
  {
    std::lock_guard lock(connectingMu_);
    if (!connecting_.insert(key).second) return {false, {}};
  }
  Transports t;
  {
    std::lock_guard lock(transportsMu_);
    t = transports_;
  }
  engine::SessionPtr session;
  std::optional<utils::Error> lastErr;
  if (quic && t.quic) {
    auto s = t.quic->AddClientQuicConn(AreaName_, host, port, false, "both");
    if (s) {
      session = *s;
    } else {
      engine::Log().Error("conn quic failed, err: {}", s.error().message());
      lastErr = s.error();
    }
  }
  if (!session && tcp && t.tcp) {
    auto s = t.tcp->AddClientConn(AreaName_, host, port, false, "both");
    if (s) {
      session = *s;
    } else {
      lastErr = s.error();
    }
  }
  if (!session && wsOnly && t.ws) {
    auto s = t.ws->AddClientWsConn(AreaName_, host, port, false, secure, "both");
    if (s) {
      session = *s;
    } else {
      engine::Log().Error("conn websocket failed,err: {}", s.error().message());
      lastErr = s.error();
    }
  }
  {
    std::lock_guard lock(connectingMu_);
    connecting_.erase(key);
  }
  if (!session) return {false, utils::Fail(lastErr ? *lastErr : kErrNoConnect)};
  const AddressNet peer(session->GetName());
  NodeManager_->SetSuperPeerId(peer);
  if (auto [god, god2] = GodHosts(); !god.empty() && (key == god || key == god2)) SetGodID(peer);
  isOnline_.Set();
  return {true, {}};
}

bool Area::syncConnectNet(const std::vector<std::string>& addrsIn) {
  if (addrsIn.empty()) return false;
  std::vector<std::string> addrs;
  std::unordered_set<std::string> seen;
  for (const auto& a : addrsIn) {
    if (seen.insert(a).second) addrs.push_back(a);
  }
  struct Shared {
    utils::BoundedQueue<bool> results;
    utils::BoundedQueue<bool> slots;
    Shared(size_t n, size_t k) : results(n), slots(k) {}
  };
  const size_t k = std::max<size_t>(config::SyncNum_min, 2 * std::max(1u, std::thread::hardware_concurrency()));
  auto shared = std::make_shared<Shared>(addrs.size(), k);
  std::weak_ptr<Area> weak = weak_from_this();
  const auto dialOne = [this, shared](const std::string& addr, bool holdsSlot) {
    Go([this, shared, addr, holdsSlot] {
      bool ok = false;
      const auto colon = addr.rfind(':');
      const std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
      const std::string portText = colon == std::string::npos ? "" : addr.substr(colon + 1);
      const bool numeric = !portText.empty() && portText.size() <= 5 &&
                           std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; });
      const uint32_t port = numeric ? static_cast<uint32_t>(std::stoul(portText)) : 0;
      if (numeric && port <= 0xffff && !Destroyed()) {
        std::string ip = host;
        bool secure = false;
        const bool isName = addr_manager::IsHostName(host);
        if (!CheckOnlyWsConn()) {
          if (isName) ip = addr_manager::AnalysisDNS(host, addr_manager::kAnalysisDNSTimeout, resolver_);
        } else {
          secure = isName;
        }
        const std::string form = ip + ":" + std::to_string(port);
        const nodestore::NodePtr& self = NodeManager_->NodeSelf();
        const bool ownPort = port == self->TcpPort || port == self->QuicPort || port == self->WsPort ||
                             port == self->WssPort;
        bool skip = ip.empty() || (ip == self->Addr && ownPort);
        {
          std::lock_guard lock(connectingMu_);
          if (selfAddrs_.count(addr)) skip = true;
        }
        if (auto [god, god2] = GodHosts(); !god.empty() && form != god && form != god2) skip = true;
        if (!skip) {
          auto [connected, err] = connectNet(host, static_cast<uint16_t>(port), secure);
          ok = connected;
          if (!err && err.error() == config::ERROR_conn_self) {
            std::lock_guard lock(connectingMu_);
            selfAddrs_.insert(addr);
          }
        }
      }
      (void)shared->results.TryPush(ok);
      if (holdsSlot) (void)shared->slots.TryPop();
    });
  };
  bool success = false;
  size_t received = 0;
  for (const std::string& addr : addrs) {
    if (success) {
      dialOne(addr, false);
      continue;
    }
    // A slot, or a result that arrives first (then wait again).
    for (;;) {
      if (shared->slots.TryPush(true) == utils::BoundedQueue<bool>::PushResult::kOk) {
        dialOne(addr, true);
        break;
      }
      auto r = shared->results.PopFor(50ms, contextRoot_.get_token());
      if (r) {
        ++received;
        if (*r) success = true;
      }
      if (contextRoot_.stop_requested()) return success;
    }
  }
  if (success) return true;
  while (received < addrs.size()) {
    auto r = shared->results.Pop(contextRoot_.get_token());
    if (!r) return false;
    ++received;
    if (*r) return true;
  }
  return false;
}

bool Area::startUp() {
  auto [addrs, names] = addrManager_->LoadAddrForAll(AreaName_);
  bool ok = syncConnectNet(addrs);
  if (!ok) ok = syncConnectNet(names);
  engine::Log().Info("startUp end:{}", ok);
  return ok;
}

bool Area::LeftNetwork() const {
  // Counted by the peers' own records: app nodes alone do not hold this node
  // in the network, one super peer does (a dial to it again would end its
  // live session). A peer whose record is not kept yet counts as a super
  // peer, as every session once did.
  for (const engine::SessionPtr& s : SessionEngine_.GetAllSession(AreaName_)) {
    const nodestore::NodePtr peer = NodeManager_->FindNode(AddressNet(s->GetName()));
    if (!peer || !peer->IsApp) return false;
  }
  return true;
}

bool Area::IsReconnecting() {
  std::lock_guard lock(reconnLock_);
  return isReconn_;
}

void Area::reConnect(std::stop_token stop, bool now) {
  utils::BackoffTimerChan* timer = nullptr;
  {
    std::lock_guard lock(reconnLock_);
    if (reConnTimer_) {
      if (now) {
        reConnTimer_->Reset();
        reConnTimer_->Release();
      }
    } else {
      reConnTimer_ = utils::NewBackoffTimerChan(ReconnectSteps());
    }
    timer = reConnTimer_.get();
    if (isReconn_) {
      reconnAgain_ = true;
      return;
    }
    if (Destroyed()) return;
    isReconn_ = true;
    reconnAgain_ = false;
  }
  for (;;) {
    // Any session is not enough: a super node left with its app nodes only
    // would never join again once its super peers are back.
    for (;;) {
      if (!LeftNetwork()) break;
      if (timer->Wait(stop) == std::chrono::nanoseconds(0) || stop.stop_requested()) break;
      if (!LeftNetwork()) break;
      if (startUp()) break;
    }
    std::lock_guard lock(reconnLock_);
    // The next loop starts again from the first step.
    reConnTimer_->Reset();
    // A session that closed after the last look asked while this loop ran:
    // ending now would leave nothing to dial again.
    if (!reconnAgain_ || stop.stop_requested() || Destroyed()) {
      isReconn_ = false;
      reconnAgain_ = false;
      return;
    }
    reconnAgain_ = false;
  }
}

// ---- connection callbacks ----

void Area::AddNewConnCallback(ConnCallback f) {
  std::lock_guard lock(callbacksMu_);
  newConnCallbacks_.push_back(std::move(f));
}
void Area::AddClosedConnCallback(ConnCallback f) {
  std::lock_guard lock(callbacksMu_);
  closedCallbacks_.push_back(std::move(f));
}
void Area::AddBeenGodAddrCallback(ConnCallback f) {
  std::lock_guard lock(callbacksMu_);
  beenGodCallbacks_.push_back(std::move(f));
}

std::vector<Area::ConnCallback> Area::CallbacksOf(const std::vector<ConnCallback>& list) const {
  std::lock_guard lock(callbacksMu_);
  return list;
}

void Area::RunCallbacks(const std::vector<ConnCallback>& list, const AddressNet& id, const std::string& machine,
                        const std::string& dev, int64_t ver) {
  for (const ConnCallback& f : CallbacksOf(list)) {
    utils::RunGuarded([f, id, machine, dev, ver] { f(id, machine, dev, ver); });
  }
}

std::vector<engine::SessionPtr> Area::removeOldConn(const engine::SessionPtr& s, const nodestore::Node& node) {
  std::vector<engine::SessionPtr> replaced;
  nodestore::NodePtr known = NodeManager_->FindNode(node.Idinfo.Id);
  if (!known) return replaced;
  const std::string machine = s->GetMachineID();
  if (machine.empty()) return replaced;
  for (const engine::SessionPtr& old : known->GetSessions()) {
    if (old.get() == s.get() || old->GetMachineID() != machine) continue;
    known->RemoveSession(*old);
    SessionEngine_.RemoveCustomSession(*old);
    SessionEngine_.RemoveSession(AreaName_, *old);
    replaced.push_back(old);
  }
  return replaced;
}

void Area::ProxiedInbound(const engine::SessionPtr& s, nodestore::Node& node) {
  RunCallbacks(beenGodCallbacks_, node.Idinfo.Id, node.MachineIDStr, node.DevName, node.ConnVer);
  if (node.SetGodTime == 0) node.SetGodTime = NowUnixMillis();
  if (ProxyDetail_) ProxyDetail_->AddProxyDetail(node.Idinfo.Id, GetNetId(), node.MachineIDStr, node.SetGodTime);
  (void)s;
}

utils::Status Area::serverNewConnCallback(const engine::SessionPtr& s, const nodestore::NodePtr& node) {
  if (!s || !node) return {};
  std::vector<engine::SessionPtr> replaced;
  {
    std::unique_lock lock(lockNewConnCallback_);
    replaced = removeOldConn(s, *node);
    node->AddSession(s);
    if (nodestore::NodePtr known = NodeManager_->FindNode(node->Idinfo.Id)) {
      // A known node's new session joins the kept record too, so the node
      // stays while any of its sessions lives.
      known->AddSession(s);
      if (node->SetGod) ProxiedInbound(s, *node);
    } else {
      if (node->GetType() == nodestore::Node_type_proxy) {
        NodeManager_->AddProxyNode(*node);
      } else {
        NodeManager_->AddNode(*node);
      }
      if (node->SetGod) ProxiedInbound(s, *node);
      RunCallbacks(newConnCallbacks_, node->Idinfo.Id, s->GetMachineID(), node->DevName, s->GetConnVer());
      isOnline_.Set();
    }
  }
  // Closing runs the close callback in this thread, which takes the lock.
  for (const engine::SessionPtr& old : replaced) old->Close();
  if (node->IsApp) ReconnectIfLeft();
  const std::string key = ConnectingKey(node->Idinfo.Id, node->MachineIDStr);
  SessionEngine_.Go([e = &SessionEngine_, key] { e->DelyDeleteConnecting(key); });
  return {};
}

void Area::ReconnectIfLeft() {
  // A reconnect loop that looked while this session's peer was not kept
  // counted it as a super peer and may have ended on it.
  // Not a dial at once: app nodes arriving at a node alone would each set
  // one off.
  if (LeftNetwork()) Go([this] { reConnect(contextRoot_.get_token(), false); });
}

utils::Status Area::clientNewConnCallback(const engine::SessionPtr& s, const nodestore::NodePtr& node) {
  if (!s || !node) return utils::Fail(engine::Error_node_unwanted);
  utils::Status result;
  {
    std::unique_lock lock(lockNewConnCallback_);
    node->AddSession(s);
    node->SetIsSuper(true);
    if (nodestore::NodePtr known = NodeManager_->FindNode(node->Idinfo.Id)) {
      const auto type = known->GetType();
      if (type == nodestore::Node_type_oneByone || type == nodestore::Node_type_logic ||
          type == nodestore::Node_type_client) {
        known->AddSession(s);
      } else {
        result = utils::Fail(engine::Error_node_unwanted);
      }
    } else {
      NodeManager_->AddNode(*node);
      if (Vc_) Vc_->NoticeAddNode(node->Idinfo.Id);
      RunCallbacks(newConnCallbacks_, node->Idinfo.Id, s->GetMachineID(), node->DevName, s->GetConnVer());
      isOnline_.Set();
    }
  }
  if (result && node->IsApp) ReconnectIfLeft();
  const std::string key = ConnectingKey(node->Idinfo.Id, node->MachineIDStr);
  SessionEngine_.Go([e = &SessionEngine_, key] { e->DelyDeleteConnecting(key); });
  return result;
}

void Area::closeConnCallback(const engine::SessionPtr& s) {
  if (!s) return;
  std::unique_lock lock(lockNewConnCallback_);
  const AddressNet peer(s->GetName());
  engine::Log().Debug("Node offline self:{} target:{} index:{} machineID:{}", B58String(GetNetId()), B58String(peer),
                      s->GetIndex(), s->GetMachineID());
  SessionEngine_.RemoveCustomSession(*s);
  SessionEngine_.RemoveSession(AreaName_, *s);
  // The own virtual nodes' ring tables lose the peer's entries.
  Vm_->RLock();
  for (const auto& [index, v] : Vm_->VnodeMapLocked()) {
    std::unique_lock ring(v->Lock());
    for (const auto& r : v->GetUpVnodeInfo()) {
      if (r.Nid == peer) v->DelUpVnodeInfo(r.Vid);
    }
    for (const auto& r : v->GetDownVnodeInfo()) {
      if (r.Nid == peer) v->DelDownVnodeInfo(r.Vid);
    }
  }
  Vm_->RUnlock();
  message_center::flood::GroupWaitRecv().ResponseItrGroup(message_center::flood::ConnGroup(SessionEngine_, *s),
                                                          kErrSendTimeout);
  if (!peer.empty() && peer == GodID()) nodeOffline_.TryPut(true);
  if (nodestore::NodePtr known = NodeManager_->FindNode(peer)) {
    known->RemoveSession(*s);
    if (known->IsApp && known->SetGod && ProxyDetail_) {
      ProxyDetail_->RemoveProxyDetail(peer, s->GetMachineID(), s->GetSetGodTime());
    }
    if (!known->GetSessions().empty()) {
      RunCallbacks(closedCallbacks_, peer, s->GetMachineID(), known->DevName, s->GetConnVer());
    } else {
      NodeManager_->DelNode(peer);
      nodestore::DelNodeAddrSpeed(peer);
      if (Vc_) Vc_->NoticeRemoveNode(peer);
      Vm_->DelClientVnodeinfo(peer);
      if (!NodeManager_->NodeSelf()->IsApp && known->GetIsSuper()) {
        if (ProxyDetail_) {
          auto* detail = ProxyDetail_.get();
          Go([detail, peer] { detail->NodeOfflineDeal(peer); });
        }
        if (nodestore::IsSuperWhiteAddress()) OffLineNode(B58String(peer));
        std::lock_guard offline(offlineServersMu_);
        offlineServerInfoes_[B58String(peer)] = known;
      }
      RunCallbacks(closedCallbacks_, peer, s->GetMachineID(), known->DevName, s->GetConnVer());
      if (channel_) channel_->CleanHEInfo(peer, s->GetMachineID());
      findNearNodeTimer_->Release();
      if (NodeManager_->GetSuperPeerId() == peer) {
        NodeManager_->SetSuperPeerId(NodeManager_->FindNearInSuper(GetNetId(), std::nullopt, false, nullptr));
      }
    }
  }
  if (LeftNetwork()) {
    engine::Log().Debug("----------- Left the network ---------------");
    ResetAutonomyFinish();
    isOnline_.Clear();
    Go([this] { reConnect(contextRoot_.get_token()); });
  }
}

// ---- discovery ----

bool Area::CheckOneByOneNeedNode(const AddressNet& id) {
  const auto down = SessionEngine_.GetAllDownSession(AreaName_);
  const auto up = SessionEngine_.GetAllUpSession(AreaName_);
  const auto limit = static_cast<size_t>(config::GreaterThanSelfMaxConn.load());
  if (down.size() + up.size() < limit) return true;
  const AddressNet self = GetNetId();
  if (self < id) {
    if (up.size() < limit) return true;
    auto sorted = message_center::GetSortSession(up, self).first;
    return sorted.empty() || !(id > AddressNet(sorted.front()->GetName()));
  }
  if (down.size() >= limit) {
    auto sorted = message_center::GetSortSession(down, self).first;
    return !(id < AddressNet(sorted[limit - 1]->GetName()));
  }
  return true;
}

void Area::saveLogicNodeIP() {
  std::vector<std::string> list;
  for (const nodestore::NodePtr& n : NodeManager_->GetLogicNodeInfo()) {
    if (!n) continue;
    list.push_back(n->Addr + ":" + std::to_string(n->TcpPort));
    if (n->WsPort != 0 && n->WsPort != n->TcpPort) list.push_back(n->Addr + ":" + std::to_string(n->WsPort));
  }
  addrManager_->SavePeerEntryToDB(list, AreaName_);
}

void Area::sendOnlineMulticast() {
  const std::string bytes = GetNodeSelf().Proto();
  if (bytes.empty()) return;
  (void)messaging_->SendMulticastMsg(MSGID_multicast_online_recv, bytes);
}

void Area::getNearSuperIP(std::stop_token stop) {
  std::unordered_map<std::string, int64_t> failTimes;
  int total = 0;
  int headTail = 0;
  SuperNodesState superState;
  while (!stop.stop_requested()) {
    if (!isOnline_.Wait(stop)) return;
    std::vector<AddressNet> candidates = NodeManager_->GetLogicNodes();
    const std::vector<AddressNet> logicBefore = candidates;
    for (auto& id : NodeManager_->GetNodesClient()) candidates.push_back(id);
    for (auto& id : NodeManager_->GetOneByOneNodes()) candidates.push_back(id);
    for (auto& name : SessionEngine_.GetAllDownUp(AreaName_)) candidates.push_back(AddressNet(name));
    if (candidates.empty()) {
      if (!utils::SleepFor(stop, 1s)) return;
      continue;
    }
    bool godFinish = false;
    if (total < 2) {
      if (auto [god, god2] = GodHosts(); !god.empty()) {
        for (const engine::SessionPtr& s : SessionEngine_.GetAllSession(AreaName_)) {
          const std::string remote = s->GetRemoteHost();
          if (remote == god || remote == god2) godFinish = true;
        }
      }
    }
    // Super nodes take their list from the white nodes instead of asking
    // their neighbours.
    bool superBranch = false;
    if (const nodestore::NodePtr& self = NodeManager_->NodeSelf(); !self->IsApp && self->GetIsSuper()) {
      superBranch = nodestore::IsSuperWhiteAddress();
      for (size_t i = 0; !superBranch && !godFinish && i < candidates.size(); ++i) {
        superBranch = config::SuperWhiteAddress.Load(B58String(candidates[i])).has_value();
      }
    }
    if (superBranch) {
      total = superNodesPass(superState);
    } else if (!godFinish) {
      NodeManager_->CheckClientNodeIsLogicNode();
      bool anyOk = false;
      bool anyFail = false;
      for (const AddressNet& id : candidates) {
        if (stop.stop_requested()) return;
        const std::string key = B58String(id);
        const int64_t now = std::time(nullptr);
        if (auto it = failTimes.find(key); it != failTimes.end()) {
          if (now - it->second < 60) continue;
          failTimes.erase(it);
        }
        auto reply = sends_->SendNeighborMsgWaitRequest(MSGID_getNearSuperIP, id, "", 8s);
        if (!reply || !*reply) {
          failTimes[key] = now;
          anyFail = true;
          continue;
        }
        anyOk = true;
        recvNearLogicNodes(**reply, id);
      }
      if (!anyOk) {
        failTimes.clear();
        if (!utils::SleepFor(stop, 1s)) return;
        continue;
      }
      if (anyFail) {
        total = 0;
        headTail = 0;
        continue;
      }
      if (NodeManager_->LogicNodesChanged(logicBefore)) {
        total = 0;
        headTail = 0;
      } else {
        ++total;
      }
    }
    if (total >= 2 || godFinish) {
      if (Destroyed()) return;
      if (!autonomyFinishChan_->IsSet()) {
        autonomyFinishChan_->Set();
        engine::Log().Error("触发网路自治成功信号-----------------");
        sendOnlineMulticast();
      }
      saveLogicNodeIP();
      if (Vc_) Vc_->WakeGetVnodeinfo();
      if (findNearNodeTimer_->Wait(stop) == std::chrono::nanoseconds(0)) return;
      if (++headTail >= 2) {
        const auto down = SessionEngine_.GetAllDownSession(AreaName_).size();
        const auto up = SessionEngine_.GetAllUpSession(AreaName_).size();
        const auto half = static_cast<size_t>(config::GreaterThanSelfMaxConn.load() / 2);
        if (!NodeManager_->GetIsHeadTailModl() && ((down < half && up > half) || (up < half && down > half))) {
          NodeManager_->SetIsHeadTailModl(true);
        }
        std::vector<std::pair<std::string, nodestore::NodePtr>> offline;
        {
          std::lock_guard lock(offlineServersMu_);
          for (auto it = offlineServerInfoes_.begin(); it != offlineServerInfoes_.end();) {
            if (NodeManager_->FindNode(it->second->Idinfo.Id)) {
              it = offlineServerInfoes_.erase(it);
            } else {
              offline.emplace_back(*it);
              ++it;
            }
          }
        }
        for (auto& [b58, n] : offline) {
          if (NodeManager_->CheckNeedNode(n->Idinfo.Id).first || CheckOneByOneNeedNode(n->Idinfo.Id)) {
            (void)connectNet(n->Addr, n->TcpPort != 0 ? n->TcpPort : n->QuicPort, false);
          }
        }
      }
      total = 1;
    } else {
      if (findNearNodeTimer_->Wait(stop) == std::chrono::nanoseconds(0)) return;
      findNearNodeTimer_->Reset();
    }
  }
}

}  // namespace rive2duraz
