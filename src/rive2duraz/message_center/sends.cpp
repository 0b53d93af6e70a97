/*
 * Builds the overlay's outgoing messages and replies, passes them to routing or straight to a
 * neighbour's session, and hands those that end on this node to the local handler. A public call
 * checks its input, fills a Spec, lets Build turn it into a head and a hashed body, and sends
 * through Route, RouteP2p or RouteAndWait. The waiting forms open a slot under the message's hash
 * before sending and block on it until an answer, an error or the timeout. They are also filed
 * with the Sends, so that Stop can end them and refuse new ones.
 */
#include "rive2duraz/message_center/sends.h"

#include <algorithm>
#include <vector>

#include "rive2duraz/engine/log.h"
#include "rive2duraz/message_center/flood/flood.h"
#include "rive2duraz/protos/vnode.pb.h"

namespace rive2duraz::message_center {
namespace {

constexpr nanoseconds kNoTimeout{0};
constexpr auto kSearchWait = std::chrono::seconds(10);

void SetId(std::optional<std::string>& field, std::string&& id) {
  // An empty id leaves the field as it was, so a head built from scratch carries no field at all
  // where the caller gave an empty string.
  if (!id.empty()) field = std::move(id);
}
void SetId(std::optional<std::string>& field, const std::string& id) {
  if (!id.empty()) field = id;
}

// Send errors of a connection going away are expected and not logged.
bool QuietSendError(const utils::Error& e) {
  const std::string& t = e.message();
  // The first three texts may stand anywhere in the message, as lower layers can put their own
  // words around them; the last must be the whole message.
  return t.find("use of closed network connection") != std::string::npos ||
         t.find("An existing connection was forcibly closed by the remote host") != std::string::npos ||
         t.find("An established connection was aborted by the software in your host machine") != std::string::npos ||
         t == "send cache close";
}

// Slot of one wait: removed on every way out.
class SlotGuard {
 public:
  // The tag is copied into the guard, so the slot that gets removed is the one that was opened,
  // whatever happens to the caller's string or message in between.
  explicit SlotGuard(std::string tag) : tag_(std::move(tag)) { flood::RegisterRequest(tag_); }
  ~SlotGuard() { flood::RemoveRequest(tag_); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  const std::string tag_;
};

}  // namespace

// Files a wait whose slot is open with its Sends until it ends; refused
// once the Sends has stopped.
class Sends::OpenWait {
 public:
  OpenWait(Sends& s, std::shared_ptr<flood::WaitRecvOne> table, std::string tag) : s_(s) {
    // Checking stopped_ and filing happen under the one lock that Stop also takes. A wait is
    // therefore either in the list Stop copies or refused here, and none can slip in between and
    // sit out its full timeout.
    std::lock_guard lock(s_.waitsMu_);
    if (s_.stopped_ || !table) return;
    // Counts up before use, so the first id is 1 and 0 is left to mean not filed.
    id_ = ++s_.lastWait_;
    s_.openWaits_.emplace(id_, std::make_pair(std::move(table), std::move(tag)));
  }
  ~OpenWait() {
    // The id is set in the constructor and not changed later, so it can be read without the lock.
    // A refused wait has nothing to take out.
    if (id_ == 0) return;
    std::lock_guard lock(s_.waitsMu_);
    s_.openWaits_.erase(id_);
  }
  OpenWait(const OpenWait&) = delete;
  OpenWait& operator=(const OpenWait&) = delete;
  bool filed() const { return id_ != 0; }

