/*
 * Takes the packets of one area from the transport, picks the path of each by its kind and calls
 * the handler filed for it. Neighbour frames go straight to the router's table; routed kinds first
 * pass the relay guard and the forwarder, and reach a handler only when the message is for this
 * node. Handlers can be replaced while packets flow, since a reader keeps the shared pointer it
 * loaded. Close and the Handling guard share a counter and a flag, so an owner can wait out
 * running handlers. The filter of seen hashes stands apart, under its own mutex.
 */
#include "rive2duraz/message_center/message_center.h"

#include <chrono>
#include <iostream>
#include <thread>

#include "rive2duraz/engine/log.h"
#include "rive2duraz/engine/session.h"
#include "rive2duraz/message_center/routing.h"
#include "rive2duraz/nodestore/address/address.h"
#include "utils/task_pool.h"
#include "rive2duraz/message_center/internal/peer_of.h"

namespace rive2duraz::message_center {

using internal::PeerOf;
namespace {

// The broadcast's kinds in the order of the centre's receivers; -1 for others.
int MulticastSlot(uint64_t kind) {
  // These numbers index multicast_, so their order must match that array's. Callers must test for
  // a negative slot or pass one of the three kinds.
  switch (kind) {
    case version_multicast:
      return 0;
    case version_multicast_sync:
      return 1;
    case version_multicast_sync_recv:
      return 2;
    default:
      return -1;
  }
}

// Kinds each node builds afresh for the node it hands them to: their Sender
// is the session's own node, never a relayed one.
bool OnlyFromOrigin(uint64_t kind) { return kind == version_neighbor || MulticastSlot(kind) >= 0; }

}  // namespace

std::shared_ptr<MessageCenter> MessageCenter::NewMessageCenter(std::string areaName, MessageCenterDeps deps) {
  // The private constructor rules out make_shared. The object has to be owned by a shared_ptr
  // because Receive and RunHandled call shared_from_this.
  return std::shared_ptr<MessageCenter>(new MessageCenter(std::move(areaName), deps));
}

MessageCenter::MessageCenter(std::string areaName, MessageCenterDeps deps)
    : areaName_(std::move(areaName)), deps_(deps) {}

void MessageCenter::RegisterMsgVersion(PacketRegistry& transport) {
  // A weak reference, so that the transport's registrations do not keep a dropped centre alive; a
  // packet that arrives later finds nothing to lock and is ignored.
  std::weak_ptr<MessageCenter> weak = weak_from_this();
  for (uint64_t kind : {version_neighbor, version_multicast, version_search_super, version_search_all, version_p2p,
                        version_p2pHE, version_vnode_search, version_vnode_p2pHE, version_multicast_sync,
                        version_multicast_sync_recv, version_message_recv}) {
    transport.RegisterMsg(areaName_, kind, [weak](engine::Controller& c, engine::Packet p) {
      // The engine already runs each received packet in a pool task of its
      // own: a second hop would only add a hand-over per message.
      if (auto self = weak.lock()) self->HandlePacket(&c, p);
    });
  }
}

void MessageCenter::SetChannelHandlers(KindHandler p2pHE, KindHandler vnodeP2pHE) {
  // Both handlers are published as one object, so a reader gets them as a pair and never a new one
  // beside an old one.
  channel_.store(std::make_shared<const ChannelHandlers>(ChannelHandlers{std::move(p2pHE), std::move(vnodeP2pHE)}));
}

void MessageCenter::SetMulticastHandler(uint64_t kind, MulticastHandler handler) {
  const int slot = MulticastSlot(kind);
  if (slot < 0) return;
  // An empty handler clears the slot, so readers need to test only the pointer before they call.
  multicast_[slot].store(handler ? std::make_shared<const MulticastHandler>(std::move(handler)) : nullptr);
}

void MessageCenter::SetClientRelayGuard(ClientRelayGuard guard) {
  clientRelayGuard_.store(guard ? std::make_shared<const ClientRelayGuard>(std::move(guard)) : nullptr);
}

void MessageCenter::Receive(engine::Controller* c, engine::Packet p) {
  // The task owns a reference to the centre and its own packet, so the caller may let go of both
  // once this returns.
  utils::RunGuarded([self = shared_from_this(), c, p = std::move(p)] { self->HandlePacket(c, p); });
}

namespace {
// The centre whose packet this thread is handling, and how many of its
// packets (nested) it holds: a handler that closes its own centre, e.g. by
// dropping the last reference to its area, waits for the others only.
thread_local const MessageCenter* tHandlingCenter = nullptr;
thread_local int tHandlingDepth = 0;
}  // namespace

void MessageCenter::Close() {
  closed_.store(true);
  // A handler that calls Close is itself counted, so waiting for zero would never end. With three
  // packets in hand and one of them on this thread, the loop ends when the count falls to 1.
  const int own = tHandlingCenter == this ? tHandlingDepth : 0;
  while (handling_.load() > own) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class MessageCenter::Handling {
 public:
  // The thread's former marks are saved so that nested guards can restore them; guards must
  // therefore end in reverse order on the thread that made them.
  explicit Handling(MessageCenter& c) : c_(c), prevCenter_(tHandlingCenter), prevDepth_(tHandlingDepth) {
    c_.handling_.fetch_add(1);
    // Nesting in the same centre deepens the count, from 1 to 2 for example; entering a different
    // centre starts again at 1.
    tHandlingDepth = tHandlingCenter == &c_ ? tHandlingDepth + 1 : 1;
    tHandlingCenter = &c_;
  }
  ~Handling() {
    tHandlingCenter = prevCenter_;
    tHandlingDepth = prevDepth_;
    // The count drops last: Close may return at once, and its caller then frees what the handlers
    // used.
    c_.handling_.fetch_sub(1);
  }
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

 private:
  MessageCenter& c_;
  const MessageCenter* const prevCenter_;
  const int prevDepth_;
};

bool MessageCenter::RunHandled(std::function<void()> f) {
  if (closed_.load()) return false;
  // The flag is tested again inside the task, after the guard has counted it. If Close comes
  // between the two tests, f is dropped although the caller was told true.
  utils::RunGuarded([self = shared_from_this(), f = std::move(f)]() mutable {
    Handling in(*self);
    // Freed while still counted: what f holds may reach into the area.
    std::function<void()> run = std::move(f);
    if (self->closed_.load()) return;
    run();
  });
  return true;
}

void MessageCenter::HandlePacket(engine::Controller* c, const engine::Packet& p) {
  // Counting comes before the test of closed_, while Close sets the flag before it reads the
  // count. So either this packet sees the flag or Close sees the packet; with the order swapped, a
  // handler could slip past both.
  Handling in(*this);
  if (closed_.load()) return;
  switch (p.MsgID) {
    case version_neighbor:
      NeighborHandler(c, p);
      return;
    case version_search_super:
    case version_search_all:
    case version_p2p:
    case version_vnode_search:
      RoutedHandler(c, p);
      return;
    case version_p2pHE:
      if (auto ch = channel_.load()) ch->p2pHE(c, p);
      return;
    case version_vnode_p2pHE:  // replies to virtual-node searches travel as this kind
      if (auto ch = channel_.load()) {
        ch->vnodeP2pHE(c, p);
      } else {
        RoutedHandler(c, p);
      }
      return;
    case version_message_recv:
      messageRecvHandler(p);
      return;
    case version_multicast:
    case version_multicast_sync:
    case version_multicast_sync_recv:
      MulticastKindHandler(p);
      return;
    default:
      return;
  }
}

void MessageCenter::NeighborHandler(engine::Controller* c, const engine::Packet& p) {
  auto m = ParserMessageProto(p.Data.view(), p.Dataplus.view(), p.MsgID);
  // The sender is checked on the head alone, before the body is decoded. A message id without a
  // handler is dropped without a log line.
  if (!m || ForgedOneHop(*m, p.MsgID, PeerOf(p)) || !m->ParserContentProto()) return;
  auto handler = router_.GetHandler(m->Body->MessageId);
  if (handler) (*handler)(c, p, *m);
}

void MessageCenter::RoutedHandler(engine::Controller* c, const engine::Packet& p) {
  auto m = ParserMessageProto(p.Data.view(), p.Dataplus.view(), p.MsgID);
  if (!m) return;
  const std::string prevHop = PeerOf(p);  // a copy under the session's lock: taken once
  if (ForgedOneHop(*m, p.MsgID, prevHop)) return;
  if (deps_.forwarder == nullptr) return;
  if (!ClientRelayAllowed(*m, prevHop)) return;
  // Three outcomes: an error means no way on, true means the message was sent on and is finished
  // here, and false means it is for this node and goes to a handler.
  auto forwarded = deps_.forwarder->Forward(*m, p.MsgID, prevHop, std::chrono::nanoseconds(0));
  if (!forwarded) {
    // This one routing error is reported to the sender; the others end the message silently.
    if (forwarded.error() == kErrNeedSendBack) sendBackToMsgSender(*m);
    return;
  }
  if (*forwarded) return;
  if (!m->ParserContentProto()) return;
  const uint64_t msgId = m->Body ? m->Body->MessageId : 0;
  auto handler = router_.GetHandler(msgId);
  if (!handler) {
    switch (p.MsgID) {
      case version_search_super:
      case version_search_all:
        std::cout << "This searchsuper message is not registered: " << msgId << std::endl;
        break;
      case version_vnode_search:
        std::cout << "This searchAll message is not registered: " << msgId << std::endl;
        break;
      default:
        engine::Log().Info("This P2P message is not registered,msgId:{}", msgId);
        break;
    }
    return;
  }
  if (p.MsgID == version_vnode_search) {
    // An end id named in the head wins. Otherwise the own virtual node nearest to the receiver is
    // taken, first without index 0 and then, if that finds none, with it. The handler must find
    // SelfVnodeId filled in before it is called.
    if (HasId(m->Head.SearchVnodeEndId)) {
      m->SelfVnodeId = *m->Head.SearchVnodeEndId;
    } else if (HasId(m->Head.RecvVnode) && deps_.vnodes != nullptr) {
      m->SelfVnodeId = deps_.vnodes->FindNearVnodeInSelfAppIndex0(*m->Head.RecvVnode, false);
      if (m->SelfVnodeId.empty()) m->SelfVnodeId = deps_.vnodes->FindNearVnodeInSelfAppIndex0(*m->Head.RecvVnode, true);
    }
  }
  (*handler)(c, p, *m);
}

void MessageCenter::messageRecvHandler(const engine::Packet& p) {
  auto m = ParserMessageProto(p.Data.view(), p.Dataplus.view(), p.MsgID);
  // A failed head and a failed body are folded into one status, so both end in the same warning.
  utils::Status st = m ? m->ParserContentProto() : utils::Status(utils::Fail(m.error()));
  if (!st) {
    engine::Log().Warn("messageRecvHandler message content error from:{}{}",
                       nodestore::address::B58String(PeerOf(p)), st.error().message());
    return;
  }
  if (ForgedOneHop(*m, p.MsgID, PeerOf(p))) return;
  if (deps_.waits != nullptr && m->Body) deps_.waits->ResponseBytes(m->Body->GetHash(), std::nullopt);
}

void MessageCenter::MulticastKindHandler(const engine::Packet& p) {
  // HandlePacket passes only the three broadcast kinds here, so the slot is never -1.
  auto handler = multicast_[MulticastSlot(p.MsgID)].load();
  if (!handler) return;
  // Only the head is looked at; an undecodable one is the receiver's to log.
  auto m = ParserMessageProto(p.Data.view(), {}, p.MsgID);
  if (m && ForgedOneHop(*m, p.MsgID, PeerOf(p))) return;
  (*handler)(p);
}

bool MessageCenter::ForgedOneHop(const Message& m, uint64_t kind, const std::string& prevHop) const {
  const auto& head = m.Head;
  // Nothing can be contradicted when the session names no peer or the head names no sender, and a
  // sender equal to the peer is the honest case.
  if (prevHop.empty() || !HasId(head.Sender) || *head.Sender == prevHop) return false;
  const auto isSelf = [&](const std::optional<std::string>& id) {
    return !deps_.selfId.empty() && HasId(id) && *id == deps_.selfId;
  };
  const bool toItsProxy = isSelf(head.SenderProxyId);
  // This node hands what it sends its own clients to them itself: a frame
  // for a client of this node naming this node as sender came from elsewhere.
  const bool asThisProxy = isSelf(head.Sender) && isSelf(head.RecvProxyId);
  // Only a relayed frame may name a sender other than its peer. A routed point-to-point frame from
  // P naming O passes, but the same frame is dropped if it names this node as O's proxy, since O
  // would have brought it directly.
  if (!OnlyFromOrigin(kind) && checkRouterType(head) != 0 && !toItsProxy && !asThisProxy) return false;
  engine::Log().Error("drop message of kind {} from {}: its head names sender {}", kind,
                      nodestore::address::B58String(prevHop), nodestore::address::B58String(*head.Sender));
  return true;
}

bool MessageCenter::ClientRelayAllowed(Message& m, const std::string& prevHop) const {
  auto guard = clientRelayGuard_.load();
  if (!guard || deps_.selfId.empty()) return true;
  const auto& head = m.Head;
  // Messages for this node itself are not relays, so the guard is not asked.
  if (HasId(head.RecvId) && *head.RecvId == deps_.selfId) return true;
  const bool asProxy = HasId(head.RecvProxyId) && *head.RecvProxyId == deps_.selfId;
  const bool toConnected = HasId(head.RecvId) && deps_.connected && deps_.connected(*head.RecvId);
  if (!asProxy && !toConnected) return true;
  // The guard reads the body, so it is decoded first; a frame whose body does not decode is not
  // relayed.
  if (!m.ParserContentProto()) return false;
  return (*guard)(m, prevHop);
}

void MessageCenter::sendBackToMsgSender(Message& m) {
  if (!m.ParserContentProto() || !m.Body) return;
  // Starts as a failure, so a missing sender, id or super id ends in the warning below just as a
  // failed send does.
  utils::Status st = utils::Fail(kErrParamsFail);
  if (deps_.sender != nullptr && HasId(m.Head.Sender) && HasId(m.Head.SenderSuperId)) {
    st = deps_.sender->SendP2pMsgEX(MsGID_recv_router_err, *m.Head.Sender, *m.Head.SenderSuperId, RouterErrContent,
                                    m.Body->GetHash());
  }
  if (!st) engine::Log().Warn("send back err :{}", st.error().message());
}

bool MessageCenter::CheckRepeatHash(std::string_view hash) {
  const int64_t now = utils::UnixSeconds(*deps_.clock);
  std::lock_guard lock(mu_);
  ExpireLocked(now);
  auto it = seen_.find(std::string(hash));
  // Expiry stops at the first entry still valid, so a stale hash can remain behind it when threads
  // file their seconds out of order. The comparison treats such a hash as forgotten.
  if (it != seen_.end() && it->second > now) return true;
  if (destroyed_) return false;
  const int64_t until = now + MsgCacheTimeOver;
  if (it != seen_.end()) {
    it->second = until;
  } else {
    seen_.emplace(std::string(hash), until);
  }
  // Renewing a hash leaves its older expiry entry queued; ExpireLocked recognises it by the
  // differing second and discards it without touching the map.
  expiry_.emplace_back(until, std::string(hash));
  return false;
}

void MessageCenter::ExpireLocked(int64_t now) {
  while (!expiry_.empty() && expiry_.front().first <= now) {
    auto it = seen_.find(expiry_.front().second);
    // A hash recorded again later carries a later second; that entry stays.
    if (it != seen_.end() && it->second == expiry_.front().first) seen_.erase(it);
    expiry_.pop_front();
  }
}

void MessageCenter::Destroy() {
  std::lock_guard lock(mu_);
  // Hashes already held keep answering until they expire. Unlike Close, this neither refuses
  // packets nor waits for them.
  destroyed_ = true;
}

size_t MessageCenter::SeenHashCount() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace rive2duraz::message_center
