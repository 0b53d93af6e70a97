// An area's node manager: its own record, the table of known nodes of the
// area each under a class, the white list, the super peer, the queues that
// tell the area's loops about admissions and displaced neighbours, the
// distance rules that decide who is a logic neighbour, and the super-node
// set with its synchronisation hashes.
//
// Safe to share between threads. Locks, in the only order they nest:
// `nodesLock_` (the table, the classes of its records and the super-node
// set) before `superPeerIdLock_`; the white list, the own-record fields and
// the per-synchronizer hash map have leaf locks under which nothing else is
// taken. Nothing takes the table lock again while holding it: operations
// called with the lock held have `Locked` forms.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "keystore/adapter/keystore_interface.h"
#include "rive2duraz/engine/engine.h"
#include "rive2duraz/nodestore/distance.h"
#include "rive2duraz/nodestore/node.h"
#include "utils/error.h"
#include "utils/sync.h"

namespace rive2duraz::nodestore {

inline constexpr size_t kOutFindNodeCapacity = 1000;
inline constexpr size_t kOutCloseConnNameCapacity = 1000;
inline constexpr size_t kHaveNewNodeCapacity = 100;

inline const utils::Error& kErrNoKeystore = ::utils::ErrorConstant("node manager without a key store");
inline const utils::Error& kErrConnVerNotInit = ::utils::ErrorConstant("node is not init,please op SetConnVer after init!!!!");
inline const utils::Error& kErrConnVerInvalid = ::utils::ErrorConstant("please input valid connVer!!!!!");
inline const utils::Error& kErrConnVerNotLarger = ::utils::ErrorConstant("input connVer must be larger than record");

// This node's address is one of the configured super white addresses: set by
// the area at start, read by every node manager of the process.
void SetIsSuperWhiteAddress(bool b);
bool IsSuperWhiteAddress();

// Failures to send the current message, per raw address (owned by the
// caller); an absent map or entry counts 0.
using BlockAddr = std::unordered_map<AddressNet, int>;

// Sets of raw addresses.
using AddressSet = std::unordered_set<AddressNet>;

class NodeManager {
 public:
  // Builds and signs the own identity from the key store.
  static utils::Result<std::unique_ptr<NodeManager>> NewNodeManager(
      std::shared_ptr<keystore::adapter::KeystoreInterface> key, std::string_view pwd);
  // A manager around an own record made by the caller; null leaves the
  // manager without one (its own-record operations then refuse).
  explicit NodeManager(NodePtr self, std::shared_ptr<keystore::adapter::KeystoreInterface> key = nullptr);

  NodeManager(const NodeManager&) = delete;
  NodeManager& operator=(const NodeManager&) = delete;

  // ---- own record ----
  const NodePtr& NodeSelf() const { return nodeSelf_; }
  // Empty when there is no own record. The own record's id is set before
  // the manager is shared and never changes, so no copy is needed.
  const AddressNet& SelfId() const;
  void SetMachineID(const std::string& id);
  std::string GetMachineID() const;
  void SetDevName(const std::string& name);
  std::string GetDevName() const;
  // (the value recorded afterwards, why it was refused).
  std::pair<int64_t, utils::Status> SetConnVer(int64_t v);
  int64_t GetConnVer() const;
  void SetNetType(int t) { netType_.store(t); }
  int GetNetType() const { return netType_.load(); }
  void SetAreaNameSelf(std::string name);
  std::string GetAreaNameSelf() const;
  void SetIsHeadTailModl(bool b) { isHeadTailModl_.store(b); }
  bool GetIsHeadTailModl() const { return isHeadTailModl_.load(); }
  size_t NodeIdLevel() const { return address::kNodeIdLevel; }

  // ---- super peer ----
  void SetSuperPeerId(std::optional<AddressNet> id);
  std::optional<AddressNet> GetSuperPeerId() const;

