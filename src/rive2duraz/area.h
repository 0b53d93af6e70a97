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
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <map>
#include <unordered_set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "keystore/adapter/keystore_interface.h"
#include "rive2duraz/addr_manager/addr_manager.h"
#include "rive2duraz/auth.h"
#include "rive2duraz/engine/engine.h"
#include "rive2duraz/config/config.h"
#include "rive2duraz/global/global.h"
#include "rive2duraz/message_center/area_messaging.h"
#include "rive2duraz/message_center/channel.h"
#include "rive2duraz/message_center/message_center.h"
#include "rive2duraz/message_center/multicast.h"
#include "rive2duraz/message_center/routing.h"
#include "rive2duraz/message_center/sends.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "rive2duraz/nodestore/node_manager.h"
#include "rive2duraz/proxy_rec/proxy_rec.h"
#include "rive2duraz/ring.h"
#include "rive2duraz/virtual_node/manager/vnode_center.h"
#include "rive2duraz/virtual_node/vnode_manager.h"
#include "utils/backoff_timer.h"
#include "utils/error.h"
#include "utils/leveldb_store.h"
#include "utils/sync.h"

// The area holds its transports by pointer only, so the socket layer's
// headers stay out of the many files that include this one.
namespace rive2duraz::engine {
class TcpTransport;
class QuicTransport;
class WsTransport;
}  // namespace rive2duraz::engine

namespace rive2duraz {

inline const utils::Error& kErrAreaNameRepeated = ::utils::ErrorConstant("add node with the same areaName repeatedly");
inline const utils::Error& kErrNoConnMethod = ::utils::ErrorConstant("unable to perform any connection processing");
// A dial through a transport the area was not given.
inline const utils::Error& kErrNoTransport = ::utils::ErrorConstant("transport is not set up");
// A node record whose signature does not match the address it names.
inline const utils::Error& kErrForgedNodeRecord = ::utils::ErrorConstant("node record is not signed by its address");

// The build's commit text, empty unless the build sets ZELB_P2P_COMMIT; the
// starts log it when it is not. Changed only before an area starts.
extern std::string CommitInfo;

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
inline constexpr uint64_t MSGID_searchID_recv = 136;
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

// The result of one send through a proxy (or of one machine): the two flags
// of the message-centre send, and the machine it belongs to.
struct ResMsgErr {
  std::string MachineID;
  std::optional<message_center::Message> Msg;
  bool SendSuccess = false;
  bool SendSelf = false;
  utils::Status Err;
};
struct ResBsErr {
  std::string MachineID;
  std::optional<std::string> Bs;
  bool SendSuccess = false;
  bool SendSelf = false;
  utils::Status Err;
};
struct ResSimpleMsgErr {
  std::string MachineID;
  std::optional<message_center::Message> Msg;
  utils::Status Err;
};
struct ResSimpleBsErr {
  std::string MachineID;
  std::optional<std::string> Bs;
  utils::Status Err;
};

inline const utils::Error& kErrSaveAddrsEmpty = ::utils::ErrorConstant("save addrs size is 0");
// The secure WebSocket listener's files, checked before an own start.
inline constexpr uintmax_t kMinCertFileSize = 10;
inline const utils::Error& kErrCertFileMissing = ::utils::ErrorConstant("listen wss: certFile is not exist!!!");
inline const utils::Error& kErrCertFileSmall = ::utils::ErrorConstant("listen wss: certFile size too small!!!");
inline const utils::Error& kErrKeyFileMissing = ::utils::ErrorConstant("listen wss: keyFile is not exist!!!");
inline const utils::Error& kErrKeyFileSmall = ::utils::ErrorConstant("listen wss: keyFile size too small!!!");
inline const utils::Error& kErrConnVerNoManager = ::utils::ErrorConstant("nodeManager is not init, can not SetConnVer!!!!");

// Wait limits of the proxy look-up and of the parallel sends.
inline constexpr std::chrono::seconds kProxyQueryWait{5};      // 302
inline constexpr std::chrono::seconds kProxyResultTurn{10};    // each next result
inline constexpr std::chrono::seconds kVnodeSearchWait{10};    // 604

// Wait limits of the point queries.
inline constexpr std::chrono::seconds kSearchNodeWait{10};     // 108
inline constexpr std::chrono::seconds kCheckAddrOnlineWait{3};  // 214
inline constexpr std::chrono::seconds kNearNodeWait{8};         // 113, 115

// The steps of the discovery loop's back-off.
std::vector<std::chrono::nanoseconds> FindNearNodeSteps();

// Opens the message-cache store at dir. A store without a version key is
// emptied and made again, but only when its folder holds nothing else; the
// generation counters are loaded from it.
utils::Result<std::shared_ptr<utils::LevelDB>> initDB(const std::string& dir);

// The first count of desc (ids in descending order, greater of them above
// the target) taken outward from the target, nearest greater first.
std::vector<nodestore::address::AddressNet> NearTargetOrder(const std::vector<nodestore::address::AddressNet>& desc,
                                                            size_t greater, size_t count);

// The virtual-node centre as the area holds it: built from the area's parts
// when the area is made, closed at once, and ended (its loops joined) before
// the rest of the area goes. It binds its own ids on the router. The area
// builds the real one unless a test hands in a stand-in.
class VnodeCentre {
 public:
  virtual ~VnodeCentre() = default;
  virtual void Close() = 0;
  // The real centre; null for a stand-in.
  virtual virtual_node::manager::VnodeCenter* Centre() { return nullptr; }
  // Whether the owner says the virtual node is still held (message 216).
  // Without an answer it counts as offline.
  virtual bool CheckVnodeIsOnline(const virtual_node::Vnodeinfo& v) = 0;
  // Connection events and the start-up's pacing; nothing by default.
  virtual void NoticeAddNode(const nodestore::address::AddressNet&) {}
  virtual void NoticeRemoveNode(const nodestore::address::AddressNet&) {}
  virtual void WakeSendVnodeInfo() {}
  virtual void WakeGetVnodeinfo() {}
};
struct VnodeCentreParts {
  std::shared_ptr<message_center::MessageCenter> centre;
  message_center::Sends* sends = nullptr;
  nodestore::NodeManager* nodes = nullptr;
  engine::Engine* engine = nullptr;
  virtual_node::VnodeManager* vm = nullptr;
  std::stop_token stop;
  // On once the area has its message-cache store.
  message_center::Broadcaster* multicast = nullptr;
  message_center::Channel* channel = nullptr;
};
using VnodeCentreFactory = std::function<std::unique_ptr<VnodeCentre>(const VnodeCentreParts&)>;

struct AreaOptions {
  // Directory of the overlay's configuration files.
  std::string confDir = std::string(addr_manager::kConfDir);
  std::shared_ptr<addr_manager::Resolver> resolver = addr_manager::SystemResolver();
  // Null: the real virtual-node centre, with these limits.
  VnodeCentreFactory vnodeCentre{};
  virtual_node::manager::CenterTiming vnodeTiming{};
  message_center::ChannelSettings channel{};
  message_center::MulticastSettings multicast{};
};

// The area's broadcast: answers "broadcast is not set up" until the area
// has its message-cache store, then forwards to the broadcast over it.
class AreaBroadcast final : public message_center::Broadcaster {
 public:
  void Set(std::shared_ptr<message_center::Multicast> m) { multicast_.store(std::move(m)); }
  std::shared_ptr<message_center::Multicast> Get() const { return multicast_.load(); }
  utils::Status SendMulticastMsg(uint64_t msgId, std::string_view content) override;
  utils::Status BroadcastsAll(uint64_t kind, uint64_t announceId, const std::vector<message_center::AddressNet>& white,
                              const std::vector<message_center::AddressNet>& supers,
                              const std::vector<message_center::AddressNet>& proxies,
                              const std::string& hash) override;

