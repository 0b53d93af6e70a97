/*
 * Routes each incoming request to the virtual cluster that owns it and lets that cluster's master
 * log and consume it. Some ids carry a record that names the cluster directly and go through
 * RouteByRecord; the rest are decoded as a GlobalBusinessReq in RouteRequest, and both end in
 * processClientMsg, which appends on the master or queues a forward to it. On the receiving node
 * HandleForwardMsg accepts such forwards, uses a cache, a claim set and the routes' taken store to
 * take a task once, and returns the confirmation to send. Handlers share the routes snapshot, the
 * cache and the claim set, each behind a mutex or an atomic pointer. SetPipelineRoutes has to run
 * first, since with the empty default routes appends and forwards fail.
 */
#include "zelbim/chat/common/pipeline_handler.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/area.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/message_center/sender_proof.h"
#include "rive2duraz/nodestore/address/address.h"
#include "utils/expire_cache.h"
#include "utils/task_pool.h"
#include "zelbim/bean/group.h"
#include "zelbim/bean/user_message.h"
#include "zelbim/bean/virtual_cluster.h"
#include "zelbim/clustermgr/cluster_manager.h"
#include "zelbim/clustermgr/forward.h"
#include "zelbim/clustermgr/server_node.h"
#include "zelbim/common/message_json.h"
#include "zelbim/common_map/func_map.h"
#include "zelbim/imconfig/area.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/device.pb.h"
#include "zelbim/protos/group_info.pb.h"
#include "zelbim/tools/debug_log.h"
#include "zelbim/tools/unique_index.h"

