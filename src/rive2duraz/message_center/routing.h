// Routing of an area's routed messages: the routing type read from a head,
// the next-hop rules of every type (search for a super node, point to point,
// the one-by-one ring search, the virtual-node types), the retrying `Send`
// of a message that starts here and `Forward` of one that arrived, and the
// delivery of one frame to every connection of the chosen node.
//
// `Routing` is safe to share between threads: it holds references to the
// area's parts and no state of its own. A `Message` being routed belongs to
// the calling task; the frames built for it are immutable buffers shared by
// every per-connection send task, so a slow connection never sees a change.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rive2duraz/engine/engine.h"
#include "rive2duraz/engine/packet.h"
#include "rive2duraz/message_center/message.h"
#include "rive2duraz/message_center/message_center.h"
#include "rive2duraz/nodestore/node_manager.h"
#include "rive2duraz/virtual_node/vnode_manager.h"
#include "utils/error.h"

namespace rive2duraz::message_center {

using nodestore::AddressNet;
using nodestore::BlockAddr;

inline const utils::Error& kErrNoRecvNodeConn = ::utils::ErrorConstant("don't have recv node connection");
inline const utils::Error& kErrNoSuperInConns = ::utils::ErrorConstant("do not get any super node in conns");
inline const utils::Error& kErrSearchVnodeEndNil = ::utils::ErrorConstant("searchVnodeEndId is nil");
inline const utils::Error& kErrRepeatMessage = ::utils::ErrorConstant("repeat message err");
inline const utils::Error& kErrRetryOver = config::Error_retry_over;

// The routing type of a head (the numbers are routing kinds); 0 when the
// message is not routed at all.
uint64_t checkRouterType(const go_protos::MessageHead& head);

// What routing did: forwarded false without an error means the message
// stays on this node and the caller delivers it. Beside an error it still
// tells where routing ended: the sends report its opposite as "stayed".
struct Routed {
  bool forwarded = false;
  utils::Status err;
};

// A next hop.
struct Hop {
  bool isOther = false;  // the message leaves this node
  std::optional<AddressNet> targetId;
  bool force = false;  // a failed send to this hop ends the routing
};
// A next-hop decision; an error ends the routing with it.
using Decision = utils::Result<Hop>;

// Ids ordered numerically, descending, as 32-byte ids, and how many of them
// are greater than the target.
struct SortedIds {
  std::vector<AddressNet> ids;
  size_t greater = 0;
};

// The ring order of ids around the message's target (RecvVnode when present,
// else RecvId); the order of a recurring set comes from the engine's cache.
SortedIds GetSortSession(const Message& m, std::vector<AddressNet> ids, engine::Engine& engine);
// The area's ring upkeep: the connections by their peers' ids, descending,
// and how many of those ids exceed ownId.
std::pair<std::vector<engine::SessionPtr>, size_t> GetSortSession(const std::vector<engine::SessionPtr>& sessions,
                                                                  const AddressNet& ownId);
// ownId and the connections' peer ids, descending, and how many exceed
// target.
SortedIds GetSortSessionForTarget(const std::vector<engine::SessionPtr>& sessions, const AddressNet& ownId,
                                  const AddressNet& target);

// The virtual-node manager as the receive dispatch asks it.
class ManagerVnodeLookup : public VnodeLookup {
 public:
  explicit ManagerVnodeLookup(virtual_node::VnodeManager& vm) : vm_(vm) {}
  std::string FindNearVnodeInSelfAppIndex0(const std::string& target, bool includeIndex0) override {
    return vm_.FindNearVnodeInSelfAppIndex0(target, includeIndex0);
  }

 private:
  virtual_node::VnodeManager& vm_;
};

// What a send waits for: its frame's write (the result tells how the write
// went), or only its queueing (Session::Post: for a sender that only logs
// the result; a write that fails later closes the connection).
enum class Await { kWrite, kQueue };

// One frame (the same immutable bytes) to each of the connections, in
// parallel when there are several; the first success wins, else the last
// failure. No connection: "get node conn fail".
utils::Status SendFrame(const std::vector<engine::SessionPtr>& sessions, uint64_t version, engine::SharedBytes head,
                        engine::SharedBytes body, std::chrono::nanoseconds timeout, Await await = Await::kWrite);

class Routing : public Forwarder {
 public:
  // vm may be null while virtual nodes are closed: the virtual-node types
  // then find no neighbour.
  Routing(std::string areaName, nodestore::NodeManager& nodes, engine::Engine& engine,
          virtual_node::VnodeManager* vm);

