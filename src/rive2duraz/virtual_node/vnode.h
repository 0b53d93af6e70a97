// One virtual node of this node: its record, its logical neighbours (the
// virtual ids nearest to 256 targets around its own id) with a by-owner
// index, the two ring tables that chain virtual nodes in id order, and the
// search task that keeps asking for better neighbours.
//
// `Vnode` is safe to share between threads. Locks: `Lock()` (the ring
// handlers' lock over deciding on ring changes) before the neighbour tables'
// lock and the ring tables' lock, which are leaves. The search task takes no
// lock while it waits; it ends when the virtual node's cancellation signal is
// raised, at the latest when the object is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rive2duraz/nodestore/distance.h"
#include "rive2duraz/virtual_node/vnodeinfo.h"
#include "utils/sync.h"

namespace rive2duraz::virtual_node {

inline constexpr size_t NodeIdLevel = 256;
// How often a virtual node searches when nothing triggers it.
inline constexpr std::chrono::seconds kSearchInterval{6000};
// How long a virtual node waits for its search to converge.
inline constexpr std::chrono::seconds kAutonomyFinishWait{60};

// Where the virtual nodes' notion of time comes from: `clock` gives the ages
// of records; `second` is how long one second of waiting really lasts, so
// tests run a 6000 s wait in milliseconds.
struct Timing {
  const MonoClock* clock = &RealMonoClock();
  std::chrono::nanoseconds second = std::chrono::seconds(1);

  std::chrono::nanoseconds Wait(std::chrono::seconds s) const { return second * s.count(); }
};

// The area as seen by its virtual nodes: whether its discovery has
// converged. Implementations must be safe to call from any thread.
class AutonomyFinish {
 public:
  virtual ~AutonomyFinish() = default;
  // Blocks until discovery has converged (true) or stop is requested (false).
  virtual bool WaitAutonomyFinish(std::stop_token stop) = 0;
};

// A convergence flag that someone sets by hand: what an area holds while its
// discovery runs, and what tests set.
class AutonomyLatch final : public AutonomyFinish {
 public:
  bool WaitAutonomyFinish(std::stop_token stop) override { return latch_.Wait(stop); }
  utils::Latch& latch() { return latch_; }

 private:
  utils::Latch latch_;
};

// One search batch: neighbour requests from one virtual node.
using FindVnodeBatch = std::vector<FindVnodeVO>;
using FindNearQueue = utils::BoundedQueue<FindVnodeBatch>;
using CloseQueue = utils::BoundedQueue<Vnodeinfo>;

class Vnode {
 public:
  // The virtual node index of owner addrNet (index at most max_vnode_index,
  // else none) with its search task started. Its cancellation signal is
  // raised when c is, when it is cancelled, or when it is destroyed.
  static std::shared_ptr<Vnode> NewVnode(uint64_t index, const AddressNet& addrNet,
                                         std::shared_ptr<FindNearQueue> findNearVnodeChan, std::stop_token c,
                                         std::shared_ptr<AutonomyFinish> af,
                                         std::shared_ptr<CloseQueue> closeVnodeChan, Timing timing = {});

  Vnode(Vnodeinfo self, std::shared_ptr<FindNearQueue> findNearVnodeChan, std::stop_token c,
        std::shared_ptr<AutonomyFinish> af, std::shared_ptr<CloseQueue> closeVnodeChan, Timing timing);
  // Raises the signal and waits for the search task to end.
  ~Vnode();
  Vnode(const Vnode&) = delete;
  Vnode& operator=(const Vnode&) = delete;

  // Starts the search task (once).
  void Run();
  // Raises the cancellation signal: the search task ends, convergence waits
  // return.
  void Cancel() { contextRoot_.request_stop(); }
  bool Cancelled() const { return contextRoot_.stop_requested(); }
  // Cancels and puts the record on the close queue, waiting for room (until
  // the queue is closed).
  void Destroy();

  // ---- convergence ----
  // Waits at most 60 s for the convergence signal; when the time runs out
  // the virtual node counts as converged from then on. Returns at once on
  // cancellation.
  void WaitAutonomyFinish();
  void SetAutonomyFinish() { autonomyFinishChan_.Set(); }
  bool CheckAutonomyFinish() const { return autonomyFinishChan_.IsSet(); }
  // A search is asked for and not yet taken by the task.
  bool SearchPending() const { return findVnodeTag_.Pending(); }

  // ---- logical neighbours ----
  // Offers each record in turn to the neighbour selection; true when any
  // changed the neighbours, and then a search is asked for.
  bool AddLogicVnodeinfosCheckChange(const std::vector<Vnodeinfo>& list);
  // The same without asking for a search.
  bool AddLogicVnodeinfos(const std::vector<Vnodeinfo>& list);
  // True when at least one record's Vid is not a logical neighbour (so an
  // empty list gives false).
  bool LogicNodesLackAny(const std::vector<Vnodeinfo>& list) const;

