// The encrypted point-to-point channel of an area (routing kind 6): a sender
// sets a one-way channel up on first use (130/131 learn the partner's
// key-agreement key, 132/133 hand over fresh key material), then seals every
// content with the double-ratchet send pipe of that partner and machine; the
// partner opens it with the matching receive pipe. A receiver that cannot
// open a message tells the sender (134) to set the channel up again. The
// receive handler of kind 8, whose content travels in the clear, lives here
// too.
//
// Lock order: the per-receiver set-up lock, then securityStoreLock, then the
// session manager's lock; a pipe's own mutex is taken with none of the
// last two held.
//
// `Channel` and `SessionManager` are safe to share between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "keystore/adapter/keystore_interface.h"
#include "rive2duraz/engine/packet.h"
#include "rive2duraz/message_center/message.h"
#include "rive2duraz/message_center/message_center.h"
#include "rive2duraz/message_center/routing.h"
#include "rive2duraz/message_center/security_signal/doubleratchet/session_he.h"
#include "rive2duraz/message_center/sends.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "utils/error.h"

namespace rive2duraz::message_center {

namespace dr = security_signal::doubleratchet;
using Key = dr::Key;

inline constexpr uint64_t MSGID_SearchAddr = 130;
inline constexpr uint64_t MSGID_SearchAddr_recv = 131;
inline constexpr uint64_t MSGID_security_create_pipe = 132;
inline constexpr uint64_t MSGID_security_create_pipe_recv = 133;
inline constexpr uint64_t MSGID_security_pipe_error = 134;

inline const utils::Error& kErrSecurityStoreNotExist = ::utils::ErrorConstant("securityStore not exist");
inline const utils::Error& kErrSearchNodeInfoNotExist = ::utils::ErrorConstant("searchNodeInfo not exist");
inline const utils::Error& kErrSendRatchetNotExist = ::utils::ErrorConstant("sendRatchet not exist");
inline const utils::Error& kErrBsNil = ::utils::ErrorConstant("bs is nil");
// The partner's answer to 130 was empty, did not decode, or named another node.
inline const utils::Error& kErrPartnerNoAnswer = ::utils::ErrorConstant("partner sent no identity");
inline const utils::Error& kErrPartnerBadAnswer = ::utils::ErrorConstant("partner identity does not decode");
inline const utils::Error& kErrPartnerForeign = ::utils::ErrorConstant("partner identity names another node");

// What a sender knows of a partner.
struct SearchNodeInfo {
  std::optional<std::string> Id;
  std::optional<std::string> SuperId;
  Key CPuk{};
  std::string Proto() const;
};
utils::Result<SearchNodeInfo> ParserSearchNodeInfo(std::string_view bytes);

// The key material a sender hands to its partner.
struct ShareKey {
  std::optional<nodestore::IdInfo> Idinfo;
  Key A_DH_PUK{};
  Key B_DH_PUK{};
  std::string Proto() const;
};
utils::Result<ShareKey> ParseShareKey(std::string_view bytes);

// The three keys of one set-up, the same on both sides: sk from the two
// static keys, hka and nhkb from the set-up's fresh pairs A and B with the
// partner's static key.
struct PipeKeys {
  Key sk{};
  Key hka{};
  Key nhkb{};
};
// The asking side: its static and fresh private keys and the partner's
// static public key.
PipeKeys AskerPipeKeys(const Key& ownPrk, const Key& aPrk, const Key& bPrk, const Key& partnerPuk);
// The side that takes a 132: its static private key, the asker's static
// public key and the two public keys of its ShareKey.
PipeKeys PartnerPipeKeys(const Key& ownPrk, const Key& askerPuk, const Key& aPuk, const Key& bPuk);

// The content of a sealed send: header length (8 bytes little-endian),
// header, body length, body. The body length is not read back.
std::string SealedContent(const dr::MessageHE& sealed);
std::optional<dr::MessageHE> ParseSealedContent(std::string_view content);

// A ratchet with the lock that keeps its uses one at a time.
struct Pipe {
  explicit Pipe(dr::SessionHE he) : he(std::move(he)) {}
  std::mutex mu;
  dr::SessionHE he;  // guarded by mu
};
using PipePtr = std::shared_ptr<Pipe>;

struct SessionKey {
  Key sk{};
  Key sharedHka{};
  Key sharedNhkb{};
  PipePtr sessionHE;
};

struct Session {
  std::string Id;
  std::optional<SessionKey> recvPipe;
  // A receive pipe from a later set-up that nothing has decrypted under
  // yet. It replaces recvPipe only once a message opens with it, so a 132
  // replayed with someone's public identity cannot break a working pipe.
  std::optional<SessionKey> pendingRecvPipe;
  std::optional<SessionKey> sendPipe;
};

// The receive pipes of one sender and machine, newest first.
struct RecvPipes {
  PipePtr pending;
  PipePtr current;
};

class SessionManager {
 public:
  utils::Status AddSendPipe(const std::string& id, const std::string& machine, const Key& sk, const Key& hka,
                            const Key& nhkb, keystore::adapter::KeystoreInterface& keys);
  utils::Status AddRecvPipe(const std::string& id, const std::string& machine, const Key& sk, const Key& hka,
                            const Key& nhkb, const Key& puk);
  // Every machine of the node when machine is empty.
  void RemoveSendPipe(const std::string& id, const std::string& machine);
  // With an empty machine id, the first entry in map order that has one.
  PipePtr GetSendRatchet(const std::string& id, const std::string& machine) const;
  PipePtr GetRecvRatchet(const std::string& id, const std::string& machine) const;
  RecvPipes GetRecvRatchets(const std::string& id, const std::string& machine) const;
  // The pending pipe opened a message: it becomes the receive pipe.
  void PromoteRecvPipe(const std::string& id, const std::string& machine, const PipePtr& pending);

