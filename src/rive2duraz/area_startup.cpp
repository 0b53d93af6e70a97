// Starting an area: its own record's address and ports, the background
// tasks, the message-cache store, the handshake and connection callbacks
// on the engine, listeners, and joining the network. Also the housekeeping
// tasks, the converged latch and the offline subscriptions.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <utility>

#include "rive2duraz/area.h"
#include "rive2duraz/engine/quic_transport.h"
#include "rive2duraz/engine/tcp_transport.h"
#include "rive2duraz/engine/ws_transport.h"
#include "rive2duraz/engine/listen_ports.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/message_center/flood/flood.h"
#include "rive2duraz/message_center/message_cache.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/protos/vnode.pb.h"
#include "rive2duraz/upnp/upnp.h"
#include "utils/codec.h"
#include "utils/task_group.h"
#include "utils/task_pool.h"
#include "rive2duraz/internal/message_content.h"

namespace rive2duraz {

using internal::ContentOf;

namespace {

using namespace std::chrono_literals;
using message_center::Message;
using nodestore::address::AddressNet;

struct EnginePackets final : message_center::PacketRegistry {
  explicit EnginePackets(engine::Engine& e) : engine(e) {}
  void RegisterMsg(const std::string& areaName, uint64_t packetId, message_center::PacketHandler handler) override {
    engine.RegisterMsg(areaName, packetId, std::move(handler));
  }
  engine::Engine& engine;
};

go_protos::Addr AddrOf(const AddressNet& id) {
  go_protos::Addr a;
  a.Nid = id;
  return a;
}



// The files LevelDB keeps in its directory; anything else is foreign.
bool IsStoreFile(const std::string& name) {
  static const std::regex pattern(R"(^(CURRENT|LOCK|LOG|LOG\.old|MANIFEST-\d+|\d+\.(log|ldb|sst|dbtmp))$)");
  return std::regex_match(name, pattern);
}

std::vector<std::string> WhiteIds() {
  std::vector<std::string> ids;
  config::SuperWhiteAddress.Range([&](const std::string& id, const config::WhiteAddrInfo&) { ids.push_back(id); });
  return ids;
}

void LogNetId(const AddressNet& id) {
  engine::Log().Info("Local netid is: {}", nodestore::address::B58String(id));
  if (!CommitInfo.empty()) engine::Log().Warn("p2p commit is {}", CommitInfo);
}

}  // namespace

#ifndef ZELB_P2P_COMMIT
#define ZELB_P2P_COMMIT ""
#endif
std::string CommitInfo = ZELB_P2P_COMMIT;

utils::Result<std::shared_ptr<utils::LevelDB>> initDB(const std::string& dir) {
  auto open = [&]() -> utils::Result<std::shared_ptr<utils::LevelDB>> {
    auto db = utils::CreateLevelDB(dir);
    if (!db) return utils::Fail(db.error());
    return std::shared_ptr<utils::LevelDB>(std::move(*db));
  };
  auto db = open();
  if (!db) return db;
  auto version = (*db)->Find(config::DBKEY_version);
  uint64_t old = 0;
  if (version) {
    old = utils::BytesToUint64ByBigEndian(*version);
  } else if (version.error() != utils::kErrNotFound) {
    return utils::Fail(version.error());
  } else {
    // No version: an old or foreign store. Only a folder that holds nothing
    // but store files is emptied; foreign files are never deleted.
    std::error_code ec;
    bool onlyStore = true;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (!e.is_regular_file() || !IsStoreFile(e.path().filename().string())) onlyStore = false;
    }
    if (!onlyStore) {
      engine::Log().Warn("delete p2pmessage err:{}", "the folder holds other files");
      return utils::Fail(utils::Error("the message cache folder holds other files: " + dir));
    }
    (*db)->Close();
    db->reset();
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (!ec) std::filesystem::remove(e.path(), ec);
    }
    if (ec) {
      engine::Log().Warn("delete p2pmessage err:{}", ec.message());
      return utils::Fail(utils::Error(ec.message()));
    }
    db = open();
    if (!db) return db;
  }
  (void)(*db)->Save(config::DBKEY_version, utils::Uint64ToBytesByBigEndian(config::CUR_VERSION));
  if (old == config::CUR_VERSION || old == 0) {
    engine::Log().Warn("cur data ver:{}", config::CUR_VERSION);
  } else {
    engine::Log().Warn("cur data ver:{}, update to:{}", old, config::CUR_VERSION);
  }
  auto add = (*db)->Find(config::DBKEY_broadcast_msg_add);
  if (add && !add->empty()) {
    message_center::CurBroadcastAddValue().store(utils::BytesToUint64ByBigEndian(*add));
  } else {
    auto w = (*db)->Save(config::DBKEY_broadcast_msg_add,
                         utils::Uint64ToBytesByBigEndian(message_center::CurBroadcastAddValue().load()));
    if (!w) return utils::Fail(w.error());
  }
  auto clear = (*db)->Find(config::DBKEY_broadcast_msg_clear);
  if (clear && !clear->empty()) config::CurBroadcastClearValue.store(utils::BytesToUint64ByBigEndian(*clear));
  return db;
}