 private:
  std::atomic<std::shared_ptr<message_center::Multicast>> multicast_;
};

// The engine as the message centre's packet registry.
struct EngineRegistry final : message_center::PacketRegistry {
  explicit EngineRegistry(engine::Engine& e) : engine(e) {}
  void RegisterMsg(const std::string& areaName, uint64_t packetId, message_center::PacketHandler handler) override {
    engine.RegisterMsg(areaName, packetId, std::move(handler));
  }
  engine::Engine& engine;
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
  message_center::Channel& Channel() { return *channel_; }
  AreaBroadcast& Broadcast() { return broadcast_; }
  // The virtual-node centre; null when a stand-in replaced it.
  virtual_node::manager::VnodeCenter* Vc() { return Vc_ ? Vc_->Centre() : nullptr; }
  addr_manager::AddrManager& AddrManager() { return *addrManager_; }
  utils::BackoffTimerChan& FindNearNodeTimer() { return *findNearNodeTimer_; }
  int16_t ConnLimitType() const { return connLimitType_.load(); }
  bool VnodeCentreClosed() const { return vnodeCentreClosed_.load(); }
  // Open and close the virtual nodes: the centre and the manager together.
  void OpenVnode();
  void CloseVnode();
  // The area's message-cache store; the area closes it on Destroy. The
  // first store set turns the broadcast on over it.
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

