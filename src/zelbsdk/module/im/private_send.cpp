#include "zelbsdk/module/im/private_send.h"

#include <chrono>
#include <mutex>
#include <source_location>

#include <fmt/format.h>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "utils/clock.h"
#include "utils/hex.h"
#include "utils/sync.h"
#include "utils/task_pool.h"
#include "zelbim/chat/api/api.h"
#include "zelbim/protos/group_envelope.h"
#include "zelbsdk/config/config.h"
#include "zelbsdk/crypt/crypt.h"
#include "zelbsdk/module/base/state.h"
#include "zelbsdk/utils/client_time.h"
#include "zelbsdk/utils/local_store.h"
#include "zelbsdk/utils/p2p_message.h"
#include "zelbsdk/utils/utils.h"

namespace zelbsdk::module::im {
namespace {

using rive2duraz::engine::Log;
namespace b58 = ::keystore::adapter::base58;

struct LinkSlot {
  std::mutex mu;
  SendLinks links;  // guarded by mu
};
LinkSlot& Links() {
  static auto* const s = new LinkSlot();  // lives for the process
  return *s;
}

::utils::BoundedQueue<char>& SendSlots() {
  static auto* const q = new ::utils::BoundedQueue<char>(kSendSlots);  // lives for the process
  return *q;
}

using internal::CPukBytes;
using internal::ReconnectIfOffline;

bool Delivered(const ::utils::Result<std::optional<std::string>>& r) {
  return r.has_value() && r->has_value() && **r == "ok";
}

std::string ReplyText(const ::utils::Result<std::optional<std::string>>& r) {
  return r.has_value() && r->has_value() ? **r : std::string();
}

std::string ErrText(const ::utils::Result<std::optional<std::string>>& r) {
  return r.has_value() ? std::string() : r.error().message();
}

// What both families hand to their background send.
struct SendJob {
  int64_t msgid = 0;
  std::string toid;
  std::string content;  // the caller's envelope text
  std::string cmdCode;  // the envelope's own command code
  internal::MappedCmd mapped;
  std::string data;
  std::string encrypted;
  int retry = 0;
  utils::P2PMessage record;
  // Sends the built message; true when delivered.
  std::function<bool(const SendJob&, const std::string& cmd, int64_t id)> send;
};

// The background send: holds a slot while it runs, queues the result
// unless the caller waits for it.
void StartSend(std::shared_ptr<SendJob> job, bool isSync) {
  auto done = std::make_shared<::utils::Latch>();
  ::utils::RunGuarded([job, isSync, done] {
    SendSlots().Push(0);
    const auto start = std::chrono::steady_clock::now();
    const int64_t id = utils::GetClientTime();
    Log().Info("消息处理：server:{}----client:{}--cmd:{}", id,
               std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count(),
               job->cmdCode);
    const std::string cmd = job->mapped.cmd.empty() ? job->cmdCode : job->mapped.cmd;
    const bool ok = job->send(*job, cmd, id);
    Log().Info("发送消息: {}, msgid: {}, len: {}", ok, id, job->encrypted.size());
    job->record.Reach = ok ? "true" : "false";
    job->record.Message = job->content;
    if (!isSync) base::PutCH(utils::NewChMsgWithMsgType(config::ChMsgSin, job->record.Json(), 0));
    Log().Info("sendMsg time:{}", std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count());
    (void)SendSlots().TryPop();
    done->Set();
  });
  if (isSync) done->Wait();
}

// Start steps 1 to 4 and 7: the envelope, or false (logged).
std::optional<go_protos::GroupBufMsg> CheckEnvelope(std::string_view toid, std::string_view topuk,
                                                    std::string_view content) {
  if (toid.empty() || topuk.empty() || content.empty()) {
    Log().Error("sendmsg params error");
    return std::nullopt;
  }
  if (content.size() >= kMaxSendContent) {
    Log().Error("sendMsg content too big {}", content.size());
    return std::nullopt;
  }
  auto env = utils::ParseContentProto(content);
  if (!env) {
    Log().Error("GetGroupPasswd parseContentProto failed:{}", env.error().message());
    return std::nullopt;
  }
  if (env->GetBody().empty()) {
    Log().Error("content is empty: {} bytes", content.size());  // the envelope is the client's plaintext
    return std::nullopt;
  }
  return std::move(*env);
}

// The recipient key: 32 bytes of strict hex (a partly decoded key would
// agree to a key nobody else can make).
std::optional<std::string> RecipientKey(std::string_view topuk) {
  auto k = internal::DecodeHex(topuk);
  if (!k || k->size() != 32) {
    Log().Error("sendmsg topuk error: {} hex digits", topuk.size());
    return std::nullopt;
  }
  return std::move(*k);
}

// Step 8's encryption; empty (logged) when agreement or encryption failed.
std::string EncryptContent(std::string_view shared, std::string_view content) {
  if (shared.empty()) {
    Log().Error("sendmsg key agreement failed");
    return {};
  }
  std::string cipher = crypt::Encrypt(shared, content);
  if (cipher.empty()) {
    Log().Error("sendmsg encryption failed");
    return {};
  }
  return ::utils::HexEncode(cipher);
}

std::shared_ptr<SendJob> NewJob(int64_t msgid, std::string_view toid, std::string_view content,
                                const go_protos::GroupBufMsg& env, int retry, std::string encrypted) {
  auto job = std::make_shared<SendJob>();
  job->msgid = msgid;
  job->toid = std::string(toid);
  job->content = std::string(content);
  job->cmdCode = env.Cmd;
  job->mapped = internal::MapCommand(env.Cmd);
  if (job->mapped.bodyAsData) job->data = env.GetBody();
  job->encrypted = std::move(encrypted);
  job->retry = retry;
  auto& r = job->record;
  r.Id = msgid;
  r.Type = config::MsgTypeNormal;
  r.To = std::string(toid);
  r.Message = job->encrypted;
  r.Time = ::utils::UnixSeconds(::utils::RealClock());
  r.Protobuf = true;
  return job;
}

void FillBody(zelbim::bean::UserMessage& m, int64_t msgId, std::string_view addrTo, std::string_view content,
              int64_t msgType, int retry) {
  m.To = std::string(addrTo);
  m.Version = static_cast<uint64_t>(msgId);
  m.ClientTime = utils::GetClientTime();
  m.Content = std::string(content);
  m.Time = static_cast<uint64_t>(::utils::UnixSeconds(utils::NetworkClock()));
  m.MsgType = msgType;
  auto links = GetSendLinks();
  if (links.machineId) m.MachineId = links.machineId();
  m.MemberVersion = retry == 1 ? 200 : 0;
}

}  // namespace

namespace internal {

MappedCmd MapCommand(std::string_view code) {
  MappedCmd m;
  if (code.size() != 2) return m;
  if (code == "10" || code == "11" || code == "17" || code == "18") {
    m.msgType = 99;
  } else if (code == "44") {
    m.msgType = 44;
  } else if (code == "50") {
    m.msgType = 50;
  } else if (code == "13" || code == "14" || code == "75" || code == "76") {
    m.cmd = "FriendCmdChange";
    m.bodyAsData = true;
  }
  return m;
}

::utils::Result<std::string> DecodeHex(std::string_view text) {
  auto b = ::utils::HexDecode(text);
  if (!b) return ::utils::Fail(kErrBadHex);
  return std::move(*b);
}

::utils::Result<CallerKeys> DecodeCallerKeys(std::string_view pubKey, std::string_view curPub, std::string_view pri,
                                             bool pri64, const CallerKeyTexts& texts) {
  auto fail = [](std::string_view text, const ::utils::Error& e) -> ::utils::Result<CallerKeys> {
    Log().Error("{}{}", text, e.message());
    return ::utils::Fail(e);
  };
  CallerKeys k;
  auto pub = DecodeHex(pubKey);
  if (!pub) return fail(texts.pub, pub.error());
  auto cur = DecodeHex(curPub);
  if (!cur) return fail(texts.cur, cur.error());
  auto key = DecodeHex(pri);
  if (!key) return fail(texts.pri, key.error());
  if (pri64 && key->size() != 64) return fail(texts.pri, kErrEd25519KeySize);
  k.pub = std::move(*pub);
  k.cur = std::move(*cur);
  k.pri = std::move(*key);
  return k;
}

void QueueResult(const std::string& json) { base::PutCH(utils::NewChMsgWithMsgType(config::ChMsgSin, json, 0)); }

void ReconnectIfOffline() {
  auto links = GetSendLinks();
  if (!links.checkOnline || links.checkOnline()) return;
  const bool ok = links.reConnect ? links.reConnect() : false;
  Log().Info("reconnect ....{}", ok);
}

std::string CPukBytes(const rive2duraz::nodestore::IdInfo& id) {
  return std::string(reinterpret_cast<const char*>(id.CPuk.data()), id.CPuk.size());
}

std::string WithBody(go_protos::GroupBufMsg env, std::string body) {
  env.Body = std::move(body);
  return go_protos::GroupBufMsgText(env);
}

void Emergency(std::string_view line, std::source_location loc) { Log().Write(0, loc, line); }

}  // namespace internal

void SetSendLinks(SendLinks links) {
  std::lock_guard lock(Links().mu);
  Links().links = std::move(links);
}

SendLinks GetSendLinks() {
  std::lock_guard lock(Links().mu);
  return Links().links;
}

bool sendMsgWithApi2(int64_t msgid, std::string_view nodeID, std::string_view toid, std::string_view topuk,
                     std::string_view content, std::string_view edPub, std::string_view curPub,
                     std::string_view pri, std::string_view changePri, int retry, bool isSync) {
  auto env = CheckEnvelope(toid, topuk, content);
  if (!env) return false;
  auto priKey = internal::DecodeHex(pri);
  if (!priKey || priKey->size() != 64) {
    Log().Error("hex decode pri key failed: {}", (priKey ? kErrEd25519KeySize : priKey.error()).message());
    return false;
  }
  auto changeKey = internal::DecodeHex(changePri);
  if (!changeKey) {
    Log().Error("hex decode change pri key failed: {}", changeKey.error().message());
    return false;
  }
  auto peer = RecipientKey(topuk);
  if (!peer) return false;
  // The envelope is the client's plaintext: its lines keep lengths only.
  Log().Info("原始content base64后： {} bytes", content.size());
  std::string encrypted = EncryptContent(crypt::KeyExchange(*changeKey, *peer), content);
  if (encrypted.empty()) return false;
  Log().Info("加密后contents： {} bytes", encrypted.size());

  auto job = NewJob(msgid, toid, content, *env, retry, std::move(encrypted));
  job->record.From = std::string(nodeID);
  job->record.EDPuk = std::string(edPub);
  job->record.CurPuk = std::string(curPub);
  job->record.Sign = ::utils::HexEncode(crypt::Sign(*priKey, job->record.SigningJson()));
  job->send = [nodeID = std::string(nodeID), pri = std::string(pri), edPub = std::string(edPub),
               curPub = std::string(curPub)](const SendJob& j, const std::string& cmd, int64_t id) {
    return sendCmdOfflineMsgWithApi2(nodeID, pri, edPub, curPub, cmd, j.data, id, j.toid, j.encrypted,
                                     j.mapped.msgType, j.retry);
  };
  StartSend(std::move(job), isSync);
  return true;
}

bool sendMsgWithApi(int64_t msgid, std::shared_ptr<const GroupNode> nodeInfo, std::string_view toid,
                    std::string_view topuk, std::string_view content, int retry, bool isSync) {
  auto env = CheckEnvelope(toid, topuk, content);
  if (!env || !nodeInfo) return false;
  auto peer = RecipientKey(topuk);
  if (!peer) return false;
  auto shared = nodeInfo->KeyExchange(*peer);
  if (!shared) {
    Log().Error("{}", shared.error().message());
    return false;
  }
  std::string encrypted = EncryptContent(*shared, content);
  if (encrypted.empty()) return false;
  auto id = nodeInfo->Identity();
  if (!id) {
    Log().Error("{}", id.error().message());
    return false;
  }
  auto job = NewJob(msgid, toid, content, *env, retry, std::move(encrypted));
  job->record.From = rive2duraz::nodestore::address::B58String(id->Id);
  job->record.EDPuk = ::utils::HexEncode(id->EPuk);
  job->record.CurPuk = ::utils::HexEncode(CPukBytes(*id));
  auto sig = nodeInfo->Sign(job->record.SigningJson());
  if (!sig) {
    Log().Error("{}", sig.error().message());
    return false;
  }
  job->record.Sign = ::utils::HexEncode(*sig);
  job->send = [nodeInfo](const SendJob& j, const std::string& cmd, int64_t msgId) {
    return sendCmdOfflineMsgWithApi(*nodeInfo, cmd, j.data, msgId, j.toid, j.encrypted, j.mapped.msgType, j.retry);
  };
  StartSend(std::move(job), isSync);
  return true;
}

bool sendCmdOfflineMsgWithApi2(std::string_view nodeID, std::string_view pri, std::string_view pubKey,
                               std::string_view curPub, std::string_view cmd, std::string_view data, int64_t msgId,
                               std::string_view toId, std::string_view content, int64_t msgType, int retry) {
  const std::string to = b58::Decode(toId);
  const std::string from = b58::Decode(nodeID);
  auto keys = internal::DecodeCallerKeys(pubKey, curPub, pri, false);
  if (!keys) return false;
  auto m = buildSendMsgBodyWithApi2(from, keys->pub, keys->cur, keys->pri, msgId, to, content, msgType, retry);
  m.Cmd = std::string(cmd);
  m.Data = std::string(data);
  Log().Info("sendCmdOfflineMsg cmd:{}", m.Cmd);
  auto r = zelbim::chat::api::SendMessageNew(m);
  if (Delivered(r)) return true;
  Log().Error("sendCmdOfflineMsg msg {},res={} error:{}\n", msgId, ReplyText(r), ErrText(r));
  ReconnectIfOffline();
  return false;
}

bool sendCmdOfflineMsgWithApi(const GroupNode& info, std::string_view cmd, std::string_view data, int64_t msgId,
                              std::string_view toId, std::string_view content, int64_t msgType, int retry) {
  auto m = buildSendMsgBodyWithApi(info, msgId, b58::Decode(toId), content, msgType, retry);
  if (!m) return false;
  m->Cmd = std::string(cmd);
  m->Data = std::string(data);
  Log().Info("sendCmdOfflineMsg cmd:{}", m->Cmd);
  auto r = zelbim::chat::api::SendMessageNew(*m);
  if (Delivered(r)) return true;
  Log().Error("sendCmdOfflineMsg msg {},res={} error:{}\n", msgId, ReplyText(r), ErrText(r));
  ReconnectIfOffline();
  return false;
}

zelbim::bean::UserMessage buildSendMsgBodyWithApi2(std::string_view addrNet, std::string_view EPub,
                                                   std::string_view curPub, std::string_view priKey, int64_t msgId,
                                                   std::string_view addrTo, std::string_view content,
                                                   int64_t msgType, int retry) {
  zelbim::bean::UserMessage m;
  m.From = std::string(addrNet);
  m.EDPuk = std::string(EPub);
  m.CurPuk = std::string(curPub);
  FillBody(m, msgId, addrTo, content, msgType, retry);
  m.Sign = crypt::Sign(priKey, m.SignProto());
  return m;
}

::utils::Result<zelbim::bean::UserMessage> buildSendMsgBodyWithApi(const GroupNode& info, int64_t msgId,
                                                                   std::string_view addrTo, std::string_view content,
                                                                   int64_t msgType, int retry) {
  auto id = info.Identity();
  if (!id) {
    Log().Error("{}", id.error().message());
    return ::utils::Fail(id.error());
  }
  zelbim::bean::UserMessage m;
  m.From = id->Id;
  m.EDPuk = id->EPuk;
  m.CurPuk = CPukBytes(*id);
  FillBody(m, msgId, addrTo, content, msgType, retry);
  auto sig = info.Sign(m.SignProto());
  if (!sig) {
    Log().Error("{}", sig.error().message());
    return ::utils::Fail(sig.error());
  }
  m.Sign = std::move(*sig);
  return m;
}

std::optional<zelbim::bean::UserMessage> VerifiedProfile(const zelbim::bean::UserMessage& profile,
                                                         std::string_view to) {
  // The profile names the conversation key: only its owner's signature
  // makes it usable.
  if (profile.Sign.empty() || profile.EDPuk.size() != 32 || !profile.Verify_UserMsg()) return std::nullopt;
  if (profile.GetFromAddr() != to) return std::nullopt;
  return profile;
}

std::string getUserPukWithApi(std::string_view to, const GroupNode& info) {
  auto r = zelbim::chat::api::GetUserInfoRemote(to);
  if (!r) {
    Log().Info("GetUserInfoRemote is error:{}", r.error().message());
    return {};
  }
  if (!r->has_value()) {
    Log().Info("GetUserInfoRemote is 用户为空:{}", rive2duraz::nodestore::address::B58String(std::string(to)));
    return {};
  }
  auto profile = VerifiedProfile(**r, to);
  if (!profile) {
    Log().Error("GetUserInfoRemote profile not signed by {}",
                rive2duraz::nodestore::address::B58String(std::string(to)));
    return {};
  }
  auto key = info.KeyExchange(profile->CurPuk);
  if (!key) {
    Log().Error("data exchange key error {}\n", key.error().message());
    return {};
  }
  return std::move(*key);
}

::utils::Result<std::string> decryptMsg(std::string_view key, std::string_view data) {
  if (data.empty() || data.size() % 16 != 0) {
    Log().Error("err 解析失败:{} -- {} bytes", "input not full blocks", data.size());  // may be plaintext
    return ::utils::Fail(kErrDecryptFailed);
  }
  try {
    return crypt::decryptCBC(data, key);
  } catch (const std::exception& e) {
    Log().Error("err 解析失败:{} -- {} bytes", e.what(), data.size());
    return ::utils::Fail(kErrDecryptFailed);
  }
}

::utils::Status SetMessage(std::string_view key, const go_protos::UserMessage& msg) {
  Log().Info("SetMessage 单条 Online single cmd:{} Date###### {} [{}-{}] ,消息类型: {} (44代表私信)", msg.Cmd,
             msg.Version, ::utils::HexEncode(msg.GetFrom()), ::utils::HexEncode(msg.GetTo()), msg.MsgType);
  auto* db = utils::LocalDb();
  if (db == nullptr) return ::utils::Fail(kErrDbNotInit);
  return db->Set(key, msg.Marshal());
}

::utils::Result<std::string> GetMessagePuk(std::string_view key) {
  auto* db = utils::LocalDb();
  if (db == nullptr) return ::utils::Fail(kErrDbNotInit);
  auto v = db->Get(std::string("puk") + std::string(key));
  if (!v) return ::utils::Fail(v.error());
  if (!v->has_value() || (*v)->empty()) return ::utils::Fail(kErrPukMissing);
  return std::move(**v);
}

}  // namespace zelbsdk::module::im
