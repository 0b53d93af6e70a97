/*
 * Sets up encrypted pipes between nodes and carries messages over them. A send passes through Seal
 * to sendP2pMsgHELoadRatchet, which runs SetUp when it has no usable send pipe: the partner is
 * asked for its key, two fresh public keys go out, and both sides derive the same three secrets. A
 * sealed message arrives at p2pHEHandler, is opened by Decrypt and handed to the registered
 * handler. When it cannot be opened, a notice makes the sender drop its pipe and set up again.
 * Locks nest in the order set-up lock, securityStoreLock_, a pipe's mu, SessionManager's mu_.
 */
#include "rive2duraz/message_center/channel.h"

#include <cstring>

#include "keystore/adapter/crypto/dh/dh.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/engine/session.h"
#include "rive2duraz/message_center/flood/flood.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/protos/searchnodeinfo.pb.h"
#include "utils/rand.h"
#include "utils/task_pool.h"
#include "rive2duraz/message_center/internal/peer_of.h"

namespace rive2duraz::message_center {

using internal::PeerOf;
namespace {

namespace dh = keystore::adapter::crypto::dh;

// A received key field is taken as 32 bytes: zero-padded or cut.
Key KeyFrom(std::string_view b) {
  Key k{};
  std::memcpy(k.data(), b.data(), std::min(b.size(), k.size()));
  return k;
}
std::string KeyBytes(const Key& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); }
// An empty id on the wire and a missing one are the same thing. Turning both into nullopt lets
// later code test for presence alone.
std::optional<std::string> IdOrNone(const std::string& b) {
  if (b.empty()) return std::nullopt;
  return b;
}

// The private key comes first and the public key second. Both have the type Key, so the compiler
// does not catch an exchange.
Key Exchange(const Key& prk, const Key& puk) { return dh::KeyExchange(dh::NewDHPair(prk, puk)).secret; }

// A fresh pair from the system's random source.
utils::Result<dh::KeyPair> FreshPair() {
  auto r = utils::Rand32Byte();
  if (!r) return utils::Fail(r.error());
  return dh::GenerateKeyPair(std::string_view(reinterpret_cast<const char*>(r->data()), r->size()));
}

// The lowest byte goes first whatever the machine's own byte order: 258 becomes 02 01 followed by
// six zero bytes.
void PutLE64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
// The caller must have checked that b holds at least 8 bytes.
uint64_t GetLE64(std::string_view b) {
  uint64_t v = 0;
  // The step through uint8_t is needed where char is signed: a byte 0x80 would otherwise widen
  // with its sign and set all the higher bits of v.
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(b[i])) << (8 * i);
  return v;
}


// Built from a count and a character, because a string made from the literal "\0" would end at
// that zero and come out empty.
const std::string kOneZeroByte(1, '\0');

// The size at which NotifyPipeError starts to sweep old entries. It is not a cap on the table.
constexpr size_t kNoticeTableLimit = 4096;

}  // namespace

// ---- records ----

std::string SearchNodeInfo::Proto() const {
  go_protos::SearchNodeInfo w;
  // An empty id is left out just like an absent one, which matches how ParserSearchNodeInfo reads
  // it back.
  if (Id && !Id->empty()) w.Id = *Id;
  if (SuperId && !SuperId->empty()) w.SuperId = *SuperId;
  w.CPuk = KeyBytes(CPuk);
  return w.Marshal();
}

utils::Result<SearchNodeInfo> ParserSearchNodeInfo(std::string_view bytes) {
  go_protos::SearchNodeInfo w;
  if (auto st = protort::Unmarshal(bytes, w); !st) return utils::Fail(st.error());
  SearchNodeInfo r;
  r.Id = IdOrNone(w.GetId());
  r.SuperId = IdOrNone(w.GetSuperId());
  r.CPuk = KeyFrom(w.GetCPuk());
  return r;
}

std::string ShareKey::Proto() const {
  go_protos::ShareKey w;
  if (Idinfo) w.Idinfo = Idinfo->ToWire();
  w.A_DH_PUK = KeyBytes(A_DH_PUK);
  w.B_DH_PUK = KeyBytes(B_DH_PUK);
  return w.Marshal();
}

