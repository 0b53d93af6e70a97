// Proxy records of an area: which proxy node serves which machine of which
// app node, at which binding version.
//
// - `ProxyDetailInfo` (on a proxy node): the app-node machines it serves;
//   per app node up to three save nodes (the super nodes nearest to it),
//   which get the records as message 300 on each change and every 5 s.
// - `ProxyData` (on a save node): the records received with 300, answered to
//   look-ups (302/303), dropped 10 s after their last refresh.
// - `ProxyCache` (on a sender that is no super node): its own recent look-up
//   answers, valid for 1 s.
//
// Addresses are raw bytes; an empty one stands for an absent one. All three
// tables are safe to share between threads: each guards its maps with its
// own lock (read-write for the detail and data tables, a plain mutex for the
// cache, whose look-ups may delete).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/node.h"
#include "utils/clock.h"
#include "utils/error.h"
#include "utils/task_group.h"

namespace rive2duraz::proxy_rec {

using nodestore::address::AddressNet;

inline constexpr int MAX_REC_PROXY_CNT = 3;
inline constexpr std::chrono::seconds ProxySyncTime{5};
inline constexpr int ProxyDataInvalieTime = 2;
inline constexpr std::chrono::seconds CacheValidTime{1};

inline constexpr uint64_t MSGID_sync_proxy = 300;

// One machine of one app node and the proxy serving it.
struct ProxyInfo {
  AddressNet NodeId;
  AddressNet ProxyId;
  std::string MachineId;
  int64_t Version = 0;
  // When this table last stored or refreshed it; never sent.
  std::chrono::system_clock::time_point syncTime{};

  // The wire `ProxyInfo`; empty ids are left out.
  utils::Result<std::string> Proto() const;
  friend bool operator==(const ProxyInfo& a, const ProxyInfo& b) {
    return a.NodeId == b.NodeId && a.ProxyId == b.ProxyId && a.MachineId == b.MachineId && a.Version == b.Version;
  }
};

// Absent input: no record and no error.
utils::Result<std::optional<ProxyInfo>> ParseProxyProto(std::optional<std::string_view> bytes);
// Absent input: an empty list.
utils::Result<std::vector<ProxyInfo>> ParseProxyesProto(std::optional<std::string_view> bytes);
// The records as a wire `ProxyRepeated`.
utils::Result<std::string> ProxyesProto(const std::vector<ProxyInfo>& records);

// What the proxy side needs of the network: the save-node search and the
// unanswered push of message 300.
class ProxyNet {
 public:
  virtual ~ProxyNet() = default;
  // The count nodes nearest to id (one-by-one search, no proxy ids; waits up
  // to 10 s).
  virtual utils::Result<std::vector<AddressNet>> SearchNearNodes(const AddressNet& id, uint16_t count) = 0;
  // Sends message 300 with the content point to point, without waiting.
  virtual void SendSyncProxy(const AddressNet& recv, std::string_view content) = 0;
};

// A background loop that runs its step every period until stop.
class PeriodicLoop {
 public:
  PeriodicLoop(std::stop_token stop, std::chrono::nanoseconds period, std::function<void()> step);
  // Ends the loop and waits for it.
  ~PeriodicLoop();

 private:
  std::stop_source own_;
  std::optional<std::stop_callback<std::function<void()>>> forward_;
  utils::TaskGroup group_;
};

// ---- save-node side ----

class ProxyData {
 public:
  // Starts the cleaning loop (every ProxySyncTime until stop).
  static std::unique_ptr<ProxyData> NewProxyData(std::stop_token stop, const utils::Clock& clock = utils::RealClock());
  ~ProxyData();

  // Only records naming proxyId (the sender of the 300) as their proxy are
  // taken: a node cannot bind another proxy's app nodes. recvId plays no
  // part.
  bool AddOrUpdateProxyRec(const std::vector<ProxyInfo>& nodes, const AddressNet& proxyId,
                           const AddressNet& recvId);
  // (exist, copies): an empty machine id asks for every machine; records
  // without a proxy are never given.
  std::pair<bool, std::vector<ProxyInfo>> GetNodeIdProxy(const ProxyInfo& query) const;
  std::pair<bool, std::vector<ProxyInfo>> GetNodeIdProxy2(const AddressNet& nodeId,
                                                          const std::string& machineId) const;

  // One turn of the cleaning loop.
  void CleanOnce();

 private:
  ProxyData(std::stop_token stop, const utils::Clock& clock) : stop_(std::move(stop)), clock_(clock) {}

