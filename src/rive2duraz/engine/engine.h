// The overlay transport of the process: one `Engine` carries every overlay
// connection of every area. This is its core: the per-area registry
// (handshake object, callbacks, proxy, area version), the engine-wide
// only-connect and block sets, connecting markers, the sorted-session cache,
// the packet router with its interceptors, the sessions' `ControllerImpl`,
// the session store and `Destroy`.
//
// `Engine` is safe to share between threads. Locks: `area_link_lock_` over
// the per-area tables, the router's own lock and the store's own lock; the
// close callbacks, sets, caches and listener slots have a mutex each. Only
// `Destroy` nests them: `area_link_lock_`, then the close-callback, router
// and listener locks, which are leaves (nothing is called under them). No
// engine lock is held while sessions close or callbacks run.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rive2duraz/engine/auth.h"
#include "rive2duraz/engine/net/handshake_slots.h"
#include "rive2duraz/engine/net/listener.h"
#include "rive2duraz/engine/router.h"
#include "rive2duraz/engine/session.h"
#include "rive2duraz/engine/session_store.h"
#include "rive2duraz/nodestore/address/address.h"
#include "utils/clock.h"
#include "utils/error.h"
#include "utils/thread_annotations.h"

namespace rive2duraz::engine {

inline const utils::Error& Error_different_netid = ::utils::ErrorConstant("netid different");
inline const utils::Error& Error_node_connecting = ::utils::ErrorConstant("Node is connnecting");
inline const utils::Error& Error_node_unwanted = ::utils::ErrorConstant("node unwante");
// A dialled link whose remote address has no port, or a port that is no number.
inline const utils::Error& kErrMissingPort = ::utils::ErrorConstant("missing port in address");
inline const utils::Error& kErrInvalidPort = ::utils::ErrorConstant("invalid port in address");

// The one-byte answer of the area check.
inline constexpr uint8_t AreaNameResult_same = 1;
inline constexpr uint8_t AreaNameResult_different = 2;

// How long a connecting marker outlives the new-connection callback.
inline constexpr std::chrono::nanoseconds kConnectingDeleteDelay = std::chrono::seconds(2);

// Inbound TCP, WebSocket and QUIC handshakes in progress, counted by host
// (see HandshakeSlots); past a cap the connection closes at once. A running
// handshake holds a pool thread, so the pool threads all handshakes of an
// engine hold at once are at most the total here. A TCP connection that has
// sent nothing yet, or a QUIC one whose stream has not, waits on the I/O
// threads and holds no thread; its own, larger caps bound the connections
// one host can keep waiting.
inline constexpr HandshakeSlots::Limits kInboundHandshakeLimits{64, 16};
inline constexpr HandshakeSlots::Limits kInboundWaitLimits{4096, 256};

// A peer's raw address.
using AddressNet = nodestore::address::AddressNet;
using nodestore::address::B58String;

using ServerNewConnCallback = std::function<utils::Status(const SessionPtr&, const std::any& params)>;
using ClientNewConnCallback = std::function<utils::Status(const SessionPtr&, const std::any& params)>;
using CloseCallback = std::function<void(const SessionPtr&)>;
using VersionCallback = std::function<utils::Status(const SessionPtr&, uint32_t version)>;

struct GodAddrInfo {
  std::string areaName;
  std::string godIp;
  uint16_t godPort = 0;
};

// The engine's own work in flight (accept loops, handshakes, delayed marker
// removal, callbacks, the sessions' timers, reads and handler tasks), so
// that a shutdown can wait for exactly that. Shared with the sessions and
// tasks, which may hold it a moment longer than the engine lives. Safe to
// share between threads.
class EngineTasks : public std::enable_shared_from_this<EngineTasks> {
 public:
  // Held while a piece of the engine's work runs (or waits in the pool);
  // empty once the engine shuts down, and the work is then dropped.
  using Token = std::shared_ptr<void>;
  Token Enter();
  // Refuses new work from now on.
  void Close();
  // Close, then waits until no work is in flight. Never from inside the
  // engine's own work.
  void CloseAndWait();
  bool Closed() const;
  size_t InFlight() const;