  // ---- near-node discovery and the rings (bound by RegisterCoreMsg) ----
  void GetNearSuperAddr(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  void GetNearSuperAddr_recv(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  void GetNearConnectVnode(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  void DelVnodeInSelf(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  void MulticastVnodeOffline_recv(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  void checkVnodeAddrOnline(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  void MulticastSendVnode_recv(engine::Controller* c, const engine::Packet& p, message_center::Message& m);

  // The transports the ring dials through; start-up sets them. A dial
  // through a missing one fails with kErrNoTransport.
  struct Transports {
    engine::TcpTransport* tcp = nullptr;
    engine::QuicTransport* quic = nullptr;
    engine::WsTransport* ws = nullptr;
  };
  void SetTransports(Transports t);
  // 1 TCP, 2 QUIC, 4 WebSocket, 255 all.
  void SetConnLimitType(int16_t mask) { connLimitType_.store(mask); }

  // Merges a 113 answer into the ring, then asks sender for its virtual
  // nodes.
  void recvNearLogicNodes(const std::optional<std::string>& content, const nodestore::address::AddressNet& sender);
  // Merges a 115 answer into the rings of every own virtual node.
  void recvNearVnodes(const std::optional<std::string>& content, const nodestore::Node& peer);
  // (ring additions, routing-table additions); closes the sessions no longer
  // wanted by either.
  std::pair<nodestore::AddressSet, nodestore::AddressSet> recvSuperNodes(
      const std::vector<nodestore::NodePtr>& newNodes);
  void connectSuperNodes(const std::vector<nodestore::NodePtr>& newNodes, const nodestore::AddressSet& oneByOneAddIds,
                         const nodestore::AddressSet& kadAddIds);

  // ---- the ring of direct neighbours ----
  void oneByoneRecvNode(const nodestore::Node& candidate);
  void onebyoneRecvNodeHeadTail(const nodestore::Node& candidate);
  void delMoreSess(const std::vector<engine::SessionPtr>& sessions, bool up);
  // (addIds, removeIds).
  std::pair<nodestore::AddressSet, nodestore::AddressSet> CheckOneByOneRecvNodes(
      const std::vector<nodestore::NodePtr>& list);
  void oneByoneRecvNodes(const nodestore::NodePtr& newNode, bool oneByoneNeed, bool kadNeed);
  void closeSessions(const nodestore::AddressSet& ids);
  utils::Status connNetByMethod(const std::string& ip, uint32_t quicPort, uint32_t tcpPort, uint32_t wsPort,
                                bool powerful, const std::string& onlyAddOneSess);

  // ---- the rings of the own virtual nodes ----
  // Records dropped from a ring during one merge, by owner; the last one
  // for an owner wins. Shared by the merge tasks of one answer.
  class DroppedVnodes {
   public:
    void Put(const virtual_node::VnodeinfoS& v);
    std::unordered_map<std::string, virtual_node::VnodeinfoS> Take();

   private:
    std::mutex mu_;
    std::unordered_map<std::string, virtual_node::VnodeinfoS> m_;  // guarded by mu_
  };
  void recvVnodeHandler(const std::vector<virtual_node::VnodeinfoS>& vnodeinfos, virtual_node::Vnode& mVode,
                        DroppedVnodes& dm);
  void recvVnodeHeadTailHandler(const std::vector<virtual_node::VnodeinfoS>& vnodeinfos, virtual_node::Vnode& mVode,
                                DroppedVnodes& dm);
  // The caller holds mVode's ring lock exclusively.
  void oneByoneRecvVnode(virtual_node::Vnode& mVode, DroppedVnodes& dm, const virtual_node::VnodeinfoS& vi);
  void onebyoneRecvVnodeHeadTail(virtual_node::Vnode& mVode, DroppedVnodes& dm, const virtual_node::VnodeinfoS& vi);
  void delMoreVnode(virtual_node::Vnode& mVode, DroppedVnodes& dm);
  // Takes the chosen records off both ring tables into dm.
  static void DropVnodes(virtual_node::Vnode& mVode, DroppedVnodes& dm, const RingChoice& choice,
                         const std::vector<virtual_node::VnodeinfoS>& sortedUp,
                         const std::vector<virtual_node::VnodeinfoS>& sortedDown);

  // ---- super-node synchronisation (bound by RegisterCoreMsg) ----
  void SyncNodeHandle(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  void GetSyncHashHandle(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  void GetSuperNodesHandle(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  void SyncOnlineNodeHandle(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  void SyncOfflineNodeHandle(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  void GetClientSuperNodesHandle(engine::Controller* c, const engine::Packet& p, message_center::Message& m);

  // The routing-failure answer goes out through the area's sends.
  utils::Status SendP2pMsgEX(uint64_t msgId, const std::string& recvId, const std::string& recvSuperId,
                             std::string_view content, std::string_view hash) override;

  // The handler bound to a core id by this area, null when it has none
  // yet (the id is specified with another part of the area).
  message_center::MsgHandler CoreHandler(uint64_t id);

  // ---- proxy records (made with the area) ----
  proxy_rec::ProxyData& ProxyData() { return *ProxyData_; }
  proxy_rec::ProxyDetailInfo& ProxyDetail() { return *ProxyDetail_; }
  proxy_rec::ProxyCache& ProxyCache() { return *ProxyCache_; }
  void MulticastOffline_recv(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  void syncProxyRec(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  void getAddrProxy(engine::Controller* c, const engine::Packet& p, message_center::Message& m);

  // ---- settings and queries ----
  // The proxy node's address once a connection to it is made; empty before.
  // Read by every send while the binding may change: a snapshot.
  nodestore::address::AddressNet GodID() const;
  void SetGodID(nodestore::address::AddressNet id);
  nodestore::address::AddressNet GetNetId() const { return NodeManager_->SelfId(); }
  nodestore::address::AddressNet GetVnodeId() const;
  nodestore::IdInfo GetIdInfo() const;
  nodestore::Node GetNodeSelf() const;
  std::shared_ptr<utils::LevelDB> GetLevelDB();
  std::vector<nodestore::address::AddressNet> GetNetworkInfo() const { return NodeManager_->GetLogicNodes(); }
  bool CheckRepeatHash(std::string_view hash) { return MessageCenter_->CheckRepeatHash(hash); }
  void SetDiscoverPeer(const std::vector<std::string>& hosts);
  void SetLeveldbPath(std::string path);
  std::string LeveldbPath();
  void SetPhoneNode() { NodeManager_->NodeSelf()->IsApp = true; }
  void SetNetTypeToTest() { NodeManager_->SetNetType(1); }
  bool CheckSupportTcpConn() const { return (ConnLimitType() & config::CONN_TYPE_TCP) != 0; }
  bool CheckSupportQuicConn() const { return (ConnLimitType() & config::CONN_TYPE_QUIC) != 0; }
  bool CheckSupportWsConn() const { return (ConnLimitType() & config::CONN_TYPE_WS) != 0; }
  bool CheckOnlyWsConn() const { return ConnLimitType() == config::CONN_TYPE_WS; }
  bool CheckOnline() const { return !SessionEngine_.GetAllSession(AreaName_).empty(); }
  // No session to a super node left (app nodes behind this one do not
  // count): cut off, so it dials its entries again.
  bool LeftNetwork() const;
  bool AddWhiteList(const nodestore::address::AddressNet& id) { return NodeManager_->AddWhiteList(id); }
  bool RemoveWhiteList(const nodestore::address::AddressNet& id) { return NodeManager_->DelWhiteList(id); }
  bool SetLocalVersion(uint32_t version);
  std::string GetMachineID() const { return NodeManager_->GetMachineID(); }
  std::string GetDevName() const { return NodeManager_->GetDevName(); }
  int64_t GetConnVer() const { return NodeManager_->GetConnVer(); }
  bool SetMachineID(const std::string& machineID);
  // Cut to MaxDevNameLen bytes at a character boundary.
  bool SetDevName(const std::string& devName);
  std::pair<int64_t, utils::Status> SetConnVer(int64_t connVer);
  bool SetP2pConnType(const std::string& connType);
  bool AddSuperAddrWhiteList(const std::string& ip, uint16_t port, const std::string& id);
  bool RemoveSuperAddrWhiteList(const std::string& id);
  void DelSelfVnodeByAddress(const nodestore::address::AddressNet& addr);
  // Closes every session of the area; it may connect again.
  void CloseNet();

  // ---- the proxy ("god") node and white-list connections ----
  // The white-list and proxy dials use the ring's transports (SetTransports).
  // (success, the god node's Base58 address, connected). Before any
  // connection the binding is only recorded: (true, "", false).
  std::tuple<bool, std::string, bool> SetAreaGodAddrWithConnRes(const std::string& strIp, int64_t port);
  std::pair<bool, std::string> SetAreaGodAddr(const std::string& ip, int64_t port);
  // Dials QUIC, then TCP (each when allowed), WebSocket only in WebSocket-only
  // mode; the peer is white-listed and its connection run. The peer's
  // address, or its session; none when every dial failed.
  std::optional<nodestore::address::AddressNet> AddAddrWhiteList(const std::string& ip, uint16_t port);
  engine::SessionPtr AddAddrWhiteListWithSessIndexBack(const std::string& ip, uint16_t port, bool isWssConn);
  utils::Result<engine::SessionPtr> AddConnect(const std::string& ip, uint16_t port);

  // ---- address searches ----
  using AddrResult = utils::Result<std::optional<nodestore::address::AddressNet>>;
  using AddrsResult = utils::Result<std::vector<nodestore::address::AddressNet>>;
  AddrResult SearchNetAddr(const nodestore::address::AddressNet& id);
  AddrsResult SearchNetAddrWithNum(const nodestore::address::AddressNet& id, uint16_t count);
  AddrsResult SearchNetAddrOneByOne(const nodestore::address::AddressNet& id, uint16_t count) {
    return SearchNetAddrWithNum(id, count);
  }
  AddrResult SearchNetAddrProxy(const nodestore::address::AddressNet& id, const std::string& recvProxyId,
                                const std::string& senderProxyId);
  AddrsResult SearchNetAddrWithNumProxy(const nodestore::address::AddressNet& id, const std::string& recvProxyId,
                                        const std::string& senderProxyId, uint16_t count);
  AddrsResult SearchNetAddrOneByOneProxy(const nodestore::address::AddressNet& id, const std::string& recvProxyId,
                                         const std::string& senderProxyId, uint16_t count) {
    return SearchNetAddrWithNumProxy(id, recvProxyId, senderProxyId, count);
  }
  // The virtual-node search of the virtual-node centre (through the area's
  // messaging).
  AddrResult SearchNetAddrVnode(const std::string& vid) { return SearchNetAddrVnodeProxy(vid, "", ""); }
  AddrResult SearchNetAddrVnodeProxy(const std::string& vid, const std::string& recvProxyId,
                                     const std::string& senderProxyId);

  // ---- proxy-aware sends ----
  utils::Result<std::vector<proxy_rec::ProxyInfo>> GetAddrProxy(const nodestore::address::AddressNet& recvid,
                                                                 const std::string& recvMachineId);
  bool CheckProxyClientIsOnline(const nodestore::address::AddressNet& nodeId, const std::string& machineID);
  std::vector<ResMsgErr> SendP2pMsgAuto(uint64_t msgid, const std::string& recvid, const std::string& machineID,
                                        std::string_view content, bool isSuperRecv);
  std::vector<ResBsErr> SendP2pMsgAutoWaitRequest(uint64_t msgid, const std::string& recvid,
                                                  const std::string& machineID, std::string_view content,
                                                  std::chrono::nanoseconds timeout, bool isSuperRecv);
  std::vector<ResMsgErr> SendP2pMsgHEAuto(uint64_t msgid, const std::string& recvid, const std::string& machineID,
                                          std::string_view content, bool isSuperRecv);
  std::vector<ResBsErr> SendP2pMsgHEAutoWaitRequest(uint64_t msgid, const std::string& recvid,
                                                    const std::string& machineID, std::string_view content,
                                                    std::chrono::nanoseconds timeout, bool isSuperRecv);
  std::vector<ResSimpleMsgErr> SendVnodeP2pMsgHEAuto(uint64_t msgid, const std::string& sendVnodeid,
                                                     const std::string& recvVnodeid, const std::string& recvNodeId,
                                                     const std::string& machineID, std::string_view content,
                                                     bool isSuperRecv);
  std::vector<ResSimpleBsErr> SendVnodeP2pMsgHEAutoWaitRequest(uint64_t msgid, const std::string& sendVnodeid,
                                                               const std::string& recvVnodeid,
                                                               const std::string& recvNId,
                                                               const std::string& machineID, std::string_view content,
                                                               std::chrono::nanoseconds timeout, bool isSuperRecv);
  utils::Result<message_center::Message> SendSearchSuperMsgAuto(uint64_t msgid, const std::string& recvid,
                                                                std::string_view content);
  utils::Result<std::optional<std::string>> SendSearchSuperMsgAutoWaitRequest(uint64_t msgid,
                                                                              const std::string& recvid,
                                                                              std::string_view content,
                                                                              std::chrono::nanoseconds timeout);
  utils::Result<message_center::Message> SendVnodeSearchMsgAuto(uint64_t msgid, const std::string& sendVnodeid,
                                                                const std::string& recvVnodeid,
                                                                std::string_view content);
  utils::Result<std::optional<std::string>> SendVnodeSearchMsgAutoWaitRequest(uint64_t msgid,
                                                                              const std::string& sendVnodeid,
                                                                              const std::string& recvVnodeid,
                                                                              std::string_view content,
                                                                              std::chrono::nanoseconds timeout);
  AddrResult SearchNetAddrAuto(const nodestore::address::AddressNet& id);
  AddrsResult SearchNetAddrWithNumAuto(const nodestore::address::AddressNet& id, uint16_t count);
  AddrsResult SearchNetAddrOneByOneAuto(const nodestore::address::AddressNet& id, uint16_t count) {
    return SearchNetAddrWithNumAuto(id, count);
  }
  AddrResult SearchNetAddrVnodeAuto(const std::string& vid) { return SearchNetAddrVnodeProxy(vid, "", GodID()); }
  AddrResult SearchVnodeIdAuto(const std::string& vid) { return SearchNetAddrVnodeAuto(vid); }
  utils::Result<std::vector<virtual_node::Vnodeinfo>> SearchVnodeIdOnebyoneAuto(const std::string& vid,
                                                                                uint16_t count);
  // The encrypted point-to-point channel the HE forms seal with.
  message_center::Channel& HeChannel() { return *channel_; }

  // ---- start-up and joining ----
  // The area on a shared context, with the listeners its own record asks
  // for (none for an app node); the transports must be set first.
  utils::Status StartUPGlobal(bool isFirst, global::Global& g, const std::string& addr, uint16_t port);
  utils::Status StartUPGlobalWs(bool isFirst, global::Global& g, const std::string& addr, uint16_t port);
  bool StartGlobalEngine(global::Global& g);
  // The area with a store and listeners of its own (every family its own
  // record asks for) and the super white nodes' tasks.
  utils::Status StartUP(bool isFirst, const std::string& addr, uint16_t port);
  // Also the WebSocket ports and the secure listener's certificate and key
  // files, which must exist and hold kMinCertFileSize bytes at least.
  utils::Status StartUPWithWs(bool isFirst, const std::string& addr, uint16_t port, uint16_t wsPort,
                              uint16_t wssPort, const std::string& certFile, const std::string& keyFile);
  // True when every listener asked for opened.
  bool StartEngine();
  void registerHandler();
  bool startUp();
  bool syncConnectNet(const std::vector<std::string>& addrs);
  std::pair<bool, utils::Status> connectNet(const std::string& host, uint16_t port, bool secure);
  // Dials the stored addresses with a back-off while this node is out of
  // the network; with now, the running loop's back-off starts again and its
  // next dial goes at once.
  void reConnect(std::stop_token stop, bool now = true);
  // Starts a reconnect loop (or another pass of the running one) when this
  // node is out of the network.
  void ReconnectIfLeft();
  // The steps of the reconnect back-off.
  static std::vector<std::chrono::nanoseconds> ReconnectSteps();
  bool IsReconnecting();

  // Releases the port mappings recorded at the gateway.
  static void ShutdownCallback();

  // ---- connection callbacks ----
  utils::Status serverNewConnCallback(const engine::SessionPtr& s, const nodestore::NodePtr& node);
  utils::Status clientNewConnCallback(const engine::SessionPtr& s, const nodestore::NodePtr& node);
  void closeConnCallback(const engine::SessionPtr& s);
  // Application callbacks: (peer address, machine id, device name, connection
  // version); each runs in a task of its own.
  using ConnCallback = std::function<void(const nodestore::address::AddressNet&, const std::string&,
                                          const std::string&, int64_t)>;
  void AddNewConnCallback(ConnCallback f);
  void AddClosedConnCallback(ConnCallback f);
  void AddBeenGodAddrCallback(ConnCallback f);

  // ---- discovery convergence and offline subscriptions ----
  bool CheckAutonomyFinish();
  void ResetAutonomyFinish() { autonomyFinishChan_->Clear(); }
  void WaitAutonomyFinishVnode() { Vm_->WaitAutonomyFinish(); }
  std::pair<uint64_t, std::shared_ptr<utils::OneSlot<bool>>> RegistNodeOfflineC();
  void DeleteNodeOfflineC(uint64_t id);
  size_t NodeOfflineCCount() const;
  bool CheckOneByOneNeedNode(const nodestore::address::AddressNet& id);
  void saveLogicNodeIP();
  void sendOnlineMulticast();
  // Online: a connection was admitted and the area has not left since.
  bool IsOnlineLatched() const { return isOnline_.IsSet(); }

  // ---- housekeeping and the address search ----
  void searchNetAddr(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  void searchNetAddrRecv(engine::Controller* c, const engine::Packet& p, message_center::Message& m);
  // One tick of the broadcast-cache ageing (every 30 min in the task).
  void cleanDataOnce(std::stop_token stop);
  void OffLineNode(const std::string& b58);
  // The super white nodes' checks: one pass per 3 s of every other white
  // node's hash for this node; white-list connections every 8 s. Neither is
  // started for an area on a shared context.
  void SyncMonitor(std::stop_token stop);
  void TimingMonitorFunc(const std::string& whiteId);
  void initSuperWhiteAddrs();
  void LoopCheckConnSuperWhiteAddr(std::stop_token stop);

 private:
  Area(std::string areaName, global::Global& g);

  // What the bound handlers reach the area through: they hold no reference
  // to the area itself, so the area never ends inside one of its handlers;
  // its destructor closes the gate and waits for the calls in progress.
  struct HandlerGate {
    // The area, counted as in a call until Leave; null (and not counted)
    // once it is going.
    Area* Enter();
    void Leave();
    std::mutex mu;
    std::condition_variable cv;
    Area* area = nullptr;  // guarded by mu; null once the area goes
    int inflight = 0;      // guarded by mu
  };
  // Leaves the gate at the end of a call.
  struct GateCall {
    HandlerGate& gate;
    ~GateCall() { gate.Leave(); }
  };
  const std::shared_ptr<HandlerGate> gate_ = std::make_shared<HandlerGate>();

  const std::string AreaName_;
  std::shared_ptr<keystore::adapter::KeystoreInterface> Keystore_;
  // Shared with the handshake, which may finish after the area.
  std::shared_ptr<nodestore::NodeManager> NodeManager_;
  engine::Engine& SessionEngine_;
  std::stop_source contextRoot_;
  std::unique_ptr<virtual_node::VnodeManager> Vm_;
  std::unique_ptr<message_center::Routing> routing_;
  std::unique_ptr<message_center::ManagerVnodeLookup> lookup_;
  message_center::GlobalReplyWaits waits_;
  std::unique_ptr<message_center::Sends> sends_;
  std::shared_ptr<message_center::MessageCenter> MessageCenter_;
  std::shared_ptr<message_center::Channel> channel_;
  AreaBroadcast broadcast_;
  message_center::MulticastSettings multicastSettings_;
  std::unique_ptr<message_center::AreaMessaging> messaging_;
  std::unique_ptr<VnodeCentre> Vc_;
  std::atomic<bool> vnodeCentreClosed_{false};

  utils::OneSlot<bool> nodeOffline_;
  utils::Latch isOnline_;
  std::mutex reconnLock_;
  bool isReconn_ = false;                                // guarded by reconnLock_
  // A reconnect asked for while the loop ran: it passes once more before it
  // ends, since it may have seen the network before the change that asked.
  bool reconnAgain_ = false;                             // guarded by reconnLock_
  std::unique_ptr<utils::BackoffTimerChan> reConnTimer_;  // guarded by reconnLock_
  std::atomic<bool> destroy_{false};
  std::unique_ptr<utils::BackoffTimerChan> findNearNodeTimer_;
  // Its own lock stands in for the close lock; shared with the virtual nodes.
  const std::shared_ptr<ConvergedLatch> autonomyFinishChan_ = std::make_shared<ConvergedLatch>();
  std::string leveldbPath_;
  std::shared_mutex lockNewConnCallback_;
  std::mutex storeMu_;
  std::shared_ptr<utils::LevelDB> levelDB_;  // guarded by storeMu_
  // The store under the broadcast, kept until the broadcast is gone.
  std::shared_ptr<utils::LevelDB> broadcastStore_;  // guarded by storeMu_
  std::unique_ptr<addr_manager::AddrManager> addrManager_;

  mutable std::mutex godMu_;
  std::string GodHost_;   // guarded by godMu_
  std::string GodHost2_;  // guarded by godMu_
  std::function<void(const nodestore::Node&)> nodeOnlineDeal_;  // guarded by godMu_
  std::mutex setGodHostLock_;
  std::atomic<int16_t> connLimitType_{255};

  std::once_flag destroyOnce_;

  // ---- start-up state ----
  // The area's background tasks, counted so the area outlives them.
  struct TaskCount {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;  // guarded by mu
  };
  const std::shared_ptr<TaskCount> tasks_ = std::make_shared<TaskCount>();
  void Go(std::function<void()> f);
  void WaitTasks();
  // own: the area's own start, which adds the white nodes' tasks.
  void StartTasks(std::stop_token stop, bool own);
  utils::Status StartOwn(bool isFirst, const std::string& addr, uint16_t port);
  // With g, families the process has open are skipped and the opened ones
  // recorded there (the result: whether the last attempted opened);
  // without, false at the first family that opens at no port.
  bool OpenListeners(global::Global* g);
  utils::Status OpenStore(global::Global* g);
  utils::Status StartArea(bool isFirst, global::Global& g, const std::string& addr, uint16_t port, bool joinFirst);
  bool ownsStore_ = true;  // guarded by storeMu_; false for the context's shared store
  void RegisterConnHooks();
  std::shared_ptr<Auth> auth_;
  std::mutex connectingMu_;
  std::unordered_set<std::string> connecting_;  // guarded by connectingMu_
  std::unordered_set<std::string> selfAddrs_;   // guarded by connectingMu_
  mutable std::mutex callbacksMu_;
  std::vector<ConnCallback> newConnCallbacks_;     // guarded by callbacksMu_
  std::vector<ConnCallback> closedCallbacks_;      // guarded by callbacksMu_
  std::vector<ConnCallback> beenGodCallbacks_;     // guarded by callbacksMu_
  void RunCallbacks(const std::vector<ConnCallback>& list, const nodestore::address::AddressNet& id,
                    const std::string& machine, const std::string& dev, int64_t ver);
  std::vector<ConnCallback> CallbacksOf(const std::vector<ConnCallback>& list) const;
  // Takes the node's other sessions of s's machine out of the tables and
  // returns them, for the caller to close once lockNewConnCallback_ is free.
  std::vector<engine::SessionPtr> removeOldConn(const engine::SessionPtr& s, const nodestore::Node& node);
  void ProxiedInbound(const engine::SessionPtr& s, nodestore::Node& node);
  mutable std::mutex offlineMu_;
  std::map<uint64_t, std::shared_ptr<utils::OneSlot<bool>>> registeringOffline_;  // guarded by offlineMu_
  std::mutex offlineServersMu_;
  std::map<std::string, nodestore::NodePtr> offlineServerInfoes_;  // guarded by offlineServersMu_
  // The discovery task and its helpers.
  void getNearSuperIP(std::stop_token stop);
  // What the discovery loop keeps of the super-node list across passes.
  struct SuperNodesState {
    std::vector<nodestore::NodePtr> lastSuperNodes;
    uint64_t lastSuperNodeHash = 0;
    bool filed = false;
    nodestore::AddressSet onebyoneIDs;
    nodestore::AddressSet kadIDs;
  };
  // One pass of the super-node branch: the list from this node or from a
  // white node, filed and connected; the pass value for the count.
  int superNodesPass(SuperNodesState& st);
  void ManagerNodeOfflineC(std::stop_token stop);
  // Signals and removes every offline registration.
  void NotifyNodeOfflineAll();
  void SendNearLogicSuperIP(std::stop_token stop);

  // ---- proxy records ----
  // The proxy side's network: the save-node search and the push of 300.
  struct ProxyNetOfArea final : proxy_rec::ProxyNet {
    explicit ProxyNetOfArea(message_center::Sends& s) : sends(s) {}
    utils::Result<std::vector<nodestore::address::AddressNet>> SearchNearNodes(
        const nodestore::address::AddressNet& id, uint16_t count) override;
    void SendSyncProxy(const nodestore::address::AddressNet& recv, std::string_view content) override;
    message_center::Sends& sends;
  };
  std::unique_ptr<ProxyNetOfArea> proxyNet_;
  std::shared_ptr<addr_manager::Resolver> resolver_;
  // The first allowed transport that connects and yields the peer's record.
  struct Joined {
    engine::SessionPtr session;
    nodestore::NodePtr node;
  };
  std::optional<Joined> JoinWhiteListed(const std::string& ip, uint16_t port, bool isWssConn);
  std::unique_ptr<proxy_rec::ProxyData> ProxyData_;
  std::unique_ptr<proxy_rec::ProxyDetailInfo> ProxyDetail_;
  std::unique_ptr<proxy_rec::ProxyCache> ProxyCache_;
  // A plain lock rather than an atomic shared pointer: the library's lock
  // bit inside that pointer is invisible to the thread sanitizer.
  mutable std::mutex godIdMu_;
  nodestore::address::AddressNet GodID_;  // guarded by godIdMu_
  // Makes the proxy records (creation's last step).
  void MakeProxyRecords();
  // One send through each proxy in parallel (or once), one result each.
  template <typename R, typename Send>
  std::vector<R> SendThroughProxies(const std::string& recvid, const std::string& machineID, bool isSuperRecv,
                                    bool perMachine, Send send);

  // The ring's dials and merges.
  // Runs f on the pool as one of the area's handler calls, so that the
  // area waits for it before it goes; nothing runs once it is going.
  void GoGuarded(std::function<void(Area&)> f);
  // One dial attempt guarded by the connecting set; false when the address
  // text was being worked on already.
  bool TryConnecting(const std::string& text);
  void DoneConnecting(const std::string& text);
  // Drops a ring session: a logic node or one an own virtual node needs
  // only leaves the ring lists named; the others are removed and closed.
  void DropRingSession(const engine::SessionPtr& s, bool fromUp, bool fromDown);
  // Files the first held session of id on the ring side it belongs to.
  void FileRingSession(const engine::SessionPtr& s, const nodestore::address::AddressNet& id);
  // The dial of step 9 of both admissions, then the super-peer update.
  bool DialRingCandidate(const nodestore::Node& candidate, bool oneByoneNeed, bool kadNeed);
  void UpdateSuperPeer();
  static size_t RingSize();
  Transports CurrentTransports();
  utils::Result<engine::SessionPtr> DialQuic(const std::string& ip, uint32_t port, const std::string& label);
  utils::Result<engine::SessionPtr> DialTcp(const std::string& ip, uint32_t port, const std::string& label);
  utils::Result<engine::SessionPtr> DialWs(const std::string& ip, uint32_t port, const std::string& label);
  // A guarded attempt on addr:port: none when the text was taken.
  std::optional<utils::Result<engine::SessionPtr>> GuardedDial(
      const std::string& addr, uint64_t port,
      utils::Result<engine::SessionPtr> (Area::*dial)(const std::string&, uint32_t, const std::string&));
  bool ProxySessionHeld() const;
  void AnswerEmpty(const message_center::Message& m);
  std::optional<virtual_node::Vnodeinfo> StoredVnodeRecord(const virtual_node::AddressNetExtend& vid) const;

  mutable std::mutex transportsMu_;
  Transports transports_;  // guarded by transportsMu_
};

}  // namespace rive2duraz