utils::Result<ShareKey> ParseShareKey(std::string_view bytes) {
  go_protos::ShareKey w;
  if (auto st = protort::Unmarshal(bytes, w); !st) return utils::Fail(st.error());
  ShareKey r;
  // Idinfo stays unset when the message carries none, so a caller must test it before use, as
  // CreatePipe does.
  if (w.Idinfo) r.Idinfo = nodestore::IdInfoFromWire(*w.Idinfo);
  r.A_DH_PUK = KeyFrom(w.GetA_DH_PUK());
  r.B_DH_PUK = KeyFrom(w.GetB_DH_PUK());
  return r;
}

// The side that starts the set-up combines each of its three private keys with the partner's one
// public key. PartnerPipeKeys reaches the same secrets from the other end, because a
// Diffie-Hellman exchange gives the same result from either side. The order of the three must
// match in both functions, or the two ends hold different keys.
PipeKeys AskerPipeKeys(const Key& ownPrk, const Key& aPrk, const Key& bPrk, const Key& partnerPuk) {
  return {Exchange(ownPrk, partnerPuk), Exchange(aPrk, partnerPuk), Exchange(bPrk, partnerPuk)};
}

// Here the one private key is combined with the asker's three public keys. The partner therefore
// needs no fresh pair, only the two public keys that arrive in ShareKey.
PipeKeys PartnerPipeKeys(const Key& ownPrk, const Key& askerPuk, const Key& aPuk, const Key& bPuk) {
  return {Exchange(ownPrk, askerPuk), Exchange(ownPrk, aPuk), Exchange(ownPrk, bPuk)};
}

// Layout: header length in 8 bytes, header, ciphertext length in 8 bytes, ciphertext. A header of
// 3 bytes and a ciphertext of 5 give 16 + 3 + 5 = 24 bytes. ParseSealedContent depends on this
// layout.
std::string SealedContent(const dr::MessageHE& sealed) {
  std::string out;
  out.reserve(16 + sealed.Header.size() + sealed.Ciphertext.size());
  PutLE64(out, sealed.Header.size());
  out += sealed.Header;
  PutLE64(out, sealed.Ciphertext.size());
  out += sealed.Ciphertext;
  return out;
}

std::optional<dr::MessageHE> ParseSealedContent(std::string_view content) {
  if (content.size() < 8) return std::nullopt;
  const uint64_t h = GetLE64(content);
  // Comparing h with the size first keeps the subtraction from wrapping round. The second test
  // leaves room for both length fields, so neither substr below can start beyond the end. With 24
  // bytes and h = 3, 21 remain, the header lies at 8 to 10 and the ciphertext starts at 19.
  if (h > content.size() || content.size() - h < 16) return std::nullopt;
  dr::MessageHE sealed;
  sealed.Header = std::string(content.substr(8, h));
  sealed.Ciphertext = std::string(content.substr(16 + h));
  return sealed;
}

// ---- session manager ----

Session& SessionManager::EntryLocked(const std::string& id, const std::string& machine) {
  // Creates the entry when it is missing, so the caller must hold mu_ exclusively. Lookups go
  // through FindLocked, which adds nothing.
  Session& s = nodeStore_[id][machine];
  s.Id = id;
  return s;
}

utils::Status SessionManager::AddSendPipe(const std::string& id, const std::string& machine, const Key& sk,
                                          const Key& hka, const Key& nhkb,
                                          keystore::adapter::KeystoreInterface& keys) {
  const dh::KeyPair own = keys.GetDHKeyPair().pair.KeyPair;
  // The ratchet is built before mu_ is taken, so the key work holds up no other user of the store,
  // and a failure leaves the stored pipe as it was.
  auto he = dr::NewHE(sk, hka, nhkb, own);
  if (!he) return utils::Fail(he.error());
  SessionKey key{sk, hka, nhkb, std::make_shared<Pipe>(std::move(*he))};
  std::unique_lock lock(mu_);
  // Replaces an older pipe for this machine. A sender still using the old one keeps it alive
  // through its own PipePtr.
  EntryLocked(id, machine).sendPipe = std::move(key);
  return {};
}

