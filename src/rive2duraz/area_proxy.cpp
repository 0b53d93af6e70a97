// The area's proxy records, the handlers that exchange them (300 to 303)
// and the offline announcement (212) that can change them, the area's
// settings and queries, and the sends that find the receiver's proxies.
#include <algorithm>
#include <any>
#include <cctype>
#include <map>
#include <mutex>
#include <utility>

#include "rive2duraz/area.h"
#include "rive2duraz/engine/quic_transport.h"
#include "rive2duraz/engine/tcp_transport.h"
#include "rive2duraz/engine/ws_transport.h"
#include "rive2duraz/addr_manager/resolver.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/message_center/flood/flood.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/node.h"
#include "utils/sync.h"
#include "utils/task_group.h"
#include "utils/task_pool.h"

namespace rive2duraz {

using message_center::Message;
using nodestore::address::AddressNet;
using proxy_rec::ProxyInfo;

namespace {

std::optional<std::string_view> ContentView(const Message& m) {
  if (!m.Body || !m.Body->Content) return std::nullopt;
  return std::string_view(*m.Body->Content);
}

}  // namespace

// ---- the proxy records ----

utils::Result<std::vector<AddressNet>> Area::ProxyNetOfArea::SearchNearNodes(const AddressNet& id, uint16_t count) {
  return sends.GetSearchNetAddr(id, "", "", true, count);
}

void Area::ProxyNetOfArea::SendSyncProxy(const AddressNet& recv, std::string_view content) {
  (void)sends.SendP2pMsg(MSGID_sync_proxy, recv, content);
}

void Area::MakeProxyRecords() {
  proxyNet_ = std::make_unique<ProxyNetOfArea>(*sends_);
  ProxyData_ = proxy_rec::ProxyData::NewProxyData(contextRoot_.get_token());
  ProxyDetail_ = proxy_rec::ProxyDetailInfo::NewProxyDetail(contextRoot_.get_token(), proxyNet_.get());
  ProxyCache_ = std::make_unique<proxy_rec::ProxyCache>(contextRoot_.get_token());
  SetNodeOnlineDeal([d = ProxyDetail_.get()](const nodestore::Node& n) { d->NodeOnlineDeal(n); });
}

void Area::MulticastOffline_recv(engine::Controller*, const engine::Packet&, Message& m) {
  auto content = ContentView(m);
  if (!content || content->empty()) return;
  auto rec = nodestore::ParseNodeProto(*content);
  if (!rec) return;
  const AddressNet a = rec->Idinfo.Id;
  if (a.empty() || a == Vm_->GetVnodeDiscover()->GetSelfVnodeinfo().Nid) return;
  const bool inVnodes = Vm_->CheckNodeinfoExistInSelf(a);
  const bool keeper = ProxyDetail_->CheckIsSaveAddr(a);
  if (!inVnodes && !keeper) return;
  // Anyone may announce anyone offline: the node is asked itself first.
  auto probe = sends_->SendP2pMsgWaitRequest(MSGID_checkAddrOnline, a, "", kCheckAddrOnlineWait);
  if (probe.err) return;
  if (inVnodes) {
    Vm_->GetVnodeDiscover()->DeleteNid(a);
    Vm_->RLock();
    for (const auto& [index, v] : Vm_->VnodeMapLocked()) {
      if (v) v->DeleteNid(a);
    }
    Vm_->RUnlock();
    if (channel_) channel_->RatchetSession().RemoveSendPipe(a, rec->MachineIDStr);
    findNearNodeTimer_->Release();
  }
  if (keeper) ProxyDetail_->NodeOfflineDeal(a);
}

void Area::syncProxyRec(engine::Controller*, const engine::Packet&, Message& m) {
  if (!m.Body || !m.Body->Content || !message_center::HasId(m.Head.Sender)) {
    engine::Log().Error("param illegal !!!!!!");
    return;
  }
  auto records = proxy_rec::ParseProxyesProto(ContentView(m));
  if (!records) {
    engine::Log().Error("parse proxy info failed !!!!!!");
    return;
  }
  // The table keeps only the bindings that name the sender as their proxy.
  (void)ProxyData_->AddOrUpdateProxyRec(*records, *m.Head.Sender, m.Head.RecvId.value_or(""));
  (void)sends_->SendP2pReplyMsg(m, MSGID_sync_proxy_recv, "");
}

void Area::getAddrProxy(engine::Controller*, const engine::Packet&, Message& m) {
  if (!m.Body) {
    engine::Log().Error("param illegal !!!!!!");
    return;
  }
  if (!m.Body->Content || !message_center::HasId(m.Head.Sender)) {
    engine::Log().Error("param illegal !!!!!!");
    (void)sends_->SendP2pReplyMsg(m, MSGID_search_addr_proxy_recv, "");
    return;
  }
  auto query = proxy_rec::ParseProxyProto(ContentView(m));
  if (!query || !*query) {
    engine::Log().Error("parse proxy info failed !!!!!!");
    (void)sends_->SendP2pReplyMsg(m, MSGID_search_addr_proxy_recv, "");
    return;
  }
  auto [exist, found] = ProxyData_->GetNodeIdProxy(**query);
  std::string answer;
  if (exist && !found.empty()) {
    auto bytes = proxy_rec::ProxyesProto(found);
    if (bytes) {
      answer = std::move(*bytes);
    } else {
      engine::Log().Error("ProxyInfo marshal err:{}", bytes.error().message());
    }
  }
  (void)sends_->SendP2pReplyMsg(m, MSGID_search_addr_proxy_recv, answer);
}

// ---- settings and queries ----

AddressNet Area::GodID() const {
  std::lock_guard lock(godIdMu_);
  return GodID_;
}

void Area::SetGodID(AddressNet id) {
  std::lock_guard lock(godIdMu_);
  GodID_ = std::move(id);
}

AddressNet Area::GetVnodeId() const { return Vm_->GetVnodeDiscover()->GetSelfVnodeinfo().Vid; }

nodestore::IdInfo Area::GetIdInfo() const { return NodeManager_->NodeSelf()->Idinfo; }

nodestore::Node Area::GetNodeSelf() const { return *NodeManager_->NodeSelf(); }

std::shared_ptr<utils::LevelDB> Area::GetLevelDB() {
  std::lock_guard lock(storeMu_);
  return levelDB_;
}

void Area::SetDiscoverPeer(const std::vector<std::string>& hosts) {
  for (const std::string& h : hosts) addrManager_->AddSuperPeerAddr(AreaName_, h);
}

void Area::SetLeveldbPath(std::string path) {
  std::lock_guard lock(storeMu_);
  leveldbPath_ = std::move(path);
}

std::string Area::LeveldbPath() {
  std::lock_guard lock(storeMu_);
  return leveldbPath_;
}

bool Area::SetLocalVersion(uint32_t version) {
  SessionEngine_.SetAreaVersion(AreaName_, version);
  return true;
}

bool Area::SetMachineID(const std::string& machineID) {
  if (machineID.size() > config::MaxMachineIDLen) {
    engine::Log().Error("machineid is too long, max length:{}, input length:{}!!!!!", config::MaxMachineIDLen,
                        machineID.size());
    return false;
  }
  if (!NodeManager_->GetMachineID().empty()) return false;
  if (CheckOnline()) {
    engine::Log().Error("node have started, can not change machine id!!!!!");
    return false;
  }
  NodeManager_->SetMachineID(machineID);
  return true;
}

bool Area::SetDevName(const std::string& devName) {
  if (!NodeManager_->GetDevName().empty()) {
    engine::Log().Error("device name have been set!!!!!");
    return false;
  }
  if (CheckOnline()) {
    engine::Log().Error("node have started, can not [SetDevName]!!!!!");
    return false;
  }
  size_t n = std::min(devName.size(), config::MaxDevNameLen);
  // A cut inside a UTF-8 sequence would announce a broken name: the cut
  // moves back to the start of that character.
  if (n < devName.size()) {
    while (n > 0 && (static_cast<unsigned char>(devName[n]) & 0xC0) == 0x80) --n;
  }
  NodeManager_->SetDevName(devName.substr(0, n));
  return true;
}

std::pair<int64_t, utils::Status> Area::SetConnVer(int64_t connVer) { return NodeManager_->SetConnVer(connVer); }

bool Area::SetP2pConnType(const std::string& connType) {
  if (connType.empty()) {
    engine::Log().Error("please input valid connType!!!!!");
    return false;
  }
  std::string lower = connType;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::map<std::string, int16_t> kTypes = {
      {"tcp", config::CONN_TYPE_TCP}, {"quic", config::CONN_TYPE_QUIC}, {"ws", config::CONN_TYPE_WS},
      {"all", config::CONN_TYPE_ALL}};
  auto it = kTypes.find(lower);
  if (it == kTypes.end()) {
    engine::Log().Error("please input valid connType: all tcp quic");
    return false;
  }
  connLimitType_.store(it->second);
  return true;
}

bool Area::AddSuperAddrWhiteList(const std::string& ip, uint16_t port, const std::string& id) {
  if (port == 0) {
    engine::Log().Info("AddSuperAddrWhiteList input port invalid");
    return false;
  }
  if (id.empty()) {
    engine::Log().Error("AddSuperAddrWhiteList input id is empty");
    return false;
  }
  config::SuperWhiteAddress.Store(id, config::WhiteAddrInfo{.Ip = ip, .Port = port, .Id = id});
  return true;
}

bool Area::RemoveSuperAddrWhiteList(const std::string& id) {
  if (id.empty()) {
    engine::Log().Info("RemoveSuperAddrWhiteList input id is empty");
    return false;
  }
  config::SuperWhiteAddress.Delete(id);
  return true;
}

void Area::DelSelfVnodeByAddress(const AddressNet& addr) {
  if (addr.empty() || addr == GetNetId() || !Vm_->FindInVnodeSelf(addr)) return;
  auto self = shared_from_this();
  for (const AddressNet& n : NodeManager_->GetAllNodesAddr()) {
    utils::RunGuarded([self, n, addr] { (void)self->sends_->SendNeighborMsg(MSGID_del_vnode, n, addr); });
  }
  Vm_->DelSelfVnodeByAddr(addr);
}

void Area::CloseNet() {
  for (const engine::SessionPtr& s : SessionEngine_.GetAllSession(AreaName_)) s->Close();
  autonomyFinishChan_->Clear();
}

// ---- the proxy node and white-list connections ----

std::optional<Area::Joined> Area::JoinWhiteListed(const std::string& ip, uint16_t port, bool isWssConn) {
  Transports t;
  {
    std::lock_guard lock(transportsMu_);
    t = transports_;
  }
  const auto peerOf = [](const std::any& params) -> nodestore::NodePtr {
    const auto* node = std::any_cast<nodestore::NodePtr>(&params);
    return node ? *node : nullptr;
  };
  // Each try runs the connection only once the peer is white-listed.
  const auto admit = [&](const auto& session, const std::any& params, auto run) -> std::optional<Joined> {
    nodestore::NodePtr node = peerOf(params);
    if (!session || !node) {
      if (session) session->Close();
      return std::nullopt;
    }
    NodeManager_->AddWhiteList(node->Idinfo.Id);
    run();
    return Joined{session, node};
  };
  if (CheckSupportQuicConn() && t.quic) {
    if (auto info = t.quic->GetQuicConnectInfoByIpAddr(AreaName_, ip, port)) {
      auto joined = admit(info->session, info->params,
                          [&] { t.quic->AddQuicConnectBySessionAndNode(AreaName_, info->session, info->params); });
      if (joined) return joined;
    }
  }
  if (CheckSupportTcpConn() && t.tcp) {
    if (auto info = t.tcp->GetConnectInfoByIpAddr(AreaName_, ip, port)) {
      auto joined =
          admit(info->session, info->params, [&] { t.tcp->AddConnectBySessionAndNode(AreaName_, info->session, info->params); });
      if (joined) return joined;
    }
  }
  if (CheckOnlyWsConn() && t.ws) {
    if (auto info = t.ws->GetWsConnectInfoByIpAddr(AreaName_, ip, port, isWssConn)) {
      auto joined =
          admit(info->session, info->params, [&] { t.ws->AddWsConnectBySessionAndNode(AreaName_, info->session, info->params); });
      if (joined) return joined;
    }
  }
  return std::nullopt;
}

std::optional<AddressNet> Area::AddAddrWhiteList(const std::string& ip, uint16_t port) {
  auto joined = JoinWhiteListed(ip, port, false);
  if (!joined) return std::nullopt;
  return joined->node->Idinfo.Id;
}

engine::SessionPtr Area::AddAddrWhiteListWithSessIndexBack(const std::string& ip, uint16_t port, bool isWssConn) {
  auto joined = JoinWhiteListed(ip, port, isWssConn);
  return joined ? joined->session : nullptr;
}

utils::Result<engine::SessionPtr> Area::AddConnect(const std::string& ip, uint16_t port) {
  engine::TcpTransport* tcp = nullptr;
  {
    std::lock_guard lock(transportsMu_);
    tcp = transports_.tcp;
  }
  if (tcp == nullptr) return utils::Fail(message_center::kErrSessionNil);
  return tcp->AddClientConn(AreaName_, ip, port, false, "both");
}

std::tuple<bool, std::string, bool> Area::SetAreaGodAddrWithConnRes(const std::string& strIp, int64_t port) {
  const bool secureWs = CheckOnlyWsConn() && addr_manager::IsHostName(strIp);
  const std::string ip = addr_manager::GetIpAddr(strIp, resolver_);
  if (ip.empty()) return {false, "", false};
  std::lock_guard lock(setGodHostLock_);
  if (port < 1 || port > 65535) {
    engine::Log().Info("SetAreaGodAddr input port invalid");
    return {false, "", false};
  }
  const auto p = static_cast<uint16_t>(port);
  const nodestore::NodePtr& self = NodeManager_->NodeSelf();
  if (ip == self->Addr && (p == self->TcpPort || p == self->WsPort)) {
    engine::Log().Error("can not set self been proxy!!!!!");
    return {false, "", false};
  }
  const std::string host = secureWs ? strIp : ip;
  const std::string godHost = host + ":" + std::to_string(p);
  const std::string godHost2 = (secureWs ? ip : strIp) + ":" + std::to_string(p);
  const auto [oldHost, oldHost2] = GodHosts();
  const auto oldGodAddr = SessionEngine_.GetGodAddr(AreaName_);
  addrManager_->AddSuperPeerAddr(AreaName_, godHost);
  SessionEngine_.SetGodAddr(AreaName_, host, p);
  SetGodHost(godHost, godHost2);

  const auto sessions = SessionEngine_.GetAllSession(AreaName_);
  if (sessions.empty()) return {true, "", false};
  engine::SessionPtr god;
  for (const engine::SessionPtr& s : sessions) {
    if (s->GetRemoteHost() == godHost) {
      god = s;
      break;
    }
  }
  // A first binding dials anew, so the handshake names this node's proxy.
  if (god && oldHost.empty()) {
    god->Close();
    god = nullptr;
  }
  if (!god) {
    auto fresh = AddAddrWhiteListWithSessIndexBack(host, p, secureWs);
    if (!fresh) {
      SetGodHost(oldHost, oldHost2);
      SessionEngine_.SetGodAddr(AreaName_, oldGodAddr.first, oldGodAddr.second);
      return {false, "", false};
    }
    god = std::move(fresh);
  }
  NodeManager_->CloseNotGodNodesUseSessIndex(god->GetIndex());
  const AddressNet name = god->GetName();
  SetGodID(name);
  return {true, nodestore::address::B58String(name), true};
}

std::pair<bool, std::string> Area::SetAreaGodAddr(const std::string& ip, int64_t port) {
  auto [ok, id, connected] = SetAreaGodAddrWithConnRes(ip, port);
  return {ok, id};
}

// ---- address searches ----

Area::AddrResult Area::SearchNetAddr(const AddressNet& id) {
  auto r = sends_->GetSearchNetAddr(id, "", "", true, 1);
  if (!r) return utils::Fail(r.error());
  if (r->empty()) return std::optional<AddressNet>();
  return std::optional<AddressNet>(r->front());
}

Area::AddrsResult Area::SearchNetAddrWithNum(const AddressNet& id, uint16_t count) {
  return sends_->GetSearchNetAddr(id, "", "", true, count);
}

Area::AddrResult Area::SearchNetAddrProxy(const AddressNet& id, const std::string& recvProxyId,
                                          const std::string& senderProxyId) {
  return sends_->GetSearchNetAddrProxy(id, recvProxyId, senderProxyId);
}

Area::AddrsResult Area::SearchNetAddrWithNumProxy(const AddressNet& id, const std::string& recvProxyId,
                                                  const std::string& senderProxyId, uint16_t count) {
  return sends_->GetSearchNetAddr(id, recvProxyId, senderProxyId, true, count);
}

Area::AddrResult Area::SearchNetAddrVnodeProxy(const std::string& vid, const std::string& recvProxyId,
                                               const std::string& senderProxyId) {
  return messaging_->SearchVnodeIdProxy(vid, recvProxyId, senderProxyId);
}

// ---- the proxy-aware sends ----

utils::Result<std::vector<ProxyInfo>> Area::GetAddrProxy(const AddressNet& recvid, const std::string& recvMachineId) {
  if (auto [exist, cached] = ProxyCache_->GetNodeIdProxy(recvid, recvMachineId); exist && !cached.empty()) {
    return cached;
  }
  if (auto [exist, kept] = ProxyData_->GetNodeIdProxy2(recvid, recvMachineId); !kept.empty()) return kept;
  auto query = ProxyInfo{.NodeId = recvid, .ProxyId = {}, .MachineId = recvMachineId}.Proto();
  if (!query) return utils::Fail(query.error());
  const AddressNet god = GodID();
  auto saves = sends_->GetSearchNetAddr(recvid, "", god, true, proxy_rec::MAX_REC_PROXY_CNT);
  if (!saves) return utils::Fail(saves.error());
  if (saves->empty()) return utils::Fail(kErrSaveAddrsEmpty);

  std::mutex mu;
  std::map<std::string, ProxyInfo> merged;  // guarded by mu
  {
    utils::TaskGroup asks;
    for (const AddressNet& save : *saves) {
      asks.Go([&, save] {
        auto r = sends_->SendP2pMsgProxyWaitRequest(MSGID_search_addr_proxy, save, "", god, "", *query,
                                                    kProxyQueryWait);
        if (!r.err || !r.reply || r.reply->empty()) return;
        auto records = proxy_rec::ParseProxyesProto(*r.reply);
        if (!records) return;
        std::lock_guard lock(mu);
        proxy_rec::MergeAnswer(merged, recvid, *records);
      });
    }
    asks.Wait();
  }
  std::vector<ProxyInfo> out;
  out.reserve(merged.size());
  for (auto& [machine, p] : merged) out.push_back(std::move(p));
  if (!out.empty() && !NodeManager_->NodeSelf()->GetIsSuper()) (void)ProxyCache_->AddOrUpdateProxyRec(out);
  return out;
}

bool Area::CheckProxyClientIsOnline(const AddressNet& nodeId, const std::string& machineID) {
  if (nodeId.empty()) return false;
  const auto sessions = SessionEngine_.GetSessionAll(AreaName_, nodeId);
  for (const engine::SessionPtr& s : sessions) {
    if (machineID.empty() || s->GetMachineID() == machineID) return true;
  }
  auto r = GetAddrProxy(nodeId, machineID);
  return r && !r->empty();
}

template <typename R, typename Send>
std::vector<R> Area::SendThroughProxies(const std::string& recvid, const std::string& machineID, bool isSuperRecv,
                                        bool perMachine, Send send) {
  std::vector<ProxyInfo> records;
  if (!isSuperRecv) {
    auto found = GetAddrProxy(recvid, machineID);
    if (!found) {
      R failed{};
      failed.MachineID = machineID;
      failed.Err = utils::Fail(found.error());
      return {std::move(failed)};
    }
    records = std::move(*found);
  }
  if (!perMachine) {
    // One send per proxy, represented by its first record.
    std::vector<ProxyInfo> firsts;
    for (const ProxyInfo& r : records) {
      if (std::none_of(firsts.begin(), firsts.end(), [&](const ProxyInfo& f) { return f.ProxyId == r.ProxyId; })) {
        firsts.push_back(r);
      }
    }
    records = std::move(firsts);
  }
  // The machine each send addresses: the caller's one per proxy, or the
  // record's own over the encrypted channel.
  const auto target = [&](const ProxyInfo& r) { return perMachine ? r.MachineId : machineID; };
  if (records.empty()) return {send(std::string(), machineID, machineID)};
  if (records.size() == 1) {
    const ProxyInfo& r = records.front();
    if (perMachine && r.ProxyId.empty()) return {send(std::string(), std::string(), std::string())};
    return {send(r.ProxyId, target(r), r.MachineId)};
  }
  // In parallel: the queue has room for every result, so a task finishing
  // after the caller stopped waiting never blocks; the area stays alive
  // until its last task ends.
  auto results = std::make_shared<utils::BoundedQueue<R>>(records.size());
  auto self = shared_from_this();
  size_t started = 0;
  for (const ProxyInfo& r : records) {
    if (perMachine && r.ProxyId.empty()) continue;
    ++started;
    utils::RunGuarded([self, results, send, proxy = r.ProxyId, machine = target(r), owner = r.MachineId] {
      (void)results->TryPush(send(proxy, machine, owner));
    });
  }
  // One 10 s turn per record; once every started send has answered, the
  // turns left could add nothing.
  std::vector<R> out;
  for (size_t turn = 0; turn < records.size() && out.size() < started; ++turn) {
    if (auto r = results->PopFor(kProxyResultTurn)) out.push_back(std::move(*r));
  }
  return out;
}

std::vector<ResMsgErr> Area::SendP2pMsgAuto(uint64_t msgid, const std::string& recvid, const std::string& machineID,
                                            std::string_view content, bool isSuperRecv) {
  const AddressNet god = GodID();
  return SendThroughProxies<ResMsgErr>(
      recvid, machineID, isSuperRecv, false,
      [this, msgid, recvid, god, content = std::string(content)](const std::string& proxy, const std::string& machine,
                                                                 const std::string& owner) {
        auto r = sends_->SendP2pMsgProxy(msgid, recvid, proxy, god, machine, content);
        return ResMsgErr{.MachineID = owner, .Msg = std::move(r.msg), .SendSuccess = r.sent, .SendSelf = r.stayed,
                         .Err = r.err};
      });
}

std::vector<ResBsErr> Area::SendP2pMsgAutoWaitRequest(uint64_t msgid, const std::string& recvid,
                                                      const std::string& machineID, std::string_view content,
                                                      std::chrono::nanoseconds timeout, bool isSuperRecv) {
  const AddressNet god = GodID();
  return SendThroughProxies<ResBsErr>(
      recvid, machineID, isSuperRecv, false,
      [this, msgid, recvid, god, timeout, content = std::string(content)](
          const std::string& proxy, const std::string& machine, const std::string& owner) {
        auto r = sends_->SendP2pMsgProxyWaitRequest(msgid, recvid, proxy, god, machine, content, timeout);
        return ResBsErr{.MachineID = owner, .Bs = std::move(r.reply), .SendSuccess = r.sent, .SendSelf = r.stayed,
                        .Err = r.err};
      });
}

std::vector<ResMsgErr> Area::SendP2pMsgHEAuto(uint64_t msgid, const std::string& recvid,
                                              const std::string& machineID, std::string_view content,
                                              bool isSuperRecv) {
  const AddressNet god = GodID();
  return SendThroughProxies<ResMsgErr>(
      recvid, machineID, isSuperRecv, true,
      [this, msgid, recvid, god, content = std::string(content)](const std::string& proxy, const std::string& machine,
                                                                 const std::string&) {
        auto r = channel_->SendP2pMsgHEProxy(msgid, recvid, proxy, god, machine, content);
        return ResMsgErr{.MachineID = machine, .Msg = std::move(r.msg), .SendSuccess = r.sent,
                         .SendSelf = r.stayed, .Err = r.err};
      });
}

std::vector<ResBsErr> Area::SendP2pMsgHEAutoWaitRequest(uint64_t msgid, const std::string& recvid,
                                                        const std::string& machineID, std::string_view content,
                                                        std::chrono::nanoseconds timeout, bool isSuperRecv) {
  const AddressNet god = GodID();
  return SendThroughProxies<ResBsErr>(
      recvid, machineID, isSuperRecv, true,
      [this, msgid, recvid, god, timeout, content = std::string(content)](
          const std::string& proxy, const std::string& machine, const std::string&) {
        auto r = channel_->SendP2pMsgHEProxyWaitRequest(msgid, recvid, proxy, god, machine, content, timeout);
        return ResBsErr{.MachineID = machine, .Bs = std::move(r.reply), .SendSuccess = r.sent,
                        .SendSelf = r.stayed, .Err = r.err};
      });
}

std::vector<ResSimpleMsgErr> Area::SendVnodeP2pMsgHEAuto(uint64_t msgid, const std::string& sendVnodeid,
                                                         const std::string& recvVnodeid, const std::string& recvNodeId,
                                                         const std::string& machineID, std::string_view content,
                                                         bool isSuperRecv) {
  const AddressNet god = GodID();
  return SendThroughProxies<ResSimpleMsgErr>(
      recvNodeId, machineID, isSuperRecv, false,
      [this, msgid, sendVnodeid, recvVnodeid, recvNodeId, god, content = std::string(content)](
          const std::string& proxy, const std::string& machine, const std::string& owner) {
        auto r = sends_->SendVnodeP2pMsgHE(msgid, sendVnodeid, recvVnodeid, recvNodeId, proxy, god, machine, content);
        ResSimpleMsgErr out{.MachineID = owner, .Msg = std::nullopt, .Err = {}};
        if (r) {
          out.Msg = std::move(*r);
        } else {
          out.Err = utils::Fail(r.error());
        }
        return out;
      });
}

std::vector<ResSimpleBsErr> Area::SendVnodeP2pMsgHEAutoWaitRequest(uint64_t msgid, const std::string& sendVnodeid,
                                                                   const std::string& recvVnodeid,
                                                                   const std::string& recvNId,
                                                                   const std::string& machineID,
                                                                   std::string_view content,
                                                                   std::chrono::nanoseconds timeout, bool isSuperRecv) {
  const AddressNet god = GodID();
  return SendThroughProxies<ResSimpleBsErr>(
      recvNId, machineID, isSuperRecv, false,
      [this, msgid, sendVnodeid, recvVnodeid, recvNId, god, timeout, content = std::string(content)](
          const std::string& proxy, const std::string& machine, const std::string& owner) {
        auto r = sends_->SendVnodeP2pMsgHEWaitRequest(msgid, sendVnodeid, recvVnodeid, recvNId, proxy, god, machine,
                                                      content, timeout);
        ResSimpleBsErr out{.MachineID = owner, .Bs = std::nullopt, .Err = {}};
        if (r) {
          out.Bs = std::move(*r);
        } else {
          out.Err = utils::Fail(r.error());
        }
        return out;
      });
}

utils::Result<Message> Area::SendSearchSuperMsgAuto(uint64_t msgid, const std::string& recvid,
                                                    std::string_view content) {
  return sends_->SendSearchSuperMsgProxy(msgid, recvid, "", GodID(), content);
}

utils::Result<std::optional<std::string>> Area::SendSearchSuperMsgAutoWaitRequest(uint64_t msgid,
                                                                                  const std::string& recvid,
                                                                                  std::string_view content,
                                                                                  std::chrono::nanoseconds timeout) {
  return sends_->SendSearchSuperMsgProxyWaitRequest(msgid, recvid, "", GodID(), content, timeout, false);
}

utils::Result<Message> Area::SendVnodeSearchMsgAuto(uint64_t msgid, const std::string& sendVnodeid,
                                                    const std::string& recvVnodeid, std::string_view content) {
  return sends_->SendVnodeSearchMsg(msgid, sendVnodeid, recvVnodeid, "", GodID(), content);
}

utils::Result<std::optional<std::string>> Area::SendVnodeSearchMsgAutoWaitRequest(uint64_t msgid,
                                                                                  const std::string& sendVnodeid,
                                                                                  const std::string& recvVnodeid,
                                                                                  std::string_view content,
                                                                                  std::chrono::nanoseconds timeout) {
  return sends_->SendVnodeSearchMsgWaitRequest(msgid, sendVnodeid, recvVnodeid, "", GodID(), content, timeout, false);
}

Area::AddrResult Area::SearchNetAddrAuto(const AddressNet& id) {
  return sends_->GetSearchNetAddrProxy(id, "", GodID());
}

Area::AddrsResult Area::SearchNetAddrWithNumAuto(const AddressNet& id, uint16_t count) {
  return sends_->GetSearchNetAddr(id, "", GodID(), true, count);
}

utils::Result<std::vector<virtual_node::Vnodeinfo>> Area::SearchVnodeIdOnebyoneAuto(const std::string& vid,
                                                                                    uint16_t count) {
  return messaging_->SearchVnodeIdOnebyoneAuto(vid, GodID(), count);
}

}  // namespace rive2duraz
