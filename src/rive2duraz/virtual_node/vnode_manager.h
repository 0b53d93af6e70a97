// An area's virtual nodes: the discovery virtual node (index 0, id = this
// node's address) and the own virtual nodes of indices 1 and up, the client
// virtual nodes that recently asked this node for neighbours, the two queues
// through which the virtual nodes hand work to the area (search batches,
// closed virtual nodes), and the look-ups of routing: which ids are this
// node's own, which it knows, which is nearest to a target.
//
// Safe to share between threads. Lock order: the manager's `lock_` before a
// virtual node's own locks; nothing takes `lock_` while holding a virtual
// node's lock, and `lock_` is never taken twice by one call. A remover puts
// closed records on the close queue after it has released `lock_`, since the
// queue's consumer takes the read side for each record.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "rive2duraz/nodestore/node_manager.h"
#include "rive2duraz/virtual_node/vnode.h"
#include "rive2duraz/virtual_node/vnodeinfo.h"
#include "utils/sync.h"
#include "utils/thread_annotations.h"

namespace rive2duraz::virtual_node {

inline constexpr size_t kFindNearVnodeCapacity = 1000;
inline constexpr size_t kCloseVnodeCapacity = 100;
// The age after which a client virtual node is no longer offered.
inline constexpr std::chrono::seconds VNODE_heartbeat_timeout{60};
// A routing failure count from which an id is no longer a candidate.
inline constexpr int kBlockedFrom = 3;

using nodestore::BlockAddr;
using VnodePtr = std::shared_ptr<Vnode>;

class VnodeManager {
 public:
  // This node's address comes from the node manager's own record.
  static std::unique_ptr<VnodeManager> NewVnodeManager(const nodestore::NodeManager& nodeManager, std::stop_token c,
                                                       std::shared_ptr<AutonomyFinish> af, Timing timing = {});
  // c: the area's cancellation signal; every virtual node's own one derives
  // from it.
  VnodeManager(AddressNet self, std::stop_token c, std::shared_ptr<AutonomyFinish> af, Timing timing = {});
  // Ends every virtual-node task (and waits for them) and closes both
  // queues, so that their consumers end too.
  ~VnodeManager();
  VnodeManager(const VnodeManager&) = delete;
  VnodeManager& operator=(const VnodeManager&) = delete;

  // ---- state ----
  // Mark closed and open: only `WaitAutonomyFinish` looks at the flag.
  void IsClose() { isClose_.store(true); }
  void IsOpen() { isClose_.store(false); }
  bool Closed() const { return isClose_.load(); }
  // The read side of the lock, for callers that walk the entries through
  // `VnodeMapLocked` themselves.
  void RLock() const ACQUIRE_SHARED(lock_) { lock_.lock_shared(); }
  void RUnlock() const RELEASE_SHARED(lock_) { lock_.unlock_shared(); }
  const std::map<uint64_t, VnodePtr>& VnodeMapLocked() const REQUIRES_SHARED(lock_) { return VnodeMap_; }
  const std::shared_ptr<FindNearQueue>& GetFindVnodeChan() const { return findNearVnodeChan_; }
  const std::shared_ptr<CloseQueue>& GetCloseVnodeChan() const { return closeVnodeChan_; }
  // Nothing to do: the area's cancellation signal ends the tasks.
  void Close() {}
  const AddressNet& SelfId() const { return self_; }

  // ---- own virtual nodes ----
  const VnodePtr& GetVnodeDiscover() const { return DiscoverVnodes_; }
  // A new virtual node at the lowest free index from 1; none when no index
  // is free.
  std::optional<Vnodeinfo> AddVnode();
  // The existing record at index, or a new virtual node there that learns
  // the other own records as candidates; none above max_vnode_index.
  std::optional<Vnodeinfo> AddVnodeByIndex(uint64_t index);
  // Index 0 is refused.
  void DelVnodeByIndex(uint64_t index);
  // Closes the own virtual nodes (index 1 and up) with id vid; every other
  // entry forgets vid.
  void DelSelfVnodeByAddr(const AddressNetExtend& vid);
  // Forgets a foreign virtual node everywhere: client table, ring tables,
  // neighbours. Nothing for one of this node's own ids.
  void DelUpdownVnodeByAddr(const AddressNetExtend& vid);
  // Makes the table hold n entries counting the discovery virtual node,
  // creating at the lowest free indices or closing the highest ones; the
  // discovery virtual node always stays.
  void SetupVnodeNumber(uint64_t n);
  // The records of index 1 and up, in no fixed order.
  std::vector<Vnodeinfo> GetVnodeNumber() const;
  // The id index has at this node, whether or not it exists.
  std::optional<AddressNetExtend> GetVnodeIdByIndex(uint64_t index) const { return VnodeId(index, self_); }

  // ---- neighbour intake ----
  // Offers the records to every own virtual node; true when any changed
  // (each that changed searches again).
  bool AddLogicVnodeinfo(const std::vector<Vnodeinfo>& list);
  // The answer to the search of virtual node nodeVid: offered like
  // `AddLogicVnodeinfo`, and nodeVid counts as converged when it changed
  // nothing there.
  void AddLogicVnodeinfos(const AddressNetExtend& nodeVid, const std::vector<Vnodeinfo>& list);

