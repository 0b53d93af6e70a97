// The message centre of an area: the handler table, the receive handlers of
// the routing kinds (each received message handled in a task of its own on
// the shared pool) and the filter of hashes seen within the last day.
//
// What the centre needs of routing, of the send operations, of the reply
// waits, of the virtual nodes and of the transport comes in through the small
// interfaces below, which the area's real parts implement.
//
// `MessageCenter` is safe to share between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "rive2duraz/config/config.h"
#include "rive2duraz/engine/packet.h"
#include "rive2duraz/message_center/message.h"
#include "rive2duraz/message_center/router.h"
#include "utils/clock.h"
#include "utils/error.h"

namespace rive2duraz::message_center {

// Fixed-text errors of the overlay's sends and routing, compared by identity:
// the overlay's own values, so every layer returns and tests the same objects.
inline const utils::Error& kErrNodeOffline = config::ERROR_offline;
inline const utils::Error& kErrParamsFail = config::ERROR_params_fail;
inline const utils::Error& kErrGetNodeConnFail = config::ERROR_get_node_conn_fail;
inline const utils::Error& kErrNeedSendBack = config::ERROR_send_to_sender;
inline const utils::Error& kErrSentToMyself = config::ERROR_sent_myself;
inline const utils::Error& kErrNoNeighbor = config::ERROR_no_neighbor;

// Hashes are remembered for a day.
inline constexpr int64_t MsgCacheTimeOver = 86400;

// Content of the routing-failure answer.
inline constexpr std::string_view RouterErrContent = "CLASS_router_err";

// Routing: sends the message on towards its receiver. Forwarded false
// without an error means the message is for this node.
class Forwarder {
 public:
  virtual ~Forwarder() = default;
  virtual utils::Result<bool> Forward(Message& m, uint64_t version, const std::string& prevHop,
                                      std::chrono::nanoseconds timeout) = 0;
};

// The point-to-point send under a given hash.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual utils::Status SendP2pMsgEX(uint64_t msgId, const std::string& recvId, const std::string& recvSuperId,
                                     std::string_view content, std::string_view hash) = 0;
};

// The reply waits, keyed by the request hash.
class ReplyWaits {
 public:
  virtual ~ReplyWaits() = default;
  // content absent: an answer without content (a delivery receipt).
  virtual void ResponseBytes(const std::string& tag, std::optional<std::string> content) = 0;
};

// This node's virtual nodes.
class VnodeLookup {
 public:
  virtual ~VnodeLookup() = default;
  // The own virtual id nearest to target (index 0 only with the flag), or
  // empty.
  virtual std::string FindNearVnodeInSelfAppIndex0(const std::string& target, bool includeIndex0) = 0;
};

// The transport's packet registration for one area.
using PacketHandler = std::function<void(engine::Controller& c, engine::Packet p)>;
class PacketRegistry {
 public:
  virtual ~PacketRegistry() = default;
  virtual void RegisterMsg(const std::string& areaName, uint64_t packetId, PacketHandler handler) = 0;
};

// Where the broadcast files its receivers of kinds 2, 9 and 10.
using MulticastHandler = std::function<void(const engine::Packet& p)>;
class MulticastRegistry {
 public:
  virtual ~MulticastRegistry() = default;
  virtual void SetMulticastHandler(uint64_t kind, MulticastHandler handler) = 0;
};

struct MessageCenterDeps {
  Forwarder* forwarder = nullptr;
  Sender* sender = nullptr;
  ReplyWaits* waits = nullptr;
  VnodeLookup* vnodes = nullptr;  // may be null while virtual nodes are closed
  const utils::Clock* clock = &utils::RealClock();
  // This node's id (raw 32 bytes); empty leaves out the proxy rule of
  // ForgedOneHop.
  std::string selfId{};
  // Whether this node holds a connection to the node (raw id) in this
  // area. Empty: none is known, and only frames naming this node as their
  // receiver's proxy count as handed to a client of this node.
  std::function<bool(const std::string& id)> connected{};
};

class MessageCenter : public std::enable_shared_from_this<MessageCenter>, public MulticastRegistry {
 public:
  static std::shared_ptr<MessageCenter> NewMessageCenter(std::string areaName, MessageCenterDeps deps);

  MessageCenter(const MessageCenter&) = delete;
  MessageCenter& operator=(const MessageCenter&) = delete;

  Router& router() { return router_; }
  const std::string& areaName() const { return areaName_; }

  // Registers the receive handlers of kinds 1, 2, 3, 4, 5, 6, 7, 8, 9, 10
  // and 17 on the transport under the area's name. The transport hands each
  // packet over in a task of its own, so it is handled there (HandlePacket).
  void RegisterMsgVersion(PacketRegistry& transport);

  // The broadcast's receiver of kind 2, 9 or 10 (other kinds are ignored).
  // A frame of these kinds passes ForgedOneHop before it reaches the
  // receiver; until one is set, its kind is dropped.
  void SetMulticastHandler(uint64_t kind, MulticastHandler handler) override;