void Area::ShutdownCallback() { upnp::SysMapping().Reclaim(); }

// ---- tasks ----

void Area::Go(std::function<void()> f) {
  {
    std::lock_guard lock(tasks_->mu);
    ++tasks_->running;
  }
  utils::RunGuarded([t = tasks_, f = std::move(f)] {
    struct Done {
      TaskCount& t;
      ~Done() {
        {
          std::lock_guard lock(t.mu);
          --t.running;
        }
        t.cv.notify_all();
      }
    } done{*t};
    f();
  });
}

void Area::WaitTasks() {
  std::unique_lock lock(tasks_->mu);
  tasks_->cv.wait(lock, [&] { return tasks_->running == 0; });
}

void Area::StartTasks(std::stop_token stop, bool own) {
  // read: nodes the table wants looked up.
  Go([this, stop] {
    while (auto id = NodeManager_->OutFindNode().Pop(stop)) {
      (void)sends_->SendSearchSuperMsg(MSGID_checkNodeOnline, *id, "");
    }
  });
  Go([this, stop] { getNearSuperIP(stop); });
  Go([this, stop] { SendNearLogicSuperIP(stop); });
  // readOutCloseConnName: peers asked to close their connection.
  Go([this, stop] {
    while (auto id = NodeManager_->OutCloseConnName().Pop(stop)) {
      (void)sends_->SendNeighborMsg(MSGID_ask_close_conn_recv, *id, "");
    }
  });
  // loopSendVnodeInfo.
  Go([this, stop] {
    while (utils::SleepFor(stop, 30s)) {
      if (Vc_) Vc_->WakeSendVnodeInfo();
    }
  });
  // An area of its own runs a second announcement loop in the centre.
  if (own && Vc()) Vc()->StartSendVnodeInfoLoop();
  // cleanData.
  Go([this, stop] {
    while (utils::SleepFor(stop, config::CLEAN_DATA_TIME)) cleanDataOnce(stop);
  });
  Go([this, stop] { ManagerNodeOfflineC(stop); });
  if (own) {
    Go([this, stop] { LoopCheckConnSuperWhiteAddr(stop); });
    Go([this, stop] { SyncMonitor(stop); });
  }
}

void Area::cleanDataOnce(std::stop_token stop) {
  std::shared_ptr<utils::LevelDB> db = GetLevelDB();
  if (!db) return;
  const uint64_t g = message_center::CurBroadcastAddValue().fetch_add(1);
  (void)db->Save(config::DBKEY_broadcast_msg_add, utils::Uint64ToBytesByBigEndian(g + 1));
  if (g + 1 < 3) return;
  const uint64_t c = config::CurBroadcastClearValue.load();
  uint64_t gen = c < g ? c : g - 1;
  const std::string& outer = config::DBKEY_broadcast_msg;
  while (gen < g && !stop.stop_requested()) {
    (void)db->RemoveMapInMapByKeyOutInterval(outer, utils::Uint64ToBytesByBigEndian(gen),
                                             config::MAX_CLEAN_DATA_LENGTH, config::CLEAN_DATA_INTERVAL_TIME);
    utils::SleepFor(stop, config::CLEAN_DATA_INTERVAL_TIME);
    gen = config::CurBroadcastClearValue.fetch_add(1) + 1;
    (void)db->Save(config::DBKEY_broadcast_msg_clear, utils::Uint64ToBytesByBigEndian(gen));
  }
}

// ---- start ----

utils::Status Area::OpenStore(global::Global* g) {
  std::string path = LeveldbPath();
  if (path.empty()) {
    path = "messagecache";
    SetLeveldbPath(path);
  }
  std::shared_ptr<utils::LevelDB> store = g ? g->GetLevelDB() : nullptr;
  if (!store) {
    auto opened = initDB(path);
    if (!opened) return utils::Fail(opened.error());
    store = *opened;
    if (g) g->SetLevelDB(store);
  }
  {
    std::lock_guard lock(storeMu_);
    ownsStore_ = g == nullptr;
  }
  addrManager_->SetLevelDB(store);
  // The broadcast comes on with the store.
  SetLevelDB(store);
  return {};
}