  // ---- the table ----
  // Admission by the distance rule; always true.
  bool AddNode(const Node& record);
  // The older rule: refuses the own address and unneeded nodes.
  bool AddNode_old(const Node& record);
  void AddProxyNode(const Node& record);
  void AddNodesClient(const Node& record);
  void DelNode(const AddressNet& id);
  // The table's own copy: sessions added to it stay in the table.
  NodePtr FindNode(const AddressNet& id) const;
  NodePtr FindNodeInLogic(const AddressNet& id) const;
  // The record when it has the proxy class; null otherwise.
  NodePtr GetProxyNode(const AddressNet& id) const;
  std::vector<NodePtr> GetAllNodes() const;
  std::vector<AddressNet> GetAllNodesAddr() const;
  std::vector<AddressNet> GetLogicNodes() const;  // classes 1 and 5
  std::vector<NodePtr> GetLogicNodeInfo() const;  // classes 1 and 5
  std::vector<AddressNet> GetWhiltListNodes() const;
  std::vector<AddressNet> GetNodesClient() const;
  std::vector<AddressNet> GetProxyAll() const;
  std::vector<AddressNet> GetOneByOneNodes() const;
  bool IsLogicNode(const AddressNet& id) const;
  bool FindOneByOneList(const AddressNet& id) const;
  // True when the logic neighbours (classes 1 and 5) CHANGED since `list`
  // was taken: the count differs, or an address of the list has no record.
  // Callers test "changed"; the name says so.
  bool LogicNodesChanged(const std::vector<AddressNet>& list) const;
  std::vector<std::string> GetSuperNodeIps() const;
  void CloseNotGodNodesUseSessIndex(uint64_t sessIndex);

  // ---- white list ----
  bool AddWhiteList(const AddressNet& id);
  bool DelWhiteList(const AddressNet& id);
  bool FindWhiteList(const AddressNet& id) const;

  // ---- queues (sends never block; a full queue drops the item) ----
  utils::BoundedQueue<AddressNet>& OutFindNode() { return outFindNode_; }
  utils::BoundedQueue<AddressNet>& OutCloseConnName() { return outCloseConnName_; }
  utils::BoundedQueue<NodePtr>& HaveNewNode() { return haveNewNode_; }

  // ---- distance rules ----
  std::pair<bool, std::vector<AddressNet>> CheckNeedNode(const AddressNet& id);
  std::pair<AddressSet, AddressSet> CheckNeedNodes(const std::vector<NodePtr>& nodes);
  void CheckClientNodeIsLogicNode();
  std::optional<AddressNet> FindNearInSuper(const AddressNet& nodeId, const std::optional<AddressNet>& outId,
                                            bool includeSelf, const BlockAddr* blockAddr) const;
  std::optional<AddressNet> FindNearNodeId(const AddressNet& nodeId, const std::optional<AddressNet>& outId,
                                           bool includeSelf) const;
  std::optional<AddressNet> FindNearInSuperOnebyone(const AddressNet& nodeId, const std::optional<AddressNet>& outId,
                                                    const BlockAddr* blockAddr,
                                                    const engine::Engine& sessionEngine) const;
  std::vector<AddressNet> GetIdsForFar(const AddressNet& id) const;

  // ---- super-node set, keyed by Base58 texts ----
  // (union changed, synchronizer's set changed). isLock false: the caller
  // holds the table lock exclusively (see the Locked forms).
  std::pair<bool, bool> AddSuperNode(const NodePtr& record, const std::string& synchronizer, bool isMy, bool isLock);
  std::pair<bool, bool> AddSuperNodeSlice(const std::vector<NodePtr>& records, const std::string& synchronizer,
                                          bool isMy, bool isLock);
  std::pair<bool, bool> RemoveSuperNode(const std::string& text, const std::string& synchronizer, bool isMy,
                                        bool isLock);
  void RemoveSuperNodesByID(const std::string& synchronizer, bool isLock);
  void SyncNodesInfo(const std::vector<NodePtr>& records, const std::string& synchronizer);
  void BuildSynchronizerSuperNodesHash(const std::string& synchronizer, bool isLock);
  void BuildAllNodesHash(bool isLock);
  std::vector<NodePtr> GetSuperNode() const;
  std::vector<NodePtr> GetMyClientSuperNode() const;
  uint64_t GetSuperNodesSyncHash() const { return superNodesSyncHash_.load(); }
  // 0 when the synchronizer has no hash.
  uint64_t GetSynchronizerHash(const std::string& synchronizer) const;
  int64_t GetKeeperCount(const std::string& text) const;
  std::vector<std::string> GetSynchronizerSet(const std::string& synchronizer) const;
  void SetSynchronousHashCom(uint64_t h) { synchronousHashCom_.store(h); }
  uint64_t GetSynchronousHashCom() const { return synchronousHashCom_.load(); }