utils::Status SessionManager::AddRecvPipe(const std::string& id, const std::string& machine, const Key& sk,
                                          const Key& hka, const Key& nhkb, const Key& puk) {
  // Unlike the sending side, which starts from this node's own pair, the receiving side starts
  // from the peer's public key.
  auto he = dr::NewHEWithRemoteKey(sk, hka, nhkb, puk);
  if (!he) return utils::Fail(he.error());
  SessionKey key{sk, hka, nhkb, std::make_shared<Pipe>(std::move(*he))};
  std::unique_lock lock(mu_);
  Session& s = EntryLocked(id, machine);
  // The first pipe becomes current at once. A later one waits as pending, because the set-up alone
  // does not show that the peer has switched to it, and messages sealed with the old pipe may
  // still arrive. A third set-up replaces the pending pipe and leaves the current one. Hence a
  // pending pipe exists only beside a current one.
  if (s.recvPipe) {
    s.pendingRecvPipe = std::move(key);
  } else {
    s.recvPipe = std::move(key);
  }
  return {};
}

void SessionManager::RemoveSendPipe(const std::string& id, const std::string& machine) {
  std::unique_lock lock(mu_);
  auto it = nodeStore_.find(id);
  if (it == nodeStore_.end()) return;
  // An empty machine id means all machines of the node. Only send pipes are dropped, and the
  // receive pipes stay usable.
  if (machine.empty()) {
    for (auto& [m, s] : it->second) s.sendPipe.reset();
    return;
  }
  if (auto e = it->second.find(machine); e != it->second.end()) e->second.sendPipe.reset();
}

// The caller must hold mu_, and the pointer is good only while it does. An empty machine id
// matches the first machine for which has is true; a named one must match exactly and pass has as
// well.
const Session* SessionManager::FindLocked(const std::string& id, const std::string& machine,
                                          bool (*has)(const Session&)) const {
  auto it = nodeStore_.find(id);
  if (it == nodeStore_.end()) return nullptr;
  if (!machine.empty()) {
    auto e = it->second.find(machine);
    return e != it->second.end() && has(e->second) ? &e->second : nullptr;
  }
  for (const auto& [m, s] : it->second) {
    if (has(s)) return &s;
  }
  return nullptr;
}

PipePtr SessionManager::GetSendRatchet(const std::string& id, const std::string& machine) const {
  std::shared_lock lock(mu_);
  const Session* s = FindLocked(id, machine, [](const Session& s) { return s.sendPipe.has_value(); });
  // The shared pointer is copied out under the lock, so the pipe stays valid after a removal.
  // Using its ratchet still requires the pipe's own mu.
  return s ? s->sendPipe->sessionHE : nullptr;
}

PipePtr SessionManager::GetRecvRatchet(const std::string& id, const std::string& machine) const {
  RecvPipes p = GetRecvRatchets(id, machine);
  return p.current ? p.current : p.pending;
}

RecvPipes SessionManager::GetRecvRatchets(const std::string& id, const std::string& machine) const {
  std::shared_lock lock(mu_);
  // Looking only for recvPipe is enough, since AddRecvPipe does not create a pending pipe without
  // a current one.
  const Session* s = FindLocked(id, machine, [](const Session& s) { return s.recvPipe.has_value(); });
  if (!s) return {};
  return RecvPipes{s->pendingRecvPipe ? s->pendingRecvPipe->sessionHE : nullptr, s->recvPipe->sessionHE};
}

// Called once a message has been opened with the pending pipe, which proves that the peer uses it.
// With an empty machine id each machine of the node is searched for that pipe.
void SessionManager::PromoteRecvPipe(const std::string& id, const std::string& machine, const PipePtr& pending) {
  std::unique_lock lock(mu_);
  auto it = nodeStore_.find(id);
  if (it == nodeStore_.end()) return;
  for (auto& [m, s] : it->second) {
    if (!machine.empty() && m != machine) continue;
    // A still newer set-up may have arrived meanwhile: only this one moves.
    if (s.pendingRecvPipe && s.pendingRecvPipe->sessionHE == pending) {
      s.recvPipe = std::move(s.pendingRecvPipe);
      // Moving out of an optional leaves it engaged, so without the reset an emptied pending pipe
      // would be found and tried later.
      s.pendingRecvPipe.reset();
      return;
    }
  }
}