 private:
  mutable utils::Mutex mu_;
  std::condition_variable idle_cv_;
  size_t inside_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

class Engine {
 public:
  struct Options {
    utils::Clock* clock = nullptr;  // DelyDeleteConnecting sleeps on it; null: real
    std::chrono::nanoseconds connecting_delete_delay = kConnectingDeleteDelay;
  };

  // name: the node's own address as Base58 text.
  explicit Engine(std::string name) : Engine(std::move(name), Options{}) {}
  Engine(std::string name, Options options);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const std::string& GetName() const { return name_; }
  // Unique among the engines of the process, for names that session
  // indexes alone would share between engines.
  uint64_t Serial() const { return serial_; }

  // Per-area registry. Empty names and missing objects are ignored; a
  // getter gives an empty value (null, no callback, nullopt) for an area
  // without one.
  void AddAuth(std::shared_ptr<Auth> auth);
  std::shared_ptr<Auth> GetAuth(const std::string& areaName) const;
  void SetCloseCallback(const std::string& areaName, CloseCallback cb);
  CloseCallback GetCloseCallback(const std::string& areaName) const;
  void SetServerConnCallback(const std::string& areaName, ServerNewConnCallback cb);
  ServerNewConnCallback GetServerConnCallback(const std::string& areaName) const;
  void SetClientConnCallback(const std::string& areaName, ClientNewConnCallback cb);
  ClientNewConnCallback GetClientConnCallback(const std::string& areaName) const;
  void SetVersionCallback(const std::string& areaName, VersionCallback cb);
  VersionCallback GetVersionCallback(const std::string& areaName) const;
  void SetAreaVersion(const std::string& areaName, uint32_t version);
  std::optional<uint32_t> GetAreaVersion(const std::string& areaName) const;
  void SetGodAddr(const std::string& areaName, const std::string& ip, uint16_t port);
  // Empty ip and port 0 when the area has no proxy.
  std::pair<std::string, uint16_t> GetGodAddr(const std::string& areaName) const;
  // Closes the area's sessions and removes the area; the last area's
  // removal also suspends the engine and closes its listeners.
  void Destroy(const std::string& areaName);

  // Engine-wide sets: endpoints "ip:port" and Base58 addresses.
  void AddOnlyConnect(const std::vector<std::string>& endpoints);
  size_t GetOnlyConnectNum() const;
  bool IsOnlyConnect(const std::string& endpoint) const;
  void AddBlockAddress(const std::vector<std::string>& addresses);
  size_t GetBlockAddressNum() const;
  bool IsBlockAddress(const std::string& address) const;
  std::vector<std::string> ListBlockAddress() const;
  void DeleteBlockAddress(const std::vector<std::string>& addresses);

  // Connecting markers: peer address "_" machine id.
  bool LoadOrStoreConnecting(const std::string& marker);  // true when already present
  bool CheckConnecting(const std::string& marker) const;
  void StoreConnecting(const std::string& marker);
  void DeleteConnecting(const std::string& marker);
  // Waits 2 s in the calling task, then removes the marker.
  void DelyDeleteConnecting(const std::string& marker);

  // Sorted-session cache; it only grows. An empty list is never kept, so
  // empty means none.
  void SetSortSessionByKey(const std::string& key, std::vector<AddressNet> list);
  std::vector<AddressNet> GetSortSessionByKey(const std::string& key) const;

  // Routing.
  void RegisterMsg(const std::string& areaName, uint64_t msgID, MsgHandler handler);
  Router& router() { return router_; }
  // The router's interceptors.
  void AddInterceptor(std::shared_ptr<Interceptor> i) { router_.AddInterceptor(std::move(i)); }
  std::vector<std::shared_ptr<Interceptor>> getInterceptors() const { return router_.getInterceptors(); }