 private:
  Session& EntryLocked(const std::string& id, const std::string& machine);
  const Session* FindLocked(const std::string& id, const std::string& machine,
                            bool (*has)(const Session&)) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, Session>> nodeStore_;  // guarded by mu_
};

// A concurrent map of mutexes that are never removed.
class KeyMutext {
 public:
  std::unique_lock<std::mutex> Lock(const std::string& key);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks_;  // guarded by mu_
};
// The set-up lock of every receiver, shared by all areas of the process.
KeyMutext& createHeMutex();

struct ChannelSettings {
  // Both set-up exchanges wait this long.
  std::chrono::nanoseconds setup_wait = std::chrono::seconds(10);
  // At most one pipe-error notice per sender and machine within this time:
  // a stream of undecryptable messages makes one new set-up, not one each.
  std::chrono::nanoseconds pipe_error_interval = std::chrono::seconds(2);
};

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // keys gives the node's static key-agreement pair; nodes (through routing)
  // the node's own identity record.
  static std::shared_ptr<Channel> New(MessageCenter& centre, Routing& routing, Sends& sends,
                                      keystore::adapter::KeystoreInterface& keys, ChannelSettings settings = {});

  // What the area calls at its start: binds 130 to 134 as system handlers
  // on the centre's router and attaches the receive handlers of kinds 6 and
  // 8 to the centre, whose RegisterMsgVersion carries them.
  void Register();

  // Sets the channel up when needed and returns the finished kind-6 message.
  utils::Result<Message> sendP2pMsgHELoadRatchet(uint64_t msgId, const std::string& recvId,
                                                 const std::string& recvProxyId, const std::string& senderProxyId,
                                                 const std::string& recvMachineID, std::string_view content);

  SendResult SendP2pMsgHE(uint64_t msgId, const std::string& recvId, std::optional<std::string_view> content);
  WaitResult SendP2pMsgHEWaitRequest(uint64_t msgId, const std::string& recvId,
                                     std::optional<std::string_view> content, nanoseconds timeout);
  SendResult SendP2pMsgHEProxy(uint64_t msgId, const std::string& recvId, const std::string& recvProxyId,
                               const std::string& senderProxyId, const std::string& recvMachineID,
                               std::optional<std::string_view> content);
  WaitResult SendP2pMsgHEProxyWaitRequest(uint64_t msgId, const std::string& recvId, const std::string& recvProxyId,
                                          const std::string& senderProxyId, const std::string& recvMachineID,
                                          std::optional<std::string_view> content, nanoseconds timeout);

  // Forgets the channel to the node: its whole securityStore entry and its
  // send pipe of that machine (all machines when empty).
  void CleanHEInfo(const std::string& id, const std::string& machine);

  SessionManager& RatchetSession() { return sessions_; }
  // True when securityStore holds an entry for the node.
  bool HasChannel(const std::string& id) const;

  void p2pHEHandler(engine::Controller* c, const engine::Packet& p);
  void vnodeP2pHEHandler(engine::Controller* c, const engine::Packet& p);

 private:
  Channel(MessageCenter& centre, Routing& routing, Sends& sends, keystore::adapter::KeystoreInterface& keys,
          ChannelSettings settings);

  void SearchAddress(Message& m);
  void SearchAddress_recv(Message& m);
  void CreatePipe(Message& m);
  void CreatePipe_recv(Message& m);
  void Pipe_error(Message& m);

  // A received routed message that ends here, with its body; routed on,
  // sent back or dropped otherwise.
  std::optional<Message> ForThisNode(const engine::Packet& p);
  // Opens content with the sender's pipes; a pending pipe that opens it
  // replaces the current one.
  std::optional<std::string> Decrypt(const std::string& sender, const std::string& machine,
                                     const dr::MessageHE& sealed);
  // Tells the sender in a task of its own to set up again, once per interval.
  void NotifyPipeError(const Message& m);
  // Set-up under both locks.
  utils::Status SetUp(const std::string& recvId, const std::string& recvProxyId, const std::string& senderProxyId,
                      const std::string& machine);
  // The checks of every send, then the sealed message.
  utils::Result<Message> Seal(uint64_t msgId, const std::string& recvId, const std::string& recvProxyId,
                              const std::string& senderProxyId, const std::string& machine, std::string_view content);
  SendResult SendHE(uint64_t msgId, const std::string& recvId, const std::string& recvProxyId,
                    const std::string& senderProxyId, const std::string& machine, std::string_view content);
  WaitResult SendHEWait(uint64_t msgId, const std::string& recvId, const std::string& recvProxyId,
                        const std::string& senderProxyId, const std::string& machine, std::string_view content,
                        nanoseconds timeout);
  void Deliver(engine::Controller* c, const engine::Packet& p, Message& m, std::string_view unregisteredLine);

  MessageCenter& centre_;
  Routing& routing_;
  Sends& sends_;
  keystore::adapter::KeystoreInterface& keys_;
  const ChannelSettings settings_;
  SessionManager sessions_;

  mutable std::shared_mutex securityStoreLock_;
  std::map<std::string, std::map<std::string, SearchNodeInfo>> securityStore_;  // guarded by securityStoreLock_

  std::mutex noticeMu_;
  // Sender and machine to when the last pipe-error notice went.  guarded by noticeMu_
  std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point> lastNotice_;
};

}  // namespace rive2duraz::message_center