  // ---- client virtual nodes ----
  // Stores a new record with the time now, or only refreshes the time of the
  // one stored under its Vid.
  void AddClientVnodeinfo(const Vnodeinfo& record);
  // The records refreshed less than 60 s ago; older ones stay stored.
  std::vector<Vnodeinfo> GetClientVnodeinfo() const;
  void DelClientVnodeinfo(const AddressNet& nid);

  // ---- queries ----
  // Every id this node knows, by its bytes: the own records and their
  // neighbours.
  std::unordered_map<std::string, Vnodeinfo> GetVnodeAll() const;
  // The discovery record first, then the others in no fixed order.
  std::vector<Vnodeinfo> GetVnodeSelf() const;
  VnodePtr FindVnodeInSelf(const AddressNetExtend& vid) const;
  VnodePtr FindVnodeInAllSelf(const AddressNetExtend& id);
  // An own discovery record or any virtual node's neighbour with that id.
  std::optional<Vnodeinfo> FindVnodeinfo(const AddressNetExtend& vid) const;
  bool FindInVnodeSelf(const AddressNetExtend& id) const { return FindInVnodeinfoSelf(id).has_value(); }
  std::optional<Vnodeinfo> FindInVnodeinfoSelf(const AddressNetExtend& id) const;
  // The discovery virtual node's neighbours when id is an own id, else none.
  std::vector<Vnodeinfo> FindLogicInVnodeSelf(const AddressNetExtend& id) const;
  bool CheckNodeinfoExistInSelf(const AddressNet& nid) const;
  // Some own virtual node still needs nid: as a neighbour's owner or on its
  // ring. Asked before a connection to nid is dropped.
  bool IsSelfVnodeNeed(const AddressNet& nid) const;
  // At once when closed; otherwise each own virtual node's convergence wait
  // in turn.
  void WaitAutonomyFinish() const;

  // ---- nearest ids (routing) ----
  // The nearest known id to nodeId (32 bytes), empty when no candidate is
  // left: blocked ids (count 3 or more) out, own records in or out by
  // includeSelf (the discovery record only with includeIndex0), outId out.
  AddressNetExtend FindNearVnodeSearchVnode(const AddressNetExtend& nodeId, const std::optional<AddressNetExtend>& outId,
                                            bool includeSelf, bool includeIndex0, const BlockAddr* blockAddr) const;
  // The same for point-to-point routing: with includeSelf every own record
  // is a candidate.
  AddressNetExtend FindNearVnodeP2P(const AddressNetExtend& nodeId, const std::optional<AddressNetExtend>& outId,
                                    bool includeSelf, const BlockAddr* blockAddr) const;
  // The nearest own record's id.
  std::optional<AddressNetExtend> FindNearVnodeInSelf(const AddressNetExtend& nodeId) const;
  AddressNetExtend FindNearVnodeInSelfAppIndex0(const AddressNetExtend& nodeId, bool includeIndex0) const;
  // Every candidate of `FindNearVnodeSearchVnode` (no block table), nearest
  // first; an absent target counts as 0.
  std::vector<AddressNetExtend> FindNearVnodesSearchVnode(const std::optional<AddressNetExtend>& nodeId,
                                                          const std::optional<AddressNetExtend>& outId,
                                                          bool includeSelf, bool includeIndex0) const;

 private:
  using Candidates = std::unordered_map<std::string, Vnodeinfo>;

  // lock_ held exclusively.
  VnodePtr NewOwnLocked(uint64_t index) REQUIRES(lock_);
  std::optional<uint64_t> LowestFreeIndexLocked() const REQUIRES_SHARED(lock_);
  // Cancels entry it and removes it; the object is handed back so that it
  // is dropped (its task joined) after lock_ is released.
  VnodePtr CloseLocked(std::map<uint64_t, VnodePtr>::iterator it) REQUIRES(lock_);
  // Without lock_: the records onto the close queue, waiting for room.
  void PutClosed(const std::vector<VnodePtr>& closed);

  Candidates SearchCandidates(const std::optional<AddressNetExtend>& outId, bool includeSelf, bool includeIndex0,
                              const BlockAddr* blockAddr) const;

  const AddressNet self_;
  const Timing timing_;
  std::stop_source contextRoot_;
  std::stop_callback<std::function<void()>> parentStop_;
  const std::shared_ptr<AutonomyFinish> autonomyFinish_;
  const std::shared_ptr<FindNearQueue> findNearVnodeChan_ = std::make_shared<FindNearQueue>(kFindNearVnodeCapacity);
  const std::shared_ptr<CloseQueue> closeVnodeChan_ = std::make_shared<CloseQueue>(kCloseVnodeCapacity);
  std::atomic<bool> isClose_{false};

  mutable utils::WriterFirstMutex lock_;  // writers must not starve behind the intake's readers
  std::map<uint64_t, VnodePtr> VnodeMap_ GUARDED_BY(lock_);  // entry 0 always there
  VnodePtr DiscoverVnodes_;                // set once by the constructor; entry 0

  mutable utils::Mutex clientMu_;
  std::unordered_map<std::string, VnodeinfoTimeout> clientVnode_ GUARDED_BY(clientMu_);
};

}  // namespace rive2duraz::virtual_node
