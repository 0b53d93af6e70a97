#include "zelbsdk/module/im/group_send.h"

#include <chrono>
#include <mutex>

#include "keystore/adapter/base58/base58.h"
#include "keystore/v1/crypto/curve25519.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "utils/clock.h"
#include "utils/codec.h"
#include "utils/hex.h"
#include "utils/rand.h"
#include "zelbim/bean/user_message.h"
#include "zelbim/group/api/api.h"
#include "zelbsdk/config/config.h"
#include "zelbsdk/crypt/crypt.h"
#include "zelbsdk/module/base/state.h"
#include "zelbsdk/utils/client_time.h"
#include "zelbsdk/module/im/private_send.h"
#include "zelbsdk/utils/utils.h"

namespace zelbsdk::module::im {

namespace {

using rive2duraz::engine::Log;


// The per-message key travels in the clear in AdminCurPuk, where every
// member reads it: this mode keeps content from casual view only. Peers
// depend on the format, so it stays; group secrets are the real protection.
::utils::Result<std::string> PerMessageKey() {
  auto r = ::utils::Rand16Byte();
  if (!r) return ::utils::Fail(r.error());
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::string(reinterpret_cast<const char*>(r->data()), 8) +
         ::utils::Uint64ToBytesByBigEndian(static_cast<uint64_t>(ns));
}

void QueueNotice(const utils::P2PMessage& rec) {
  base::PutCH(utils::NewChMsg(MsgTypeGroupMsg, utils::ToByte(rec)));
}

void SetCmdAndData(go_protos::UserMessage& m, const go_protos::GroupBufMsg& env) {
  m.Cmd = env.Cmd == "50" ? std::string("50") : env.Operation;
  m.Data = env.MemberList;
}

// The envelope with a body, or the failure already logged.
::utils::Result<go_protos::GroupBufMsg> Envelope(std::string_view content, std::string_view groupAddr) {
  auto env = utils::ParseContentProto(content);
  if (!env) {
    Log().Error("update group parse content: {}", env.error().message());
    return ::utils::Fail(env.error());
  }
  if (env->GetBody().empty()) {
    Log().Error("content is empty: {}", groupAddr);
    return ::utils::Fail(kErrEmptyBody);
  }
  return env;
}

}  // namespace

GroupBuild getSendGroupMsgBodyWithApi2(GroupSecrets& secrets, std::string_view nodeId, std::string_view pubKey,
                                       std::string_view curPubKey, std::string_view priKey,
                                       std::string_view content, std::string_view groupAddr, int64_t p2pType,
                                       std::string_view machineId, const std::vector<GroupMember>& members,
                                       int64_t gsVer) {
  GroupBuild out;
  const std::string a = ::keystore::adapter::base58::Decode(groupAddr);
  const std::string from = ::keystore::adapter::base58::Decode(nodeId);
  auto keys = internal::DecodeCallerKeys(pubKey, curPubKey, priKey, true);
  if (!keys) {
    out.status = ::utils::Fail(keys.error());
    return out;
  }
  const std::string* pub = &keys->pub;
  const std::string* cur = &keys->cur;
  const std::string* pri = &keys->pri;
  auto env = Envelope(content, groupAddr);
  if (!env) {
    out.status = ::utils::Fail(env.error());
    return out;
  }

  utils::P2PMessage& rec = out.record.emplace();
  rec.Type = p2pType;
  rec.From = std::string(nodeId);
  rec.To = std::string(groupAddr);
  rec.Reach = "false";
  rec.EDPuk = std::string(pubKey);
  rec.CurPuk = std::string(curPubKey);
  rec.Message = std::string(content);
  rec.Time = ::utils::UnixSeconds(::utils::RealClock());

  std::string key;
  std::string adminKey;
  if (gsVer <= 0) {
    auto k = PerMessageKey();
    if (!k) {
      QueueNotice(rec);
      out.status = ::utils::Fail(k.error());
      return out;
    }
    key = *k;
    adminKey = *k;
  } else {
    auto gs = secrets.GetAppVerGS(groupAddr, gsVer);
    if (!gs) {
      Log().Error("get app version: {} toAddr:{}, gVer:{}", gs.error().message(), groupAddr, gsVer);
      out.status = ::utils::Fail(gs.error());
      return out;
    }
    key = *gs;
  }
  const std::string sealed = crypt::Encrypt(key, content);

  std::optional<go_protos::GsModel> model;
  if (!members.empty()) {
    std::string old;
    if (gsVer > 1) {
      auto prev = secrets.GetAppVerGS(groupAddr, gsVer - 1);
      if (!prev) {
        Log().Error("get app version: {} toAddr:{}, gVer:{}", prev.error().message(), groupAddr, gsVer);
        out.status = ::utils::Fail(prev.error());
        return out;
      }
      old = *prev;
    }
    model = encryptAddGsBean(key, old, &members);
    if (!model) {
      out.status = ::utils::Fail(kErrNoDistribution);
      return out;
    }
    model->Ver = gsVer;
    // The record holds only ciphertexts and one-time public keys.
    Log().Error("group {} distribution {}", groupAddr, model->String());
  }

  auto msg = buildSendGroupBodyWithApi2(from, *pub, *cur, *pri, utils::GetClientTime(), a, groupAddr, sealed,
                                        MsgTypeGroupMsg, adminKey, "", 0, machineId, gsVer,
                                        model ? &*model : nullptr);
  SetCmdAndData(msg, *env);
  out.message = std::move(msg);
  return out;
}

GroupBuild getSendGroupMsgBodyWithApi(const GroupNode& info, std::string_view content, std::string_view groupAddr,
                                      int64_t p2pType, std::string_view machineId) {
  GroupBuild out;
  const std::string a = ::keystore::adapter::base58::Decode(groupAddr);
  auto id = info.Identity();
  if (!id) {
    out.status = ::utils::Fail(id.error());
    return out;
  }
  const utils::P2PMessage rec = IdentityRecord(*id, p2pType, content);
  out.record = rec;

  auto env = Envelope(content, groupAddr);
  if (!env) {
    out.status = ::utils::Fail(env.error());
    return out;
  }
  auto key = PerMessageKey();
  if (!key) {
    QueueNotice(rec);
    out.status = ::utils::Fail(key.error());
    return out;
  }
  const std::string sealed = crypt::Encrypt(*key, content);
  if (auto sig = info.Sign(sealed); !sig) {
    Log().Info("{}", sig.error().message());
    QueueNotice(rec);
    out.status = ::utils::Fail(sig.error());
    return out;
  }
  auto msg = buildSendGroupBodyWithApi(info, utils::GetClientTime(), a, groupAddr, sealed, MsgTypeGroupMsg, *key, "",
                                       0, machineId);
  if (!msg) {
    out.status = ::utils::Fail(msg.error());
    return out;
  }
  SetCmdAndData(*msg, *env);
  out.message = std::move(*msg);
  return out;
}

namespace {
std::mutex hooksMu;
ConnectionHooks& hooks = *new ConnectionHooks();  // guarded by hooksMu; lives for the process
}  // namespace

void SetConnectionHooks(ConnectionHooks h) {
  std::lock_guard lock(hooksMu);
  hooks = std::move(h);
}

void ReconnectWhenOffline() {
  ConnectionHooks h;
  {
    std::lock_guard lock(hooksMu);
    h = hooks;
  }
  if (!h.CheckOnline || !h.ReConnect || h.CheckOnline()) return;
  Log().Info("reconnect ....{}", h.ReConnect());
}

std::string GroupMessageProto(const go_protos::UserMessage& m) {
  auto bean = ::zelbim::bean::ParseUserMessage(m.Marshal());
  if (!bean) return {};
  return bean->Proto().value_or(std::string());
}

bool sendGroupMsg4WithApi(GroupSecrets& secrets, std::string_view nodeId, std::string_view pubKey,
                          std::string_view curPubKey, std::string_view priKey, std::string_view content,
                          std::string_view groupAddr, int64_t p2pType, std::string_view machineId) {
  const int64_t n = secrets.getGroupChacheMaxVerGsDB(groupAddr);
  if (n == 0) Log().Error("======== group {} has no secret: per-message key", groupAddr);
  GroupBuild b = getSendGroupMsgBodyWithApi2(secrets, nodeId, pubKey, curPubKey, priKey, content, groupAddr,
                                             p2pType, machineId, {}, n);
  if (!b.status || !b.message || !b.record) return false;
  Log().Error("发送群聊数据加密后的数据: {}", ::utils::HexEncode(b.message->GetContent()));
  ::utils::Status sent;
  if (auto bean = ::zelbim::bean::ParseUserMessage(b.message->Marshal()); !bean) {
    sent = ::utils::Fail(bean.error());
  } else if (auto r = ::zelbim::group::api::SendGroupMsgV3(*bean); !r) {
    sent = ::utils::Fail(r.error());
  }
  if (sent) b.record->Reach = "true";
  if (!sent) {
    Log().Info("sendGroupMsg2 error:{}", sent.error().message());
    ReconnectWhenOffline();
  }
  base::PutCH(utils::NewChMsgWithMsgType(config::ChMsgSin, utils::ToByte(*b.record), 0));
  return sent.has_value();
}

}  // namespace zelbsdk::module::im