std::unique_lock<std::mutex> KeyMutext::Lock(const std::string& key) {
  std::mutex* m = nullptr;
  {
    std::lock_guard lock(mu_);
    auto& slot = locks_[key];
    // The mutex is allocated on its own, so its address holds when the table grows. This function
    // erases no entry, which is why m can be used after mu_ is released.
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  // The wait for the key's mutex happens outside mu_. Otherwise one long set-up would block the
  // locks of all other keys.
  return std::unique_lock<std::mutex>(*m);
}

// One table for the whole process, so channels in the same process take turns when they send to
// the same peer id.
KeyMutext& createHeMutex() {
  static KeyMutext* m = new KeyMutext();  // lives as long as the process
  return *m;
}

// ---- channel ----

std::shared_ptr<Channel> Channel::New(MessageCenter& centre, Routing& routing, Sends& sends,
                                      keystore::adapter::KeystoreInterface& keys, ChannelSettings settings) {
  return std::shared_ptr<Channel>(new Channel(centre, routing, sends, keys, settings));
}

Channel::Channel(MessageCenter& centre, Routing& routing, Sends& sends, keystore::adapter::KeystoreInterface& keys,
                 ChannelSettings settings)
    : centre_(centre), routing_(routing), sends_(sends), keys_(keys), settings_(settings) {}

void Channel::Register() {
  // The handlers hold only a weak pointer, so the router does not keep the channel alive. A
  // message that arrives after the channel is gone is dropped.
  std::weak_ptr<Channel> weak = weak_from_this();
  auto bind = [&](uint64_t id, void (Channel::*f)(Message&)) {
    centre_.router().Register(
        id,
        [weak, f](engine::Controller*, const engine::Packet&, Message& m) {
          if (auto self = weak.lock()) ((*self).*f)(m);
        },
        true);
  };
  bind(MSGID_SearchAddr, &Channel::SearchAddress);
  bind(MSGID_SearchAddr_recv, &Channel::SearchAddress_recv);
  bind(MSGID_security_create_pipe, &Channel::CreatePipe);
  bind(MSGID_security_create_pipe_recv, &Channel::CreatePipe_recv);
  // A pipe error drops the peer's channel state: taken only sealed by the
  // named sender's own pipe, or any node could end anyone's channel.
  centre_.router().Register(
      MSGID_security_pipe_error,
      [weak](engine::Controller*, const engine::Packet& p, Message& m) {
        if (p.MsgID != version_p2pHE) {
          engine::Log().Error("pipe error notice not sealed, from {}", nodestore::address::B58String(PeerOf(p)));
          return;
        }
        if (auto self = weak.lock()) self->Pipe_error(m);
      },
      true);
  // Kinds 6 and 8 reach the channel through the centre's own registration
  // of the routing kinds.
  centre_.SetChannelHandlers(
      [weak](engine::Controller* c, const engine::Packet& p) {
        if (auto self = weak.lock()) self->p2pHEHandler(c, p);
      },
      [weak](engine::Controller* c, const engine::Packet& p) {
        if (auto self = weak.lock()) self->vnodeP2pHEHandler(c, p);
      });
}

bool Channel::HasChannel(const std::string& id) const {
  std::shared_lock lock(securityStoreLock_);
  return securityStore_.contains(id);
}

// The caller must hold securityStoreLock_ exclusively, as this writes securityStore_ at the end.
// Two requests are made, one for the partner's key and one to create the pipe, each with its own
// setup_wait. Up to the partner's confirmation nothing stored is changed, so a failure before that
// leaves the old state in place.
utils::Status Channel::SetUp(const std::string& recvId, const std::string& recvProxyId,
                             const std::string& senderProxyId, const std::string& machine) {
  WaitResult asked;
  if (!recvProxyId.empty() || !senderProxyId.empty()) {
    asked = sends_.SendP2pMsgProxyWaitRequest(MSGID_SearchAddr, recvId, recvProxyId, senderProxyId, machine, "",
                                              settings_.setup_wait);
  } else {
    asked = sends_.SendP2pMsgWaitRequest(MSGID_SearchAddr, recvId, "", settings_.setup_wait);
  }
  if (!asked.err) {
    engine::Log().Info("get partner pubkey err:{}", asked.err.error().message());
    return asked.err;
  }
  if (!asked.reply) return utils::Fail(kErrPartnerNoAnswer);
  auto partner = ParserSearchNodeInfo(*asked.reply);
  if (!partner) return utils::Fail(kErrPartnerBadAnswer);
  // The answer must name the node that was asked, or the pipe would be bound to another node's
  // key.
  if (!partner->Id || *partner->Id != recvId) return utils::Fail(kErrPartnerForeign);

  auto a = FreshPair();
  if (!a) return utils::Fail(a.error());
  auto b = FreshPair();
  if (!b) return utils::Fail(b.error());
  const dh::KeyPair own = keys_.GetDHKeyPair().pair.KeyPair;
  const PipeKeys k = AskerPipeKeys(own.PrivateKey, a->PrivateKey, b->PrivateKey, partner->CPuk);

  ShareKey share;
  share.Idinfo = routing_.nodes().NodeSelf()->Idinfo;
  share.A_DH_PUK = a->PublicKey;
  share.B_DH_PUK = b->PublicKey;
  auto piped = sends_.SendP2pMsgEXWaitRequest(MSGID_security_create_pipe, *partner->Id, partner->SuperId.value_or(""),
                                              recvProxyId, senderProxyId, machine, share.Proto(),
                                              settings_.setup_wait);
  if (!piped) return utils::Fail(piped.error());
  // The content of the confirmation is not examined, but it must be there: without it the partner
  // may hold no receive pipe, and what we seal could not be opened.
  if (!*piped || (*piped)->empty()) return utils::Fail(kErrBsNil);
  // The partner keeps one receive pipe per sender machine, whichever of its
  // machines a set-up names, so this set-up makes every older send pipe to
  // it stale: a later send for another machine id must not pick one.
  sessions_.RemoveSendPipe(*partner->Id, "");
  if (auto st = sessions_.AddSendPipe(*partner->Id, machine, k.sk, k.hka, k.nhkb, keys_); !st) return st;
  // Replaces the whole map for this peer, so exactly one machine id stays on record, the one this
  // set-up was asked for. A later send that names a different machine finds no match and sets up
  // again.
  securityStore_[recvId] = {{machine, *partner}};
  return {};
}

utils::Result<Message> Channel::sendP2pMsgHELoadRatchet(uint64_t msgId, const std::string& recvId,
                                                        const std::string& recvProxyId,
                                                        const std::string& senderProxyId,
                                                        const std::string& recvMachineID, std::string_view content) {
  // Sends to one peer take turns from here to the return, so two first sends do not both set up,
  // with the second one making the first one's pipe stale.
  auto setupLock = createHeMutex().Lock(recvId);
  const bool piped = sessions_.GetSendRatchet(recvId, recvMachineID) != nullptr;
  std::unique_lock storeLock(securityStoreLock_);
  auto entry = securityStore_.find(recvId);
  // Both halves are needed: the pipe seals the message and the store entry supplies its
  // destination. With an empty machine id whatever entry exists will do.
  const bool ready = piped && entry != securityStore_.end() &&
                     (recvMachineID.empty() || entry->second.contains(recvMachineID));
  if (!ready) {
    if (auto st = SetUp(recvId, recvProxyId, senderProxyId, recvMachineID); !st) return utils::Fail(st.error());
    // Looked up again, since the entry may not have existed before SetUp wrote it.
    entry = securityStore_.find(recvId);
  }
  if (entry == securityStore_.end()) return utils::Fail(kErrSecurityStoreNotExist);
  const SearchNodeInfo* info = nullptr;
  if (!recvMachineID.empty()) {
    if (auto it = entry->second.find(recvMachineID); it != entry->second.end()) info = &it->second;
  } else if (!entry->second.empty()) {
    info = &entry->second.begin()->second;
  }
  if (info == nullptr) return utils::Fail(kErrSearchNodeInfoNotExist);
  PipePtr pipe = sessions_.GetSendRatchet(info->Id.value_or(""), recvMachineID);
  if (!pipe) return utils::Fail(kErrSendRatchetNotExist);
  utils::Result<dr::MessageHE> sealed;
  {
    // Each encryption moves the ratchet on, so two threads must not use the same pipe at once.
    std::lock_guard pipeLock(pipe->mu);
    sealed = pipe->he.RatchetEncrypt(content, "");
  }
  if (!sealed) return utils::Fail(sealed.error());

  Message m;
  sends_.SetSenderFields(m.Head);
  m.Head.RecvId = info->Id;
  m.Head.RecvSuperId = info->SuperId;
  m.Head.Accurate = true;
  if (!recvProxyId.empty()) m.Head.RecvProxyId = recvProxyId;
  if (!senderProxyId.empty()) m.Head.SenderProxyId = senderProxyId;
  m.Head.RecvMachineID = recvMachineID;
  m.Body.emplace();
  m.Body->MessageId = msgId;
  m.Body->Content = SealedContent(*sealed);
  // The hash comes last, when head and body are complete.
  m.BuildHash();
  return m;
}

// The online test and the test for an empty id come first, so a send that cannot succeed neither
// starts a set-up nor advances a ratchet.
utils::Result<Message> Channel::Seal(uint64_t msgId, const std::string& recvId, const std::string& recvProxyId,
                                     const std::string& senderProxyId, const std::string& machine,
                                     std::string_view content) {
  if (auto st = sends_.CheckOnline(); !st) return utils::Fail(st.error());
  if (recvId.empty()) return utils::Fail(kErrParamsFail);
  auto m = sendP2pMsgHELoadRatchet(msgId, recvId, recvProxyId, senderProxyId, machine, content);
  if (!m) return m;
  // This node's own handler takes the content as it is.
  if (recvId == routing_.nodes().SelfId()) m->Body->Content = std::string(content);
  return m;
}

SendResult Channel::SendHE(uint64_t msgId, const std::string& recvId, const std::string& recvProxyId,
                           const std::string& senderProxyId, const std::string& machine, std::string_view content) {
  auto m = Seal(msgId, recvId, recvProxyId, senderProxyId, machine, content);
  if (!m) {
    SendResult out;
    out.err = utils::Fail(m.error());
    return out;
  }
  return sends_.RouteP2p(std::move(*m), version_p2pHE);
}

// The timeout covers only the wait for the reply. A first send also waits in SetUp: with a
// setup_wait of 5 s and a timeout of 10 s, the call can take about 20 s.
WaitResult Channel::SendHEWait(uint64_t msgId, const std::string& recvId, const std::string& recvProxyId,
                               const std::string& senderProxyId, const std::string& machine,
                               std::string_view content, nanoseconds timeout) {
  auto m = Seal(msgId, recvId, recvProxyId, senderProxyId, machine, content);
  if (!m) {
    WaitResult out;
    out.err = utils::Fail(m.error());
    return out;
  }
  return sends_.RouteAndWait(std::move(*m), version_p2pHE, timeout, true);
}

SendResult Channel::SendP2pMsgHE(uint64_t msgId, const std::string& recvId, std::optional<std::string_view> content) {
  // Only absent content turns into the zero byte. Content that is present but empty is sealed as
  // empty.
  return SendHE(msgId, recvId, "", "", "", content.value_or(kOneZeroByte));
}

WaitResult Channel::SendP2pMsgHEWaitRequest(uint64_t msgId, const std::string& recvId,
                                            std::optional<std::string_view> content, nanoseconds timeout) {
  return SendHEWait(msgId, recvId, "", "", "", content.value_or(kOneZeroByte), timeout);
}

SendResult Channel::SendP2pMsgHEProxy(uint64_t msgId, const std::string& recvId, const std::string& recvProxyId,
                                      const std::string& senderProxyId, const std::string& recvMachineID,
                                      std::optional<std::string_view> content) {
  return SendHE(msgId, recvId, recvProxyId, senderProxyId, recvMachineID, content.value_or(kOneZeroByte));
}

WaitResult Channel::SendP2pMsgHEProxyWaitRequest(uint64_t msgId, const std::string& recvId,
                                                 const std::string& recvProxyId, const std::string& senderProxyId,
                                                 const std::string& recvMachineID,
                                                 std::optional<std::string_view> content, nanoseconds timeout) {
  return SendHEWait(msgId, recvId, recvProxyId, senderProxyId, recvMachineID, content.value_or(kOneZeroByte),
                    timeout);
}

void Channel::CleanHEInfo(const std::string& id, const std::string& machine) {
  std::unique_lock lock(securityStoreLock_);
  // Forgetting the peer's record is what forces the next encrypted send into SetUp, even if a pipe
  // for another machine is still held. Both steps happen under securityStoreLock_, so a send does
  // not see one without the other.
  securityStore_.erase(id);
  sessions_.RemoveSendPipe(id, machine);
}

// ---- set-up handlers ----

void Channel::SearchAddress(Message& m) {
  // A message with no body, or one whose hash was already seen, is dropped without a reply.
  if (!m.Body || centre_.CheckRepeatHash(m.Body->GetHash())) return;
  (void)sends_.SendP2pReplyMsg(m, MSGID_SearchAddr_recv, routing_.nodes().NodeSelf()->Idinfo.Proto());
}

// The answer is passed to the waiting SetUp under the body's hash, while repeats are told by the
// reply hash. None of the four set-up handlers may take securityStoreLock_, because SetUp holds it
// while it waits for what they deliver.
void Channel::SearchAddress_recv(Message& m) {
  if (!m.Body || centre_.CheckRepeatHash(m.Body->GetReplyHash())) return;
  auto id = nodestore::ParseIdInfo(m.Body->GetContent());
  // The identity inside must belong to the node that the head names as sender, or one node could
  // present another's key as its own.
  if (!id || !nodestore::CheckIdInfo(*id) || id->Id != m.Head.GetSender()) return;
  SearchNodeInfo info{m.Head.Sender, IdOrNone(m.Head.GetSenderSuperId()), id->CPuk};
  (void)flood::ResponseBytes(m.Body->GetHash(), info.Proto());
}

// The partner's half of the set-up. A request that fails a check gets no reply, so the asker sees
// only a missing answer.
void Channel::CreatePipe(Message& m) {
  if (!m.Body || centre_.CheckRepeatHash(m.Body->GetHash())) return;
  auto share = ParseShareKey(m.Body->GetContent());
  if (!share || !share->Idinfo || !nodestore::CheckIdInfo(*share->Idinfo) ||
      share->Idinfo->Id != m.Head.GetSender()) {
    return;
  }
  const dh::KeyPair own = keys_.GetDHKeyPair().pair.KeyPair;
  const PipeKeys k = PartnerPipeKeys(own.PrivateKey, share->Idinfo->CPuk, share->A_DH_PUK, share->B_DH_PUK);
  // The pipe is stored before the confirmation goes out. In the other order the asker's first
  // sealed message could arrive while no pipe is there to open it.
  if (!sessions_.AddRecvPipe(m.Head.GetSender(), m.Head.GetSenderMachineID(), k.sk, k.hka, k.nhkb,
                             share->Idinfo->CPuk)) {
    return;
  }
  (void)sends_.SendP2pReplyMsg(m, MSGID_security_create_pipe_recv, routing_.nodes().NodeSelf()->Idinfo.Proto());
}

void Channel::CreatePipe_recv(Message& m) {
  if (!m.Body || centre_.CheckRepeatHash(m.Body->GetReplyHash())) return;
  (void)flood::ResponseBytes(m.Body->GetHash(), m.Body->Content);
}

void Channel::Pipe_error(Message& m) {
  if (!m.Body || centre_.CheckRepeatHash(m.Body->GetHash())) return;
  // An empty machine id in the notice drops the send pipes for all machines of the sender. Nothing
  // is set up here: that is left to the next encrypted send.
  CleanHEInfo(m.Head.GetSender(), m.Head.GetSenderMachineID());
}

// ---- receiving ----

std::optional<std::string> Channel::Decrypt(const std::string& sender, const std::string& machine,
                                            const dr::MessageHE& sealed) {
  RecvPipes pipes = sessions_.GetRecvRatchets(sender, machine);
  // A pending pipe is the newer set-up, so it is tried first.
  if (pipes.pending) {
    std::lock_guard lock(pipes.pending->mu);
    if (auto plain = pipes.pending->he.RatchetDecrypt(sealed, "")) {
      // Runs while the pipe's mu is held and takes the session store's mu_ inside it. Code holding
      // mu_ must therefore not lock a pipe.
      sessions_.PromoteRecvPipe(sender, machine, pipes.pending);
      return std::move(*plain);
    }
  }
  // Also reached when the pending pipe failed to open the message, so messages sealed before the
  // peer switched still come through.
  if (pipes.current) {
    std::lock_guard lock(pipes.current->mu);
    if (auto plain = pipes.current->he.RatchetDecrypt(sealed, "")) return std::move(*plain);
  }
  return std::nullopt;
}

void Channel::NotifyPipeError(const Message& m) {
  const std::string sender = m.Head.GetSender();
  const std::string machine = m.Head.GetSenderMachineID();
  {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(noticeMu_);
    // Senders are named by outside input: forget the ones whose interval
    // has passed before the table grows large.
    if (lastNotice_.size() >= kNoticeTableLimit) {
      std::erase_if(lastNotice_, [&](const auto& e) { return now - e.second >= settings_.pipe_error_interval; });
    }
    // At most one notice per sender and machine goes out in an interval. With an interval of 10 s
    // and a notice at 0 s, a failure at 4 s returns here, and one at 10 s sends again and restarts
    // the interval.
    auto [it, fresh] = lastNotice_.try_emplace({sender, machine}, now);
    if (!fresh) {
      if (now - it->second < settings_.pipe_error_interval) return;
      it->second = now;
    }
  }
  const std::string senderProxy = m.Head.GetSenderProxyId();
  const std::string recvProxy = m.Head.GetRecvProxyId();
  // The notice is itself an encrypted send and may first have to wait for a set-up, so the values
  // it needs are copied and the channel is held by a shared pointer until it is done.
  utils::RunGuarded([self = shared_from_this(), sender, machine, senderProxy, recvProxy] {
    SendResult r = senderProxy.empty()
                       ? self->SendP2pMsgHE(MSGID_security_pipe_error, sender, std::nullopt)
                       : self->SendP2pMsgHEProxy(MSGID_security_pipe_error, sender, senderProxy, recvProxy, machine,
                                                 std::nullopt);
    if (!r.err) engine::Log().Info("send pipe error notice err:{}", r.err.error().message());
  });
}

void Channel::Deliver(engine::Controller* c, const engine::Packet& p, Message& m, std::string_view unregisteredLine) {
  // The body must be present, which ForThisNode has checked for both callers.
  const uint64_t msgId = m.Body->MessageId;
  auto handler = centre_.router().GetHandler(msgId);
  if (!handler) {
    engine::Log().Info("{}{}", unregisteredLine, msgId);
    return;
  }
  sends_.SetSelfVnode(m);
  (*handler)(c, p, m);
}

// Returns a message only when this node is its destination. None covers the rest: not parseable,
// forged, passed on to another node, or without readable content.
std::optional<Message> Channel::ForThisNode(const engine::Packet& p) {
  auto m = ParserMessageProto(p.Data.view(), p.Dataplus.view(), p.MsgID);
  if (!m || centre_.ForgedOneHop(*m, p.MsgID, PeerOf(p))) return std::nullopt;
  // Relays pass the content on untouched.
  auto forwarded = routing_.Forward(*m, p.MsgID, PeerOf(p), std::chrono::nanoseconds(0));
  if (!forwarded) {
    // One failure gets a reaction: kErrNeedSendBack returns the message to its sender. Other
    // routing errors end here.
    if (forwarded.error() == kErrNeedSendBack) centre_.sendBackToMsgSender(*m);
    return std::nullopt;
  }
  // A true result means the message has been passed on and is done with here. The content is
  // parsed only after that test, so relays do not spend work on it.
  if (*forwarded || !m->ParserContentProto() || !m->Body) return std::nullopt;
  return std::move(*m);
}

void Channel::p2pHEHandler(engine::Controller* c, const engine::Packet& p) {
  auto m = ForThisNode(p);
  if (!m) return;
  auto sealed = ParseSealedContent(m->Body->GetContent());
  // Content without the sealed layout is dropped without a notice, since a new set-up would not
  // mend it.
  if (!sealed) return;
  const std::string& sender = m->Head.GetSender();
  const std::string& machine = m->Head.GetSenderMachineID();
  // With no receive pipe at all there is nothing to try, for example after this node was restarted
  // and lost its pipes. The notice makes the sender start afresh, but this message itself is lost.
  if (!sessions_.GetRecvRatchet(sender, machine)) {
    NotifyPipeError(*m);
    return;
  }
  auto plain = Decrypt(sender, machine, *sealed);
  if (!plain) {
    // Neither pipe opens it: the sender's pipe is not the one we hold (we
    // lost a set-up, or it holds a pipe we replaced), so it must set up anew.
    NotifyPipeError(*m);
    return;
  }
  // The handler finds the plain bytes in the body, just as for a message that was sent unsealed.
  m->Body->Content = std::move(*plain);
  Deliver(c, p, *m, "This P2PHE message is not registered,msgId:");
}

// Shares the forwarding and delivery steps with kind 6 but uses no pipe, so no notice can result
// from it.
void Channel::vnodeP2pHEHandler(engine::Controller* c, const engine::Packet& p) {
  auto m = ForThisNode(p);
  if (!m) return;
  Deliver(c, p, *m, "This vnodeP2PHE message is not registered,msgId:");
}

}  // namespace rive2duraz::message_center