void Area::RegisterConnHooks() {
  if (SessionEngine_.GetAuth(AreaName_)) return;
  auth_ = std::make_shared<Auth>(AreaName_, NodeManager_, SessionEngine_);
  SessionEngine_.AddAuth(auth_);
  std::weak_ptr<Area> weak = weak_from_this();
  const auto nodeOf = [](const std::any& params) -> nodestore::NodePtr {
    const auto* node = std::any_cast<nodestore::NodePtr>(&params);
    return node ? *node : nullptr;
  };
  SessionEngine_.SetCloseCallback(AreaName_, [weak](const engine::SessionPtr& s) {
    if (auto a = weak.lock(); a && !a->Destroyed()) a->closeConnCallback(s);
  });
  SessionEngine_.SetClientConnCallback(AreaName_, [weak, nodeOf](const engine::SessionPtr& s, const std::any& p) {
    auto a = weak.lock();
    if (!a || a->Destroyed()) return utils::Status(utils::Fail(engine::Error_node_unwanted));
    return a->clientNewConnCallback(s, nodeOf(p));
  });
  SessionEngine_.SetServerConnCallback(AreaName_, [weak, nodeOf](const engine::SessionPtr& s, const std::any& p) {
    auto a = weak.lock();
    if (!a || a->Destroyed()) return utils::Status{};
    return a->serverNewConnCallback(s, nodeOf(p));
  });
  RegisterCoreMsg();
}

utils::Status Area::StartUPGlobal(bool isFirst, global::Global& g, const std::string& addr, uint16_t port) {
  return StartArea(isFirst, g, addr, port, false);
}

utils::Status Area::StartUPGlobalWs(bool isFirst, global::Global& g, const std::string& addr, uint16_t port) {
  return StartArea(isFirst, g, addr, port, true);
}

utils::Status Area::StartArea(bool isFirst, global::Global& g, const std::string& addr, uint16_t port,
                              bool joinFirst) {
  LogNetId(GetNetId());
  destroy_.store(false);
  const nodestore::NodePtr& self = NodeManager_->NodeSelf();
  if (auto [gAddr, gPort] = g.GetTcpHost(); !gAddr.empty() && gPort != 0) {
    self->Addr = gAddr;
    self->TcpPort = gPort;
  } else {
    self->Addr = addr;
    self->TcpPort = port;
    g.UpdateListeners([&](global::ListenerState& l) { l.Addr = addr; });
  }
  self->QuicPort = self->TcpPort;
  if (GetMachineID().empty()) {
    SetMachineID(std::to_string(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count()));
  }
  StartTasks(contextRoot_.get_token(), false);
  if (auto opened = OpenStore(&g); !opened) return opened;
  (void)StartGlobalEngine(g);
  if (!isFirst) {
    if (joinFirst) {
      (void)startUp();
      registerHandler();
    } else {
      registerHandler();
      (void)startUp();
    }
  }
  return {};
}

bool Area::StartGlobalEngine(global::Global& g) {
  RegisterConnHooks();
  if (NodeManager_->NodeSelf()->IsApp) return true;
  return OpenListeners(&g);
}

bool Area::StartEngine() {
  RegisterConnHooks();
  if (NodeManager_->NodeSelf()->IsApp) return true;
  return OpenListeners(nullptr);
}