 private:
  Sends& s_;
  uint64_t id_ = 0;
};

void Sends::Stop() {
  std::vector<std::pair<std::shared_ptr<flood::WaitRecvOne>, std::string>> open;
  {
    std::lock_guard lock(waitsMu_);
    stopped_ = true;
    // Copies the table pointers too, which keeps a connection's table alive until it has been
    // answered below, even if its wait ends meanwhile.
    for (const auto& [id, w] : openWaits_) open.push_back(w);
  }
  // Done after the lock is released, because a woken wait takes the same lock to remove its entry.
  // The result is ignored: a wait may have ended by itself since the copy was made. Stop does not
  // wait for the woken calls to return.
  for (const auto& [table, tag] : open) (void)table->ResponseErr(tag, kErrAreaDestroyed);
}

size_t Sends::OpenWaits() const {
  // Counts the waits filed and not yet ended. Stop leaves the entries in place, so the number goes
  // down as the woken calls return.
  std::lock_guard lock(waitsMu_);
  return openWaits_.size();
}

void GlobalReplyWaits::ResponseBytes(const std::string& tag, std::optional<std::string> content) {
  (void)flood::ResponseBytes(tag, std::move(content));
}

void RegisterRouterErr(Router& router) {
  router.Register(
      MsGID_recv_router_err,
      [](engine::Controller*, const engine::Packet&, Message& m) {
        // The content becomes the answer of the wait open under the body's hash, so a waiting
        // caller gets a routing error as an ordinary reply and not as an error of the wait.
        if (m.Body) (void)flood::ResponseBytes(m.Body->GetHash(), m.Body->Content);
      },
      true);
}

utils::Status Sends::CheckOnline() const {
  // Being online means having at least one session in this area, whichever node it leads to;
  // whether the target can be reached is not tested here.
  if (routing_.engine().GetSessionCnt(routing_.areaName()) == 0) return utils::Fail(kErrNodeOffline);
  return {};
}

void Sends::SetSenderFields(go_protos::MessageHead& head) const {
  nodestore::NodeManager& nodes = routing_.nodes();
  head.Sender = nodes.SelfId();
  const nodestore::NodePtr& own = nodes.NodeSelf();
  // A super node names itself as its super node. Another node, or one whose own record is not
  // there yet, names the super peer it is attached to.
  if (own && own->GetIsSuper()) {
    head.SenderSuperId = nodes.SelfId();
  } else {
    head.SenderSuperId = nodes.GetSuperPeerId();
  }
  head.SenderMachineID = nodes.GetMachineID();
}

Message Sends::Build(Spec spec, uint64_t msgId, std::string_view content) const {
  Message m;
  go_protos::MessageHead& h = m.Head;
  SetSenderFields(h);
  // SetSenderFields has already filled SenderSuperId, so the standard case leaves it alone. The
  // super-peer case writes the attached super peer even when this node is a super node itself,
  // where the standard value would be its own id.
  switch (spec.senderSuper) {
    case Spec::Super::kStandard:
      break;
    case Spec::Super::kEmpty:
      h.SenderSuperId.reset();
      break;
    case Spec::Super::kSuperPeer:
      h.SenderSuperId = routing_.nodes().GetSuperPeerId();
      break;
  }
  // The spec was taken by value, so its strings can be moved out; they must not be read again
  // below.
  SetId(h.RecvId, std::move(spec.recvId));
  SetId(h.RecvSuperId, std::move(spec.recvSuperId));
  SetId(h.RecvProxyId, std::move(spec.recvProxyId));
  SetId(h.SenderProxyId, std::move(spec.senderProxyId));
  SetId(h.RecvVnode, std::move(spec.recvVnode));
  SetId(h.SenderVnode, std::move(spec.senderVnode));
  h.Accurate = spec.accurate;
  h.OneByOne = spec.oneByOne;
  h.RecvMachineID = std::move(spec.recvMachineID);
  m.Body.emplace();
  m.Body->MessageId = msgId;
  // Empty content is left out of the body and not sent as an empty field.
  if (!content.empty()) m.Body->Content = std::string(content);
  if (!spec.hash.empty()) m.Body->Hash = std::move(spec.hash);
  // Must come last, when the body is filled. A hash given in the spec has to be in place by now,
  // as SendP2pMsgEX counts on it being kept.
  m.BuildHash();
  return m;
}

// Tests the connection first, so an offline node reports that and not a bad parameter. Callers
// with just one id to check pass it twice.
utils::Status Sends::CheckRequest(const std::string& a, const std::string& b) const {
  if (auto st = CheckOnline(); !st) return st;
  if (a.empty() || b.empty()) return utils::Fail(kErrParamsFail);
  return {};
}

Sends::Spec Sends::NeighborSpec(const std::string& recvId, const std::string& recvMachineID) {
  Spec s;
  // A neighbour is reached directly, so the target stands as its own super node too.
  s.recvId = s.recvSuperId = recvId;
  s.recvMachineID = recvMachineID;
  return s;
}

Sends::Spec Sends::SearchSpec(const std::string& recvId, bool oneByOne, const std::string& recvProxyId,
                              const std::string& senderProxyId) {
  Spec s;
  s.recvId = s.recvSuperId = recvId;
  s.oneByOne = oneByOne;
  s.recvProxyId = recvProxyId;
  s.senderProxyId = senderProxyId;
  return s;
}

Sends::Spec Sends::P2pSpec(const std::string& recvId, const std::string& recvSuperId, const std::string& recvProxyId,
                           const std::string& senderProxyId, const std::string& recvMachineID) {
  Spec s;
  s.recvId = recvId;
  s.recvSuperId = recvSuperId;
  // Marks the message for exactly this node; SearchSpec leaves the flag unset.
  s.accurate = true;
  s.recvProxyId = recvProxyId;
  s.senderProxyId = senderProxyId;
  s.recvMachineID = recvMachineID;
  return s;
}

Sends::Spec Sends::VnodeSpec(const std::string& ownVid, const std::string& targetVid, const std::string& recvNodeId,
                             const std::string& recvProxyId, const std::string& senderProxyId,
                             const std::string& recvMachineID, bool accurate, bool oneByOne, Spec::Super super) {
  Spec s;
  // May be empty, as in the two search forms; Build then leaves RecvId out and the virtual node id
  // is the only target.
  s.recvId = recvNodeId;
  s.accurate = accurate;
  s.oneByOne = oneByOne;
  s.recvProxyId = recvProxyId;
  s.senderProxyId = senderProxyId;
  s.recvMachineID = recvMachineID;
  s.recvVnode = targetVid;
  s.senderVnode = ownVid;
  s.senderSuper = super;
  return s;
}

utils::Result<std::optional<std::string>> Sends::VnodeWait(Message m, uint64_t kind, nanoseconds timeout,
                                                           std::string_view sendErrLine) {
  // These waits last at least a second.
  WaitResult r = RouteAndWait(std::move(m), kind, std::max<nanoseconds>(timeout, std::chrono::seconds(1)), false);
  if (!r.err) {
    // Logs just the messages that did not get out. When the send worked and the answer failed to
    // come, the error goes to the caller without a line in the log.
    if (!r.sent) engine::Log().Info("{}{}", sendErrLine, r.err.error().message());
    return utils::Fail(r.err.error());
  }
  return std::move(r.reply);
}

utils::Result<Message> Sends::Route(Message m, uint64_t kind) {
  Routed r = routing_.Send(m, kind, kNoTimeout);
  // Comes before the local delivery, so a message that routing refused does not reach a handler of
  // this node.
  if (!r.err) return utils::Fail(r.err.error());
  // Not forwarded means the route ends at this node. The handler runs here and now, so it has
  // finished by the time the caller gets the message back.
  if (!r.forwarded) magneticSelf(m);
  return m;
}

SendResult Sends::RouteP2p(Message m, uint64_t kind, Await await) {
  SendResult out;
  // A message to this node's own id skips routing altogether and goes to the handler.
  if (IsSelf(m.Head.GetRecvId())) {
    DeliverHere(m, await);
    out.sent = out.stayed = true;
    out.msg = std::move(m);
    return out;
  }
  Routed r = routing_.Send(m, kind, kNoTimeout, await);
  // Set before the error is looked at, so the caller learns that the message had not left this
  // node even when the send failed.
  out.stayed = !r.forwarded;
  if (!r.err) {
    out.err = r.err;
    return out;
  }
  if (out.stayed) DeliverHere(m, await);
  out.sent = true;
  // The message may be moved away only now: the delivery above still works on it, and a queued one
  // takes its own copy there.
  out.msg = std::move(m);
  return out;
}

WaitResult Sends::RouteAndWait(Message m, uint64_t kind, nanoseconds timeout, bool localForOwnId) {
  WaitResult out;
  // Taken while the body is surely there, as the message is later changed by routing and the
  // handler. The caller must pass a message with a body, which Build provides.
  const std::string hash = m.Body->GetHash();
  // Opened before anything is sent, since an answer can arrive while the send is still running.
  // The slot is declared before the filed entry, so on the way out the entry is taken off the list
  // first and the slot closed after it.
  SlotGuard slot(hash);
  // The global table lives for the process: held without an owner.
  OpenWait filed(*this, std::shared_ptr<flood::WaitRecvOne>(std::shared_ptr<void>(), &flood::GlobalWaits()), hash);
  // Stop came first, so nothing is sent. If Stop comes after this point, it finds the entry and
  // answers the slot with the same error.
  if (!filed.filed()) {
    out.err = utils::Fail(kErrAreaDestroyed);
    return out;
  }
  if (localForOwnId && IsSelf(m.Head.GetRecvId())) {
    out.stayed = true;
    // The handler runs on this thread before the wait begins, so the time it takes is not covered
    // by the timeout.
    magneticSelf(m);
  } else {
    // The timeout is used twice, for the send and then afresh for the wait, so the whole call can
    // last longer than the value given.
    Routed r = routing_.Send(m, kind, timeout);
    out.stayed = !r.forwarded;
    if (!r.err) {
      out.err = r.err;
      return out;
    }
    // The local handler answers into the slot, which is open already.
    if (out.stayed) magneticSelf(m);
  }
  // Stays true when the wait then fails, which lets the caller tell a message that got no answer
  // from one that did not go out.
  out.sent = true;
  auto reply = flood::WaitResponse(hash, timeout);
  if (!reply) {
    out.err = utils::Fail(reply.error());
    return out;
  }
  out.reply = std::move(*reply);
  return out;
}

// ---- neighbour ----

utils::Result<Message> Sends::SendNeighborMsg(uint64_t msgId, const std::string& recvId, std::string_view content) {
  if (auto st = CheckOnline(); !st) return utils::Fail(st.error());
  if (recvId.empty()) return utils::Fail(kErrParamsFail);
  auto s = routing_.engine().GetSession(routing_.areaName(), recvId);
  if (!s) return utils::Fail(kErrGetNodeConnFail);
  return SendNeighborMsgBySession(msgId, s, recvId, content);
}

utils::Result<Message> Sends::SendNeighborMsgBySession(uint64_t msgId, const engine::SessionPtr& given,
                                                       const std::string& recvId, std::string_view content) {
  if (auto st = CheckOnline(); !st) return utils::Fail(st.error());
  if (recvId.empty() || !given) return utils::Fail(kErrParamsFail);
  Message m = Build(NeighborSpec(recvId, given->GetMachineID()), msgId, content);
  // The session passed in supplies just the machine id. The message goes over the session the area
  // holds for this node now, and if that one is gone the call fails even though the caller still
  // has the old one.
  auto s = routing_.engine().GetSession(routing_.areaName(), recvId);
  if (!s) return utils::Fail(kErrGetNodeConnFail);
  utils::Status st = s->Send(version_neighbor, HeadProto(m.Head), BodyProto(*m.Body), kNoTimeout);
  if (!st) {
    // An expected error is kept out of the log but still returned to the caller.
    if (!QuietSendError(st.error())) engine::Log().Error("msg send error:{}", st.error().message());
    return utils::Fail(st.error());
  }
  return m;
}

utils::Result<std::optional<std::string>> Sends::SendNeighborMsgWaitRequest(uint64_t msgId, const std::string& recvId,
                                                                            std::string_view content,
                                                                            nanoseconds timeout) {
  if (auto st = CheckOnline(); !st) return utils::Fail(st.error());
  if (recvId.empty()) return utils::Fail(kErrParamsFail);
  // The machine id is left empty here, whereas SendNeighborMsgBySession takes it from the session.
  Message m = Build(NeighborSpec(recvId, ""), msgId, content);
  auto s = routing_.engine().GetSession(routing_.areaName(), recvId);
  if (!s) return utils::Fail(kErrGetNodeConnFail);
  const std::string group = flood::ConnGroup(routing_.engine(), *s);
  const std::string hash = m.Body->GetHash();
  // Waits on the group it registered in, never on a later lookup by name:
  // the connection may close (and its group go) before the wait starts.
  const std::shared_ptr<flood::WaitRecvOne> waits = flood::GroupWaitRecv().RegisterRequest(group, hash);
  // Refers to the two locals above and so must be declared after them: it is destroyed first and
  // can still reach the table and the hash. It closes the slot on the failing returns as well as
  // after an answer.
  struct Remove {
    ~Remove() { waits.RemoveRequest(hash); }
    flood::WaitRecvOne& waits;
    const std::string& hash;
  } remove{*waits, hash};
  OpenWait filed(*this, waits, hash);
  if (!filed.filed()) return utils::Fail(kErrAreaDestroyed);
  // The slot is already open at this point, so an answer that arrives before the send returns is
  // not lost.
  if (utils::Status st = s->Send(version_neighbor, HeadProto(m.Head), BodyProto(*m.Body), timeout); !st) {
    engine::Log().Error("msg send error:{} self:{} target:{}", st.error().message(),
                        nodestore::address::B58String(routing_.nodes().SelfId()),
                        nodestore::address::B58String(recvId));
    return utils::Fail(st.error());
  }
  return waits->WaitResponse(hash, timeout);
}

utils::Status Sends::SendNeighborReplyMsg(const Message& request, uint64_t msgId, std::string_view content,
                                          const engine::SessionPtr& s) {
  if (auto st = CheckOnline(); !st) return st;
  if (!s) return utils::Fail(kErrSessionNil);
  Message m = ReplyTo(request, msgId, content);
  // Has to follow ReplyTo, which copies the request's create time, hash and random value into the
  // body; these are the inputs here.
  m.BuildReplyHash(m.Body->CreateTime, m.Body->GetHash(), m.Body->SendRand);
  // Answers over the session it was given, normally the one the request came on, without looking
  // up the node by id.
  return s->Send(version_neighbor, HeadProto(m.Head), BodyProto(*m.Body), kNoTimeout);
}

// ---- search for a super node ----

utils::Result<Message> Sends::SendSearchSuperMsg(uint64_t msgId, const std::string& recvId, std::string_view content) {
  return SendSearchSuperMsgProxy(msgId, recvId, "", "", content);
}

utils::Result<Message> Sends::SendSearchSuperMsgProxy(uint64_t msgId, const std::string& recvId,
                                                      const std::string& recvProxyId, const std::string& senderProxyId,
                                                      std::string_view content) {
  if (auto st = CheckOnline(); !st) return utils::Fail(st.error());
  if (recvId.empty()) return utils::Fail(kErrParamsFail);
  // A search for this node itself is refused at once. SendSearchAllMsg and the waiting form have
  // no such check and leave that case to routing.
  if (IsSelf(recvId)) return utils::Fail(kErrSentToMyself);
  return Route(Build(SearchSpec(recvId, false, recvProxyId, senderProxyId), msgId, content), version_search_super);
}

utils::Result<Message> Sends::SendSearchAllMsg(uint64_t msgId, const std::string& recvId, std::string_view content) {
  if (auto st = CheckOnline(); !st) return utils::Fail(st.error());
  if (recvId.empty()) return utils::Fail(kErrParamsFail);
  return Route(Build(SearchSpec(recvId, false, "", ""), msgId, content), version_search_all);
}

utils::Result<std::optional<std::string>> Sends::SendSearchSuperMsgWaitRequest(uint64_t msgId,
                                                                               const std::string& recvId,
                                                                               std::string_view content,
                                                                               nanoseconds timeout, bool oneByOne) {
  return SendSearchSuperMsgProxyWaitRequest(msgId, recvId, "", "", content, timeout, oneByOne);
}

utils::Result<std::optional<std::string>> Sends::SendSearchSuperMsgProxyWaitRequest(
    uint64_t msgId, const std::string& recvId, const std::string& recvProxyId, const std::string& senderProxyId,
    std::string_view content, nanoseconds timeout, bool oneByOne) {
  if (auto st = CheckOnline(); !st) return utils::Fail(st.error());
  if (recvId.empty()) return utils::Fail(kErrParamsFail);
  WaitResult r = RouteAndWait(Build(SearchSpec(recvId, oneByOne, recvProxyId, senderProxyId), msgId, content),
                              version_search_super, timeout, false);
  if (!r.err) return utils::Fail(r.err.error());
  return std::move(r.reply);
}

// ---- point to point ----

SendResult Sends::SendP2pMsg(uint64_t msgId, const std::string& recvId, std::string_view content) {
  return SendP2pMsgProxy(msgId, recvId, "", "", "", content);
}

SendResult Sends::PostP2pMsg(uint64_t msgId, const std::string& recvId, std::string_view content) {
  SendResult out;
  out.err = CheckRequest(recvId, recvId);
  if (!out.err) return out;
  // Queues where the other forms write, so the caller is not held up. If the message stays on this
  // node, its handler runs as a pool task and not inside this call, which allows posting with
  // locks held.
  return RouteP2p(Build(P2pSpec(recvId, recvId, "", "", ""), msgId, content), version_p2p, Await::kQueue);
}

SendResult Sends::SendP2pMsgProxy(uint64_t msgId, const std::string& recvId, const std::string& recvProxyId,
                                  const std::string& senderProxyId, const std::string& recvMachineID,
                                  std::string_view content) {
  SendResult out;
  out.err = CheckRequest(recvId, recvId);
  if (!out.err) return out;
  return RouteP2p(Build(P2pSpec(recvId, recvId, recvProxyId, senderProxyId, recvMachineID), msgId, content));
}

WaitResult Sends::SendP2pMsgWaitRequest(uint64_t msgId, const std::string& recvId, std::string_view content,
                                        nanoseconds timeout) {
  return SendP2pMsgProxyWaitRequest(msgId, recvId, "", "", "", content, timeout);
}

WaitResult Sends::SendP2pMsgProxyWaitRequest(uint64_t msgId, const std::string& recvId, const std::string& recvProxyId,
                                             const std::string& senderProxyId, const std::string& recvMachineID,
                                             std::string_view content, nanoseconds timeout) {
  WaitResult out;
  out.err = CheckRequest(recvId, recvId);
  if (!out.err) return out;
  // The last argument lets a request to this node's own id be answered by the local handler
  // without asking routing.
  return RouteAndWait(Build(P2pSpec(recvId, recvId, recvProxyId, senderProxyId, recvMachineID), msgId, content),
                      version_p2p, timeout, true);
}

utils::Status Sends::SendP2pMsgEX(uint64_t msgId, const std::string& recvId, const std::string& recvSuperId,
                                  std::string_view content, std::string_view hash) {
  if (auto st = CheckRequest(recvId, recvSuperId); !st) return st;
  // A given hash is kept: the body keeps its zero create time and counter.
  Spec spec = P2pSpec(recvId, recvSuperId, "", "", "");
  // An empty hash is skipped by Build, and the body then gets a computed one like other messages.
  spec.hash = std::string(hash);
  auto r = Route(Build(std::move(spec), msgId, content), version_p2p);
  if (!r) return utils::Fail(r.error());
  return {};
}

utils::Result<std::optional<std::string>> Sends::SendP2pMsgEXWaitRequest(
    uint64_t msgId, const std::string& recvId, const std::string& recvSuperId, const std::string& recvProxyId,
    const std::string& senderProxyId, const std::string& recvMachineID, std::string_view content, nanoseconds timeout) {
  if (auto st = CheckRequest(recvId, recvSuperId); !st) return utils::Fail(st.error());
  // Unlike SendP2pMsgProxyWaitRequest this sends through routing even for this node's own id. The
  // caller gets the reply or the error; whether the message was sent or stayed here is dropped.
  WaitResult r =
      RouteAndWait(Build(P2pSpec(recvId, recvSuperId, recvProxyId, senderProxyId, recvMachineID), msgId, content),
                   version_p2p, timeout, false);
  if (!r.err) return utils::Fail(r.err.error());
  return std::move(r.reply);
}

// ---- virtual nodes ----

utils::Result<Message> Sends::SendVnodeSearchMsg(uint64_t msgId, const std::string& ownVid,
                                                 const std::string& targetVid, const std::string& recvProxyId,
                                                 const std::string& senderProxyId, std::string_view content) {
  if (auto st = CheckRequest(ownVid, targetVid); !st) return utils::Fail(st.error());
  // This form names no super node of the sender.
  return Route(
      Build(VnodeSpec(ownVid, targetVid, "", recvProxyId, senderProxyId, "", false, false, Spec::Super::kEmpty), msgId,
            content),
      version_vnode_search);
}

utils::Result<std::optional<std::string>> Sends::SendVnodeSearchMsgWaitRequest(
    uint64_t msgId, const std::string& ownVid, const std::string& targetVid, const std::string& recvProxyId,
    const std::string& senderProxyId, std::string_view content, nanoseconds timeout, bool oneByOne) {
  if (auto st = CheckRequest(ownVid, targetVid); !st) return utils::Fail(st.error());
  // Names the attached super peer as the sender's, unlike SendVnodeSearchMsg, which names none.
  return VnodeWait(
      Build(VnodeSpec(ownVid, targetVid, "", recvProxyId, senderProxyId, "", false, oneByOne, Spec::Super::kSuperPeer),
            msgId, content),
      version_vnode_search, timeout, "SendVnodeSearchMsgWaitRequest send err:");
}

utils::Result<Message> Sends::SendVnodeP2pMsgHE(uint64_t msgId, const std::string& ownVid, const std::string& targetVid,
                                                const std::string& recvNodeId, const std::string& recvProxyId,
                                                const std::string& senderProxyId, const std::string& recvMachineID,
                                                std::string_view content) {
  // Checks the two virtual node ids. The real node id may be empty, in which case the head has no
  // RecvId.
  if (auto st = CheckRequest(ownVid, targetVid); !st) return utils::Fail(st.error());
  return Route(Build(VnodeSpec(ownVid, targetVid, recvNodeId, recvProxyId, senderProxyId, recvMachineID, true, false,
                               Spec::Super::kSuperPeer),
                     msgId, content),
               version_vnode_p2pHE);
}

utils::Result<std::optional<std::string>> Sends::SendVnodeP2pMsgHEWaitRequest(
    uint64_t msgId, const std::string& ownVid, const std::string& targetVid, const std::string& recvNodeId,
    const std::string& recvProxyId, const std::string& senderProxyId, const std::string& recvMachineID,
    std::string_view content, nanoseconds timeout) {
  if (auto st = CheckRequest(ownVid, targetVid); !st) return utils::Fail(st.error());
  return VnodeWait(Build(VnodeSpec(ownVid, targetVid, recvNodeId, recvProxyId, senderProxyId, recvMachineID, true,
                                   false, Spec::Super::kSuperPeer),
                         msgId, content),
                   version_vnode_p2pHE, timeout, "err:");
}

// ---- replies ----

Message Sends::ReplyTo(const Message& request, uint64_t msgId, std::string_view content) const {
  Message m;
  SetSenderFields(m.Head);
  // The request's sender side becomes the reply's receiver side, field by field. A field missing
  // from the request is missing here too, so the reply goes back the way the request describes.
  m.Head.RecvId = request.Head.Sender;
  m.Head.RecvSuperId = request.Head.SenderSuperId;
  m.Head.RecvProxyId = request.Head.SenderProxyId;
  m.Head.RecvMachineID = request.Head.SenderMachineID;
  m.Head.Accurate = true;
  m.Body.emplace();
  m.Body->MessageId = msgId;
  if (!content.empty()) m.Body->Content = std::string(content);
  // The hash has to be the request's, because the asker waits under it; a new one would match no
  // slot. A request without a body leaves these three at their defaults.
  if (request.Body) {
    m.Body->CreateTime = request.Body->CreateTime;
    m.Body->Hash = request.Body->Hash;
    m.Body->SendRand = request.Body->SendRand;
  }
  return m;
}

utils::Status Sends::RouteReply(Message m, uint64_t kind) {
  Routed r = routing_.Reply(m, kind);
  if (!r.err) return r.err;
  // The reply ends here when the asker is this node or routing does not pass it on; its handler
  // then runs before this returns.
  if (!r.forwarded) magneticSelf(m);
  return {};
}

utils::Status Sends::SendP2pReplyMsg(const Message& request, uint64_t msgId, std::string_view content) {
  if (auto st = CheckOnline(); !st) return st;
  return RouteReply(ReplyTo(request, msgId, content), version_p2p);
}

utils::Status Sends::SendP2pReplyMsgProxy(const Message& request, uint64_t msgId, std::string_view content,
                                          const std::string& senderProxyId) {
  if (auto st = CheckOnline(); !st) return st;
  Message m = ReplyTo(request, msgId, content);
  // With an empty id the reply names no proxy for its sender, the same as SendP2pReplyMsg.
  SetId(m.Head.SenderProxyId, senderProxyId);
  return RouteReply(std::move(m), version_p2p);
}

utils::Status Sends::SendVnodeP2pReplyMsgHE(const Message& request, uint64_t msgId, std::string_view content,
                                            bool oneByOne) {
  if (auto st = CheckOnline(); !st) return st;
  Message m = ReplyTo(request, msgId, content);
  m.Head.RecvVnode = request.Head.SenderVnode;
  // The virtual node the request was delivered to now speaks as the sender; if none was recorded,
  // the field is left out.
  SetId(m.Head.SenderVnode, request.SelfVnodeId);
  // Replaces the value from SetSenderFields, so a super node names the super peer here as well, as
  // the virtual node requests do.
  m.Head.SenderSuperId = routing_.nodes().GetSuperPeerId();
  m.Head.OneByOne = oneByOne;
  // Stands before the branch below, so a reply delivered on this node has the same hash fields as
  // one that is routed.
  m.BuildReplyHash(m.Body->CreateTime, m.Body->GetHash(), m.Body->SendRand);
  // The asking virtual node lives on this node, so the reply goes straight to the handler. The
  // manager can be null, and the id is read only after HasId has found one.
  if (virtual_node::VnodeManager* vm = routing_.vm();
      vm != nullptr && HasId(m.Head.RecvVnode) && vm->FindInVnodeSelf(*m.Head.RecvVnode)) {
    magneticSelf(m);
    return {};
  }
  return RouteReply(std::move(m), version_vnode_p2pHE);
}

// ---- address search ----

utils::Result<std::vector<std::string>> Sends::GetSearchNetAddr(const std::string& nodeId,
                                                                const std::string& recvProxyId,
                                                                const std::string& senderProxyId, bool oneByOne,
                                                                uint16_t count) {
  // Two bytes, low one first: a count of 300 is 0x012C and is sent as 2C 01.
  const std::string content{static_cast<char>(count & 0xff), static_cast<char>(count >> 8)};
  auto reply = SendSearchSuperMsgProxyWaitRequest(MSGID_searchID, nodeId, recvProxyId, senderProxyId, content,
                                                  kSearchWait, oneByOne);
  if (!reply) return utils::Fail(reply.error());
  // No content and empty content both mean that nothing was found, which gives an empty list and
  // not an error.
  if (!*reply || (*reply)->empty()) return std::vector<std::string>{};
  // Without oneByOne the reply is a single id in raw form and becomes a list of one; with it, the
  // reply is an encoded list that has to be parsed.
  if (!oneByOne) return std::vector<std::string>{**reply};
  go_protos::NodeAddrRepeated list;
  if (auto st = list.Unmarshal(**reply); !st) {
    engine::Log().Warn("GetSearchNetAddr parse proto err:{}", st.error().message());
    return utils::Fail(st.error());
  }
  std::vector<std::string> out;
  for (const auto& a : list.Nodes) out.push_back(a.GetNid());
  return out;
}

utils::Result<std::optional<std::string>> Sends::GetSearchNetAddrProxy(const std::string& nodeId,
                                                                       const std::string& recvProxyId,
                                                                       const std::string& senderProxyId) {
  auto reply =
      SendSearchSuperMsgProxyWaitRequest(MSGID_searchID, nodeId, recvProxyId, senderProxyId, "", kSearchWait, false);
  if (!reply) return utils::Fail(reply.error());
  // Turns an empty reply into no value, so a caller that gets a value can rely on it not being
  // empty.
  if (!*reply || (*reply)->empty()) return std::optional<std::string>();
  return std::move(*reply);
}

// ---- local delivery ----

void Sends::magneticSelf(Message& m) { DeliverHere(m, Await::kWrite); }

void Sends::DeliverHere(Message& m, Await await) {
  const uint64_t msgId = m.Body ? m.Body->MessageId : 0;
  auto handler = router_.GetHandler(msgId);
  // With no handler the message ends here and the caller is not told. A RouteAndWait for it then
  // runs until the timeout, unless something else answers its slot.
  if (!handler) {
    engine::Log().Info("This broadcast message is not registered:{}", msgId);
    return;
  }
  // Before either way of running the handler, since the handler reads the virtual node from the
  // message and the queued copy is made below.
  SetSelfVnode(m);
  if (await == Await::kWrite) {
    // A local message has no controller and no session, so a handler that also serves these must
    // cope with a null pointer and an empty packet.
    engine::Packet empty;
    (*handler)(nullptr, empty, m);
    return;
  }
  // A poster does not wait, and may hold locks its own handler takes: the
  // handler runs as a pool task on a copy. The handler reaches into the
  // area as a received packet's does: the centre counts the task the same
  // way, so the area's close waits for it or keeps it from running.
  std::shared_ptr<MessageCenter> centre = centre_.lock();
  // The task owns its copy of the message because RouteP2p moves the original away right after
  // this call. It is mutable since the handler takes the message by non-const reference.
  const bool queued = centre && centre->RunHandled([handler = std::move(handler), m]() mutable {
    engine::Packet empty;
    (*handler)(nullptr, empty, m);
  });
  // The centre is gone or has refused the task. The log line is the one trace of it, as RouteP2p
  // reports the message as sent either way.
  if (!queued) engine::Log().Info("posted message {} for this node dropped: the area is closing", msgId);
}

void Sends::SetSelfVnode(Message& m) {
  // Without a manager or a target virtual node the message keeps the SelfVnodeId it came with.
  if (virtual_node::VnodeManager* vm = routing_.vm(); vm != nullptr && HasId(m.Head.RecvVnode)) {
    const std::string& target = *m.Head.RecvVnode;
    // The head decides the kind, not the kind the caller sent with. The two search cases make the
    // same lookup and differ in one flag, set once the search has reached its end.
    switch (checkRouterType(m.Head)) {
      case version_vnode_p2pHE:
        m.SelfVnodeId = vm->FindNearVnodeP2P(target, std::nullopt, true, nullptr);
        break;
      case version_vnode_search:
        m.SelfVnodeId = vm->FindNearVnodeSearchVnode(target, std::nullopt, true, false, nullptr);
        break;
      case version_vnode_search_end:
        m.SelfVnodeId = vm->FindNearVnodeSearchVnode(target, std::nullopt, true, true, nullptr);
        break;
      default:
        break;
    }
  }
}

}  // namespace rive2duraz::message_center

