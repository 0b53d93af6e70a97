// The send operations of an area's message centre: each builds a routed
// message that starts at this node (the standard sender fields, its hash)
// and hands it to a connection (neighbour kind) or to routing; a message
// that routing keeps here is delivered to the local handler in the caller's
// thread. The wait forms open the reply slot under the request hash before
// sending and remove it on every way out.
//
// Every operation checks "node offline" (the area has no connection) first,
// then its required arguments ("params fail").
//
// `Sends` is safe to share between threads. The reply slots are the
// process-wide ones of flood/; it files only the waits it has open, so that
// `Stop` (the area's destruction) ends them at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "rive2duraz/engine/session.h"
#include "rive2duraz/message_center/flood/flood.h"
#include "rive2duraz/message_center/message.h"
#include "rive2duraz/message_center/message_center.h"
#include "rive2duraz/message_center/router.h"
#include "rive2duraz/message_center/routing.h"
#include "utils/error.h"

namespace rive2duraz::message_center {

inline const utils::Error& kErrSessionNil = ::utils::ErrorConstant("session is nil");
// A wait ended, or refused, because its area was destroyed.
inline const utils::Error& kErrAreaDestroyed = ::utils::ErrorConstant("area destroyed");

// The address search.
inline constexpr uint64_t MSGID_searchID = 135;

using std::chrono::nanoseconds;

// What a routed request without a wait did; on an error sent is false and
// stayed tells whether routing had kept it here.
struct SendResult {
  Message msg;
  bool sent = false;
  bool stayed = false;
  utils::Status err;
};

// What a routed request with a wait did; the flags hold beside an error too
// (sent: the request went out and the wait failed after).
struct WaitResult {
  std::optional<std::string> reply;
  bool sent = false;
  bool stayed = false;
  utils::Status err;
};

// The process-wide reply slots as the receive dispatch hands answers over.
class GlobalReplyWaits : public ReplyWaits {
 public:
  void ResponseBytes(const std::string& tag, std::optional<std::string> content) override;
};

class Sends : public Sender {
 public:
  // The handlers are the centre's; a message posted to this node runs as
  // its task.
  Sends(Routing& routing, MessageCenter& centre)
      : routing_(routing), router_(centre.router()), centre_(centre.weak_from_this()) {}

  // ---- neighbour (kind 1, straight over one connection) ----
  utils::Result<Message> SendNeighborMsg(uint64_t msgId, const std::string& recvId, std::string_view content);
  // The frame goes over the receiver's first connection; s only names the
  // machine.
  utils::Result<Message> SendNeighborMsgBySession(uint64_t msgId, const engine::SessionPtr& s,
                                                  const std::string& recvId, std::string_view content);
  // Waits in the group of the connection's index; its close ends the wait.
  utils::Result<std::optional<std::string>> SendNeighborMsgWaitRequest(uint64_t msgId, const std::string& recvId,
                                                                       std::string_view content, nanoseconds timeout);
  utils::Status SendNeighborReplyMsg(const Message& request, uint64_t msgId, std::string_view content,
                                     const engine::SessionPtr& s);

  // ---- search for a super node (kinds 3, 4) ----
  utils::Result<Message> SendSearchSuperMsg(uint64_t msgId, const std::string& recvId, std::string_view content);
  utils::Result<Message> SendSearchSuperMsgProxy(uint64_t msgId, const std::string& recvId,
                                                 const std::string& recvProxyId, const std::string& senderProxyId,
                                                 std::string_view content);
  utils::Result<Message> SendSearchAllMsg(uint64_t msgId, const std::string& recvId, std::string_view content);
  utils::Result<std::optional<std::string>> SendSearchSuperMsgWaitRequest(uint64_t msgId, const std::string& recvId,
                                                                          std::string_view content,
                                                                          nanoseconds timeout, bool oneByOne);
  utils::Result<std::optional<std::string>> SendSearchSuperMsgProxyWaitRequest(
      uint64_t msgId, const std::string& recvId, const std::string& recvProxyId, const std::string& senderProxyId,
      std::string_view content, nanoseconds timeout, bool oneByOne);

