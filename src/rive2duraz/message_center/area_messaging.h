// The messaging operations an area offers its applications: handler
// registration (application ids only), the sends of every kind with and
// without a wait, the replies, the proxy and machine-id forms, the searches
// for virtual ids, and the node event callbacks. Most forward to one send
// operation of the message centre, several with fixed arguments or to an
// operation of another name; this is the one place that says which.
//
// `AreaMessaging` is safe to share between threads. The six callback lists
// are guarded by `callbacksMu_`; a dispatch copies a list under it and runs
// each handler in a task of its own outside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rive2duraz/engine/engine.h"
#include "rive2duraz/message_center/channel.h"
#include "rive2duraz/message_center/multicast.h"
#include "rive2duraz/message_center/router.h"
#include "rive2duraz/message_center/sends.h"
#include "rive2duraz/virtual_node/vnodeinfo.h"
#include "utils/error.h"

namespace rive2duraz::message_center {

using NodeEventCallbackHandler = std::function<void(const std::string& addr, const std::string& machineID,
                                                    const std::string& devName)>;
using NodeEventCallbackHandler2 = std::function<void(const std::string& addr, const std::string& machineID,
                                                     const std::string& devName, int64_t connVer)>;

// A broadcast asked of an area that has none.
inline const utils::Error& kErrNoBroadcast = ::utils::ErrorConstant("broadcast is not set up");
// An encrypted send asked of an area without the channel.
inline const utils::Error& kErrNoChannel = ::utils::ErrorConstant("encrypted channel is not set up");

// The virtual-node centre's search for a virtual id: (answer bytes or
// none, error).
class VnodeSearcher {
 public:
  // Implementations may be destroyed through this base. AreaMessaging only borrows one as a raw
  // pointer and does not delete it.
  virtual ~VnodeSearcher() = default;
  // The answer has three outcomes: an error, a success holding none, and a success holding bytes.
  // What the bytes mean depends on oneByOne: for false the caller gets them back as they came, for
  // true they must parse as a marshalled go_protos::VnodeinfoRepeated. The plain search asks with
  // count 1.
  virtual utils::Result<std::optional<std::string>> SearchVnodeId(const std::string& vid,
                                                                  const std::string& recvProxyId,
                                                                  const std::string& senderProxyId, bool oneByOne,
                                                                  uint16_t count) = 0;
};

// Nothing passed to the constructor is owned except the name: engine, router and sends are kept as
// references and the other three as raw pointers, so all of them must outlive the area. Without a
// channel the encrypted sends return kErrNoChannel and put nothing on the wire, while the replies
// to encrypted requests still work, because they go through Sends.
class AreaMessaging {
 public:
  // multicast, searcher and channel may be null (no broadcast, no virtual
  // nodes, no encrypted sends).
  AreaMessaging(std::string areaName, engine::Engine& engine, Router& router, Sends& sends, Broadcaster* multicast,
                VnodeSearcher* searcher, Channel* channel = nullptr)
      : areaName_(std::move(areaName)),
        engine_(engine),
        router_(router),
        sends_(sends),
        multicast_(multicast),
        searcher_(searcher),
        channel_(channel) {}

  // ---- registration: every form binds an application id (700 and up) ----
  bool Register_neighbor(uint64_t id, MsgHandler h) { return router_.Register(id, std::move(h), false); }
  // The kind in the method's name has no effect, since each form makes the same call on one table.
  // An id can therefore be bound once in total: after Register_p2p(7000, h) succeeds,
  // Register_neighbor(7000, h) returns false. An id in the reserved range, such as 500, is refused
  // with a log line.
  bool Register_multicast(uint64_t id, MsgHandler h) { return router_.Register(id, std::move(h), false); }
  bool Register_search_super(uint64_t id, MsgHandler h) { return router_.Register(id, std::move(h), false); }
  bool Register_search_all(uint64_t id, MsgHandler h) { return router_.Register(id, std::move(h), false); }
  bool Register_p2p(uint64_t id, MsgHandler h) { return router_.Register(id, std::move(h), false); }
  // Channel::Deliver finds a handler by message id alone, after opening the content. A handler
  // bound here thus receives plain content, and one that must know whether the message came sealed
  // has to look at the packet's MsgID.
  bool Register_p2pHE(uint64_t id, MsgHandler h) { return router_.Register(id, std::move(h), false); }
  bool Register_vnode_search(uint64_t id, MsgHandler h) { return router_.Register(id, std::move(h), false); }
  // Channel does not open the content of kind 8, so a handler for these messages gets it exactly
  // as it arrived.
  bool Register_vnode_p2pHE(uint64_t id, MsgHandler h) { return router_.Register(id, std::move(h), false); }

