// The private send: one command envelope of the local client, encrypted to
// one peer's key-agreement key and signed, handed to the messaging service
// (request 706); the outcome goes to the client queue as a result record
// whose "reach" tells whether the service took it. Two families: keys given
// by the caller as hex texts, and a locally held identity (`GroupNode`).
// Also the receive-side decryption, the peer-key lookup of the address
// book and two accessors of the local client store.
//
// Safe from any thread: every send runs in a pool task of its own; at most
// five of both families run at once (the send slots), the others wait in
// their tasks. The links are set once at start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "zelbim/bean/user_message.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "zelbim/protos/group_info.pb.h"
#include "zelbim/protos/usermessage.pb.h"
#include "zelbsdk/module/im/group_secrets.h"

namespace zelbsdk::module::im {

inline constexpr size_t kSendSlots = 5;
// The envelope text must stay below this many bytes.
inline constexpr size_t kMaxSendContent = 0x500000;

inline const ::utils::Error kErrDecryptFailed{"解析失败"};
inline const ::utils::Error kErrPukMissing{"公钥不存在"};
inline const ::utils::Error kErrBadHex{"invalid hex text"};
inline const ::utils::Error kErrEd25519KeySize{"private key is not 64 bytes"};

// What the sends need of the overlay start: the machine id, the online
// check and the reconnect. Unset: no machine id, online, no reconnect.
struct SendLinks {
  std::function<std::string()> machineId;
  std::function<bool()> checkOnline;
  std::function<bool()> reConnect;
};
void SetSendLinks(SendLinks links);
SendLinks GetSendLinks();

// Refuses (false, nothing queued) an input listed in the refusal order;
// otherwise starts the background send and returns true (with isSync after
// it ended, nothing queued). The recipient key must be 32 bytes of hex
// that agree to a usable key.
bool sendMsgWithApi2(int64_t msgid, std::string_view nodeID, std::string_view toid, std::string_view topuk,
                     std::string_view content, std::string_view edPub, std::string_view curPub,
                     std::string_view pri, std::string_view changePri, int retry, bool isSync);
bool sendMsgWithApi(int64_t msgid, std::shared_ptr<const GroupNode> nodeInfo, std::string_view toid,
                    std::string_view topuk, std::string_view content, int retry, bool isSync);

// Build, sign and send; true only when the service answered exactly "ok".
bool sendCmdOfflineMsgWithApi2(std::string_view nodeID, std::string_view pri, std::string_view pubKey,
                               std::string_view curPub, std::string_view cmd, std::string_view data, int64_t msgId,
                               std::string_view toId, std::string_view content, int64_t msgType, int retry);
bool sendCmdOfflineMsgWithApi(const GroupNode& info, std::string_view cmd, std::string_view data, int64_t msgId,
                              std::string_view toId, std::string_view content, int64_t msgType, int retry);

// The user message to addrTo, signed over its signing form.
zelbim::bean::UserMessage buildSendMsgBodyWithApi2(std::string_view addrNet, std::string_view EPub,
                                                   std::string_view curPub, std::string_view priKey, int64_t msgId,
                                                   std::string_view addrTo, std::string_view content,
                                                   int64_t msgType, int retry);
::utils::Result<zelbim::bean::UserMessage> buildSendMsgBodyWithApi(const GroupNode& info, int64_t msgId,
                                                                   std::string_view addrTo, std::string_view content,
                                                                   int64_t msgType, int retry);

// The published profile of `to` (address bytes) when its signature verifies
// under its own EDPuk and that key is the address's; none otherwise.
std::optional<zelbim::bean::UserMessage> VerifiedProfile(const zelbim::bean::UserMessage& profile,
                                                         std::string_view to);
// The shared key with the X25519 key of to's published, verified profile;
// empty when it cannot be had.
std::string getUserPukWithApi(std::string_view to, const GroupNode& info);

// AES-CBC under key; data that is not whole blocks gives kErrDecryptFailed.
::utils::Result<std::string> decryptMsg(std::string_view key, std::string_view data);

// The local client store: the wire message under key; the value under
// "puk" + key (kErrPukMissing when absent or empty).
::utils::Status SetMessage(std::string_view key, const go_protos::UserMessage& msg);
::utils::Result<std::string> GetMessagePuk(std::string_view key);

namespace internal {
// The command table: message type, command sent (empty: the code itself),
// whether the envelope's body goes as data.
struct MappedCmd {
  int64_t msgType = 0;
  std::string cmd;
  bool bodyAsData = false;
};
MappedCmd MapCommand(std::string_view code);
// Strict hex decoding.
::utils::Result<std::string> DecodeHex(std::string_view text);
// The caller-given keys of the "WithApi2" entries, decoded from hex in this
// order: Ed25519 public key, X25519 public key, Ed25519 private key. The
// first failure is logged at error level as its text followed by the error
// (never the key) and returned; pri64: a private key that is not 64 bytes
// fails too (kErrEd25519KeySize).
struct CallerKeys {
  std::string pub, cur, pri;
};
struct CallerKeyTexts {
  std::string_view pub = "decode pubKey: ";
  std::string_view cur = "decode cur pubKey: ";
  std::string_view pri = "decode priKey: ";
};
::utils::Result<CallerKeys> DecodeCallerKeys(std::string_view pubKey, std::string_view curPub, std::string_view pri,
                                             bool pri64, const CallerKeyTexts& texts = {});
// The result record queued on the client queue.
void QueueResult(const std::string& json);
// After a failed service call: one reconnect when the overlay is offline.
void ReconnectIfOffline();
// The 32 bytes of an identity's X25519 key.
std::string CPukBytes(const rive2duraz::nodestore::IdInfo& id);
// The envelope's text with its body replaced.
std::string WithBody(go_protos::GroupBufMsg env, std::string body);
// A line at the emergency level (0).
void Emergency(std::string_view line, std::source_location loc = std::source_location::current());
}  // namespace internal

}  // namespace zelbsdk::module::im