  // ---- point to point (kind 5) ----
  // A message to this node's own id goes straight to the local handler.
  SendResult SendP2pMsg(uint64_t msgId, const std::string& recvId, std::string_view content);
  // As SendP2pMsg, waiting only for the frame's queueing, not its write
  // (Session::Post): for a sender that only logs the result. Never blocks;
  // a message that stays here goes to its handler in a pool task of the
  // centre (DeliverHere).
  SendResult PostP2pMsg(uint64_t msgId, const std::string& recvId, std::string_view content);
  SendResult SendP2pMsgProxy(uint64_t msgId, const std::string& recvId, const std::string& recvProxyId,
                             const std::string& senderProxyId, const std::string& recvMachineID,
                             std::string_view content);
  WaitResult SendP2pMsgWaitRequest(uint64_t msgId, const std::string& recvId, std::string_view content,
                                   nanoseconds timeout);
  WaitResult SendP2pMsgProxyWaitRequest(uint64_t msgId, const std::string& recvId, const std::string& recvProxyId,
                                        const std::string& senderProxyId, const std::string& recvMachineID,
                                        std::string_view content, nanoseconds timeout);
  // Under a given hash (a fresh one when empty).
  utils::Status SendP2pMsgEX(uint64_t msgId, const std::string& recvId, const std::string& recvSuperId,
                             std::string_view content, std::string_view hash) override;
  utils::Result<std::optional<std::string>> SendP2pMsgEXWaitRequest(
      uint64_t msgId, const std::string& recvId, const std::string& recvSuperId, const std::string& recvProxyId,
      const std::string& senderProxyId, const std::string& recvMachineID, std::string_view content,
      nanoseconds timeout);

  // ---- virtual nodes (kinds 7, 8) ----
  utils::Result<Message> SendVnodeSearchMsg(uint64_t msgId, const std::string& ownVid, const std::string& targetVid,
                                            const std::string& recvProxyId, const std::string& senderProxyId,
                                            std::string_view content);
  utils::Result<std::optional<std::string>> SendVnodeSearchMsgWaitRequest(
      uint64_t msgId, const std::string& ownVid, const std::string& targetVid, const std::string& recvProxyId,
      const std::string& senderProxyId, std::string_view content, nanoseconds timeout, bool oneByOne);
  utils::Result<Message> SendVnodeP2pMsgHE(uint64_t msgId, const std::string& ownVid, const std::string& targetVid,
                                           const std::string& recvNodeId, const std::string& recvProxyId,
                                           const std::string& senderProxyId, const std::string& recvMachineID,
                                           std::string_view content);
  utils::Result<std::optional<std::string>> SendVnodeP2pMsgHEWaitRequest(
      uint64_t msgId, const std::string& ownVid, const std::string& targetVid, const std::string& recvNodeId,
      const std::string& recvProxyId, const std::string& senderProxyId, const std::string& recvMachineID,
      std::string_view content, nanoseconds timeout);

  // ---- replies (kind 5; the virtual-node one kind 8) ----
  utils::Status SendP2pReplyMsg(const Message& request, uint64_t msgId, std::string_view content);
  utils::Status SendP2pReplyMsgProxy(const Message& request, uint64_t msgId, std::string_view content,
                                     const std::string& senderProxyId);
  // Replies to encrypted requests travel plainly: the same operations.
  utils::Status SendP2pReplyMsgHE(const Message& request, uint64_t msgId, std::string_view content) {
    return SendP2pReplyMsg(request, msgId, content);
  }
  utils::Status SendP2pReplyMsgHEProxy(const Message& request, uint64_t msgId, std::string_view content,
                                       const std::string& senderProxyId) {
    return SendP2pReplyMsgProxy(request, msgId, content, senderProxyId);
  }
  utils::Status SendVnodeP2pReplyMsgHE(const Message& request, uint64_t msgId, std::string_view content,
                                       bool oneByOne);

  // ---- the address search (message 135) ----
  utils::Result<std::vector<std::string>> GetSearchNetAddr(const std::string& nodeId, const std::string& recvProxyId,
                                                           const std::string& senderProxyId, bool oneByOne,
                                                           uint16_t count);
  utils::Result<std::optional<std::string>> GetSearchNetAddrProxy(const std::string& nodeId,
                                                                  const std::string& recvProxyId,
                                                                  const std::string& senderProxyId);