  const Vnodeinfo& GetSelfVnodeinfo() const { return vnode_; }
  std::vector<Vnodeinfo> GetVnodeinfoAllNotSelf() const;
  std::optional<Vnodeinfo> FindVnodeinfo(const AddressNetExtend& vid) const;
  bool CheckVnodeinfoExistByNid(const AddressNet& nid) const;
  // Owner nid's neighbours leave; a search is asked for when any did.
  void DeleteNid(const AddressNet& nid);
  // The named neighbour leaves; a search is asked for when it was one or its
  // owner had neighbours.
  void DeleteVid(const Vnodeinfo& record);
  // vid leaves the ring tables and the neighbours; no search.
  void VnodeDelAddr(const AddressNetExtend& vid);

  // ---- ring ----
  // Held (exclusive) by the ring handlers while they decide on and change
  // the ring tables; not re-entrant.
  std::shared_mutex& Lock() { return Lock_; }
  // The ring tables' records in no fixed order; they take no `Lock()`.
  std::vector<VnodeinfoS> GetUpVnodeInfo() const;
  std::vector<VnodeinfoS> GetDownVnodeInfo() const;
  void SetUpVnodeInfo(const VnodeinfoS& v);
  void SetDownVnodeInfo(const VnodeinfoS& v);
  bool DelUpVnodeInfo(const AddressNetExtend& vid);
  bool DelDownVnodeInfo(const AddressNetExtend& vid);
  bool GetHeadTail() const { return HeadTail_.load(); }
  void SetHeadTail(bool b) { HeadTail_.store(b); }
  // Under the shared `Lock()`: the down records, the up records, then the own
  // record.
  std::vector<VnodeinfoS> GetOnebyoneVnodeInfo() const;
  // The next hop on the ring towards target: the record with the smallest id
  // above target, or the largest id when none is above. (owner, id,
  // notSelf); (none, none, true) for no usable record.
  std::tuple<std::optional<AddressNet>, std::optional<AddressNetExtend>, bool> SearchAVnodeByOnebyone(
      const std::vector<VnodeinfoS>& list, const AddressNetExtend& target) const;

 private:
  using Table = std::unordered_map<std::string, Vnodeinfo>;

  void SearchVnode(std::stop_token stop);
  // One candidate through the selection; true when it changed the neighbours.
  bool OfferLocked(const Vnodeinfo& r);
  // Removes vid from the neighbours and its owner's inner table.
  bool EraseLogicLocked(const std::string& vid);
  void Trigger() { findVnodeTag_.Notify(); }

  const Vnodeinfo vnode_;
  const std::shared_ptr<FindNearQueue> findVnodeChan_;
  const std::shared_ptr<AutonomyFinish> autonomyFinish_;
  const std::shared_ptr<CloseQueue> closeVnodeChan_;
  const Timing timing_;

  std::stop_source contextRoot_;
  std::stop_callback<std::function<void()>> parentStop_;

  utils::Signal findVnodeTag_;
  utils::Latch autonomyFinishChan_;

  mutable std::shared_mutex logicMu_;
  Table LogicalNode_;                                           // guarded by logicMu_
  std::unordered_map<std::string, Table> LogicalNodeIndexNID_;  // guarded by logicMu_
  // The slots of the current neighbours, kept between offers (the slots do
  // not depend on the order of additions) and rebuilt after a removal;
  // guarded by logicMu_.
  std::optional<nodestore::Ids> slots_;

  mutable std::shared_mutex Lock_;
  mutable std::mutex ringMu_;
  std::unordered_map<std::string, VnodeinfoS> UpVnodeInfo_;    // guarded by ringMu_
  std::unordered_map<std::string, VnodeinfoS> DownVnodeInfo_;  // guarded by ringMu_
  std::atomic<bool> HeadTail_{false};

  std::atomic<bool> started_{false};
  // Set by the search task as its very last step; shared so that it outlives
  // whichever of the two ends last.
  const std::shared_ptr<utils::Latch> taskDone_ = std::make_shared<utils::Latch>();
};

// The records in descending id order (ids as unsigned big-endian numbers; a
// later record with the same id replaces an earlier one, duplicates kept in
// place) and how many of them have an id above self. Records whose id is not
// 32 bytes are left out: the ring only holds ids this system makes.
std::pair<std::vector<VnodeinfoS>, size_t> GetSortAddressNetExtend(const std::vector<VnodeinfoS>& list,
                                                                   const AddressNetExtend& self);

}  // namespace rive2duraz::virtual_node