  // ---- neighbour ----
  utils::Result<Message> SendNeighborMsg(uint64_t id, const std::string& recv, std::string_view content) {
    return sends_.SendNeighborMsg(id, recv, content);
  }
  // The one reply in this class that takes a session as well as the request. The other replies are
  // built from the request alone.
  utils::Status SendNeighborReplyMsg(const Message& req, uint64_t id, std::string_view content,
                                     const engine::SessionPtr& s) {
    return sends_.SendNeighborReplyMsg(req, id, content, s);
  }
  // Read the result in two steps: an error in the Result means the operation failed, while a good
  // Result holding none means there is no reply content. Testing only the outer value and then
  // dereferencing the inner one breaks on the second case.
  utils::Result<std::optional<std::string>> SendNeighborMsgWaitRequest(uint64_t id, const std::string& recv,
                                                                       std::string_view content, nanoseconds t) {
    return sends_.SendNeighborMsgWaitRequest(id, recv, content, t);
  }

  // ---- broadcast ----
  utils::Status SendMulticastMsg(uint64_t id, std::string_view content);
  // white, supers and proxies share one type, so exchanging them compiles without a complaint.
  // Keep their order at each call.
  utils::Status BroadcastsAll(uint64_t id, uint64_t p2pId, const std::vector<AddressNet>& white,
                              const std::vector<AddressNet>& supers, const std::vector<AddressNet>& proxies,
                              const std::string& hash);

  // ---- search for a super node ----
  utils::Result<Message> SendSearchSuperMsg(uint64_t id, const std::string& recv, std::string_view content) {
    return sends_.SendSearchSuperMsg(id, recv, content);
  }
  utils::Result<std::optional<std::string>> SendSearchSuperMsgWaitRequest(uint64_t id, const std::string& recv,
                                                                          std::string_view content, nanoseconds t) {
    // The closing false is fixed here, so a caller of this class has no say in it. The same holds
    // for the other search waits below.
    return sends_.SendSearchSuperMsgWaitRequest(id, recv, content, t, false);
  }
  // A search reply does not search: it goes out by the same operation as SendP2pReplyMsg and takes
  // its destination from the request.
  utils::Status SendSearchSuperReplyMsg(const Message& req, uint64_t id, std::string_view content) {
    return sends_.SendP2pReplyMsg(req, id, content);
  }
  // Travels as a search for a super node (kind 3), own id refused.
  utils::Result<Message> SendSearchAllMsg(uint64_t id, const std::string& recv, std::string_view content) {
    return sends_.SendSearchSuperMsg(id, recv, content);
  }
  // The same call as SendSearchSuperReplyMsg, so a change made to one of the two should be weighed
  // for the other as well.
  utils::Status SendSearchAllReplyMsg(const Message& req, uint64_t id, std::string_view content) {
    return sends_.SendP2pReplyMsg(req, id, content);
  }
  // Throughout this class the receiver's proxy id comes before the sender's. Both are plain
  // strings, so exchanged arguments compile and send the message by the wrong proxies.
  utils::Result<Message> SendSearchSuperMsgProxy(uint64_t id, const std::string& recv, const std::string& recvProxy,
                                                 const std::string& senderProxy, std::string_view content) {
    return sends_.SendSearchSuperMsgProxy(id, recv, recvProxy, senderProxy, content);
  }
  utils::Result<std::optional<std::string>> SendSearchSuperMsgProxyWaitRequest(uint64_t id, const std::string& recv,
                                                                               const std::string& recvProxy,
                                                                               const std::string& senderProxy,
                                                                               std::string_view content,
                                                                               nanoseconds t) {
    return sends_.SendSearchSuperMsgProxyWaitRequest(id, recv, recvProxy, senderProxy, content, t, false);
  }
  // The sender proxy id is not used: the reply is the plain one.
  utils::Status SendSearchSuperReplyMsgProxy(const Message& req, uint64_t id, std::string_view content,
                                             const std::string& /*senderProxy*/) {
    return sends_.SendP2pReplyMsg(req, id, content);
  }