  // A message that starts here.
  Routed Send(Message& m, uint64_t version, std::chrono::nanoseconds timeout, Await await = Await::kWrite);
  // A message that arrived from prevHop.
  Routed ForwardFrom(Message& m, uint64_t version, const AddressNet& prevHop, std::chrono::nanoseconds timeout);
  utils::Result<bool> Forward(Message& m, uint64_t version, const std::string& prevHop,
                              std::chrono::nanoseconds timeout) override;
  // A reply built from the values of the request already in m's body.
  Routed Reply(Message& m, uint64_t version);

  // The next hop of m. prevHop absent: m starts here.
  Decision router(Message& m, uint64_t version, const std::optional<AddressNet>& prevHop, BlockAddr& blockAddr,
                  uint64_t routerType);

  // One frame to every connection of target (the machine filter applied);
  // the first success wins. head: the encoded head, or none to encode the
  // current one. forward: the body goes as it arrived (DataPlus) rather
  // than re-encoded.
  utils::Status sendRaw(const Message& m, uint64_t version, const std::optional<AddressNet>& target,
                        std::chrono::nanoseconds timeout, const std::optional<std::string>& head = std::nullopt,
                        Await await = Await::kWrite);
  utils::Status forwardRaw(const Message& m, uint64_t version, const std::optional<AddressNet>& target,
                           std::chrono::nanoseconds timeout);

  // Twice the area's connections, at least 10.
  int64_t MaxRouterCnt() const;

  const std::string& areaName() const { return areaName_; }
  nodestore::NodeManager& nodes() { return nodes_; }
  engine::Engine& engine() { return engine_; }
  virtual_node::VnodeManager* vm() { return vm_; }

 private:
  // The connections of target that take m.
  std::vector<engine::SessionPtr> Connections(const Message& m, const AddressNet& target) const;
  utils::Status Deliver(const Message& m, uint64_t version, const std::optional<AddressNet>& target,
                        std::chrono::nanoseconds timeout, engine::SharedBytes head, engine::SharedBytes body,
                        Await await = Await::kWrite);
  bool Connected(const AddressNet& id, const BlockAddr& blockAddr) const;
  bool IsSelf(const AddressNet& id) const;

  Decision SearchSuper(Message& m, const std::optional<AddressNet>& prevHop, BlockAddr& blockAddr);
  Decision P2P(Message& m, const std::optional<AddressNet>& prevHop, BlockAddr& blockAddr);
  // The ids a type-18 message goes to, or the rule's error.
  utils::Result<std::vector<AddressNet>> OnebyoneList(Message& m, const BlockAddr& blockAddr);
  Routed NodeSearchOnebyone(Message& m, uint64_t version, const std::optional<AddressNet>& prevHop,
                            std::chrono::nanoseconds timeout);

  // Virtual-node types.
  bool IsOwnVid(const std::optional<std::string>& vid) const;
  // Search (type 7) or exact (type 8).
  Decision VnodeRoute(Message& m, const std::optional<AddressNet>& prevHop, BlockAddr& blockAddr, bool exact);
  // Point to point toward the host of a known virtual id.
  Decision ToHostOf(Message& m, const std::string& vid, const std::optional<AddressNet>& prevHop,
                    BlockAddr& blockAddr);
  Decision ChangeRecvidSearchVnode(Message& m, const std::optional<AddressNet>& prevHop, BlockAddr& blockAddr,
                                   bool includeOwn);
  Decision ChangeRecvidVnodeP2P(Message& m, const std::optional<AddressNet>& prevHop, BlockAddr& blockAddr,
                                bool includeOwn);
  Decision SearchVnodeEnd(Message& m, const std::optional<AddressNet>& prevHop, BlockAddr& blockAddr,
                          bool asRouterType);
  Decision SearchVnodeOnebyone(Message& m, const std::optional<AddressNet>& prevHop, BlockAddr& blockAddr);
  Decision OnebyoneStep(Message& m, const std::optional<AddressNet>& prevHop, BlockAddr& blockAddr);

  const std::string areaName_;
  nodestore::NodeManager& nodes_;
  engine::Engine& engine_;
  virtual_node::VnodeManager* const vm_;
};

}  // namespace rive2duraz::message_center