  // The encrypted channel's receivers of kinds 6 and 8. Until a channel is
  // attached, kind 6 is dropped and kind 8 (which carries no encryption) is
  // routed and dispatched like kind 7. One registration per kind on the
  // transport, whichever is set up first.
  using KindHandler = std::function<void(engine::Controller*, const engine::Packet&)>;
  void SetChannelHandlers(KindHandler p2pHE, KindHandler vnodeP2pHE);

  // For callers that hold a packet in a thread of their own: starts a task
  // on the shared pool for the packet and returns: a handler
  // that waits (up to its own limit) holds up no other message, also none of
  // the same connection. The controller must outlive the task; the engine's
  // lives as long as the engine.
  void Receive(engine::Controller* c, engine::Packet p);

  // The work of one received packet, in the caller's thread.
  void HandlePacket(engine::Controller* c, const engine::Packet& p);

  // Runs f in a pool task of its own as a received packet is handled: the
  // task holds the centre, Close waits for it, and once the centre is
  // closed f no longer runs. For work that reaches into the area's parts
  // from outside a received packet (a message posted to this node). False
  // (f dropped) when the centre is closed already.
  bool RunHandled(std::function<void()> f);

  // True when the hash was seen within the last MsgCacheTimeOver seconds;
  // otherwise records it (one insert-if-absent step) and returns false.
  // After Destroy nothing new is recorded.
  bool CheckRepeatHash(std::string_view hash);

  // Stops recording seen hashes. The area calls it when it is destroyed.
  void Destroy();

  // Refuses every packet from now on and returns once none is being
  // handled: the handlers reach into the area's parts, which its owner
  // frees next.
  void Close();

  // Number of hashes held, expired ones not yet dropped included.
  size_t SeenHashCount() const;

  // True (and an error line) when a frame that can only have come from its
  // origin names another Sender than the node its session proved: a
  // neighbour message is never routed on, nor is a broadcast's announcement,
  // pull or pull answer (each node builds its own), a head without a routing type
  // stays where it first lands, a node hands what it sends through its
  // proxy straight to that proxy, and what this node sends a client of its
  // own never reaches it from elsewhere. Relayed frames of the routed types pass:
  // the head carries nothing that tells their hops apart. prevHop empty
  // (delivered in this process) passes.
  bool ForgedOneHop(const Message& m, uint64_t kind, const std::string& prevHop) const;

  // Answers the sender of a message that could not be routed with id 219.
  void sendBackToMsgSender(Message& m);

  // Asked before a routed frame for another node is routed on when this
  // node may hand it to its receiver itself: the head names this node as
  // the receiver's proxy, or this node holds a connection to the receiver
  // (whatever the head names as proxy, routing then hands it straight on).
  // False drops it. The message's body is decoded; prevHop is the node
  // whose session brought it. Unset: everything is handed on.
  using ClientRelayGuard = std::function<bool(const Message& m, const std::string& prevHop)>;
  void SetClientRelayGuard(ClientRelayGuard guard);

 private:
  MessageCenter(std::string areaName, MessageCenterDeps deps);
  // Counts its thread as handling a packet of the centre while it lives.
  class Handling;

  void NeighborHandler(engine::Controller* c, const engine::Packet& p);
  void RoutedHandler(engine::Controller* c, const engine::Packet& p);
  void messageRecvHandler(const engine::Packet& p);
  void MulticastKindHandler(const engine::Packet& p);
  // The client relay guard's answer for a frame about to be routed on.
  bool ClientRelayAllowed(Message& m, const std::string& prevHop) const;
  // Drops entries whose second has passed; mu_ held.
  void ExpireLocked(int64_t now);

  const std::string areaName_;
  const MessageCenterDeps deps_;
  // Packets being handled, and whether Close was called (both sequentially
  // consistent: a handler that saw the centre open is waited for).
  std::atomic<int> handling_{0};
  std::atomic<bool> closed_{false};
  Router router_;

  struct ChannelHandlers {
    KindHandler p2pHE;
    KindHandler vnodeP2pHE;
  };
  // Set once the channel attaches; read for every kind-6 and kind-8 packet.
  std::atomic<std::shared_ptr<const ChannelHandlers>> channel_;
  std::atomic<std::shared_ptr<const ClientRelayGuard>> clientRelayGuard_;
  // The broadcast's receivers of kinds 2, 9 and 10, in that order.
  std::atomic<std::shared_ptr<const MulticastHandler>> multicast_[3];

  mutable std::mutex mu_;
  // Seen hash to the Unix second it is forgotten at.  guarded by mu_
  std::unordered_map<std::string, int64_t> seen_;
  // (forget-at second, hash) in recording order: the clock moves forward, so
  // the front is the next to expire.  guarded by mu_
  std::deque<std::pair<int64_t, std::string>> expiry_;
  bool destroyed_ = false;  // guarded by mu_
};

}  // namespace rive2duraz::message_center