  // ---- point to point ----
  SendResult SendP2pMsg(uint64_t id, const std::string& recv, std::string_view content) {
    return sends_.SendP2pMsg(id, recv, content);
  }
  SendResult PostP2pMsg(uint64_t id, const std::string& recv, std::string_view content) {
    return sends_.PostP2pMsg(id, recv, content);
  }
  // WaitResult keeps the send and the answer apart: err tells whether the request went wrong, and
  // reply is empty when no answer came. Channel::SetUp reads it in that order, err first and then
  // reply.
  WaitResult SendP2pMsgWaitRequest(uint64_t id, const std::string& recv, std::string_view content, nanoseconds t) {
    return sends_.SendP2pMsgWaitRequest(id, recv, content, t);
  }
  // Here the caller supplies the receiver's super node id and the hash itself, and gets back only
  // a status.
  utils::Status SendP2pMsgEX(uint64_t id, const std::string& recv, const std::string& recvSuper,
                             std::string_view content, std::string_view hash) {
    return sends_.SendP2pMsgEX(id, recv, recvSuper, content, hash);
  }
  utils::Status SendP2pReplyMsg(const Message& req, uint64_t id, std::string_view content) {
    return sends_.SendP2pReplyMsg(req, id, content);
  }
  SendResult SendP2pMsgProxy(uint64_t id, const std::string& recv, const std::string& recvProxy,
                             const std::string& senderProxy, std::string_view content) {
    // The empty string stands in the machine-id place. This is SendP2pMsgProxyMachineID with no
    // machine named, and the two produce equal heads.
    return sends_.SendP2pMsgProxy(id, recv, recvProxy, senderProxy, "", content);
  }
  WaitResult SendP2pMsgProxyWaitRequest(uint64_t id, const std::string& recv, const std::string& recvProxy,
                                        const std::string& senderProxy, std::string_view content, nanoseconds t) {
    // As in the form without a wait, the empty string is the machine id, which sits between the
    // sender's proxy and the content.
    return sends_.SendP2pMsgProxyWaitRequest(id, recv, recvProxy, senderProxy, "", content, t);
  }
  SendResult SendP2pMsgProxyMachineID(uint64_t id, const std::string& recv, const std::string& recvProxy,
                                      const std::string& senderProxy, const std::string& machine,
                                      std::string_view content) {
    return sends_.SendP2pMsgProxy(id, recv, recvProxy, senderProxy, machine, content);
  }
  WaitResult SendP2pMsgProxyMachineIDWaitRequest(uint64_t id, const std::string& recv, const std::string& recvProxy,
                                                 const std::string& senderProxy, const std::string& machine,
                                                 std::string_view content, nanoseconds t) {
    return sends_.SendP2pMsgProxyWaitRequest(id, recv, recvProxy, senderProxy, machine, content, t);
  }
  // Here the sender's proxy id does travel, in the reply's head, unlike in
  // SendSearchSuperReplyMsgProxy, which drops it.
  utils::Status SendP2pReplyMsgProxy(const Message& req, uint64_t id, std::string_view content,
                                     const std::string& senderProxy) {
    return sends_.SendP2pReplyMsgProxy(req, id, content, senderProxy);
  }

