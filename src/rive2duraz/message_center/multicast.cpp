/*
 * Spreads a broadcast by announcing its hash and letting other nodes pull the full message from an
 * announcer. When sending, SendMulticastMsg caches the record, BroadcastsAll announces the hash,
 * and multicastSyncHandler answers pulls from that cache. When receiving, multicastHandler queues
 * announcements, the Worker groups announcers by hash in holders_, and a Puller task fetches,
 * verifies, caches, acknowledges, forwards and delivers. Answers are matched to waits by message
 * hash through the flood functions, so a tag has to be registered before its message is sent. Stop
 * ends open waits, and the destructor then waits for the background tasks, which use this object.
 */
#include "rive2duraz/message_center/multicast.h"

#include <algorithm>
#include <unordered_set>

#include "rive2duraz/engine/log.h"
#include "rive2duraz/message_center/flood/flood.h"
#include "rive2duraz/message_center/message_cache.h"
#include "rive2duraz/nodestore/address/address.h"
#include "utils/hash.h"
#include "utils/hex.h"
#include "utils/task_pool.h"
#include "rive2duraz/message_center/internal/peer_of.h"

namespace rive2duraz::message_center {

using internal::PeerOf;
namespace {

using nodestore::address::B58String;
constexpr std::chrono::nanoseconds kDefaultTimeout{0};


// The request hash the message should carry: SHA3-256 of its whole record
// with both hashes empty, as the originator computed it.
std::string RecomputeHash(const Message& m) {
  // Only Head and Body are copied: after ParserContentProto, DataPlus still holds the raw body
  // bytes, and they would change the digest. m.Body must be present, because it is dereferenced
  // below.
  Message copy;
  copy.Head = m.Head;
  copy.Body = m.Body;
  // With the field cleared, the digest says nothing about the hash the message claimed, so Puller
  // compares that field separately.
  copy.Body->Hash.reset();
  copy.Body->ReplyHash.reset();
  return utils::Hash_SHA3_256(copy.Proto());
}

}  // namespace

// A slots setting of 0 means one slot per hardware thread. hardware_concurrency may return 0 when
// the number is unknown; the lower bound of 1 keeps BroadcastsAll from waiting forever for a slot.
Multicast::Multicast(Routing& routing, Sends& sends, Router& router, utils::LevelDB& cache,
                     MulticastSettings settings)
    : routing_(routing),
      sends_(sends),
      router_(router),
      cache_(cache),
      settings_(settings),
      slots_(settings.slots != 0 ? settings.slots : std::max(1u, std::thread::hardware_concurrency())) {}

// Stop has to come first: the Worker loops until its stop token fires, so waiting for the tasks
// without it would not end.
Multicast::~Multicast() {
  Stop();
  tasks_.Wait();
}

void Multicast::Stop() {
  stop_.request_stop();
  std::vector<std::string> open;
  {
    // Setting stopped_ and copying the tags under one lock leaves no gap: a FileWait call either
    // recorded its tag earlier and is answered below, or sees stopped_ and refuses. The answers go
    // out after the lock is released, so a woken waiter can enter EndWait.
    std::lock_guard lock(waitsMu_);
    stopped_ = true;
    for (const auto& [tag, n] : openWaits_) open.push_back(tag);
  }
  for (const std::string& tag : open) (void)flood::GlobalWaits().ResponseErr(tag, kErrAreaDestroyed);
}

// Makes a wait visible to Stop. False means Stop has already run and the caller must not start
// waiting; each true result needs one matching EndWait.
bool Multicast::FileWait(const std::string& tag) {
  std::lock_guard lock(waitsMu_);
  if (stopped_) return false;
  ++openWaits_[tag];
  return true;
}

void Multicast::EndWait(const std::string& tag) {
  std::lock_guard lock(waitsMu_);
  // The entry is a count: if a tag was filed twice, the first EndWait lowers 2 to 1 and Stop can
  // still find it.
  if (auto it = openWaits_.find(tag); it != openWaits_.end() && --it->second == 0) openWaits_.erase(it);
}

void Multicast::Go(std::function<void()> f) { tasks_.Go(std::move(f)); }

void Multicast::Init(MulticastRegistry& kinds) {
  kinds.SetMulticastHandler(version_multicast, [this](const engine::Packet& p) { multicastHandler(p); });
  kinds.SetMulticastHandler(version_multicast_sync, [this](const engine::Packet& p) { multicastSyncHandler(p); });
  kinds.SetMulticastHandler(version_multicast_sync_recv,
                            [this](const engine::Packet& p) { multicastSyncRecvHandler(p); });
  // The acknowledgement ends the announcer's wait under the announcement's
  // hash; without this handler every confirmed announcement would time out.
  router_.Register(
      MSGID_multicast_return,
      [](engine::Controller*, const engine::Packet&, Message& m) {
        if (m.Body) (void)flood::ResponseBytes(m.Body->GetHash(), m.Body->Content);
      },
      true);
  // A repeated Init must not start a second Worker; the loop is meant to take announcements one at
  // a time.
  if (!started_) {
    started_ = true;
    Go([this, stop = stop_.get_token()] { Worker(stop); });
  }
}

bool Multicast::Cached(const std::string& hash) { return FindMessageCacheByHash(hash, cache_).has_value(); }

// ---- announcing ----

utils::Status Multicast::SendMulticastMsg(uint64_t msgId, std::string_view content) {
  // Head and body must be complete before BuildHash, because receivers recompute the hash from the
  // same fields and refuse a record that differs.
  Message m;
  sends_.SetSenderFields(m.Head);
  m.Body.emplace();
  m.Body->MessageId = msgId;
  if (!content.empty()) m.Body->Content = std::string(content);
  m.BuildHash();
  const std::string hash = m.Body->GetHash();
  go_protos::MessageMulticast record;
  record.Head = HeadProto(m.Head);
  record.Body = BodyProto(*m.Body);
  // The record is cached before its hash goes out, since a receiver may ask for it at once and
  // multicastSyncHandler answers only from the cache. If the write fails, nothing is announced.
  if (auto st = AddMessageCache(hash, record, cache_); !st) {
    engine::Log().Error("{}", st.error().message());
    return {};
  }
  nodestore::NodeManager& nodes = routing_.nodes();
  std::vector<AddressNet> supers = nodes.GetLogicNodes();
  for (AddressNet& id : nodes.GetNodesClient()) supers.push_back(std::move(id));
  // The white list is empty, so no acknowledgement is awaited, and unconfirmed announcements
  // report no errors.
  return BroadcastsAll(version_multicast, 0, {}, supers, nodes.GetProxyAll(), hash);
}

// Announces the hash in three phases, white list, supers, then proxies, and finishes each before
// the next. Only the first waits for acknowledgements. A node on several lists is served in the
// first phase that names it: with white {A} and supers {A, B}, A is announced once with
// confirmation and B once without. The caller is blocked until the last phase is done.
utils::Status Multicast::BroadcastsAll(uint64_t kind, uint64_t announceId, const std::vector<AddressNet>& white,
                                       const std::vector<AddressNet>& supers, const std::vector<AddressNet>& proxies,
                                       const std::string& hash) {
  const AddressNet& self = routing_.nodes().SelfId();
  std::unordered_set<AddressNet> served;
  std::mutex errMu;
  utils::Status err;  // guarded by errMu
  for (int phase = 0; phase < 3; ++phase) {
    const std::vector<AddressNet>& list = phase == 0 ? white : phase == 1 ? supers : proxies;
    const bool confirm = phase == 0;
    // Completion of this phase.
    auto left = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    size_t running = 0;
    // Held by a shared pointer, like left, so that the last task can still release its lock after
    // this function has moved on.
    auto done = std::make_shared<size_t>(0);
    for (const AddressNet& id : list) {
      if (id == self || !served.insert(id).second) continue;
      {
        // The slot is taken before the task starts, so a long list holds back the caller instead
        // of piling up tasks. inFlight_ is shared by concurrent calls: with 4 slots, a fifth node
        // waits until some task returns its slot.
        std::unique_lock lock(slotMu_);
        slotCv_.wait(lock, [&] { return inFlight_ < slots_; });
        ++inFlight_;
        size_t seen = maxInFlight_.load();
        // Raises the recorded peak. A failed exchange reloads seen, so the loop ends once the
        // stored peak is no lower than inFlight_.
        while (inFlight_ > seen && !maxInFlight_.compare_exchange_weak(seen, inFlight_)) {
        }
      }
      ++running;
      // errMu and err can be captured by reference because a task is finished with them before it
      // counts itself done, and the wait below keeps this frame alive until then.
      Go([this, kind, announceId, id, hash, confirm, left, done, &errMu, &err] {
        const bool ok = broadcastsOne(kind, announceId, id, hash, confirm);
        if (!ok) {
          std::lock_guard lock(errMu);
          // A missing session, a refused wait, a failed send and a timeout all end up as this one
          // error; the remaining nodes are still served.
          err = utils::Fail(config::ERROR_wait_msg_timeout);
        }
        {
          std::lock_guard lock(slotMu_);
          --inFlight_;
        }
        // One freed slot lets one waiter proceed, so waking a single one is enough.
        slotCv_.notify_one();
        std::lock_guard lock(left->first);
        ++*done;
        left->second.notify_all();
      });
    }
    std::unique_lock lock(left->first);
    // If no task was started, both numbers are 0 and the wait returns at once.
    left->second.wait(lock, [&] { return *done == running; });
  }
  std::lock_guard lock(errMu);
  return err;
}

// Can return false only with confirm set. Otherwise send results are dropped and the answer is
// true even for a node without sessions.
bool Multicast::broadcastsOne(uint64_t kind, uint64_t announceId, const AddressNet& node, const std::string& hash,
                              bool confirm) {
  Message m;
  sends_.SetSenderFields(m.Head);
  m.Body.emplace();
  m.Body->MessageId = announceId;
  m.Body->Content = hash;
  m.BuildHash();
  // The content is the broadcast's hash; a is the hash of this one announcement and the tag under
  // which its acknowledgement returns.
  const std::string a = m.Body->GetHash();
  const std::string& area = routing_.areaName();
  if (confirm) {
    auto s = routing_.engine().GetSession(area, node);
    if (!s) return false;
    // Registered before the send, so that an acknowledgement arriving immediately finds its
    // waiter.
    flood::RegisterRequest(a);
    bool ok = false;
    if (FileWait(a)) {
      if (s->Send(kind, HeadProto(m.Head), BodyProto(*m.Body), kDefaultTimeout)) {
        ok = flood::WaitResponse(a, settings_.confirmWait).has_value();
      }
      EndWait(a);
    }
    flood::RemoveRequest(a);
    return ok;
  }
  // One frame shared by every connection of the node.
  engine::SharedBytes head(HeadProto(m.Head));
  engine::SharedBytes body(BodyProto(*m.Body));
  for (const engine::SessionPtr& s : routing_.engine().GetSessionAll(area, node)) {
    (void)s->Send(version_multicast, head.view(), body.view(), kDefaultTimeout);
  }
  return true;
}

// ---- receiving ----

void Multicast::multicastHandler(const engine::Packet& p) {
  auto m = ParserMessageProto(p.Data.view(), p.Dataplus.view(), p.MsgID);
  if (!m) {
    engine::Log().Warn("Parsing of this broadcast header failed");
    return;
  }
  if (auto st = m->ParserContentProto(); !st) {
    engine::Log().Info("Content parsing of this broadcast message failed {}", st.error().message());
    return;
  }
  if (!m->Body || !HasId(m->Body->Content)) return;
  // The announcement is only queued here; the cache lookup and the pull, which can wait for a long
  // time, happen in the Worker and Puller tasks.
  auto one = std::make_shared<HolderOne>();
  one->hash = *m->Body->Content;
  one->addr = PeerOf(p);
  // Moving empties m, so the hash has to be copied out of the body before this.
  one->announcement = std::move(*m);
  one->session = p.Session;
  queue_.Add(std::move(one));
}

// Needs the stored announcement, because the announcer waits under that message's own hash and not
// under the broadcast's hash.
void Multicast::Acknowledge(const HolderOne& one) {
  (void)sends_.SendNeighborReplyMsg(one.announcement, MSGID_multicast_return, "", one.session);
}

void Multicast::Worker(std::stop_token stop) {
  while (auto next = queue_.Get(stop)) {
    std::shared_ptr<HolderOne> one = std::move(*next);
    // The message is already here, so the announcer is answered without a pull.
    if (Cached(one->hash)) {
      Acknowledge(*one);
      continue;
    }
    std::shared_ptr<Holder> h;
    {
      std::lock_guard lock(holdersMu_);
      auto [it, fresh] = holders_.try_emplace(one->hash, nullptr);
      if (fresh) it->second = std::make_shared<Holder>();
      // The copied pointer keeps the Holder alive for this loop even if a Puller erases the map
      // entry meanwhile.
      h = it->second;
    }
    {
      // One entry per announcing node.
      std::lock_guard lock(h->mu);
      const bool known = std::any_of(h->holders.begin(), h->holders.end(),
                                     [&](const HolderOne& o) { return o.addr == one->addr; });
      if (!known) {
        h->holders.push_back(*one);
        // tried[i] belongs to holders[i], so both vectors must grow together.
        h->tried.push_back(false);
      }
    }
    // Checked again after enlisting: a Puller may have cached the message and erased its entry
    // between the first check and try_emplace. Without this, the new Holder would pull the same
    // message a second time.
    if (Cached(one->hash)) {
      {
        std::lock_guard lock(holdersMu_);
        holders_.erase(one->hash);
      }
      Acknowledge(*one);
      continue;
    }
    bool start = false;
    {
      std::lock_guard lock(h->mu);
      // Testing and setting isRun under one lock keeps a second Puller from starting on the same
      // Holder while one runs.
      if (!h->isRun && !h->isFinish) start = h->isRun = true;
    }
    if (start) {
      Go([this, hash = one->hash, h] { Puller(hash, h); });
    } else {
      // A Puller that has tried every known holder may be sleeping; the signal makes it look at
      // the list again.
      h->wake.Notify();
    }
  }
}

// Asks the announcers one after another until a record verifies, the wait for a new announcer runs
// out, or Stop is called. h is shared with the Worker, which can add announcers while a pull runs.
void Multicast::Puller(std::string hash, std::shared_ptr<Holder> h) {
  std::optional<Message> pulled;
  while (!pulled && !stop_.stop_requested()) {
    std::optional<HolderOne> next;
    {
      std::lock_guard lock(h->mu);
      for (size_t i = 0; i < h->holders.size(); ++i) {
        if (!h->tried[i] && !h->holders[i].addr.empty()) {
          // Marked before the request, so a holder that fails or sends a wrong record is not asked
          // again. An entry with an empty address is skipped here but still acknowledged at the
          // end.
          h->tried[i] = true;
          // Copied so that the lock is free during the pull; the Worker may append meanwhile,
          // which can move the vector's elements.
          next = h->holders[i];
          break;
        }
      }
    }
    if (!next) {
      // Nobody left to ask: wait for a new announcer, or give up.
      if (!h->wake.WaitFor(settings_.pullWait, stop_.get_token())) break;
      continue;
    }
    // The pull goes to the machine that announced; an empty string leaves all sessions of the node
    // eligible.
    const std::string machine = next->session ? next->session->GetMachineID() : std::string();
    auto record = SyncMulticastMsg(next->addr, hash, machine);
    if (!record) {
      engine::Log().Info("{}", record.error().message());
      continue;
    }
    auto m = ParserMessageProto(record->GetHead(), record->GetBody(), 0);
    utils::Status st = m ? m->ParserContentProto() : utils::Status(utils::Fail(m.error()));
    if (!st || !m->Body) {
      engine::Log().Error("proto unmarshal error {}", st ? std::string("no body") : st.error().message());
      continue;
    }
    // A holder could hand over anything: only the message that hashes to
    // the announced hash is stored and delivered.
    if (m->Body->GetHash() != hash || RecomputeHash(*m) != hash) {
      engine::Log().Error("{} from:{}", kErrPulledHashMismatch.message(), B58String(next->addr));
      continue;
    }
    // Must come before the map entry is erased: the Worker's second cache check relies on that
    // order. Nodes told of the hash later also pull from this cache.
    if (auto saved = AddMessageCache(hash, *record, cache_); !saved) {
      engine::Log().Error("{}", saved.error().message());
      continue;
    }
    m->DataPlus.reset();
    pulled = std::move(*m);
  }
  {
    std::lock_guard lock(holdersMu_);
    // Erased on failure too, so a later announcement gets a fresh Holder with nothing marked as
    // tried.
    holders_.erase(hash);
  }
  std::lock_guard lock(h->mu);
  h->isRun = false;
  if (!pulled) return;
  h->isFinish = true;
  // Every announcer recorded so far, also those that came in while the
  // pull ran: each of them waits for this acknowledgement.
  for (const HolderOne& one : h->holders) Acknowledge(one);
  const nodestore::NodePtr& own = routing_.nodes().NodeSelf();
  // Only a super node passes the hash on. It does so in a separate task because BroadcastsAll
  // blocks until its sends are done.
  if (own && own->GetIsSuper()) {
    Go([this, hash] {
      nodestore::NodeManager& nodes = routing_.nodes();
      std::vector<AddressNet> supers = nodes.GetLogicNodes();
      for (AddressNet& id : nodes.GetNodesClient()) supers.push_back(std::move(id));
      (void)BroadcastsAll(version_multicast, 0, {}, supers, nodes.GetProxyAll(), hash);
    });
  }
  const uint64_t msgId = pulled->Body->MessageId;
  // A node without a handler for this message has still cached and acknowledged it by now.
  if (auto handler = router_.GetHandler(msgId)) {
    // Any node may originate a broadcast and name whom it likes in its
    // head: marked as come by broadcast, so no handler takes that sender as
    // proven (an empty packet would pass as this process's own).
    engine::Packet delivered;
    delivered.MsgID = version_multicast;
    (*handler)(nullptr, delivered, *pulled);
  } else {
    engine::Log().Info("This broadcast message is not registered:{}", msgId);
  }
}

utils::Result<go_protos::MessageMulticast> Multicast::SyncMulticastMsg(const AddressNet& node,
                                                                        const std::string& hash,
                                                                        const std::string& machineID) {
  Message m;
  sends_.SetSenderFields(m.Head);
  m.Head.RecvMachineID = machineID;
  m.Body.emplace();
  m.Body->Content = hash;
  // Built after RecvMachineID and Content are set, since both are part of the hashed record.
  m.BuildHash();
  const std::string p = m.Body->GetHash();
  std::vector<engine::SessionPtr> sessions = routing_.engine().GetSessionAll(routing_.areaName(), node);
  if (sessions.empty()) return utils::Fail(kErrGetNodeConnFail);
  if (!machineID.empty()) {
    // The announcing machine is known to have offered the message, so sessions to the node's other
    // machines are dropped; this can leave the list empty.
    std::erase_if(sessions, [&](const engine::SessionPtr& s) { return s->GetMachineID() != machineID; });
  }
  if (sessions.empty()) return utils::Fail(kErrGetNodeConnFail);
  // Registering comes before filing and sending: a quick reply then finds its request, and Stop
  // finds the tag.
  flood::RegisterRequest(p);
  if (!FileWait(p)) {
    flood::RemoveRequest(p);
    return utils::Fail(kErrAreaDestroyed);
  }
  // The first successful send is enough; the wait covers the rest.
  (void)SendFrame(sessions, version_multicast_sync, engine::SharedBytes(HeadProto(m.Head)),
                  engine::SharedBytes(BodyProto(*m.Body)), kDefaultTimeout);
  auto reply = flood::WaitResponse(p, settings_.pullWait);
  EndWait(p);
  if (!reply) return utils::Fail(reply.error());
  // An outer error means the wait failed; an empty inner value means an answer came without
  // content.
  if (!*reply) return utils::Fail(kErrNoBroadcastReply);
  go_protos::MessageMulticast record;
  if (auto st = record.Unmarshal(**reply); !st) {
    engine::Log().Error("proto unmarshal error {}", st.error().message());
    return utils::Fail(st.error());
  }
  return record;
}

void Multicast::multicastSyncHandler(const engine::Packet& p) {
  const AddressNet from = PeerOf(p);
  nodestore::NodeManager& nodes = routing_.nodes();
  const bool verbose = nodes.FindWhiteList(from) || nodes.FindOneByOneList(from);
  auto m = ParserMessageProto(p.Data.view(), p.Dataplus.view(), p.MsgID);
  utils::Status st = m ? m->ParserContentProto() : utils::Status(utils::Fail(m.error()));
  if (!st) {
    if (verbose) engine::Log().Info("get multicast message error from:{} {}", B58String(from), st.error().message());
    return;
  }
  if (!m->Body || !HasId(m->Body->Content)) return;
  // Refers into m, so m has to stay intact until the last log call below.
  const std::string& hash = *m->Body->Content;
  auto cached = FindMessageCacheByHash(hash, cache_);
  // No reply goes out for an unknown hash; the asker's wait runs out and its Puller turns to the
  // next holder.
  if (!cached) {
    if (verbose) {
      engine::Log().Info("get multicast message error from:{} {} {}", B58String(from), utils::HexEncode(hash),
                         cached.error().message());
    }
    engine::Log().Error("get multicast message :{} error:{}", utils::HexEncode(hash), cached.error().message());
    return;
  }
  Message answer;
  sends_.SetSenderFields(answer.Head);
  answer.Head.RecvId = m->Head.Sender;
  answer.Head.RecvSuperId = m->Head.SenderSuperId;
  answer.Head.RecvMachineID = m->Head.SenderMachineID;
  answer.Head.Accurate = true;
  answer.Body.emplace();
  answer.Body->Content = std::move(*cached);
  // Called once the content is set. It carries over the request's hash, which
  // multicastSyncRecvHandler uses on the other side to find the waiting pull.
  answer.BuildReplyHash(m->Body->CreateTime, m->Body->GetHash(), m->Body->SendRand);
  // Counts answers built, including those without a session or whose send fails.
  ++pullsServed_;
  if (!p.Session) return;
  if (auto sent = p.Session->Send(version_multicast_sync_recv, HeadProto(answer.Head), BodyProto(*answer.Body),
                                  kDefaultTimeout);
      !sent) {
    engine::Log().Info("get multicast message success error from:{} {} {}", B58String(from),
                       utils::HexEncode(hash), sent.error().message());
  }
}

// Hands the content to the pull waiting under the request's hash. Whether it is the announced
// message is decided later, in Puller.
void Multicast::multicastSyncRecvHandler(const engine::Packet& p) {
  auto m = ParserMessageProto(p.Data.view(), p.Dataplus.view(), p.MsgID);
  utils::Status st = m ? m->ParserContentProto() : utils::Status(utils::Fail(m.error()));
  if (!st || !m->Body) {
    const AddressNet from = PeerOf(p);
    if (routing_.nodes().FindWhiteList(from)) {
      engine::Log().Info("recv multicast message content error from:{}", B58String(from));
    }
    return;
  }
  (void)flood::ResponseBytes(m->Body->GetHash(), m->Body->Content);
}

// Counts hashes being collected, not announcing nodes: three announcers of one hash give 1.
size_t Multicast::HolderCount() const {
  std::lock_guard lock(holdersMu_);
  return holders_.size();
}

}  // namespace rive2duraz::message_center