namespace zelbim::chat::common {
namespace {

using rive2duraz::engine::Log;
using rive2duraz::nodestore::address::B58String;

// The handler's trace lines are shown under the handler's own key, as its
// helpers are parts of it.
template <typename... Args>
void HandlerInfo(rive2duraz::engine::LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
  // Checked before fmt::format runs, so a disabled trace costs no formatting.
  if (!Log().Enabled(rive2duraz::engine::kLevelInfo)) return;
  // Info level alone is not enough: without the wildcard or this key registered in tools the line
  // is dropped.
  if (!tools::ShowMethod("*") && !tools::ShowMethod("pipeline_handler.PipelineHandler")) return;
  tools::InfoLine(f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
}

// The set is replaced whole and never edited in place. A reader that has copied the pointer keeps
// a consistent set of callbacks while another one is installed.
struct RoutesHolder {
  std::mutex mu;
  // Starts as an empty set and not as null, so callers of Routes() can dereference the result
  // without a check.
  std::shared_ptr<const PipelineRoutes> routes = std::make_shared<const PipelineRoutes>();  // guarded by mu
};
RoutesHolder& Holder() {
  static auto* const h = new RoutesHolder;  // lives for the process: handlers may outlive statics
  return *h;
}
// The lock covers the pointer copy only, so callbacks run unlocked. The returned pointer keeps the
// set alive for background steps that outlast a replacement.
std::shared_ptr<const PipelineRoutes> Routes() {
  RoutesHolder& h = Holder();
  std::lock_guard lock(h.mu);
  return h.routes;
}

// Wall clock, because the value travels to another node in ForwardMsg.CreateTime; durations here
// are measured with steady_clock.
int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t Cluster(std::string_view addrText) { return bean::GetVirtualClusterIdByAddr(addrText); }
std::string B58(const std::optional<std::string>& bytes) { return bytes ? B58String(*bytes) : std::string(); }

// With neither a callback nor an area the result is empty. Callers must reject an empty master
// before comparing, or such a node would take itself for the master.
std::string SelfId(const PipelineRoutes& r) {
  if (r.selfId) return r.selfId();
  auto area = imconfig::GetArea();
  return area ? B58String(area->GetNetId()) : std::string();
}

// A task as a log line shows it; its payload stays out of error lines.
std::string TaskText(const clustermgr::Task& t) {
  return fmt::format("{{To:{} MsgId:{} Hash:{} ClusterId:{} LogIndex:{} Round:{} Data:{} bytes}}", B58String(t.To),
                     t.MsgId, t.Hash, t.ClusterId, t.LogIndex, t.Round, t.Data.size());
}

// Wraps the payload in a ForwardMsg and queues that as a cluster task. It may run after the
// handler has returned, so its arguments come from copies held by the step. Nothing is returned: a
// failure ends in a log line.
void ForwardToMaster(const PipelineRoutes& r, const std::string& master, int64_t vid, const Message& m,
                     const std::string& payload) {
  const uint64_t msgId = m.Body->MessageId;
  clustermgr::Task t;
  t.To = keystore::adapter::base58::Decode(master);
  t.MsgId = static_cast<int>(MSGID_CLUSTER_FORWARD_MSG);
  t.ClusterId = static_cast<int>(vid);
  // Fresh on each call: forwarding one request twice gives two tasks with different hashes, which
  // the receiver treats as separate tasks and not as a resend.
  t.LogIndex = tools::GetUniqueIndex();
  t.BuildHash();
  // The decoding feeds the log line but also decides the forward: content that does not decode
  // returns here and queues no task.
  if (msgId == MSGID_imnew_upload_userinfo) {
    go_protos::GlobalBusinessReq req;
    if (auto st = req.Unmarshal(m.Body->GetContent()); !st) {
      Log().Error("转发给处理的主节点 PipelineHandler: Error unmarshalling GlobalBusinessReq msgID{} - {}", msgId,
                  st.error().message());
      return;
    }
    // The line has three verbs and four values; the fourth trails it.
    Log().Error("processClientMsg from: {}, to: {} 转发给主节点 {}, &s%!(EXTRA string={})", B58(req.From), B58(req.To),
                master, t.Hash);
  }
  go_protos::ForwardMsg fm;
  fm.Vid = vid;
  fm.Message = payload;
  // The receiver builds its ForwardConfirm from this field, so it has to equal the hash of the
  // task that carries it.
  fm.TaskHash = t.Hash;
  fm.MsgID = msgId;
  fm.CreateTime = UnixMillis();
  t.Data = fm.Marshal();
  if (msgId == MSGID_IMNEW_send_group_msg_v3) {
    Log().Error("我不是主节点-转发给主节点群消息回执 to:{} - task:{} ", B58String(t.To), TaskText(t));
  }
  // A null callback becomes a failed Status, so it ends in the same line as a queueing error.
  utils::Status st = r.addForwardTask ? r.addForwardTask(t) : utils::Status(utils::Fail(kErrNoForwardManager));
  if (!st) Log().Error("processClientMsg clustermgr.AddTaskDataToDb error {}", st.error().message());
}

// Routes a request to each distinct cluster once.
void RouteAll(Controller* c, const Packet& p, const std::set<int64_t>& vids, Message& m) {
  // The set has dropped duplicates and iterates in ascending order, so clusters are served by
  // rising id and not in the order the request names them.
  for (int64_t vid : vids) processClientMsg(c, p, vid, m);
}

void GroupLine(uint64_t msgId, std::string_view group, int64_t vid) {
  HandlerInfo("PipelineHandler: msgId: {} groupId: {} clusterId: {}", msgId, group, vid);
}

// A group request: the record's group id text picks the cluster.
void RouteGroup(Controller* c, const Packet& p, Message& m, uint64_t msgId, const std::string& group, bool line) {
  // The cluster is computed from the Base58 text. Callers that hold raw bytes convert them first,
  // so a group lands in the same cluster whichever request names it.
  const int64_t vid = Cluster(group);
  if (line) GroupLine(msgId, group, vid);
  processClientMsg(c, p, vid, m);
}

// Finds the cluster for ids whose content is a GlobalBusinessReq. Group requests and receipts need
// a second decoding, of the request's Data, to reach the address. A failure at either level writes
// one line and routes nothing. The switch uses the body's id; req.MsgId is only printed.
void RouteRequest(Controller* c, const Packet& p, Message& m, uint64_t msgId) {
  go_protos::GlobalBusinessReq req;
  // Body and Content are dereferenced unchecked because PipelineHandler has already dropped
  // messages that lack either.
  if (auto st = req.Unmarshal(*m.Body->Content); !st) {
    Log().Error("PipelineHandler: json.Unmarshal GlobalBusinessReq msgID: {}, err: {}", msgId, st.error().message());
    return;
  }
  const std::string_view data = req.GetData();
  switch (msgId) {
    case MSGID_imnew_send_msg: {
      // Both clusters log the request as it came.
      std::optional<std::string> payload;
      // Encoded before either call, so the JSON is built once and both get identical bytes. With
      // empty content it stays unset, and processClientMsg stops at its own empty check.
      if (m.Body && !m.Body->GetContent().empty()) payload = zelbim::common::MarshalMessageJson(m);
      const std::string* text = payload ? &*payload : nullptr;
      if (req.From) {
        const std::string from = B58String(*req.From);
        const int64_t vid = Cluster(from);
        HandlerInfo("PipelineHandler: 处理from的消息 nodeId: {} clusterId: {}", from, vid);
        processClientMsg(c, p, vid, m, text);
      }
      // The optionals are compared, so an unset From differs from a set To and a request with To
      // alone is still routed. Addresses are compared, not clusters: two different addresses that
      // both map to cluster 5 append the request to cluster 5 twice, once for each side.
      if (req.To && req.To != req.From) {
        const std::string to = B58String(*req.To);
        const int64_t vid = Cluster(to);
        HandlerInfo("PipelineHandler: 处理to {} - {}", to, vid);
        processClientMsg(c, p, vid, m, text);
      }
      return;
    }
    case MSGID_imnew_set_msg_receipt_new: {
      go_protos::UserMessageRecv recv;
      if (auto st = recv.Unmarshal(data); !st) {
        Log().Error("PipelineHandler: 解析消息回执失败:{}", st.error().message());
        return;
      }
      // Collected in a set so that a cluster is served once: a sender in cluster 3, upload targets
      // in 3 and 8 and a state user in 8 give {3, 8}, hence two calls.
      std::set<int64_t> vids;
      // From holds raw bytes and needs encoding; the record's To and UserId are text already.
      if (req.From) vids.insert(Cluster(B58String(*req.From)));
      if (recv.ToBeUploadDataList) {
        for (const auto& d : recv.ToBeUploadDataList->List) vids.insert(Cluster(d.To));
      }
      for (const auto& s : recv.ToChatMsgStateList) vids.insert(Cluster(s.UserId));
      RouteAll(c, p, vids, m);
      return;
    }
    case MSGID_imnew_update_group_info3:
    case MSGID_imnew_change_group_member_v3:
    case MSGID_imnew_dissolve_group_v3: {
      go_protos::GroupMemberChange change;
      if (auto st = change.Unmarshal(data); !st) {
        Log().Error("PipelineHandler: 解析群成员失败 error:{}", st.error().message());
        return;
      }
      RouteGroup(c, p, m, msgId, change.GroupId, true);
      return;
    }
    case MSGID_IMNEW_apply_join_group_v3: {
      go_protos::ApplyJoinGroupList apply;
      if (auto st = apply.Unmarshal(data); !st) {
        Log().Error("PipelineHandler: 解析入群申请失败 error:{}", st.error().message());
        return;
      }
      RouteGroup(c, p, m, msgId, apply.GroupId, false);
      return;
    }
    case MSGID_IMNEW_send_group_msg_recv_v3: {
      go_protos::GroupMessageRecv recv;
      if (auto st = recv.Unmarshal(data); !st) {
        Log().Error("PipelineHandler: 解析群回执失败 error:{}", st.error().message());
        return;
      }
      RouteGroup(c, p, m, msgId, recv.GroupId, true);
      return;
    }
    case MSGID_IMNEW_send_group_msg_v3: {
      // Passes the optional and not data, so the parser can tell an absent field from an empty
      // one; a string_view from GetData cannot carry that difference.
      auto u = bean::ParseUserMessage(req.Data ? std::optional<std::string_view>(*req.Data) : std::nullopt);
      if (!u) {
        Log().Error("PipelineHandler: 解析群消息 error:{}", u.error().message());
        return;
      }
      RouteGroup(c, p, m, msgId, u->GroupId, false);
      return;
    }
    case MSGID_imnew_create_group_transaction3: {
      auto tx = bean::ParseGroupTransactions(req.Data ? bean::MaybeBytes(*req.Data) : std::nullopt);
      if (!tx) {
        Log().Error("PipelineHandler: ParseGroupTransactions failed, msgID: {}, err: {}", msgId, tx.error().message());
        return;
      }
      RouteGroup(c, p, m, msgId, B58String(tx->GroupId), true);
      return;
    }
    case MSGID_imnew_load_more_group_msg: {
      go_protos::GroupMemberMsgIndex index;
      if (auto st = index.Unmarshal(data); !st) {
        Log().Error("PipelineHandler: GroupMemberMsgIndex.Unmarshal failed, msgID: {}, err: {}", msgId,
                    st.error().message());
        return;
      }
      RouteGroup(c, p, m, msgId, index.GroupId, false);
      return;
    }
    case MSGID_imnew_kill_group_member:
    case MSGID_imnew_check_group_member: {
      go_protos::GroupMemberModel model;
      if (auto st = model.Unmarshal(data); !st) {
        Log().Error("PipelineHandler: GroupMemberModel.Unmarshal failed, msgID: {}, err: {}", msgId,
                    st.error().message());
        return;
      }
      // An absent GId becomes the empty text and is routed by that; processClientMsg returns
      // quietly if the resulting cluster has no master.
      RouteGroup(c, p, m, msgId, B58(model.GId), false);
      return;
    }
    // To counts only when From is unset; a From that is set but empty still wins. The closing
    // trace line is reached by the To route and by a request with neither address, since the From
    // route returns before it.
    default: {
      const std::string from = B58(req.From);
      if (req.From) {
        const int64_t vid = Cluster(from);
        HandlerInfo("PipelineHandler: 处理from的消息 nodeId: {} clusterId: {}", from, vid);
        processClientMsg(c, p, vid, m);
        return;
      }
      const std::string to = B58(req.To);
      if (req.To) {
        Log().Error("PipelineHandler: 其它消息 msgId {} to : {}", req.MsgId, to);
        processClientMsg(c, p, Cluster(to), m);
      }
      HandlerInfo("PipelineHandler: from : {} -- to : {} --- msgID : {}", from, to, msgId);
      return;
    }
  }
}

// The ids whose whole content is the record that names the cluster.
template <typename Record, typename Fail, typename Text>
void RouteByRecord(Controller* c, const Packet& p, Message& m, Fail fail, Text text) {
  // The caller supplies what differs between ids: fail writes that id's error line, text returns
  // the address text of the decoded record. Content must be present, which PipelineHandler has
  // checked.
  Record r;
  if (auto st = r.Unmarshal(*m.Body->Content); !st) {
    fail(m.Body->MessageId, st.error().message());
    return;
  }
  processClientMsg(c, p, Cluster(text(r)), m);
}

}  // namespace

// The set is built before the lock is taken. Handlers holding the old pointer finish with the old
// callbacks, so whatever those refer to must live until such handlers and their background steps
// have ended.
void SetPipelineRoutes(PipelineRoutes r) {
  auto routes = std::make_shared<const PipelineRoutes>(std::move(r));
  RoutesHolder& h = Holder();
  std::lock_guard lock(h.mu);
  h.routes = std::move(routes);
}

// Later checks rely on earlier ones: the body must exist before its id is read, and the content
// before the routing functions dereference it. A message without content under an unregistered id
// therefore ends with the registration line, not the content line.
void PipelineHandler(Controller* c, const Packet& p, Message& m) {
  // Fields a peer may leave out: such a message is dropped, not read.
  if (!m.Head.Sender || !m.Head.SenderSuperId) {
    Log().Error("PipelineHandler: message without sender or super node id dropped");
    return;
  }
  // Dropped without a line, and ahead of the body and table checks, so even a message without a
  // body leaves no trace here.
  if (*m.Head.Sender == *m.Head.SenderSuperId) return;
  if (!m.Body) {
    Log().Error("PipelineHandler: message without body dropped, sender: {}", B58String(*m.Head.Sender));
    return;
  }
  const uint64_t msgId = m.Body->MessageId;
  if (!common_map::HasFunc(static_cast<int64_t>(msgId))) {
    Log().Error("msgid not register, err: {}", msgId);
    return;
  }
  if (!m.Body->Content) {
    Log().Error("PipelineHandler: message without content dropped, sender: {}, msgId: {}", B58String(*m.Head.Sender),
                msgId);
    return;
  }
  switch (msgId) {
    case MSGID_imnew_set_read_msg_del_version:
      RouteByRecord<go_protos::ReadMsgDelVersion>(
          c, p, m, [](uint64_t id, std::string_view e) { Log().Error("PipelineHandler:  MSGID_imnew_set_read_msg_del_version.Unmarshal failed, msgID: {}, err: {}", id, e); },
          [](const auto& r) { return r.From; });
      return;
    // Same record and address as the case above, kept apart because the error line names its own
    // id.
    case MSGID_imnew_set_group_read_msg_del_version:
      RouteByRecord<go_protos::ReadMsgDelVersion>(
          c, p, m, [](uint64_t id, std::string_view e) { Log().Error("PipelineHandler:  MSGID_imnew_set_group_read_msg_del_version.Unmarshal failed, msgID: {}, err: {}", id, e); },
          [](const auto& r) { return r.From; });
      return;
    // The address is decoded to bytes and encoded again, so the cluster is computed from the
    // re-encoded text.
    case MSGID_imnew_msg_p2p_notice_recv:
      RouteByRecord<go_protos::P2PMessageNoticeRecv>(
          c, p, m, [](uint64_t id, std::string_view e) { Log().Error("PipelineHandler:  P2PMessageNoticeRecv.Unmarshal failed, msgID: {}, err: {}", id, e); },
          [](const auto& r) { return B58String(rive2duraz::nodestore::address::AddressFromB58String(r.Addr)); });
      return;
    case MSGID_imnew_save_dev_data:
      RouteByRecord<go_protos::DeviceDataList>(c, p, m,
                                               [](uint64_t id, std::string_view e) { Log().Error("PipelineHandler:  DeviceDataList.Unmarshal failed, msgID: {}, err: {}", id, e); },
                                               [](const auto& r) { return r.Addr; });
      return;
    default:
      RouteRequest(c, p, m, msgId);
  }
}

// The sender fields are not checked here, and the message goes to one cluster only, that of
// data.Addr. Empty content decodes as a record with no field set and is stopped later by the empty
// check in processClientMsg.
void SingleNodeHandler(Controller* c, const Packet& p, Message& m) {
  if (!m.Body) {
    Log().Error("SingleNodeHandler: message without body dropped");
    return;
  }
  go_protos::CommonData data;
  if (auto st = data.Unmarshal(m.Body->GetContent()); !st) {
    Log().Error("SingleNodeHandler CommonData.Unmarshal err: {}", st.error().message());
    auto area = imconfig::GetArea();
    // The reply goes out through the area, so before one is set the failure ends with the log line
    // alone.
    if (!area) return;
    (void)area->Messaging().SendP2pReplyMsg(m, MSGID_GlobalBusiness_recv, st.error().message());
    return;
  }
  processClientMsg(c, p, bean::GetVirtualClusterIdByAddr(data.Addr), m);
}

// Runs append, consumer and replication in this order on the calling thread when this node is the
// master. A given made must be the JSON of the same m: the log stores the text while the consumer
// is handed m.
void processClientMsg(Controller* c, const Packet& p, int64_t vid, Message& m, const std::string* made) {
  if (!m.Body || m.Body->GetContent().empty()) {
    Log().Error("processClientMsg: received forwardMsg.Message.Len == 0, sender: {}, msgId: {}",
                B58String(m.Head.GetSender()), m.Body ? m.Body->MessageId : 0);
    return;
  }
  // A copy of its own, because the forward step can outlive the caller's string.
  std::string payload = made ? *made : zelbim::common::MarshalMessageJson(m);
  const std::string master = clustermgr::GetMasterNodeByVid(vid);
  if (master.empty()) return;
  auto routes = Routes();
  const uint64_t msgId = m.Body->MessageId;
  if (master != SelfId(*routes)) {
    // Captures by value because spawn may run the step after this call has returned. Holding
    // routes makes the step use the same callbacks as this call even if they are replaced
    // meanwhile.
    auto step = [routes, master, vid, m, payload = std::move(payload)] {
      ForwardToMaster(*routes, master, vid, m, payload);
    };
    if (routes->spawn) {
      routes->spawn(std::move(step));
    } else {
      utils::RunGuarded(std::move(step));
    }
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  const int64_t round = routes->round ? routes->round(vid) : 0;
  // A null callback is turned into a failed result and so takes the path of a failed append.
  auto entry = routes->masterAddLog ? routes->masterAddLog(vid, msgId, payload, round)
                                    : utils::Result<go_protos::Log>(utils::Fail(kErrNoClusterLog));
  // Nothing was logged, so the consumer must not run: this node would otherwise hold a change that
  // no log entry explains to the other members.
  if (!entry) {
    Log().Error("processClientMsg add message to temp db error {}", entry.error().message());
    return;
  }
  // The time is taken before the consumer runs and so covers the round lookup and the append
  // alone.
  if (entry->MsgID == MSGID_imnew_upload_userinfo) {
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    Log().Error("自己是主节点写数据库用时: {} - {}, 用时: {}", entry->VirtualNode, entry->Index, took);
  }
  // The master consumes what it has logged before replicating it.
  common_map::ApplyLog(c, p, m, entry->MsgID, entry->Round, vid, entry->AppendedAt);
  if (routes->forwardMsgMgr) routes->forwardMsgMgr(*entry);
}

namespace {
// Forwarded tasks already taken, by "<sender>_<hash>": a resend after a lost
// confirmation must not append the request twice. The routes' store keeps
// them past a restart.
std::shared_ptr<utils::ExpireCache> NewTakenForwards() {
  // Expiry only makes this process forget. A later resend is still recognised through wasTaken
  // when the routes have a store, and is taken anew when they have none.
  return std::make_shared<utils::ExpireCache>(std::chrono::hours(24), 100000);
}
// Atomic so that ForgetTakenForwards can swap the cache while handlers run; a handler loads the
// pointer once and keeps that cache to its end.
std::atomic<std::shared_ptr<utils::ExpireCache>>& TakenForwardsSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<utils::ExpireCache>>(NewTakenForwards());  // lives for the process
  return *slot;
}

// Forwarded tasks being taken now. Handlers run side by side, so a resend
// can arrive while the first copy is still being appended: it is left
// unconfirmed (the sender sends it again and then finds it taken) instead
// of being appended a second time.
struct TakingForwards {
  std::mutex mu;
  std::set<std::string> keys;  // guarded by mu
};
TakingForwards& Taking() {
  static auto* t = new TakingForwards;
  return *t;
}
// Claims a task key for the lifetime of the object. The destructor erases the key only if this
// object inserted it, so a second copy that gives up does not release the first one's claim.
class TakeClaim {
 public:
  explicit TakeClaim(std::string key) : key_(std::move(key)) {
    std::lock_guard lock(Taking().mu);
    claimed_ = Taking().keys.insert(key_).second;
  }
  ~TakeClaim() {
    if (!claimed_) return;
    std::lock_guard lock(Taking().mu);
    Taking().keys.erase(key_);
  }
  // A copy would erase the key while the other object still relies on it.
  TakeClaim(const TakeClaim&) = delete;
  TakeClaim& operator=(const TakeClaim&) = delete;
  explicit operator bool() const { return claimed_; }

 private:
  const std::string key_;
  bool claimed_ = false;
};
}  // namespace

// Returns a confirmation when the sender can stop resending and nullopt otherwise. Order matters:
// sender proof and decoding come first, then cache, claim and stored record, then the master
// lookup. The mark is written before the append or pass-on and removed if that fails; the cache is
// filled only after success.
std::optional<ForwardConfirm> HandleForwardMsg(Controller* c, const Packet& p, Message& m) {
  const std::string& sender = m.Head.GetSender();
  const std::string senderText = B58String(sender);
  if (!rive2duraz::message_center::SenderProven(p, m) || !clustermgr::IsKnownClusterNode(sender)) {
    Log().Error("forwardMsgHandler: sender {} is not a known cluster node", senderText);
    return std::nullopt;
  }
  if (!m.Body || m.Body->GetContent().empty()) {
    Log().Error("forwardMsgHandler: empty content from {}", senderText);
    return std::nullopt;
  }
  go_protos::ForwardMsg fm;
  // An empty hash is refused because all such tasks of one sender would share the key "<sender>_",
  // and the second would pass for a resend of the first.
  if (auto st = fm.Unmarshal(m.Body->GetContent()); !st || fm.TaskHash.empty()) {
    Log().Error("forwardMsgHandler: proto.Unmarshal ForwardMsg failed from {}", senderText);
    return std::nullopt;
  }
  const int64_t vid = fm.Vid;
  const ForwardConfirm confirm{fm.TaskHash, vid};
  // The sender is part of the key, so hash t1 from two nodes makes two separate tasks.
  const std::string takenKey = senderText + "_" + fm.TaskHash;
  const std::shared_ptr<utils::ExpireCache> taken = TakenForwardsSlot().load();
  if (taken->Get(takenKey)) return confirm;
  // Held until the function returns, so the key is released only after the cache entry is added or
  // the mark is undone.
  const TakeClaim claim(takenKey);
  if (!claim) {
    Log().Info("forwardMsgHandler: task {} from {} is being taken, left unconfirmed", fm.TaskHash, senderText);
    return std::nullopt;
  }
  // A copy that ended between the two looks took it.
  if (taken->Get(takenKey)) return confirm;
  auto routes = Routes();
  // Taken by an earlier process of this node, whose confirmation died with
  // it: the request is in the log (or on its way to the master) already.
  if (routes->wasTaken) {
    auto was = routes->wasTaken(takenKey);
    // Whether the task was taken is unknown here. Going on could log it twice, so the resend has
    // to settle it.
    if (!was) {
      Log().Error("forwardMsgHandler: task {} from {} left unconfirmed, its taken record unreadable: {}", fm.TaskHash,
                  senderText, was.error().message());
      return std::nullopt;
    }
    if (*was) {
      taken->Add(takenKey, true);
      return confirm;
    }
  }
  // Looked up after the taken checks, so a task taken earlier is confirmed even if mastership has
  // moved or no master is known now.
  const std::string master = clustermgr::GetMasterNodeByVid(vid);
  if (master.empty()) {
    Log().Error("forwardMsgHandler: no master of {} yet, task {} from {} left unconfirmed", vid, fm.TaskHash,
                senderText);
    return std::nullopt;
  }
  // Decided once, so that decoding and the choice between append and pass-on agree even if the
  // master changes during the call.
  const bool mastered = master == SelfId(*routes);
  std::optional<Message> req;
  // Decoded before the mark is written, so a request that cannot be decoded leaves neither mark
  // nor entry. A node that passes the task on does not decode it.
  if (mastered) {
    auto decoded = zelbim::common::UnmarshalMessageJson(fm.GetMessage());
    if (!decoded || !decoded->Body) {
      // Confirmed: it would never decode however often it came.
      Log().Error("forwardMsgHandler: Error unmarshalling MessageBody from {}", senderText);
      return confirm;
    }
    req = std::move(*decoded);
  }
  // Marked before it is logged or passed on: a process ending between the
  // two leaves the request unlogged and unanswered, never logged twice.
  if (routes->markTaken) {
    if (auto marked = routes->markTaken(takenKey); !marked) {
      Log().Error("forwardMsgHandler: task {} from {} left unconfirmed, its taken record not written: {}", fm.TaskHash,
                  senderText, marked.error().message());
      return std::nullopt;
    }
  }
  // Not taken after all: sent again, it must be taken then.
  const auto unmark = [&] {
    if (!routes->unmarkTaken) return;
    if (auto back = routes->unmarkTaken(takenKey); !back) {
      Log().Error("forwardMsgHandler: task {} from {} not taken and its taken record not removed, it is lost: {}",
                  fm.TaskHash, senderText, back.error().message());
    }
  };
  if (!mastered) {
    // Passed on as a task of this node's own, confirmed by the master to it.
    clustermgr::Task t;
    t.To = keystore::adapter::base58::Decode(master);
    t.MsgId = static_cast<int>(MSGID_CLUSTER_FORWARD_MSG);
    t.ClusterId = static_cast<int>(vid);
    t.LogIndex = tools::GetUniqueIndex();
    t.BuildHash();
    // Only TaskHash is replaced, so the master receives the request's exact bytes. The
    // confirmation was built from fm and still names the sender's hash.
    go_protos::ForwardMsg on = fm;
    on.TaskHash = t.Hash;
    t.Data = on.Marshal();
    utils::Status st = routes->addForwardTask ? routes->addForwardTask(t) : utils::Status(utils::Fail(kErrNoForwardManager));
    if (!st) {
      Log().Error("forwardMsgHandler clustermgr.AddTaskDataToDb error {}", st.error().message());
      unmark();
      return std::nullopt;
    }
    // The sender is confirmed once the task is queued here, not when the master has taken it; from
    // now on this node's own task carries the request.
    taken->Add(takenKey, true);
    return confirm;
  }
  const int64_t round = routes->round ? routes->round(vid) : 0;
  auto entry = routes->masterAddLog ? routes->masterAddLog(vid, fm.MsgID, fm.GetMessage(), round)
                                    : utils::Result<go_protos::Log>(utils::Fail(kErrNoClusterLog));
  if (!entry) {
    Log().Error("forwardMsgHandler add message to temp db error {}", entry.error().message());
    unmark();
    return std::nullopt;
  }
  taken->Add(takenKey, true);
  // req is set here because a failed decoding on the master returned earlier. The consumer gets
  // the requester's message and not the forwarding envelope m.
  common_map::ApplyLog(c, p, *req, entry->MsgID, entry->Round, vid, entry->AppendedAt);
  if (routes->forwardMsgMgr) routes->forwardMsgMgr(*entry);
  return confirm;
}

// Stored marks and running claims are left alone, and calls in progress keep the cache they have
// loaded.
void ForgetTakenForwards() { TakenForwardsSlot().store(NewTakenForwards()); }

// A confirmation that fails to go out is not retried here: the sender's resend finds the task
// taken and is confirmed again.
void forwardMsgHandler(Controller* c, const Packet& p, Message& m) {
  auto confirm = HandleForwardMsg(c, p, m);
  if (!confirm) return;
  (void)clustermgr::ConfirmForwardedTask(imconfig::GetArea(), m.Head.GetSender(), confirm->taskHash, confirm->vid);
}

}  // namespace zelbim::chat::common