  // ---- point to point, encrypted (kind 6); absent content is one zero
  // byte. Replies travel plainly as kind 5. ----
  SendResult SendP2pMsgHE(uint64_t id, const std::string& recv, std::optional<std::string_view> content);
  // Absent content and empty content are different requests: nullopt becomes one zero byte in
  // Channel, while a present but empty view is sealed as it is. The time t covers the wait for the
  // reply, and a channel set-up needed first has waits of its own.
  WaitResult SendP2pMsgHEWaitRequest(uint64_t id, const std::string& recv, std::optional<std::string_view> content,
                                     nanoseconds t);
  // This goes through Sends and not through channel_, so it works in an area that was built
  // without a channel.
  utils::Status SendP2pReplyMsgHE(const Message& req, uint64_t id, std::string_view content) {
    return sends_.SendP2pReplyMsgHE(req, id, content);
  }
  SendResult SendP2pMsgHEProxy(uint64_t id, const std::string& recv, const std::string& recvProxy,
                               const std::string& senderProxy, std::optional<std::string_view> content) {
    // No machine named: with an empty machine id Channel accepts a send pipe held for whichever
    // machine of the receiver.
    return SendP2pMsgHEProxyMachineID(id, recv, recvProxy, senderProxy, "", content);
  }
  WaitResult SendP2pMsgHEProxyWaitRequest(uint64_t id, const std::string& recv, const std::string& recvProxy,
                                          const std::string& senderProxy, std::optional<std::string_view> content,
                                          nanoseconds t) {
    return SendP2pMsgHEProxyMachineIDWaitRequest(id, recv, recvProxy, senderProxy, "", content, t);
  }
  // A machine id that is not empty selects the pipe for that machine alone. When only another
  // machine of the receiver has one, Channel runs a new set-up, which replaces the older pipe.
  SendResult SendP2pMsgHEProxyMachineID(uint64_t id, const std::string& recv, const std::string& recvProxy,
                                        const std::string& senderProxy, const std::string& machine,
                                        std::optional<std::string_view> content);
  WaitResult SendP2pMsgHEProxyMachineIDWaitRequest(uint64_t id, const std::string& recv, const std::string& recvProxy,
                                                   const std::string& senderProxy, const std::string& machine,
                                                   std::optional<std::string_view> content, nanoseconds t);
  // The sender proxy id goes into the reply's head, as for the plain form.
  utils::Status SendP2pReplyMsgHEProxy(const Message& req, uint64_t id, std::string_view content,
                                       const std::string& senderProxy) {
    return sends_.SendP2pReplyMsgHEProxy(req, id, content, senderProxy);
  }

