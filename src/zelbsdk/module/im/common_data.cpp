#include "zelbsdk/module/im/common_data.h"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <mutex>

#include "keystore/adapter/base58/base58.h"
#include "protort/forms.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "utils/hex.h"
#include "zelbim/bean/little_addr.h"
#include "zelbim/bean/user_message.h"
#include "zelbim/chat/api/api.h"
#include "zelbim/protos/device.pb.h"
#include "zelbim/protos/user_message_sign.h"
#include "zelbim/tools/concurrency_map.h"
#include "zelbsdk/config/config.h"
#include "zelbsdk/crypt/crypt.h"
#include "zelbsdk/module/base/msg_log.h"
#include "zelbsdk/module/base/state.h"
#include "zelbsdk/module/im/group_message.h"
#include "zelbsdk/module/im/group_ops.h"
#include "zelbsdk/module/im/internal/fields.h"
#include "zelbsdk/module/im/private_send.h"
#include "zelbsdk/utils/local_store.h"
#include "zelbsdk/utils/p2p_message.h"
#include "zelbsdk/utils/utils.h"

namespace zelbsdk::module::im {
namespace {

using rive2duraz::engine::Log;
namespace b58 = ::keystore::adapter::base58;

using internal::B58;

// Peer Base58 address -> X25519 shared key with the peer's published key.
::zelbim::tools::ConcurrencyMap<std::string, std::string>& lcoUserPuk() {
  static auto* const cache = new ::zelbim::tools::ConcurrencyMap<std::string, std::string>();  // lives for the process
  return *cache;
}

// One UTF-8 code point from s at i (advancing i); U+FFFD for a bad byte.
uint32_t NextCodePoint(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t n = 0;
  uint32_t cp = 0, min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + n >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (size_t k = 1; k <= n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += n + 1;
  return cp;
}

std::string_view Text(const std::optional<std::string>& f) { return f ? std::string_view(*f) : std::string_view(); }

// A single message's sender is who signed it: the signature over the
// signing form under EDPuk, and EDPuk being From's own key.
bool SignedBySender(const go_protos::UserMessage& m) {
  if (Text(m.EDPuk).size() != 32 || !go_protos::VerifyUserMessage(m)) return false;
  return rive2duraz::nodestore::BuildAddr(Text(m.EDPuk)) == Text(m.From);
}

std::mutex& HeldPaidMu() {
  static auto* const mu = new std::mutex();  // lives for the process
  return *mu;
}

// Keeps a paid message in the local store under key, indexed by its client
// time; beyond max the oldest held ones are dropped.
::utils::Status HoldPaid(std::string_view key, const go_protos::UserMessage& m, size_t max) {
  std::lock_guard lock(HeldPaidMu());
  if (auto st = SetMessage(key, m); !st) return st;
  auto* db = utils::LocalDb();
  if (db == nullptr) return ::utils::Fail(kErrDbNotInit);
  const ::utils::ledis::ScorePair pair{m.ClientTime, std::string(key)};
  if (auto r = db->ZAdd(kHeldPaidIndexKey, std::span(&pair, 1)); !r) return ::utils::Fail(r.error());
  auto n = db->ZCard(kHeldPaidIndexKey);
  if (!n) return ::utils::Fail(n.error());
  if (static_cast<size_t>(*n) <= max) return {};
  const int64_t drop = *n - static_cast<int64_t>(max);
  auto old = db->ZRangeByScore(kHeldPaidIndexKey, std::numeric_limits<int64_t>::min(),
                               std::numeric_limits<int64_t>::max(), 0, static_cast<int>(drop));
  if (!old) return ::utils::Fail(old.error());
  std::vector<std::string> keys;
  for (const auto& p : *old) keys.push_back(p.Member);
  (void)db->Del(keys);
  (void)db->ZRem(kHeldPaidIndexKey, keys);
  Log().Info("held paid messages over {}: {} dropped", max, keys.size());
  return {};
}

// The shared key with a peer: from the cache, else from the peer's
// published profile (which must be signed by the peer's own key).
// Empty when it cannot be had now.
std::string PeerKey(std::string_view peer, const GroupNode& node) {
  const std::string peerB58 = B58(peer);
  if (auto k = lcoUserPuk().GetAndHave(peerB58)) return *k;
  auto r = ::zelbim::chat::api::GetUserInfoRemote(peer);
  if (!r) {
    Log().Info("GetUserInfoRemote is error:{}", r.error().message());
    return {};
  }
  if (!r->has_value()) {
    Log().Info("GetUserInfoRemote is 用户为空:{}", peerB58);
    return {};
  }
  auto profile = VerifiedProfile(**r, peer);
  if (!profile) {
    Log().Error("GetUserInfoRemote profile not signed by {}", peerB58);
    return {};
  }
  auto key = node.KeyExchange(profile->CurPuk);
  if (!key || key->empty()) return {};
  lcoUserPuk().Set(peerB58, *key);
  return std::move(*key);
}

enum class Outcome { kDelivered, kNever, kLater };

Outcome OpenSingle(go_protos::UserMessage& m, const CommonDataDeps& deps, std::string_view own) {
  const GroupNode& node = *deps.node;
  if (!SignedBySender(m)) {
    Log().Error("single message signature error from {}", B58(Text(m.From)));
    return Outcome::kNever;
  }
  if (m.MsgType == kMsgTypePaid) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(deps.clock->Now().time_since_epoch());
    if (m.ClientTime < (now - kPaidMaxAge).count()) return Outcome::kNever;
    Log().Info("单条 Online single cmd:{} Date###### {} [{}-{}] hash:{} ,消息类型: {} (44代表私信)", m.Cmd, m.Version,
               B58(Text(m.From)), B58(Text(m.To)), ::utils::HexEncode(GetSingleHKey(Text(m.Content))), m.MsgType);
    const std::string key = fmt::format("{}-{}-{}", Text(m.From), Text(m.To), m.Version);
    auto puk = GetMessagePuk(key);
    if (!puk) {
      auto st = HoldPaid(key, m, deps.maxHeldPaid);
      Log().Error("付费私信 公钥不存在时 写入Db: key: {} bytes err: {}", key.size(),
                  st ? std::string("<nil>") : st.error().message());
      return st ? Outcome::kNever : Outcome::kLater;  // held locally, or not kept at all
    }
    auto plain = decryptMsg(*puk, utils::HexFromString(Text(m.Content)));
    if (!plain) return Outcome::kNever;
    m.Content = std::move(*plain);
    return Outcome::kDelivered;
  }
  const std::string peer(Text(m.From) == own ? Text(m.To) : Text(m.From));
  if (peer.empty()) return Outcome::kNever;
  const std::string key = PeerKey(peer, node);
  if (key.empty()) return Outcome::kLater;
  if (Text(m.Content).empty()) {
    Log().Info("data empty {}\n", B58(Text(m.From)));
    return Outcome::kNever;
  }
  if (config::IsEncrypt) {
    auto plain = decryptMsg(key, utils::HexFromString(Text(m.Content)));
    if (!plain) return Outcome::kNever;
    m.Content = std::move(*plain);
  }
  m.From = B58(Text(m.From));
  m.To = B58(Text(m.To));
  return Outcome::kDelivered;
}

bool OpenGroup(go_protos::UserMessage& m, GroupSecrets& secrets) {
  if (m.Cmd == GroupCmdUpdateIGNOREMSG) return false;
  if (!Text(m.AdminCruPuk).empty()) {
    auto plain = crypt::decryptCBC(Text(m.Content), Text(m.AdminCruPuk));
    if (!plain) {
      Log().Error("群消息解密错误err:{}", plain.error().message());
      return false;
    }
    m.Content = std::move(*plain);
  } else if (m.GroupVersion == 0) {
    if (!saveGsAndDecryptMessage(secrets, m)) return false;
  } else if (m.GroupVersion == 1) {
    if (!decryptMessageV1(m)) return false;
  } else {
    return false;
  }
  m.From = B58(Text(m.From));
  m.To = B58(Text(m.To));
  return true;
}

std::string RawAddr(const std::optional<std::string>& f) {
  const std::string_view v = Text(f);
  return v.size() > 40 ? b58::Decode(v) : std::string(v);
}

}  // namespace

std::string GetSingleHKey(std::string_view data) {
  uint64_t h = 0;  // wrapping arithmetic of a signed 64-bit value
  for (size_t i = 0; i < data.size();) h = h * 65599u + NextCodePoint(data, i);
  const int64_t s = static_cast<int64_t>(h);
  const uint64_t a = s < 0 ? 0 - h : h;  // |min| stays min
  const auto low = static_cast<uint32_t>(a);
  std::string out(4, '\0');
  for (int k = 0; k < 4; ++k) out[k] = static_cast<char>((low >> (8 * k)) & 0xFF);
  return out;
}

std::string getSingleHKey(std::string_view data) { return GetSingleHKey(data); }

std::vector<go_protos::SingleMessageRecv> RcvSingleMsg(const std::vector<go_protos::UserMessage>& list) {
  std::vector<go_protos::SingleMessageRecv> out;
  out.reserve(list.size());
  for (const auto& m : list) {
    auto& r = out.emplace_back();
    internal::SetBytes(r.From, RawAddr(m.From));
    internal::SetBytes(r.To, RawAddr(m.To));
    r.Hash = GetSingleHKey(Text(m.Content));
    r.Cmd = m.Cmd;
    r.Version = static_cast<int64_t>(m.Version);
  }
  return out;
}

std::vector<go_protos::ChatMsgState> RcvSingleSentMsg(const std::vector<go_protos::UserMessage>& list,
                                                      std::string_view ownB58) {
  std::map<std::string, go_protos::ChatMsgState> groups;
  for (const auto& m : list) {
    if (Text(m.From) == ownB58) continue;
    const std::string conv = B58(::zelbim::bean::LittleAddr(Text(m.From), Text(m.To)));
    const auto v = static_cast<int64_t>(m.Version);
    auto it = groups.find(conv);
    if (it == groups.end()) {
      go_protos::ChatMsgState s;
      s.UserId = std::string(Text(m.From));
      s.FriendId = std::string(Text(m.To));
      s.Min = s.Max = v;
      s.State = 1;
      groups.emplace(conv, std::move(s));
      continue;
    }
    if (v < it->second.Min) it->second.Min = v;
    if (v > it->second.Max) it->second.Max = v;
  }
  std::vector<go_protos::ChatMsgState> out;
  for (auto& [conv, s] : groups) {
    go_protos::ChatMsgState mirror = s;
    std::swap(mirror.UserId, mirror.FriendId);
    out.push_back(std::move(s));
    out.push_back(std::move(mirror));
  }
  return out;
}

void parseAddrDataList(go_protos::NewAddressDataList* list, const GroupNode& node) {
  if (list == nullptr) return;
  auto id = node.Identity();
  if (!id) {
    Log().Error("联系人数据解密错误:err:{}", id.error().message());
    return;
  }
  const std::string own = B58(id->Id);
  auto key = node.KeyExchange(internal::CPukBytes(*id));
  for (auto& item : list->List) {
    const std::string_view content = Text(item.Content);
    if (content.empty() || content.find(own) != std::string_view::npos || item.Type == "7") continue;
    auto plain = key ? decryptMsg(*key, content) : ::utils::Result<std::string>(::utils::Fail(key.error()));
    if (!plain) {
      Log().Error("联系人数据解密错误:err:{}", plain.error().message());
      continue;
    }
    item.Content = std::move(*plain);
  }
}

::utils::Status parseTobeUploadData(std::vector<go_protos::ToBeUploadData>& list) {
  for (auto& item : list) {
    go_protos::NewUserMessageBase env;
    if (auto st = env.Unmarshal(Text(item.Body)); !st) {
      Log().Error("parseTobeUploadData NewUserMessageBase err:{}", st.error().message());
      return st;
    }
    item.Body = env.Body;
  }
  return {};
}

void parseAuthLoginData(std::vector<go_protos::P2PMessageNotice>& list, const GroupNode& node) {
  for (auto& notice : list) {
    if (notice.Type == 3) {
      go_protos::AuthorizedLogin login;
      if (auto st = login.Unmarshal(Text(notice.Message)); !st) {
        Log().Error("解析认证登录数据解析失败 {}", st.error().message());
        continue;
      }
      auto key = node.KeyExchange(Text(login.CurPuk));
      if (!key || key->empty()) {
        Log().Error("认证登录数据协商秘钥获取失败 {}", key ? kErrStoreKeyEmpty.message() : key.error().message());
        continue;
      }
      auto plain = decryptMsg(*key, utils::HexFromString(login.MsgDeBody));
      if (!plain) {
        Log().Error("认证登录数据解密失败 {}", plain.error().message());
        continue;
      }
      login.MsgDeBody = std::move(*plain);
      notice.Message = login.Marshal();
    } else if (notice.Type == 4) {
      go_protos::DeviceProxyList devices;
      if (auto st = devices.Unmarshal(Text(notice.Message)); !st) {
        Log().Error("解析代理数据解析失败 {}", st.error().message());
        continue;
      }
      // The addresses are the user's own: the log keeps counts only.
      Log().Info("DeviceProxy parse start: {} devices", devices.List.size());
      // The key is the user's public address text, so this hides the
      // addresses from casual view only; peers encrypt so, it stays.
      std::string key = devices.Addr.substr(0, 32);
      key.resize(32, '\0');
      for (auto& d : devices.List) {
        if (auto ip = AesDecrypt(d.Ip, key); ip) {
          d.Ip = std::move(*ip);
        } else {
          Log().Error("代理数据IP解密错误 {}, ciphertext: {}, keylen: {} ", ip.error().message(), d.Ip, key.size());
        }
        if (auto cc = AesDecrypt(d.CountryCode, key); cc) {
          d.CountryCode = std::move(*cc);
        } else {
          Log().Error("代理数据国家代码解密错误 {}, ciphertext: {}, keylen: {} ", cc.error().message(), d.CountryCode,
                      key.size());
        }
      }
      Log().Info("DeviceProxy parse end: {} devices", devices.List.size());
      notice.Message = devices.Marshal();
    }
  }
}

void parseCommonData(go_protos::MessageData& bundle, const CommonDataDeps& deps) {
  const GroupNode& node = *deps.node;
  if (!bundle.GroupMessageList.empty()) {
    std::vector<go_protos::UserMessage> kept;
    for (auto& m : bundle.GroupMessageList) {
      if (OpenGroup(m, *deps.secrets)) kept.push_back(std::move(m));
    }
    bundle.GroupMessageList = std::move(kept);
  }

  if (!bundle.UserMessageListV2.empty()) {
    auto id = node.Identity();
    const std::string own = id ? id->Id : std::string();
    std::vector<go_protos::UserMessage> delivered, receipted;
    for (const auto& raw : bundle.UserMessageListV2) {
      if (raw.empty()) continue;
      go_protos::UserMessage m;
      if (auto st = m.Unmarshal(raw); !st) {
        Log().Error("parseCommonData userMessage Unmarshal err: {}", st.error().message());
        continue;
      }
      const Outcome o = OpenSingle(m, deps, own);
      if (o != Outcome::kLater) receipted.push_back(m);
      if (o == Outcome::kDelivered) delivered.push_back(std::move(m));
    }
    bundle.UserMessageList = std::move(delivered);

    if (bundle.RecvData && !Text(bundle.RecvData->Data).empty()) {
      go_protos::UserMessageRecv recv;
      if (auto st = recv.Unmarshal(Text(bundle.RecvData->Data)); !st) {
        Log().Error("parseCommonData recvData.Unmarshal err: {}", st.error().message());
      }
      recv.UserMessageList = RcvSingleMsg(receipted);
      auto states = RcvSingleSentMsg(receipted, B58(own));
      states.insert(states.end(), recv.ToChatMsgStateList.begin(), recv.ToChatMsgStateList.end());
      recv.ToChatMsgStateList = std::move(states);
      bundle.RecvData->Data = recv.Marshal();
    }
  }

  parseAddrDataList(bundle.FriendList ? &*bundle.FriendList : nullptr, node);
  parseAddrDataList(bundle.LoginInfo ? &*bundle.LoginInfo : nullptr, node);
  parseAuthLoginData(bundle.NoticeData, node);
  if (auto st = parseTobeUploadData(bundle.ToBeUploadDataList); !st) {
    Log().Error("parseTobeUploadData err:{}", st.error().message());
  }
}

void formatCommonMsgAndToSdk(const go_protos::MessageData& bundle, const CommonDataDeps& deps) {
  utils::P2PMessage rec;
  rec.Type = config::MsgTypeCollect;
  rec.Message = protort::Base64(bundle.Marshal());
  rec.Time = ::utils::UnixSeconds(*deps.clock);
  rec.Reach = "true";
  Log().Info("sdk send CH isAllRead := {}  groupMsg:{},singleMsg:{}", base::MsgLog().IsAllRead(),
             bundle.GroupMessageList.size(), bundle.UserMessageList.size());
  if (bundle.Addr == "1" || bundle.Addr == "2") {
    const int64_t page = bundle.Addr == "1" ? 1 : 2;
    base::AddMsgToLocalDb(utils::NewChMsgWithMsgType(config::ChMsgSin, utils::ToByte(rec), config::MsgTypeCollect),
                          page);
    if (page == 1) return;
    const std::string method[] = {"loadInit cmd=2"};
    base::UpdateIsAllRead(rec.Reach == "true", method);
    auto id = deps.node->Identity();
    if (!id) {
      Log().Error("LoadUserData err: {}", id.error().message());
      return;
    }
    go_protos::LoadDataRequest req;
    req.Cmd = 1;
    req.From = id->Id;
    req.MachineId = MachineId();
    req.Param.Emplace().TypeParam = 3;
    if (auto st = ::zelbim::chat::api::LoadUserData(req, id->Id); !st) {
      Log().Error("LoadUserData err: {}", st.error().message());
    }
    return;
  }
  base::PutCH(utils::NewChMsgWithMsgType(config::ChMsgPush, utils::ToByte(rec), config::MsgTypeCollect));
}

}  // namespace zelbsdk::module::im