bool Area::OpenListeners(global::Global* g) {
  const nodestore::NodePtr& self = NodeManager_->NodeSelf();
  Transports t;
  {
    std::lock_guard lock(transportsMu_);
    t = transports_;
  }
  const global::ListenerState state = g ? g->Listeners() : global::ListenerState{};
  bool lastOk = true;
  // Each family tries port + i for i below 100 (the engine's port rule).
  // The context's TCP listener needs a port; an own one may take any.
  if (!state.StartTCP && (self->TcpPort != 0 || !g) && t.tcp) {
    auto opened = engine::ListenFromPort(
        self->TcpPort, [&](uint16_t p) { return t.tcp->Listen("0.0.0.0", p, true); });
    lastOk = opened.has_value();
    if (!opened) {
      engine::Log().Error("listen tcp err:{}", opened.error().message());
      if (!g) return false;
    } else {
      self->TcpPort = SessionEngine_.GetTcpHost().second;
      if (g) {
        g->UpdateListeners([&](global::ListenerState& l) {
          l.StartTCP = true;
          l.Port = self->TcpPort;
        });
      }
    }
  }
  if (!state.StartQuic && self->QuicPort != 0 && t.quic) {
    auto opened = engine::ListenFromPort(
        self->QuicPort, [&](uint16_t p) { return t.quic->ListenQuic("0.0.0.0", p, true); });
    lastOk = opened.has_value();
    if (!opened) {
      engine::Log().Error("listen quic err: no port from {}", self->QuicPort);
      if (!g) return false;
    } else {
      self->QuicPort = SessionEngine_.GetQuicPort();
      if (g) {
        g->UpdateListeners([&](global::ListenerState& l) {
          l.StartQuic = true;
          l.QuicPort = self->QuicPort;
        });
      }
    }
  }
  for (const bool secure : {false, true}) {
    uint16_t& port = secure ? self->WssPort : self->WsPort;
    if ((secure ? state.StartWss : state.StartWs) || port == 0 || !t.ws) continue;
    auto opened = engine::ListenFromPort(port, [&](uint16_t p) {
      auto ok = secure ? t.ws->ListenWss("0.0.0.0", p, true) : t.ws->ListenWs("0.0.0.0", p, true);
      if (!ok) {
        if (secure) {
          engine::Log().Error("listenWss err:{}", ok.error().message());
        } else {
          engine::Log().Error("listenWs err:{}", ok.error().message());
        }
      }
      return ok;
    });
    lastOk = opened.has_value();
    if (!opened) {
      if (!g) return false;
      continue;
    }
    auto [ws, wss] = SessionEngine_.GetWsPorts();
    port = secure ? wss : ws;
    if (g) {
      g->UpdateListeners([&](global::ListenerState& l) {
        (secure ? l.StartWss : l.StartWs) = true;
        (secure ? l.WssPort : l.WsPort) = port;
      });
    }
  }
  return lastOk;
}

utils::Status Area::StartUP(bool isFirst, const std::string& addr, uint16_t port) {
  LogNetId(GetNetId());
  return StartOwn(isFirst, addr, port);
}

utils::Status Area::StartUPWithWs(bool isFirst, const std::string& addr, uint16_t port, uint16_t wsPort,
                                  uint16_t wssPort, const std::string& certFile, const std::string& keyFile) {
  LogNetId(GetNetId());
  // Both files before anything is set up.
  const auto check = [](const std::string& path, const utils::Error& missing,
                        const utils::Error& small) -> utils::Status {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return utils::Fail(missing);
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size < kMinCertFileSize) return utils::Fail(small);
    return {};
  };
  if (auto st = check(certFile, kErrCertFileMissing, kErrCertFileSmall); !st) return st;
  if (auto st = check(keyFile, kErrKeyFileMissing, kErrKeyFileSmall); !st) return st;
  const nodestore::NodePtr& self = NodeManager_->NodeSelf();
  self->WsPort = wsPort;
  self->WssPort = wssPort;
  SessionEngine_.SetCertFiles(certFile, keyFile);
  return StartOwn(isFirst, addr, port);
}

utils::Status Area::StartOwn(bool isFirst, const std::string& addr, uint16_t port) {
  destroy_.store(false);
  const nodestore::NodePtr& self = NodeManager_->NodeSelf();
  self->Addr = addr;
  self->TcpPort = port;
  self->QuicPort = port;
  if (GetMachineID().empty()) {
    SetMachineID(std::to_string(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count()));
  }
  const std::stop_token stop = contextRoot_.get_token();
  StartTasks(stop, true);
  if (auto opened = OpenStore(nullptr); !opened) return opened;
  (void)StartEngine();
  registerHandler();
  initSuperWhiteAddrs();
  if (!isFirst) (void)startUp();
  return {};
}

void Area::registerHandler() {
  message_center::Router& router = MessageCenter_->router();
  auto bind = [&](uint64_t id, void (Area::*method)(engine::Controller*, const engine::Packet&, Message&)) {
    router.Register(id, [gate = gate_, method](engine::Controller* c, const engine::Packet& p, Message& m) {
      Area* a = nullptr;
      {
        std::lock_guard lock(gate->mu);
        if (gate->area == nullptr || gate->area->Destroyed()) return;
        a = gate->area;
        ++gate->inflight;
      }
      (a->*method)(c, p, m);
      {
        std::lock_guard lock(gate->mu);
        --gate->inflight;
      }
      gate->cv.notify_all();
    }, true);
  };
  bind(message_center::MSGID_searchID, &Area::searchNetAddr);
  bind(MSGID_searchID_recv, &Area::searchNetAddrRecv);
}