  // ---- virtual nodes ----
  utils::Result<Message> SendVnodeSearchMsg(uint64_t id, const std::string& ownVid, const std::string& targetVid,
                                            std::string_view content) {
    // The two empty strings are the receiver's and the sender's proxy, in that order.
    // SendVnodeSearchMsgProxy fills in the same two places.
    return sends_.SendVnodeSearchMsg(id, ownVid, targetVid, "", "", content);
  }
  utils::Result<std::optional<std::string>> SendVnodeSearchMsgWaitRequest(uint64_t id, const std::string& ownVid,
                                                                          const std::string& targetVid,
                                                                          std::string_view content, nanoseconds t) {
    return sends_.SendVnodeSearchMsgWaitRequest(id, ownVid, targetVid, "", "", content, t, false);
  }
  // The search reply and SendVnodeP2pReplyMsgHE below are one and the same call, including the
  // closing false, so the receiver cannot tell from the operation which of the two was used.
  utils::Status SendVnodeSearchReplyMsg(const Message& req, uint64_t id, std::string_view content) {
    return sends_.SendVnodeP2pReplyMsgHE(req, id, content, false);
  }
  // The virtual-node sends go through Sends and do not touch channel_, so a null channel does not
  // stop them. On arrival Channel::vnodeP2pHEHandler hands the content on without opening it.
  utils::Result<Message> SendVnodeP2pMsgHE(uint64_t id, const std::string& ownVid, const std::string& targetVid,
                                           const std::string& recvNode, std::string_view content) {
    // The three empty strings are the receiver's proxy, the sender's proxy and the machine id, in
    // the order that SendVnodeP2pMsgHEProxy passes them.
    return sends_.SendVnodeP2pMsgHE(id, ownVid, targetVid, recvNode, "", "", "", content);
  }
  utils::Result<std::optional<std::string>> SendVnodeP2pMsgHEWaitRequest(uint64_t id, const std::string& ownVid,
                                                                         const std::string& targetVid,
                                                                         const std::string& recvNode,
                                                                         std::string_view content, nanoseconds t) {
    return sends_.SendVnodeP2pMsgHEWaitRequest(id, ownVid, targetVid, recvNode, "", "", "", content, t);
  }
  utils::Status SendVnodeP2pReplyMsgHE(const Message& req, uint64_t id, std::string_view content) {
    return sends_.SendVnodeP2pReplyMsgHE(req, id, content, false);
  }
  utils::Result<Message> SendVnodeSearchMsgProxy(uint64_t id, const std::string& ownVid, const std::string& targetVid,
                                                 const std::string& recvProxy, const std::string& senderProxy,
                                                 std::string_view content) {
    return sends_.SendVnodeSearchMsg(id, ownVid, targetVid, recvProxy, senderProxy, content);
  }
  utils::Result<std::optional<std::string>> SendVnodeSearchMsgProxyWaitRequest(
      uint64_t id, const std::string& ownVid, const std::string& targetVid, const std::string& recvProxy,
      const std::string& senderProxy, std::string_view content, nanoseconds t) {
    return sends_.SendVnodeSearchMsgWaitRequest(id, ownVid, targetVid, recvProxy, senderProxy, content, t, false);
  }
  // Seven of these eight parameters are strings or string views, and six have the very same type.
  // The order is own id, target id, receiving node, receiver's proxy, sender's proxy, machine, and
  // the compiler will not notice two that are exchanged.
  utils::Result<Message> SendVnodeP2pMsgHEProxy(uint64_t id, const std::string& ownVid, const std::string& targetVid,
                                                const std::string& recvNode, const std::string& recvProxy,
                                                const std::string& senderProxy, const std::string& machine,
                                                std::string_view content) {
    return sends_.SendVnodeP2pMsgHE(id, ownVid, targetVid, recvNode, recvProxy, senderProxy, machine, content);
  }
  utils::Result<std::optional<std::string>> SendVnodeP2pMsgHEProxyWaitRequest(
      uint64_t id, const std::string& ownVid, const std::string& targetVid, const std::string& recvNode,
      const std::string& recvProxy, const std::string& senderProxy, const std::string& machine,
      std::string_view content, nanoseconds t) {
    return sends_.SendVnodeP2pMsgHEWaitRequest(id, ownVid, targetVid, recvNode, recvProxy, senderProxy, machine,
                                               content, t);
  }

  // ---- virtual-id searches ----
  utils::Result<std::optional<std::string>> SearchVnodeId(const std::string& vid) {
    // Without proxies the search reaches the searcher with oneByOne false and count 1. Finding
    // nothing is a success holding none, not an error.
    return SearchVnodeIdProxy(vid, "", "");
  }
  // The searcher's bytes are returned without being parsed, so an answer of Num(61) comes back as
  // exactly those bytes.
  utils::Result<std::optional<std::string>> SearchVnodeIdProxy(const std::string& vid, const std::string& recvProxy,
                                                               const std::string& senderProxy);
  // Asks the searcher with oneByOne true and passes count through. The answer is decoded into one
  // Vnodeinfo per list entry and may hold fewer than count: asked for 3, an answer listing two
  // nodes gives a vector of two. An answer that does not parse is an error.
  utils::Result<std::vector<virtual_node::Vnodeinfo>> SearchVnodeIdOnebyone(const std::string& vid, uint16_t count) {
    return Onebyone(vid, "", "", count, Form::kPlain);
  }
  utils::Result<std::vector<virtual_node::Vnodeinfo>> SearchVnodeIdOnebyoneProxy(const std::string& vid,
                                                                                 const std::string& recvProxy,
                                                                                 const std::string& senderProxy,
                                                                                 uint16_t count) {
    // The form changes only the name under which a bad answer is logged. The proxies passed beside
    // it are what make this the proxy search.
    return Onebyone(vid, recvProxy, senderProxy, count, Form::kProxy);
  }
  // The area's form: its proxy node as the sender's proxy.
  utils::Result<std::vector<virtual_node::Vnodeinfo>> SearchVnodeIdOnebyoneAuto(const std::string& vid,
                                                                                const std::string& senderProxy,
                                                                                uint16_t count) {
    // The receiver's proxy stays empty and only the sender's proxy goes along. The caller has to
    // supply it, since it is not looked up here.
    return Onebyone(vid, "", senderProxy, count, Form::kAuto);
  }