 private:
  // The record's class, nodesLock_ held in any mode.
  NodePtr FindLocked(const AddressNet& id) const;
  std::vector<AddressNet> AddrsOfClassLocked(std::initializer_list<NodeClass> classes) const;
  void AddOwnSuperNodeLocked(const NodePtr& record);
  std::pair<bool, bool> AddSuperNodeLocked(const NodePtr& record, const std::string& synchronizer, bool isMy);
  std::pair<bool, bool> RemoveSuperNodeLocked(const std::string& text, const std::string& synchronizer, bool isMy);
  // Set hashes, nodesLock_ held in any mode.
  uint64_t SynchronizerHashLocked(const std::string& synchronizer) const;
  uint64_t AllNodesHashLocked() const;
  void StoreSynchronizerHash(const std::string& synchronizer, uint64_t h);
  void BuildSynchronizerSuperNodesHashLocked(const std::string& synchronizer) {
    StoreSynchronizerHash(synchronizer, SynchronizerHashLocked(synchronizer));
  }
  void BuildAllNodesHashLocked() { superNodesSyncHash_.store(AllNodesHashLocked()); }
  // The nearest of the own address (when includeSelf) and the records of
  // these classes, except outId and addresses blocked more than twice; none
  // when no record was taken and includeSelf is false.
  std::optional<AddressNet> Nearest(const AddressNet& target, std::initializer_list<NodeClass> classes,
                                    const std::optional<AddressNet>& outId, bool includeSelf,
                                    const BlockAddr* blockAddr) const;

  const NodePtr nodeSelf_;
  const std::shared_ptr<keystore::adapter::KeystoreInterface> key_;

  mutable std::mutex selfMu_;  // guards the own record's machine id, device name and connection version

  mutable std::shared_mutex nodesLock_;
  std::unordered_map<AddressNet, NodePtr> nodes_;  // guarded by nodesLock_ (and the classes of its records)

  utils::BoundedQueue<AddressNet> outFindNode_{kOutFindNodeCapacity};
  utils::BoundedQueue<AddressNet> outCloseConnName_{kOutCloseConnNameCapacity};
  utils::BoundedQueue<NodePtr> haveNewNode_{kHaveNewNodeCapacity};

  mutable std::shared_mutex superPeerIdLock_;
  std::optional<AddressNet> superPeerId_;  // guarded by superPeerIdLock_

  mutable std::mutex whiteMu_;
  std::unordered_set<AddressNet> whiteList_;  // guarded by whiteMu_

  std::atomic<int> netType_{0};
  std::atomic<bool> isHeadTailModl_{false};
  mutable std::mutex areaMu_;
  std::string areaNameSelf_;  // guarded by areaMu_

  // The super-node set, guarded by nodesLock_.
  std::map<std::string, NodePtr> superNodes_;
  std::unordered_map<std::string, NodePtr> superNodesMyClient_;
  std::unordered_map<std::string, int64_t> superNodesClientKeeperCount_;
  std::unordered_map<std::string, std::set<std::string>> superNodesClientKeeperInfo_;
  mutable std::mutex keeperHashMu_;
  std::unordered_map<std::string, uint64_t> superNodesClientKeeperHash_;  // guarded by keeperHashMu_
  std::atomic<uint64_t> superNodesSyncHash_{0};
  std::atomic<uint64_t> synchronousHashCom_{0};
};

// The hash of a set of Base58 texts: h1 of MurmurHash3 x64-128, seed 0, over
// the texts in ascending order without separators; 0 for the empty set.
uint64_t SuperNodeSetHash(const std::set<std::string>& texts);

}  // namespace rive2duraz::nodestore