// ---- the address search (135, 136) ----

std::vector<AddressNet> NearTargetOrder(const std::vector<AddressNet>& desc, size_t greater, size_t count) {
  std::vector<AddressNet> out;
  const auto n = static_cast<int64_t>(greater);
  const auto size = static_cast<int64_t>(desc.size());
  // Outward from the target: n-1, n, n-2, n+1, ...
  for (int64_t k = 0; out.size() < count && (n - 1 - k >= 0 || n + k < size); ++k) {
    if (n - 1 - k >= 0 && n - 1 - k < size) out.push_back(desc[n - 1 - k]);
    if (out.size() < count && n + k < size) out.push_back(desc[n + k]);
  }
  return out;
}

void Area::searchNetAddr(engine::Controller*, const engine::Packet&, Message& m) {
  const std::string content = ContentOf(m);
  // A single byte holds no complete count: the default.
  uint16_t count = 1;
  if (content.size() >= 2) count = static_cast<uint16_t>(uint8_t(content[0]) | (uint8_t(content[1]) << 8));
  go_protos::NodeAddrRepeated reply;
  if (m.Head.OneByOne && count != 0) {
    std::vector<engine::SessionPtr> ring = SessionEngine_.GetAllDownSession(AreaName_);
    for (auto& s : SessionEngine_.GetAllUpSession(AreaName_)) ring.push_back(s);
    const message_center::SortedIds sorted =
        message_center::GetSortSessionForTarget(ring, GetNetId(), AddressNet(m.Head.RecvId.value_or("")));
    for (const AddressNet& id : NearTargetOrder(sorted.ids, sorted.greater, count)) reply.Nodes.push_back(AddrOf(id));
  }
  (void)sends_->SendP2pReplyMsg(m, MSGID_searchID_recv, reply.Marshal());
}

void Area::searchNetAddrRecv(engine::Controller*, const engine::Packet&, Message& m) {
  std::optional<std::string> out;
  if (m.Body && m.Body->Content && !m.Body->Content->empty()) {
    out = *m.Body->Content;
  } else if (message_center::HasId(m.Head.Sender)) {
    out = *m.Head.Sender;
  }
  if (!out) return;
  (void)message_center::flood::ResponseBytes(m.Body ? m.Body->GetHash() : std::string(), out);
}

// ---- convergence and offline subscriptions ----

bool Area::CheckAutonomyFinish() {
  if (Destroyed() || contextRoot_.stop_requested()) return false;
  return autonomyFinishChan_->IsSet();
}

std::pair<uint64_t, std::shared_ptr<utils::OneSlot<bool>>> Area::RegistNodeOfflineC() {
  auto slot = std::make_shared<utils::OneSlot<bool>>();
  const uint64_t id = config::CurRegisterValue.fetch_add(1) + 1;
  std::lock_guard lock(offlineMu_);
  // A destroyed area signals no more: its registrations are answered at once
  // (Destroy sets the flag before it takes this lock to signal the others).
  if (Destroyed()) {
    slot->TryPut(true);
    return {id, slot};
  }
  registeringOffline_.emplace(id, slot);
  return {id, slot};
}

void Area::DeleteNodeOfflineC(uint64_t id) {
  std::lock_guard lock(offlineMu_);
  registeringOffline_.erase(id);
}

size_t Area::NodeOfflineCCount() const {
  std::lock_guard lock(offlineMu_);
  return registeringOffline_.size();
}

void Area::NotifyNodeOfflineAll() {
  std::map<uint64_t, std::shared_ptr<utils::OneSlot<bool>>> all;
  {
    std::lock_guard lock(offlineMu_);
    all.swap(registeringOffline_);
  }
  for (auto& [id, slot] : all) slot->TryPut(true);
}

void Area::ManagerNodeOfflineC(std::stop_token stop) {
  while (nodeOffline_.Take(stop)) NotifyNodeOfflineAll();
  NotifyNodeOfflineAll();
}

// ---- super white nodes ----