  const std::stop_token stop_;
  const utils::Clock& clock_;
  mutable std::shared_mutex optLock_;
  std::map<AddressNet, std::map<std::string, ProxyInfo>> proxyMapInfo_;  // guarded by optLock_
  std::unique_ptr<PeriodicLoop> loop_;
};

// ---- sender side ----

class ProxyCache {
 public:
  explicit ProxyCache(std::stop_token stop, const utils::Clock& clock = utils::RealClock())
      : stop_(std::move(stop)), clock_(clock) {}

  bool AddOrUpdateProxyRec(const std::vector<ProxyInfo>& records);
  // (exist, copies) of entries younger than CacheValidTime; a stale entry
  // met on the way is deleted and the look-up reports nothing.
  std::pair<bool, std::vector<ProxyInfo>> GetNodeIdProxy(const AddressNet& nodeId, const std::string& machineId);

 private:
  const std::stop_token stop_;
  const utils::Clock& clock_;
  std::mutex optLock_;
  std::map<AddressNet, std::map<std::string, ProxyInfo>> proxyMapInfo_;  // guarded by optLock_
};

// ---- proxy side ----

// One app node served by this proxy.
struct ProxyNodeRecInfo {
  AddressNet NodeId;
  AddressNet ProxyId;
  std::set<AddressNet> SaveNodes;
  std::map<std::string, int64_t> MachineInfoes;
};

class ProxyDetailInfo {
 public:
  // Null (with an error line) without a network; starts the push loop.
  static std::unique_ptr<ProxyDetailInfo> NewProxyDetail(std::stop_token stop, ProxyNet* net);
  ~ProxyDetailInfo();

  bool AddProxyDetail(const AddressNet& clientAddr, const AddressNet& proxyId, const std::string& machineId,
                      int64_t version);
  bool RemoveProxyDetail(const AddressNet& addr, const std::string& machineId, int64_t version);
  void NodeOnlineDeal(const nodestore::Node& node);
  void NodeOfflineDeal(const AddressNet& offlineAddr);
  bool CheckIsSaveAddr(const AddressNet& addr);

  bool AddWhiteNode(const AddressNet& nodeId);
  bool AddWhiteNodes(const std::vector<AddressNet>& list);
  void RemoveWhiteNode(const AddressNet& nodeId);
  std::vector<AddressNet> GetWhiteNode() const;
  bool CheckWhiteNode(const AddressNet& nodeId) const;

  // One turn of the push loop.
  void SendOnce();

  // For tests and diagnostics: copies under the lock.
  std::optional<ProxyNodeRecInfo> Record(const AddressNet& clientAddr) const;
  uint32_t SaveCount(const AddressNet& addr) const;

 private:
  ProxyDetailInfo(std::stop_token stop, ProxyNet& net) : stop_(std::move(stop)), net_(net) {}

  // Receiver to its records; optLock_ held.
  std::map<AddressNet, std::vector<ProxyInfo>> getSyncProxyInfo() const;
  std::map<AddressNet, std::vector<ProxyInfo>> getSyncProxyInfoAppClientAddr(const AddressNet& clientAddr,
                                                                              const std::string& machineId) const;
  void Push(const std::map<AddressNet, std::vector<ProxyInfo>>& lists);
  void RaiseLocked(const AddressNet& id);
  // Lowers the count, dropping it at zero.
  void LowerLocked(const AddressNet& id);

  const std::stop_token stop_;
  ProxyNet& net_;
  mutable std::shared_mutex optLock_;
  std::map<AddressNet, ProxyNodeRecInfo> proxyMapInfo_;     // guarded by optLock_
  std::map<AddressNet, uint32_t> allSaveAddrs_;              // guarded by optLock_
  std::set<AddressNet> whiteNodes_;                          // guarded by optLock_
  std::unique_ptr<PeriodicLoop> loop_;
};

// One save node's answer to a look-up for nodeId merged in by machine: a new
// machine is added; a known one takes the answered proxy only at a strictly
// higher version, so of equal versions the first answer stays.
void MergeAnswer(std::map<std::string, ProxyInfo>& merged, const AddressNet& nodeId,
                 const std::vector<ProxyInfo>& answer);

// Whether the new id is one of the three save ids nearest to the client in
// ring order (ids read as unsigned big-endian numbers).
bool checkNeedServerNode(const AddressNet& nodes, const AddressNet& clientId, const std::set<AddressNet>& saveNodes);

}  // namespace rive2duraz::proxy_rec