  // ---- node event callbacks ----
  void Register_nodeClosedCallback(NodeEventCallbackHandler h);
  // Registering adds to a list, and this class offers no way to take a handler out again. The same
  // handler registered twice is called twice per event, and whatever it captures must live as long
  // as events can still be dispatched.
  void Register_nodeBeenGodAddrCallback(NodeEventCallbackHandler h);
  void Register_nodeNewConnCallback(NodeEventCallbackHandler h);
  // The forms ending in 2 also receive the connection version. They have lists of their own, so a
  // handler registered in both forms runs once for each.
  void Register_nodeClosedCallback2(NodeEventCallbackHandler2 h);
  void Register_nodeBeenGodAddrCallback2(NodeEventCallbackHandler2 h);
  void Register_nodeNewConnCallback2(NodeEventCallbackHandler2 h);
  // Sets the area's version callback on the transport.
  void Register_versionCallback(engine::VersionCallback cb);

  // Called by the area's connection handling: every handler of the event's
  // two lists, each in a task of its own.
  enum class NodeEvent { kClosed, kBeenGodAddr, kNewConn };
  // connVer reaches only the handlers of the second kind. As each handler has its own task,
  // handlers can run side by side, in no fixed order, and may still be running after this returns,
  // so state they share needs its own protection.
  void Dispatch(NodeEvent event, const std::string& addr, const std::string& machineID, const std::string& devName,
                int64_t connVer);

 private:
  // Which operation asks: each logs an undecodable answer under its name.
  enum class Form { kPlain, kProxy, kAuto };
  // The common body of the three one-by-one searches. They differ in the proxies they pass and in
  // the form, which keeps their log lines apart.
  utils::Result<std::vector<virtual_node::Vnodeinfo>> Onebyone(const std::string& vid, const std::string& recvProxy,
                                                              const std::string& senderProxy, uint16_t count,
                                                              Form form);

  // The name under which this area is known to the engine. A version callback registered here is
  // found again by engine lookup under the same name.
  const std::string areaName_;
  engine::Engine& engine_;
  Router& router_;
  Sends& sends_;
  // Null or not is settled at construction for this pointer and the two below, and the pointers
  // are const, so they can be tested without a lock.
  Broadcaster* const multicast_;
  VnodeSearcher* const searcher_;
  Channel* const channel_;

  // Because it is not held while a handler runs, a handler may itself register another one without
  // deadlocking. A handler added during a dispatch may first be called at the next event.
  std::mutex callbacksMu_;
  // Each event has two lists, one per handler type. A new event needs both of them, a value in
  // NodeEvent and a place in Dispatch.
  std::vector<NodeEventCallbackHandler> closedCallbackFunc_;        // guarded by callbacksMu_
  std::vector<NodeEventCallbackHandler> beenGodAddrCallbackFunc_;   // guarded by callbacksMu_
  std::vector<NodeEventCallbackHandler> newConnCallbackFunc_;       // guarded by callbacksMu_
  std::vector<NodeEventCallbackHandler2> closedCallbackFunc2_;      // guarded by callbacksMu_
  std::vector<NodeEventCallbackHandler2> beenGodAddrCallbackFunc2_;  // guarded by callbacksMu_
  std::vector<NodeEventCallbackHandler2> newConnCallbackFunc2_;     // guarded by callbacksMu_
};

}  // namespace rive2duraz::message_center