  // Local delivery of a message that stays on this node.
  void magneticSelf(Message& m);
  // A message that stays here: to its handler at once (kWrite), or in a
  // pool task of the centre (kQueue), which the area's close waits for;
  // dropped, with a line, once the centre is closed or gone.
  void DeliverHere(Message& m, Await await);
  // SelfVnodeId of a message for one of this node's virtual nodes, chosen
  // by its routing type.
  void SetSelfVnode(Message& m);

  // Routes a built point-to-point request of that kind; one for this
  // node's own id goes straight to the local handler.
  SendResult RouteP2p(Message m, uint64_t kind = version_p2p, Await await = Await::kWrite);
  // Opens the slot, routes (local delivery for the own id in the p2p
  // family), waits, and removes the slot.
  WaitResult RouteAndWait(Message m, uint64_t kind, nanoseconds timeout, bool localForOwnId);

  // Sender, SenderSuperId (own id on a super node, else the super peer) and
  // SenderMachineID of a message this node originates.
  void SetSenderFields(go_protos::MessageHead& head) const;
  // "node offline" when the area has no connection at all.
  utils::Status CheckOnline() const;

  // Ends every open wait with kErrAreaDestroyed; later waits fail with it
  // at once.
  void Stop();
  // The waits open now.
  size_t OpenWaits() const;

 private:
  // The head of a request; empty ids stay absent.
  struct Spec {
    uint64_t kind = 0;
    std::string recvId, recvSuperId;
    bool accurate = false;
    bool oneByOne = false;
    std::string recvProxyId, senderProxyId, recvMachineID;
    std::string recvVnode, senderVnode;
    enum class Super { kStandard, kEmpty, kSuperPeer } senderSuper = Super::kStandard;
    std::string hash;  // kept as the message's hash when given
  };
  static Spec NeighborSpec(const std::string& recvId, const std::string& recvMachineID);
  static Spec SearchSpec(const std::string& recvId, bool oneByOne, const std::string& recvProxyId,
                         const std::string& senderProxyId);
  static Spec P2pSpec(const std::string& recvId, const std::string& recvSuperId, const std::string& recvProxyId,
                      const std::string& senderProxyId, const std::string& recvMachineID);
  static Spec VnodeSpec(const std::string& ownVid, const std::string& targetVid, const std::string& recvNodeId,
                        const std::string& recvProxyId, const std::string& senderProxyId,
                        const std::string& recvMachineID, bool accurate, bool oneByOne, Spec::Super super);
  // "node offline", then "params fail" when either required id is empty.
  utils::Status CheckRequest(const std::string& a, const std::string& b) const;
  // The wait of the virtual-node forms: at least a second; a failed send is
  // logged with the line's prefix.
  utils::Result<std::optional<std::string>> VnodeWait(Message m, uint64_t kind, nanoseconds timeout,
                                                      std::string_view sendErrLine);
  // The ids of the given Spec move into the head.
  Message Build(Spec spec, uint64_t msgId, std::string_view content) const;
  bool IsSelf(const std::string& id) const { return !id.empty() && id == routing_.nodes().SelfId(); }
  // Routes a built request; a message kept here goes to the local handler.
  utils::Result<Message> Route(Message m, uint64_t kind);
  Message ReplyTo(const Message& request, uint64_t msgId, std::string_view content) const;
  utils::Status RouteReply(Message m, uint64_t kind);

  class OpenWait;

  Routing& routing_;
  Router& router_;
  const std::weak_ptr<MessageCenter> centre_;
  mutable std::mutex waitsMu_;
  bool stopped_ = false;  // guarded by waitsMu_
  uint64_t lastWait_ = 0;  // guarded by waitsMu_
  // The table and tag of each open wait.
  std::unordered_map<uint64_t, std::pair<std::shared_ptr<flood::WaitRecvOne>, std::string>>
      openWaits_;  // guarded by waitsMu_
};

// Registers the system handler of 219: the routing-failure answer is
// handed to the wait under its hash.
void RegisterRouterErr(Router& router);

}  // namespace rive2duraz::message_center
