/*
 * Builds, signs and opens the user messages that carry group traffic. A sending build fills the
 * shared fields, then the content and the sender's identity, and signs after that. The join build
 * seals the client's envelope under a key cut from the group address and wraps it with a second
 * set of message fields. Opening replaces the ciphertext in the message by the plaintext, under
 * that same key or under a stored group secret chosen by version. The password cache is the only
 * state kept here.
 */
#include "zelbsdk/module/im/group_message.h"

#include "keystore/adapter/base58/base58.h"
#include "keystore/v1/crypto/curve25519.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "utils/clock.h"
#include "utils/hex.h"
#include "zelbim/protos/group_envelope.h"
#include "zelbim/protos/group_sign.h"
#include "zelbim/protos/user_message_sign.h"
#include "zelbim/tools/concurrency_map.h"
#include "zelbsdk/crypt/crypt.h"
#include "zelbsdk/module/im/internal/fields.h"
#include "zelbsdk/utils/client_time.h"
#include "zelbsdk/utils/utils.h"

namespace zelbsdk::module::im {

namespace {

using internal::SetBytes;
using rive2duraz::engine::Log;

::zelbim::tools::ConcurrencyMap<std::string, std::string>& groupPasswdCache() {
  // Built once on first use, and never destroyed, so that a pool task still running at process
  // exit finds it intact.
  static auto* const cache = new ::zelbim::tools::ConcurrencyMap<std::string, std::string>();  // lives for the process
  return *cache;
}

// The fields every group body shares.
go_protos::UserMessage BaseBody(int64_t msgid, std::string_view addrto, std::string_view groupId, int64_t msgType,
                                std::string_view adminCurPuk, std::string_view encryptToken, int64_t retry,
                                std::string_view machineId) {
  go_protos::UserMessage m;
  SetBytes(m.To, addrto);
  m.Version = static_cast<uint64_t>(msgid);
  m.ClientTime = msgid;
  // Whole seconds of the network clock, while ClientTime above keeps the caller's msgid.
  m.Time = static_cast<uint64_t>(::utils::UnixSeconds(utils::NetworkClock()));
  m.MsgType = msgType;
  m.MachineId = std::string(machineId);
  SetBytes(m.AdminCruPuk, adminCurPuk);
  SetBytes(m.EncryptToken, encryptToken);
  m.GroupId = std::string(groupId);
  // Only the exact value 1 counts; 0 or 2 leaves the member version at 0.
  m.MemberVersion = retry == 1 ? 200 : 0;
  return m;
}

::utils::Result<go_protos::UserMessage> SignWithNode(const GroupNode& node, go_protos::UserMessage m) {
  auto id = node.Identity();
  if (!id) {
    Log().Error("{}", id.error().message());
    return ::utils::Fail(id.error());
  }
  // The sender fields go in before the signing form is taken, so that the form sees them as they
  // will be sent. Sign is still unset here because BaseBody never fills it.
  SetBytes(m.From, id->Id);
  SetBytes(m.EDPuk, id->EPuk);
  SetBytes(m.CurPuk, std::string_view(reinterpret_cast<const char*>(id->CPuk.data()), id->CPuk.size()));
  auto sig = node.Sign(go_protos::UserMessageSigningForm(m));
  if (!sig) {
    Log().Error("{}", sig.error().message());
    return ::utils::Fail(sig.error());
  }
  m.Sign = *sig;
  return m;
}

}  // namespace

// Reach starts as "false", so a record that is queued untouched reports failure; the senders
// change it to "true" once the service has accepted the request. Time comes from the local clock,
// not from the network clock used in the messages.
utils::P2PMessage IdentityRecord(const rive2duraz::nodestore::IdInfo& id, int64_t p2pType, std::string_view content) {
  utils::P2PMessage rec;
  rec.Type = p2pType;
  rec.From = rive2duraz::nodestore::address::B58String(id.Id);
  rec.To = rec.From;
  rec.Reach = "false";
  rec.EDPuk = ::utils::HexEncode(id.EPuk);
  rec.CurPuk = ::utils::HexEncode(std::string_view(reinterpret_cast<const char*>(id.CPuk.data()), id.CPuk.size()));
  rec.Message = std::string(content);
  rec.Time = ::utils::UnixSeconds(::utils::RealClock());
  return rec;
}

// Of 40 bytes the key takes bytes 0 to 15 and 24 to 39. At exactly 16 bytes both halves are the
// same, which equals doubling, and 8 bytes give a key of 16. An empty address gives an empty key.
std::string GroupAddressKey(std::string_view a) {
  if (a.size() >= 16) return std::string(a.substr(0, 16)) + std::string(a.substr(a.size() - 16));
  return std::string(a) + std::string(a);
}

::utils::Result<go_protos::UserMessage> buildSendGroupBodyV2(const GroupNode& node, int64_t msgid,
                                                            std::string_view addrto, std::string_view groupId,
                                                            const go_protos::UserMessage& bufMsg, int64_t msgType,
                                                            std::string_view adminCurPuk,
                                                            std::string_view encryptToken, int64_t retry,
                                                            std::string_view machineId) {
  // The sender fields and any signature in bufMsg do not carry over; SignWithNode makes new ones
  // for this message.
  auto m = BaseBody(msgid, addrto, groupId, msgType, adminCurPuk, encryptToken, retry, machineId);
  m.Content = bufMsg.Content;
  m.Ext = bufMsg.Ext;
  return SignWithNode(node, std::move(m));
}

::utils::Result<go_protos::UserMessage> buildSendGroupBodyWithApi(const GroupNode& info, int64_t msgid,
                                                                 std::string_view addrto, std::string_view groupId,
                                                                 std::string_view content, int64_t msgType,
                                                                 std::string_view adminCurPuk,
                                                                 std::string_view encryptToken, int64_t retry,
                                                                 std::string_view machineId) {
  auto m = BaseBody(msgid, addrto, groupId, msgType, adminCurPuk, encryptToken, retry, machineId);
  SetBytes(m.Content, content);
  return SignWithNode(info, std::move(m));
}

// The address and both public keys are copied as given, so they must belong to priKey for the
// message to verify.
go_protos::UserMessage buildSendGroupBodyWithApi2(std::string_view addrNet, std::string_view EPub,
                                                  std::string_view curPub, std::string_view priKey, int64_t msgid,
                                                  std::string_view addrto, std::string_view groupId,
                                                  std::string_view content, int64_t msgType,
                                                  std::string_view adminCurPuk, std::string_view encryptToken,
                                                  int64_t retry, std::string_view machineId, int64_t gsVer,
                                                  const go_protos::GsModel* gsmodel) {
  auto m = BaseBody(msgid, addrto, groupId, msgType, adminCurPuk, encryptToken, retry, machineId);
  SetBytes(m.From, addrNet);
  SetBytes(m.EDPuk, EPub);
  SetBytes(m.CurPuk, curPub);
  SetBytes(m.Content, content);
  m.GsVer = gsVer;
  // The record is copied into the message, so the pointer need not outlive the call; null leaves
  // the message without one.
  if (gsmodel != nullptr) m.GsModel = *gsmodel;
  (void)go_protos::SignUserMessage(m, priKey);  // the callers hand a 64-byte key
  return m;
}

::utils::Status saveGsAndDecryptMessage(GroupSecrets& secrets, go_protos::UserMessage& v) {
  // The record is taken in before the lookup because it may bring the very version this message is
  // sealed under. Its own result is not looked at: the lookup below decides whether the secret is
  // there.
  if (v.GsModel) (void)secrets.decryptAddGs(v.GsModel.get(), v.GroupId);
  auto gs = secrets.GetAppVerGS(v.GroupId, v.GsVer);
  if (!gs) {
    Log().Error("========GetAppVerGS msgVer: {}, v.GroupId: {}, v.GsVer: {} err: {}", v.Version, v.GroupId, v.GsVer,
                gs.error().message());
    return ::utils::Fail(gs.error());
  }
  auto plain = crypt::decryptCBC(v.GetContent(), *gs);
  if (!plain) {
    Log().Error("群消息解密错误err:{}", plain.error().message());
    return ::utils::Fail(plain.error());
  }
  // Replaced only here, so after an error return Content still holds the ciphertext.
  v.Content = std::move(*plain);
  return {};
}

::utils::Status decryptMessageV1(go_protos::UserMessage& v) {
  // The key comes from the message itself, so To must still be the raw group address and not its
  // Base58 text.
  auto plain = crypt::decryptCBC(v.GetContent(), GroupAddressKey(v.GetTo()));
  if (!plain) {
    Log().Error("新版本群消息解密错误err:{}", plain.error().message());
    return ::utils::Fail(plain.error());
  }
  v.Content = std::move(*plain);
  return {};
}

// Status tells whether the build succeeded: the record can be present beside an error, while the
// message is set only at the very end. toAddr is the group's Base58 text; its raw bytes become To
// and the key source, and the text itself becomes GroupId.
GroupBuild getSendGroupMsgBodyV2(const GroupNode& node, std::string_view contentByte, std::string_view toAddr,
                                 int64_t genre, int64_t p2pType, std::string_view machineId) {
  GroupBuild out;
  const std::string a = ::keystore::adapter::base58::Decode(toAddr);
  const int64_t t = utils::GetClientTime();
  auto id = node.Identity();
  if (!id) {
    out.status = ::utils::Fail(id.error());
    return out;
  }
  const std::string cpuk(reinterpret_cast<const char*>(id->CPuk.data()), id->CPuk.size());

  go_protos::UserMessage inner;
  SetBytes(inner.From, id->Id);
  SetBytes(inner.To, a);
  SetBytes(inner.EDPuk, id->EPuk);
  SetBytes(inner.CurPuk, cpuk);
  inner.Time = static_cast<uint64_t>(::utils::UnixSeconds(utils::NetworkClock()));
  inner.MsgType = genre;
  inner.ClientTime = t;

  // Made before the envelope is parsed, so that every refusal further down still leaves the caller
  // a record to queue.
  out.record = IdentityRecord(*id, p2pType, contentByte);
  out.record->Protobuf = true;

  auto env = utils::ParseContentProto(contentByte);
  if (!env) {
    Log().Error("update group parse content: {}", env.error().message());
    out.status = ::utils::Fail(env.error());
    return out;
  }
  if (env->Ext && !env->Ext->FileHash.empty()) {
    // A receiver can derive the same key, since FileHash travels in the extension beside the
    // sealed content.
    const std::string fileKey = utils::Hash_SHA3_256(env->Ext->FileHash);
    auto sealed = AesEncrypt(env->Ext->FileContent, fileKey);
    if (!sealed) Log().Error("file AesEncrypt err: {}", sealed.error().message());
    auto& ext = inner.Ext.Emplace();
    ext.FileHash = env->Ext->FileHash;
    ext.FileContent = sealed ? *sealed : env->Ext->FileContent;
    ext.Puk = ::utils::HexEncode(id->EPuk);
  }
  if (env->GetBody().empty()) {
    Log().Error("content is empty: {}", toAddr);
    out.status = ::utils::Fail(kErrEmptyBody);
    return out;
  }
  // The whole envelope text is sealed and not just its body, so the opened content parses as an
  // envelope again.
  inner.Content = crypt::Encrypt(GroupAddressKey(a), contentByte);
  inner.Version = static_cast<uint64_t>(t);
  if (auto sig = node.Sign(go_protos::UserMessageSigningForm(inner)); !sig) {
    Log().Info("{}", sig.error().message());
    out.status = ::utils::Fail(sig.error());
    return out;
  }
  // The outer message reads the client time anew, so its Version can differ from the inner one.
  auto msg = buildSendGroupBodyV2(node, utils::GetClientTime(), a, toAddr, inner, MsgTypeGroupMsg, "", "", 0,
                                  machineId);
  if (!msg) {
    out.status = ::utils::Fail(msg.error());
    return out;
  }
  // Command 50 goes through unchanged and any other gives way to the operation name: command 10
  // with operation GroupCmdApplyJoin is sent as GroupCmdApplyJoin.
  msg->Cmd = env->Cmd == "50" ? std::string("50") : env->Operation;
  msg->Data = env->MemberList;
  // Marks the form that opens under the group-address key, without a stored secret.
  msg->GroupVersion = 1;
  out.message = std::move(*msg);
  return out;
}

bool veriftyGroupInfoSign(go_protos::GroupInfo& info) {
  // The copy keeps the signature for the check, since the next line removes it from the caller's
  // record. A second call on the same record therefore returns false.
  go_protos::GroupInfo signedInfo = info;
  info.Sign.reset();
  const std::string& edpuk = info.GetEdpuk();
  if (edpuk.empty() || signedInfo.GetSign().empty()) {
    Log().Error("the puk or sign is null");
    return false;
  }
  if (!go_protos::VerifyGroupInfo(signedInfo)) return false;
  // A record signs itself with the key it carries; only the owner's or the
  // sender's key may vouch for it.
  const std::string addr = rive2duraz::nodestore::BuildAddr(edpuk);
  // BuildAddr gives a raw address, so owner and sender must still be raw bytes here; a caller
  // turns them into Base58 only after this check.
  return addr == info.GetOwner() || addr == info.GetSender();
}

std::string groupBufMsgToBase64(const go_protos::GroupBufMsg& msg) { return go_protos::GroupBufMsgText(msg); }

// The cache key is the hex of the raw bytes, so the Base58 text of a group would match no entry.
void RemoveGroupPasswd(std::string_view groupAddress) {
  Log().Info("UpdateGroupMemberCallback");
  groupPasswdCache().Delete(::utils::HexEncode(groupAddress));
}

}  // namespace zelbsdk::module::im