  // Sessions and neighbours.
  // True when this node's number (its decoded name) exceeds the peer's.
  bool CompareAddressNet(const AddressNet& peer) const;
  std::vector<std::string> GetAllDownUp(const std::string& areaName) const;
  bool IsNodeUpdownSess(const std::string& areaName, const AddressNet& address) const;
  bool CheckInSessionByIndex(const Session& s) const { return store_.checkInSessionByIndex(s); }
  SessionStore& sessionStore() { return store_; }
  SessionPtr GetSession(const std::string& areaName, const std::string& name) const {
    return store_.getSession(areaName, name);
  }
  std::vector<SessionPtr> GetSessionAll(const std::string& areaName, const std::string& name) const {
    return store_.getSessionAll(areaName, name);
  }
  void RemoveSession(const std::string& areaName, const Session& s) { store_.removeSession(areaName, s); }
  void RemoveCustomSession(const Session& s) { store_.removeCustomSession(s); }
  std::vector<SessionPtr> GetAllSession(const std::string& areaName) const { return store_.getAllSession(areaName); }
  void AddUpSession(const std::string& areaName, const SessionPtr& s) { store_.addUpSession(areaName, s); }
  void AddDownSession(const std::string& areaName, const SessionPtr& s) { store_.addDownSession(areaName, s); }
  std::vector<SessionPtr> GetAllUpSession(const std::string& areaName) const {
    return store_.getAllUpSession(areaName);
  }
  std::vector<SessionPtr> GetAllDownSession(const std::string& areaName) const {
    return store_.getAllDownSession(areaName);
  }
  void DelNodeDownSession(const std::string& areaName, const Session& s) { store_.delNodeDownSession(areaName, s); }
  void DelNodeUpSession(const std::string& areaName, const Session& s) { store_.delNodeUpSession(areaName, s); }
  int64_t GetSessionCnt(const std::string& areaName) const { return store_.getSessionCnt(areaName); }

  // Listeners, filled by the listen operations.
  std::pair<std::string, uint16_t> GetTcpHost() const;
  // accept_loop restarts accepting on lis (used by Recovery).
  void SetTcpListener(std::shared_ptr<Listener> lis, std::string host, uint16_t port,
                      std::function<void()> accept_loop);
  // The accept loop of the TCP listener held; empty when there is none.
  std::function<void()> TcpAcceptLoop() const;
  void SetQuicListener(std::shared_ptr<Listener> lis, uint16_t port);
  // The plain and the secure WebSocket listener share one slot.
  void SetWsListener(std::shared_ptr<Listener> lis, std::string host, uint16_t port, bool secure);
  std::pair<uint16_t, uint16_t> GetWsPorts() const;  // (ws, wss)
  uint16_t GetQuicPort() const;
  void SetCertFiles(std::string certFilePath, std::string keyFilePath);
  std::pair<std::string, std::string> GetCertFiles() const;

  // The engine's own work: counted tasks on the shared pool. Go drops f once
  // the engine has shut down.
  const std::shared_ptr<EngineTasks>& tasks() const { return tasks_; }
  // Inbound handshakes running in a task, and TCP connections waiting for
  // their first bytes; the shutdown ends both.
  HandshakeGate& inboundHandshakes() { return inbound_handshakes_; }
  HandshakeGate& inboundWaits() { return inbound_waits_; }
  void Go(std::function<void()> f);
  // Closes every area's sessions and the listeners, then waits for the
  // engine's own tasks (and only those) to end; later work is dropped.
  // Call before the engine and its transports go; never from a task of
  // the engine.
  void Shutdown();

  bool IsSuspend() const { return isSuspend_.load(); }
  void Suspend() { isSuspend_.store(true); }
  // Clears the suspension and restarts the TCP accept loop, in a new task,
  // on the listener kept from the last Listen.
  void Recovery();

 private:
  // A set of texts behind a mutex of its own.
  class TextSet {
   public:
    bool Insert(const std::string& s);  // false when present
    bool Contains(const std::string& s) const;
    void Erase(const std::string& s);
    size_t Size() const;
    std::vector<std::string> Keys() const;

   private:
    mutable utils::Mutex mu_;
    std::unordered_set<std::string> set_ GUARDED_BY(mu_);
  };

