// An area: one overlay network the node joins under a 32-byte name, on the
// process's one engine. It bundles the node table, the message centre with
// its sends and reply waits, the virtual nodes, the entry addresses and the
// background tasks of that network, and answers the overlay's own system
// messages (the core message table).
//
// `Area` is safe to share between threads: each shared field names its
// guard; the handlers keep no state of their own.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "keystore/adapter/keystore_interface.h"
#include "rive2duraz/addr_manager/addr_manager.h"
#include "rive2duraz/engine/engine.h"
#include "rive2duraz/global/global.h"
#include "rive2duraz/message_center/area_messaging.h"
#include "rive2duraz/message_center/message_center.h"
#include "rive2duraz/message_center/routing.h"
#include "rive2duraz/message_center/sends.h"
#include "rive2duraz/nodestore/node_manager.h"
#include "rive2duraz/virtual_node/vnode_manager.h"
#include "utils/backoff_timer.h"
#include "utils/error.h"
#include "utils/leveldb_store.h"
#include "utils/sync.h"

namespace rive2duraz {

inline const utils::Error kErrAreaNameRepeated{"add node with the same areaName repeatedly"};

// Core message ids.
inline constexpr uint64_t MSGID_search_node = 108;
inline constexpr uint64_t MSGID_search_node_recv = 109;
inline constexpr uint64_t MSGID_checkNodeOnline = 110;
inline constexpr uint64_t MSGID_checkNodeOnline_recv = 111;
inline constexpr uint64_t MSGID_getNearSuperIP = 113;
inline constexpr uint64_t MSGID_getNearSuperIP_recv = 114;
inline constexpr uint64_t MSGID_getNearConnectVnode = 115;
inline constexpr uint64_t MSGID_getNearConnectVnode_recv = 116;
inline constexpr uint64_t MSGID_del_vnode = 117;
inline constexpr uint64_t MSGID_multicast_online_recv = 122;
inline constexpr uint64_t MSGID_ask_close_conn_recv = 128;
inline constexpr uint64_t MSGID_SearchAddr = 130;
inline constexpr uint64_t MSGID_SearchAddr_recv = 131;
inline constexpr uint64_t MSGID_security_create_pipe = 132;
inline constexpr uint64_t MSGID_security_create_pipe_recv = 133;
inline constexpr uint64_t MSGID_security_pipe_error = 134;
inline constexpr uint64_t MSGID_multicast_offline_recv = 212;
inline constexpr uint64_t MSGID_multicast_vnode_offline_recv = 213;
inline constexpr uint64_t MSGID_checkAddrOnline = 214;
inline constexpr uint64_t MSGID_checkAddrOnline_recv = 215;
inline constexpr uint64_t MSGID_checkVnodeAddrOnline = 216;
inline constexpr uint64_t MSGID_checkVnodeAddrOnline_recv = 217;
inline constexpr uint64_t MSGID_multicast_send_vnode_recv = 218;
inline constexpr uint64_t MsGID_recv_router_err = message_center::MsGID_recv_router_err;
inline constexpr uint64_t MSGID_sync_proxy = 300;
inline constexpr uint64_t MSGID_sync_proxy_recv = 301;
inline constexpr uint64_t MSGID_search_addr_proxy = 302;
inline constexpr uint64_t MSGID_search_addr_proxy_recv = 303;
inline constexpr uint64_t MSGID_SYNC_SUPER_NODE_INFO = 400;
inline constexpr uint64_t MSGID_GET_SYNC_HASH = 401;
inline constexpr uint64_t MSGID_GET_SYNC_HASH_RECV = 402;
inline constexpr uint64_t MSGID_GET_SUPER_NODES = 403;
inline constexpr uint64_t MSGID_SYNC_ONLINE_NODE = 404;
inline constexpr uint64_t MSGID_SYNC_OFFLINE_NODE = 405;
inline constexpr uint64_t MSGID_GET_NODE_IS_ONLINE = 406;
inline constexpr uint64_t MSGID_GET_CLIENT_SUPER_NODES = 407;

// The order in which RegisterCoreMsg binds the core ids; peers never see it,
// but the first registration of an id wins, so the order decides which
// handler an id keeps.
inline constexpr std::array<uint64_t, 36> kCoreMsgOrder = {
    110, 111, 113, 114, 115, 116, 122, 128, 117, 130, 131, 132, 133, 134, 108, 109, 212, 213, 214,
    215, 216, 217, 219, 300, 301, 302, 303, 400, 401, 403, 402, 404, 405, 406, 407, 218};

// Wait limits of the point queries.
inline constexpr std::chrono::seconds kSearchNodeWait{10};     // 108
inline constexpr std::chrono::seconds kCheckAddrOnlineWait{3};  // 214

// The steps of the discovery loop's back-off.
std::vector<std::chrono::nanoseconds> FindNearNodeSteps();

// The virtual-node centre as the area holds it: built from the area's parts
// when the area is made, closed at once, and ended (its loops joined) before
// the rest of the area goes. It binds its own ids on the router.
class VnodeCentre {
 public:
  virtual ~VnodeCentre() = default;
  virtual void Close() = 0;
};
struct VnodeCentreParts {
  std::shared_ptr<message_center::MessageCenter> centre;
  message_center::Sends* sends = nullptr;
  nodestore::NodeManager* nodes = nullptr;
  engine::Engine* engine = nullptr;
  virtual_node::VnodeManager* vm = nullptr;
  std::stop_token stop;
};
using VnodeCentreFactory = std::function<std::unique_ptr<VnodeCentre>(const VnodeCentreParts&)>;

struct AreaOptions {
  // Directory of the overlay's configuration files.
  std::string confDir = std::string(addr_manager::kConfDir);
  std::shared_ptr<addr_manager::Resolver> resolver = addr_manager::SystemResolver();
  // Null: no virtual-node centre.
  VnodeCentreFactory vnodeCentre{};
};

// The discovery-converged latch: set while discovery has converged; once
// closed every waiter returns at once.
class ConvergedLatch final : public virtual_node::AutonomyFinish {
 public:
  void Set();
  void Clear();
  bool IsSet() const;
  // False when closed or stop was requested before it was set.
  bool WaitAutonomyFinish(std::stop_token stop) override;
  void Close();

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool set_ = false;     // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

class Area final : public virtual_node::AutonomyFinish,
                   public message_center::Sender,
                   public std::enable_shared_from_this<Area> {
 public:
  // areaName: 32 bytes; g must outlive the area.
  static utils::Result<std::shared_ptr<Area>> NewAreaByGlobal(
      const std::string& areaName, std::shared_ptr<keystore::adapter::KeystoreInterface> keys, std::string_view pwd,
      global::Global& g, AreaOptions options = {});

  ~Area() override;
  Area(const Area&) = delete;
  Area& operator=(const Area&) = delete;

  // Ends the area once; later calls do nothing. Destroy and DestroyByGlobal
  // without a Global close the area's own store; with one the store is the
  // shared one and stays open, and the name is free again.
  void Destroy() { DestroyByGlobal(nullptr); }
  void DestroyByGlobal(global::Global* g);
  bool Destroyed() const { return destroy_.load(); }

  // Binds the routing kinds on the engine and the core ids on the router.
  void RegisterCoreMsg();
  // The machine id of the node at addr (raw), "" when it cannot be had.
  std::string GetNodeMachineID(const std::string& addr);

  // Discovery convergence, for the virtual nodes.
  bool WaitAutonomyFinish(std::stop_token stop) override;
  ConvergedLatch& autonomyFinish() { return *autonomyFinishChan_; }

  // The proxy node as "host:port" in its two forms; empty without a proxy.
  void SetGodHost(std::string host, std::string host2);
  std::pair<std::string, std::string> GodHosts() const;
  // The god node's address (raw): the proxy node through which this node
  // reaches the network; empty until the node has connected to it.
  void SetGodID(std::string id);
  std::string GodID() const;
  // True when the client with that machine id has a live session with this
  // node. This node keeps no proxy records of clients yet, so a session is
  // the only evidence.
  bool CheckProxyClientIsOnline(std::string_view addr, std::string_view machineId) const;
  // Receives an announced super node that may keep proxy records; until the
  // proxy-record table exists, nothing takes it.
  void SetNodeOnlineDeal(std::function<void(const nodestore::Node&)> f);

  const std::string& AreaName() const { return AreaName_; }
  std::stop_token Stop() const { return contextRoot_.get_token(); }
  nodestore::NodeManager& NodeManager() { return *NodeManager_; }
  engine::Engine& SessionEngine() { return SessionEngine_; }
  virtual_node::VnodeManager& Vm() { return *Vm_; }
  message_center::MessageCenter& MessageCenter() { return *MessageCenter_; }
  message_center::Sends& Sends() { return *sends_; }
  message_center::AreaMessaging& Messaging() { return *messaging_; }
  addr_manager::AddrManager& AddrManager() { return *addrManager_; }
  utils::BackoffTimerChan& FindNearNodeTimer() { return *findNearNodeTimer_; }
  int16_t ConnLimitType() const { return connLimitType_.load(); }
  bool VnodeCentreClosed() const { return vnodeCentreClosed_; }
  // The area's own message-cache store; the area closes it on Destroy.
  void SetLevelDB(std::shared_ptr<utils::LevelDB> store);

  // ---- core message handlers (bound by RegisterCoreMsg) ----
  void SearchNode(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  void SearchNode_recv(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  void findSuperID(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  void findSuperID_recv(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  void MulticastOnline_recv(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  void AskCloseConn_recv(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  void checkAddrOnline(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  void checkAddrOnline_recv(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  void recvRouterErr(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  // 217, 301, 303 and 402: the content to the waiter of the request hash.
  void PlainReply_recv(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  void GetNearConnectVnode_recv(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  void CheckNodeIsOnline(engine::Controller* c, const engine::Packet& p, message_center::Message& m);

  // The routing-failure answer goes out through the area's sends.
  utils::Status SendP2pMsgEX(uint64_t msgId, const std::string& recvId, const std::string& recvSuperId,
                             std::string_view content, std::string_view hash) override;

  // The handler bound to a core id by this area, null when it has none
  // yet (the id is specified with another part of the area).
  message_center::MsgHandler CoreHandler(uint64_t id);

 private:
  Area(std::string areaName, global::Global& g);

  // What the bound handlers reach the area through: they hold no reference
  // to the area itself, so the area never ends inside one of its handlers;
  // its destructor closes the gate and waits for the calls in progress.
  struct HandlerGate {
    std::mutex mu;
    std::condition_variable cv;
    Area* area = nullptr;  // guarded by mu; null once the area goes
    int inflight = 0;      // guarded by mu
  };
  const std::shared_ptr<HandlerGate> gate_ = std::make_shared<HandlerGate>();

  const std::string AreaName_;
  std::shared_ptr<keystore::adapter::KeystoreInterface> Keystore_;
  std::unique_ptr<nodestore::NodeManager> NodeManager_;
  engine::Engine& SessionEngine_;
  std::stop_source contextRoot_;
  std::unique_ptr<virtual_node::VnodeManager> Vm_;
  std::unique_ptr<message_center::Routing> routing_;
  std::unique_ptr<message_center::ManagerVnodeLookup> lookup_;
  message_center::GlobalReplyWaits waits_;
  std::unique_ptr<message_center::Sends> sends_;
  std::shared_ptr<message_center::MessageCenter> MessageCenter_;
  std::unique_ptr<message_center::AreaMessaging> messaging_;
  std::unique_ptr<VnodeCentre> Vc_;
  bool vnodeCentreClosed_ = false;  // set once at creation

  utils::OneSlot<bool> nodeOffline_;
  utils::OneSlot<bool> isOnline_;
  std::mutex reconnLock_;
  bool isReconn_ = false;                                // guarded by reconnLock_
  std::unique_ptr<utils::BackoffTimerChan> reConnTimer_;  // guarded by reconnLock_
  std::atomic<bool> destroy_{false};
  std::unique_ptr<utils::BackoffTimerChan> findNearNodeTimer_;
  // Its own lock stands in for the close lock; shared with the virtual nodes.
  const std::shared_ptr<ConvergedLatch> autonomyFinishChan_ = std::make_shared<ConvergedLatch>();
  std::string leveldbPath_;
  std::shared_mutex lockNewConnCallback_;
  std::mutex storeMu_;
  std::shared_ptr<utils::LevelDB> levelDB_;  // guarded by storeMu_
  std::unique_ptr<addr_manager::AddrManager> addrManager_;

  mutable std::mutex godMu_;
  std::string GodHost_;   // guarded by godMu_
  std::string GodHost2_;  // guarded by godMu_
  std::string GodID_;     // guarded by godMu_
  std::function<void(const nodestore::Node&)> nodeOnlineDeal_;  // guarded by godMu_
  std::mutex setGodHostLock_;
  std::atomic<int16_t> connLimitType_{255};

  std::once_flag destroyOnce_;
};

}  // namespace rive2duraz