void Area::SendNearLogicSuperIP(std::stop_token stop) {
  while (auto node = NodeManager_->HaveNewNode().Pop(stop)) {
    if (!*node || !(*node)->GetIsSuper() || (*node)->IsApp || !nodestore::IsSuperWhiteAddress()) continue;
    const std::string bytes = (*node)->Proto();
    const std::string self = nodestore::address::B58String(GetNetId());
    for (const std::string& id : WhiteIds()) {
      if (id == self) continue;
      auto to = nodestore::address::AddressFromB58String(id);
      if (!to.empty()) (void)sends_->SendP2pMsg(MSGID_SYNC_ONLINE_NODE, to, bytes);
    }
  }
}

void Area::TimingMonitorFunc(const std::string& whiteId) {
  const AddressNet to = nodestore::address::AddressFromB58String(whiteId);
  auto r = sends_->SendP2pMsgWaitRequest(MSGID_GET_SYNC_HASH, to, "", 15s);
  if (!r.err || !r.reply) {
    NodeManager_->RemoveSuperNodesByID(whiteId, true);
    return;
  }
  if (r.reply->empty()) {
    engine::Log().Error("get sync hash from: {}, hash is empty: {}", whiteId, *r.reply);
    return;
  }
  std::string bytes = r.reply->substr(0, 8);
  bytes.resize(8, '\0');
  uint64_t hash = 0;
  for (int i = 7; i >= 0; --i) hash = (hash << 8) | static_cast<uint8_t>(bytes[i]);
  if (hash != NodeManager_->GetSynchronizerHash(nodestore::address::B58String(GetNetId()))) {
    (void)sends_->SendP2pMsg(MSGID_GET_CLIENT_SUPER_NODES, to, "");
  }
}

void Area::SyncMonitor(std::stop_token stop) {
  const std::string self = nodestore::address::B58String(GetNetId());
  if (!config::SuperWhiteAddress.Load(self)) return;
  while (utils::SleepFor(stop, 3s)) {
    utils::TaskGroup checks;
    for (const std::string& id : WhiteIds()) {
      if (id != self) checks.Go([this, id] { TimingMonitorFunc(id); });
    }
    checks.Wait();
  }
}

void Area::initSuperWhiteAddrs() {
  if (NodeManager_->NodeSelf()->IsApp) return;
  const std::string self = nodestore::address::B58String(GetNetId());
  config::SuperWhiteAddress.Range([&](const std::string& id, const config::WhiteAddrInfo& info) {
    if (id.empty()) return;
    if (id == self) {
      nodestore::SetIsSuperWhiteAddress(true);
      return;
    }
    engine::Log().Warn("白名单信息 ip:{}:{} id:{}", info.Ip, info.Port, id);
    NodeManager_->AddWhiteList(nodestore::address::AddressFromB58String(id));
    Go([this, info] { (void)AddAddrWhiteList(info.Ip, info.Port); });
  });
}

void Area::LoopCheckConnSuperWhiteAddr(std::stop_token stop) {
  while (utils::SleepFor(stop, 8s)) {
    if (NodeManager_->NodeSelf()->IsApp) return;
    const std::string self = nodestore::address::B58String(GetNetId());
    std::vector<config::WhiteAddrInfo> list;
    bool selfListed = false;
    config::SuperWhiteAddress.Range([&](const std::string& id, const config::WhiteAddrInfo& info) {
      list.push_back(info);
      if (id == self) selfListed = true;
    });
    if (list.empty() || (list.size() == 1 && selfListed)) continue;
    bool known = false;
    for (const auto& w : list) {
      if (w.Id != self && NodeManager_->FindNode(nodestore::address::AddressFromB58String(w.Id))) known = true;
    }
    if (known) continue;
    for (const auto& w : list) {
      if (w.Id == self) {
        nodestore::SetIsSuperWhiteAddress(true);
        continue;
      }
      if (AddAddrWhiteList(w.Ip, w.Port)) break;
    }
  }
}

void Area::OffLineNode(const std::string& b58) {
  const std::string self = nodestore::address::B58String(GetNetId());
  // (union changed, own set changed)
  auto [all, mine] = NodeManager_->RemoveSuperNode(b58, self, true, true);
  if (mine) NodeManager_->BuildSynchronizerSuperNodesHash(self, true);
  if (all) NodeManager_->BuildAllNodesHash(true);
  for (const std::string& id : WhiteIds()) {
    if (id == self) continue;
    auto to = nodestore::address::AddressFromB58String(id);
    if (!to.empty()) (void)sends_->SendP2pMsg(MSGID_SYNC_OFFLINE_NODE, to, b58);
  }
}

}  // namespace rive2duraz