  void Displace(std::shared_ptr<Listener>& slot) REQUIRES(listen_mu_);
  // Every listener still open, the displaced ones handed over.
  std::vector<std::shared_ptr<Listener>> ListenersToClose() REQUIRES(listen_mu_);

  template <typename Map>
  auto GetFrom(const Map& map, const std::string& areaName) const REQUIRES_SHARED(area_link_lock_);

  const std::string name_;
  const std::string name_bytes_;  // name_ decoded from Base58
  const uint64_t serial_;
  utils::Clock* const clock_;
  const std::chrono::nanoseconds connecting_delete_delay_;

  const std::shared_ptr<EngineTasks> tasks_ = std::make_shared<EngineTasks>();
  SessionStore store_;
  HandshakeGate inbound_handshakes_{kInboundHandshakeLimits};
  HandshakeGate inbound_waits_{kInboundWaitLimits};
  Router router_;

  mutable utils::SharedMutex area_link_lock_;
  std::map<std::string, std::shared_ptr<Auth>> authes_ GUARDED_BY(area_link_lock_);
  std::map<std::string, ServerNewConnCallback> serverConnCallback_ GUARDED_BY(area_link_lock_);
  std::map<std::string, ClientNewConnCallback> clientConnCallback_ GUARDED_BY(area_link_lock_);
  std::map<std::string, GodAddrInfo> godInfoes_ GUARDED_BY(area_link_lock_);
  std::map<std::string, uint32_t> areaVersions_ GUARDED_BY(area_link_lock_);
  std::map<std::string, VersionCallback> versionCallback_ GUARDED_BY(area_link_lock_);

  mutable utils::Mutex close_mu_;
  std::map<std::string, CloseCallback> closecallback_ GUARDED_BY(close_mu_);

  TextSet onlyConnectList_;
  TextSet blockAddress_;
  TextSet connecting_;

  mutable utils::Mutex sort_mu_;
  std::map<std::string, std::vector<AddressNet>> sessionSort_ GUARDED_BY(sort_mu_);

  std::atomic<bool> isSuspend_{false};

  mutable utils::Mutex listen_mu_;
  std::shared_ptr<Listener> lis_ GUARDED_BY(listen_mu_);
  std::function<void()> accept_loop_ GUARDED_BY(listen_mu_);
  std::string tcpHost_ GUARDED_BY(listen_mu_);
  uint16_t tcpPort_ GUARDED_BY(listen_mu_) = 0;
  std::shared_ptr<Listener> lisQuic_ GUARDED_BY(listen_mu_);
  uint16_t quicPort_ GUARDED_BY(listen_mu_) = 0;
  std::shared_ptr<Listener> lisWs_ GUARDED_BY(listen_mu_);
  uint16_t wsPort_ GUARDED_BY(listen_mu_) = 0;
  uint16_t wssPort_ GUARDED_BY(listen_mu_) = 0;
  std::string certFilePath_ GUARDED_BY(listen_mu_);
  std::string keyFilePath_ GUARDED_BY(listen_mu_);
  // Listeners pushed out of their slot by a later one (the plain and the
  // secure WebSocket server share one); still open, so closed with the rest.
  std::vector<std::shared_ptr<Listener>> displaced_ GUARDED_BY(listen_mu_);
};

// The `Controller` of every session: its attributes, and the engine's
// sessions, looked up under the controller's own read lock.
class ControllerImpl : public Controller {
 public:
  explicit ControllerImpl(Engine& engine) : engine_(engine) {}
  std::any GetAttribute(const std::string& name) const override;
  Engine& GetNet() override { return engine_; }
  std::shared_ptr<Session> GetSession(const std::string& areaName, const std::string& peerName) const override;
  void SetAttribute(const std::string& name, std::any value) override;

 private:
  Engine& engine_;
  mutable utils::SharedMutex lock_;
  std::unordered_map<std::string, std::any> attributes_ GUARDED_BY(lock_);
};

// The engine of a process, made once with the node's Base58 address.
std::unique_ptr<Engine> NewEngine(std::string name);

}  // namespace rive2duraz::engine
