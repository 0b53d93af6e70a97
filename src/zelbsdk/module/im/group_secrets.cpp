#include "zelbsdk/module/im/group_secrets.h"

#include <chrono>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>

#include "keystore/adapter/base58/base58.h"
#include "keystore/v1/crypto/curve25519.h"
#include "keystore/v1/crypto/hash.h"
#include "keystore/v2/keystore.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "utils/codec.h"
#include "utils/hex.h"
#include "utils/rand.h"
#include "utils/task_pool.h"
#include "zelbim/group/api/api.h"
#include "zelbsdk/config/config.h"
#include "zelbsdk/crypt/crypt.h"
#include "zelbsdk/module/base/state.h"
#include "zelbsdk/utils/local_store.h"

namespace zelbsdk::module::im {

namespace {

using rive2duraz::engine::Log;
namespace crypto = ::keystore::v1::crypto;

int64_t LocalNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

::utils::Result<std::string> Rand8() {
  auto r = ::utils::Rand16Byte();
  if (!r) return ::utils::Fail(r.error());
  return std::string(reinterpret_cast<const char*>(r->data()), 8);
}

std::string VerField(int64_t ver) { return ::utils::Int64ToBytes(ver); }

std::string CacheKey(std::string_view gid, int64_t ver) { return std::string(gid) + "_" + std::to_string(ver); }

std::string SecretsKey(std::string_view gid) { return std::string(kGroupSecretsPrefix) + std::string(gid); }
std::string MaxVerKey(std::string_view gid) { return std::string(kGroupMaxVerPrefix) + std::string(gid); }

::utils::Result<std::string> OwnB58(const GroupNode& node) {
  auto id = node.Identity();
  if (!id) return ::utils::Fail(id.error());
  return rive2duraz::nodestore::address::B58String(id->Id);
}

// Tells whether the identity was opened with this password without keeping
// it: an HMAC under a key drawn once per process. Empty when no key could be
// drawn (nothing is then remembered).
std::string PasswordTag(std::string_view password) {
  static const std::string* const key = [] {
    auto r = ::utils::Rand16Byte();
    return new std::string(r ? std::string(reinterpret_cast<const char*>(r->data()), r->size()) : std::string());
  }();
  if (key->empty()) return {};
  return ::keystore::v1::crypto::HmacSha256(*key, password);
}

class Live final : public GroupNode {
 public:
  ::utils::ledis::DB* Db() const override { return utils::LocalDb(); }
  bool HasKeystore() const override { return base::KStore.has_value() && base::KStore->Wallet; }
  ::utils::Result<std::string> KeyExchange(std::string_view peerKey) const override {
    if (!HasKeystore()) return ::utils::Fail(kErrKeystoreNil);
    return base::KStore->KeyExchange(base::KStore->Wallet->GetUseKeystoreIndex(), peerKey, config::ImPassWord);
  }
  // The identity record the overlay start builds comes from these same keys.
  ::utils::Result<rive2duraz::nodestore::IdInfo> Identity() const override {
    if (!HasKeystore()) return ::utils::Fail(kErrKeystoreNil);
    auto ks = base::KStore->Wallet->GetKeystoreUse();
    if (!ks) return ::utils::Fail(ks.error().String());
    // Every received message asks; opening both key entries each time was a
    // good part of a receipt's processor time. Only public keys are kept.
    auto newest = (*ks)->Newest();
    std::string tag = PasswordTag(config::ImPassWord);
    {
      std::lock_guard lock(idMu_);
      if (id_ && !tag.empty() && idTag_ == tag && idStore_.lock() == *ks && idNewest_.net == newest.net &&
          idNewest_.dh == newest.dh) {
        return *id_;
      }
    }
    auto net = (*ks)->GetNetAddrKeyPair(config::ImPassWord);
    if (!net) return ::utils::Fail(net.error().String());
    auto dh = (*ks)->GetDhAddrKeyPair(config::ImPassWord);
    if (!dh) return ::utils::Fail(dh.error().String());
    rive2duraz::nodestore::IdInfo id;
    id.EPuk = net->puk;
    id.Id = rive2duraz::nodestore::BuildAddr(id.EPuk);
    id.CPuk = dh->PublicKey.bytes;
    std::lock_guard lock(idMu_);
    id_ = id;
    idStore_ = *ks;
    idNewest_ = std::move(newest);
    idTag_ = std::move(tag);
    return id;
  }
  ::utils::Result<std::string> Sign(std::string_view data) const override {
    if (!HasKeystore()) return ::utils::Fail(kErrKeystoreNil);
    auto s = base::KStore->Sign(base::KStore->Wallet->GetUseKeystoreIndex(), data, config::ImPassWord);
    if (!s) return ::utils::Fail(s.error());
    return s->signature;
  }
  ::utils::Result<go_protos::RespBase> CheckGroupMemberRetPwd(const go_protos::GroupMemberModel& m) const override;

 private:
  // The last identity, the keystore entries and the password it came from.
  mutable std::mutex idMu_;
  mutable std::optional<rive2duraz::nodestore::IdInfo> id_;  // guarded by idMu_
  mutable std::weak_ptr<const ::keystore::v2::Keystore> idStore_;  // guarded by idMu_
  mutable ::keystore::v2::Keystore::NewestEntries idNewest_;      // guarded by idMu_
  mutable std::string idTag_;                                     // guarded by idMu_
};

::utils::Result<go_protos::RespBase> Live::CheckGroupMemberRetPwd(const go_protos::GroupMemberModel& m) const {
  return ::zelbim::group::api::CheckGroupMemberRetPwd(m);
}

}  // namespace

std::shared_ptr<const GroupNode> LiveNode() {
  // Lives for the process: tasks may still use it while it exits.
  static const auto* const node = new std::shared_ptr<const GroupNode>(std::make_shared<const Live>());
  return *node;
}

std::string generateNewPwd(std::string_view oldPwd) {
  std::string seed(oldPwd);
  if (seed.empty()) {
    auto r = Rand8();
    if (!r) {
      Log().Error("generate rand pwd err:{}", r.error().message());
      return "";
    }
    seed = *r + ::utils::Uint64ToBytesByBigEndian(static_cast<uint64_t>(LocalNanos()));
  }
  const int64_t t = LocalNanos();
  std::string text;
  for (int64_t i = 1; i <= 5; ++i) {
    const std::string key = crypto::Sha256(seed);
    auto r = Rand8();
    if (!r) {
      Log().Error("generate rand pwd err:{}", r.error().message());
      return "";
    }
    auto sealed = AesEncrypt(*r + ::utils::Uint64ToBytesByBigEndian(static_cast<uint64_t>(t + i)), key);
    text = sealed ? *sealed : std::string();
    seed = sealed ? text : key;
  }
  if (text.size() < 32) return "";
  return text.substr(0, 32);
}

::utils::Result<std::pair<std::string, std::string>> GenerateCurve25519KeyPar() {
  auto r = ::utils::Rand32Byte();
  if (!r) return ::utils::Fail(r.error());
  const crypto::Bytes32 pub = crypto::X25519PublicKey(*r);
  return std::pair{std::string(reinterpret_cast<const char*>(r->data()), r->size()),
                   std::string(reinterpret_cast<const char*>(pub.data()), pub.size())};
}

std::vector<GroupMember> goMemberListToBean(const std::vector<go_protos::GroupMember>& list) {
  std::vector<GroupMember> out;
  out.reserve(list.size());
  for (const auto& w : list) {
    GroupMember m;
    m.MemberId = w.GetMemberId();
    if (m.MemberId->size() > 40) m.MemberId = ::keystore::adapter::base58::Decode(*m.MemberId);
    m.CurPuk = w.CurPuk;
    m.MemberEdpuk = w.MemberEdpuk;
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<go_protos::GsModel> encryptAddGsBean(std::string_view newpwd, std::string_view oldpwd,
                                                   const std::vector<GroupMember>* memberlist) {
  if (memberlist == nullptr) return std::nullopt;
  auto pair = GenerateCurve25519KeyPar();
  if (!pair) {
    Log().Error("GenerateCurve25519KeyPar err: {}", pair.error().message());
    return std::nullopt;
  }
  const std::string toPuk = ::utils::HexEncode(pair->second);
  go_protos::GsModel model;
  for (const auto& m : *memberlist) {
    if (m.GetCurPuk().empty()) Log().Error("member curpuk is empty");
    auto puk = ::utils::HexDecode(m.GetCurPuk());
    if (!puk) {
      Log().Error("DecodeString decode err: {}", "encoding/hex: invalid byte");
      return std::nullopt;
    }
    const std::string shared = crypt::KeyExchange(pair->first, *puk);  // zero-fills to 32 bytes
    auto& e = model.Updates.emplace_back();
    e.UpdateGs = shared.empty() ? std::string() : crypt::Encrypt(shared, newpwd);
    e.Addr = rive2duraz::nodestore::address::B58String(m.GetMemberId());
    e.ToPuk = toPuk;
  }
  if (!oldpwd.empty()) {
    auto keep = AesEncrypt(newpwd, oldpwd);
    if (keep) {
      model.KeepGs = *keep;
    } else {
      Log().Error("encrypt err: {}", keep.error().message());
    }
  }
  return model;
}

GroupSecrets::GroupSecrets(std::shared_ptr<const GroupNode> node) : node_(std::move(node)) {}

std::string GroupSecrets::GroupPubKey() const {
  ::utils::MutexLock lock(pubMu_);
  return groupPubKey_;
}

bool GroupSecrets::InitGroupPubKey() {
  ::utils::MutexLock lock(pubMu_);
  return InitGroupPubKeyLocked();
}

bool GroupSecrets::InitGroupPubKeyLocked() {
  if (!groupPubKey_.empty()) return false;
  ::utils::ledis::DB* db = node_->Db();
  if (db == nullptr) {
    Log().Error("=============== InitGroupInfo db is not init");
    return false;
  }
  auto stored = db->Get(config::DBGroupPubKey);
  if (stored && *stored && !(*stored)->empty()) {
    Log().Error("=============== InitGroupInfo get pubkey from db");
    groupPubKey_ = **stored;
    return true;
  }
  Log().Info("=============== InitGroupInfo do not get pubkey from db");
  ::utils::Result<std::pair<std::string, std::string>> pair = ::utils::Fail(kErrInitGroupPubKey);
  for (int i = 0; i < 5 && !pair; ++i) pair = GenerateCurve25519KeyPar();
  if (!pair) {
    Log().Error("=============== InitGroupInfo GenerateCurve25519KeyPar err:{}", pair.error().message());
    return false;
  }
  if (auto st = db->Set(config::DBGroupPubKey, pair->second); !st) {
    Log().Error("=============== InitGroupInfo save err:{}", st.error().message());
    return false;
  }
  groupPubKey_ = pair->second;  // the private half is dropped here
  return true;
}

::utils::Result<std::string> GroupSecrets::StoreKey() {
  std::string pub;
  {
    // Concurrent first users wait here for the one pair that is made.
    ::utils::MutexLock lock(pubMu_);
    if (groupPubKey_.empty() && !InitGroupPubKeyLocked()) return ::utils::Fail(kErrInitGroupPubKey);
    pub = groupPubKey_;
  }
  auto key = node_->KeyExchange(pub);
  if (!key) return key;
  if (key->empty()) return ::utils::Fail(kErrStoreKeyEmpty);
  return key;
}

::utils::Status GroupSecrets::SaveAppVerGS(std::string_view gid, int64_t ver, std::string_view gs, bool isSaveMax) {
  if (gid.empty()) {
    Log().Error("=============== SaveAppVerGS gid is empty");
    return ::utils::Fail(kErrGidEmpty);
  }
  if (ver <= 0) {
    Log().Error("=============== SaveAppVerGS ver <= 0");
    return ::utils::Fail(kErrVerNotPositive);
  }
  if (gs.empty()) {
    Log().Error("=============== SaveAppVerGS gs is empty");
    return ::utils::Fail(kErrGsEmpty);
  }
  if (!node_->HasKeystore()) {
    Log().Error("=============== SaveAppVerGS base keystore is not init");
    return ::utils::Fail(kErrKeystoreNil);
  }
  if (node_->Db() == nullptr) {
    Log().Error("=============== SaveAppVerGS db is not init");
    return ::utils::Fail(kErrDbNotInit);
  }
  return SaveUnchecked(gid, ver, gs, isSaveMax);
}

::utils::Status GroupSecrets::SaveUnchecked(std::string_view gid, int64_t ver, std::string_view gs, bool isSaveMax) {
  auto key = StoreKey();
  if (!key) {
    if (key.error() != kErrInitGroupPubKey) Log().Error("=============== SaveAppVerGS save err:{}", key.error().message());
    return ::utils::Fail(key.error());
  }
  auto sealed = crypt::encryptCBC(gs, *key);
  ::utils::ledis::DB* db = node_->Db();
  if (sealed && db != nullptr) {
    if (auto set = db->HSet(SecretsKey(gid), VerField(ver), *sealed); !set) sealed = ::utils::Fail(set.error());
  } else if (sealed) {
    sealed = ::utils::Fail(kErrDbNotInit);
  }
  if (!sealed) {
    Log().Error("=============== SaveAppVerGS save to db err:{}", sealed.error().message());
    return ::utils::Fail(sealed.error());
  }
  {
    ::utils::MutexLock lock(cacheMu_);
    gsRecs_[CacheKey(gid, ver)] = std::string(gs);
  }
  if (isSaveMax) saveGroupCacheMaxVarGsDb(gid, ver);
  return {};
}

::utils::Result<std::string> GroupSecrets::GetAppVerGS(std::string_view gid, int64_t ver) {
  try {
    return GetAppVerGSUnguarded(gid, ver);
  } catch (...) {
    ::utils::PrintPanicStack(std::cout, [](std::string_view line) { Log().Error("{}", line); });
  }
  return ::utils::Fail(kErrLookupFault);
}

::utils::Result<std::string> GroupSecrets::GetAppVerGSUnguarded(std::string_view gid, int64_t ver) {
  if (gid.empty()) return ::utils::Fail(kErrGroupIdEmpty);
  if (ver <= 0) return ::utils::Fail(kErrInputVerNotPositive);
  if (!node_->HasKeystore()) {
    Log().Error("=============== GetAppVerGS base keystore is not init");
    return ::utils::Fail(kErrKeystoreNil);
  }
  ::utils::ledis::DB* db = node_->Db();
  if (db == nullptr) {
    Log().Error("=============== GetAppVerGS db is not init");
    return ::utils::Fail(kErrDbNotInit);
  }
  {
    ::utils::MutexLock lock(cacheMu_);
    if (auto it = gsRecs_.find(CacheKey(gid, ver)); it != gsRecs_.end()) return it->second;
  }
  auto value = db->HGet(SecretsKey(gid), VerField(ver));
  if (!value) {
    Log().Error("=============== GetAppVerGS get value from db err:{}", value.error().message());
    return ::utils::Fail(value.error());
  }
  if (!*value || (*value)->empty()) {
    Log().Error("=============== GetAppVerGS get value from db is empty");
    return ::utils::Fail(kErrDbValueEmpty);
  }
  auto key = StoreKey();
  if (!key) {
    if (key.error() != kErrInitGroupPubKey) Log().Error("=============== GetAppVerGS {}", key.error().message());
    return ::utils::Fail(key.error());
  }
  auto gs = crypt::decryptCBC(**value, *key);
  if (!gs) {
    Log().Error("=============== GetAppVerGS {}", gs.error().message());
    return ::utils::Fail(gs.error());
  }
  if (gs->empty()) {
    Log().Error("=============== GetAppVerGS get pwd is empty");
    return ::utils::Fail(kErrPwdEmpty);
  }
  ::utils::MutexLock lock(cacheMu_);
  gsRecs_[CacheKey(gid, ver)] = *gs;
  return *gs;
}

// Reads the stored highest version; the caller holds the group's lock.
int64_t GroupSecrets::ReadMaxLocked(std::string_view gid, ::utils::ledis::DB* db) {
  {
    ::utils::MutexLock lock(cacheMu_);
    if (auto it = maxVer_.find(std::string(gid)); it != maxVer_.end()) return it->second;
  }
  auto value = db->Get(MaxVerKey(gid));
  if (!value) {
    Log().Error("get group gs max ver err: {}", value.error().message());
    return -1;
  }
  const int64_t v = *value ? ::utils::BytesToInt64(**value) : 0;  // shorter than 8 bytes reads as 0
  ::utils::MutexLock lock(cacheMu_);
  maxVer_[std::string(gid)] = v;
  return v;
}

void GroupSecrets::saveGroupCacheMaxVarGsDb(std::string_view gid, int64_t ver) {
  if (ver <= 0) {
    Log().Error("=============== saveGroupCacheMaxVarGsDb ver <= 0");
    return;
  }
  ::utils::ledis::DB* db = node_->Db();
  if (db == nullptr) {
    Log().Error("=============== saveGroupCacheMaxVarGsDb db is not init");
    return;
  }
  std::lock_guard group(groupLocks_.Lock(gid), std::adopt_lock);
  // The stored value counts too, so a restart never lets the version drop.
  const int64_t cur = ReadMaxLocked(gid, db);
  if (cur < 0) return;
  if (cur > 0 && ver < cur) {
    Log().Error("set group gs max, curVer: {}, input:{}", cur, ver);
    return;
  }
  if (auto st = db->Set(MaxVerKey(gid), ::utils::Int64ToBytes(ver)); !st) {
    Log().Error("set group gs max ver err: {}", st.error().message());
    return;
  }
  ::utils::MutexLock lock(cacheMu_);
  maxVer_[std::string(gid)] = ver;
}

int64_t GroupSecrets::getGroupChacheMaxVerGsDB(std::string_view gid) {
  {
    ::utils::MutexLock lock(cacheMu_);
    if (auto it = maxVer_.find(std::string(gid)); it != maxVer_.end()) return it->second;
  }
  ::utils::ledis::DB* db = node_->Db();
  if (db == nullptr) {
    Log().Error("=============== getGroupChacheMaxVerGsDB db is not init");
    return 0;
  }
  std::lock_guard group(groupLocks_.Lock(gid), std::adopt_lock);
  const int64_t v = ReadMaxLocked(gid, db);
  return v < 0 ? 0 : v;
}

::utils::Result<std::string> GroupSecrets::NextSecret(std::string_view gid, int64_t v, std::string_view old) {
  std::lock_guard group(groupLocks_.Lock(gid), std::adopt_lock);
  if (auto held = GetAppVerGS(gid, v + 1); held) return held;
  std::string pwd = generateNewPwd(old);
  if (auto st = SaveAppVerGS(gid, v + 1, pwd, false); !st) return ::utils::Fail(st.error());
  return pwd;
}

::utils::Status GroupSecrets::SaveUnlessHeld(std::string_view gid, int64_t ver, std::string_view gs) {
  {
    // Any group message may carry a record: a version the node holds keeps
    // its secret, so the check and the save are one step per group.
    std::lock_guard group(groupLocks_.Lock(gid), std::adopt_lock);
    if (ver > 0 && GetAppVerGS(gid, ver)) return {};
    if (auto st = SaveAppVerGS(gid, ver, gs, false); !st) return st;
  }
  saveGroupCacheMaxVarGsDb(gid, ver);  // takes the group's lock itself
  return {};
}

bool GroupSecrets::decryptAddGs(const go_protos::GsModel* p, std::string_view gid) {
  if (p == nullptr) return false;
  auto own = OwnB58(*node_);
  if (!own) {
    Log().Error("KeyExchange err: {}", own.error().message());
    return false;
  }
  const go_protos::GsMember* entry = nullptr;
  for (const auto& u : p->Updates) {
    if (u.Addr == *own) {
      entry = &u;
      break;
    }
  }
  const int64_t ver = p->Ver;
  if (entry != nullptr) {
    auto toPuk = ::utils::HexDecode(entry->ToPuk);
    auto key = toPuk ? node_->KeyExchange(*toPuk) : ::utils::Result<std::string>(::utils::Fail(kErrHexByte));
    if (key && key->empty()) key = ::utils::Fail(kErrStoreKeyEmpty);
    if (!key) {
      Log().Error("KeyExchange err: {}", key.error().message());
      return false;
    }
    auto secret = crypt::decryptCBC(entry->UpdateGs, *key);
    if (!secret) {
      Log().Error("decrypt err: {}", secret.error().message());
      return false;
    }
    if (auto st = SaveUnlessHeld(gid, ver, *secret); !st) {
      Log().Error("save SaveAppVerGS err: {}", st.error().message());
      return false;
    }
    return true;
  }
  if (ver == 1) {
    Log().Error("========q ver ===1 ");
    return true;
  }
  auto prev = GetAppVerGS(gid, ver - 1);
  if (!prev) {
    Log().Error("GetAppVerGS err: {}", prev.error().message());
    return false;
  }
  if (p->KeepGs.empty()) return true;
  auto secret = AesDecrypt(p->KeepGs, *prev);
  if (!secret) return false;
  (void)SaveUnlessHeld(gid, ver, *secret);
  return true;
}

void GroupSecrets::checkMemberPwd(std::string_view gid, int64_t ver, const go_protos::GsModel* p) {
  if (ver == 1) {
    (void)decryptAddGs(p, gid);
    return;
  }
  if (ver < 1) return;
  auto cur = GetAppVerGS(gid, ver);
  if (!cur) {
    Log().Error("GetAppVerGS(gid, ver) {}", cur.error().message());
    (void)decryptAddGs(p, gid);
    return;
  }
  auto id = node_->Identity();
  if (!id) {
    Log().Error("CheckGroupMemberRetPwd is error {}", id.error().message());
    return;
  }
  go_protos::GroupMemberModel req;
  req.GId = ::keystore::adapter::base58::Decode(gid);
  req.OPwdHash = crypto::Sha256(*cur);  // the raw digest, as the service compares it
  req.NewVer = ver + 1;
  req.DelCurPubKeys.push_back(::utils::HexEncode(id->EPuk));
  req.From = id->Id;
  auto resp = node_->CheckGroupMemberRetPwd(req);
  if (!resp) {
    Log().Error("CheckGroupMemberRetPwd is error {}", resp.error().message());
    return;
  }
  go_protos::GroupPwdModel answer;
  if (auto st = answer.Unmarshal(resp->GetBody()); !st) {
    Log().Error("CheckGroupMemberRetPwd Unmarshal error {}", st.error().message());
    return;
  }
  auto toPuk = ::utils::HexDecode(answer.ToPuk);
  if (!toPuk) return;
  auto key = node_->KeyExchange(*toPuk);
  if (!key || key->empty()) return;
  auto x = crypt::decryptCBC(answer.NewPwd, *key);
  if (!x) return;
  auto next = AesDecrypt(*x, *cur);
  if (!next) {
    Log().Error("CheckGroupMemberRetPwd AesDec error {}", next.error().message());
    return;
  }
  if (auto st = SaveAppVerGS(gid, ver + 1, *next, false); !st) {
    Log().Error("CheckGroupMemberRetPwd SaveAppVerGS error {}", st.error().message());
  }
}

GroupSecrets& NodeGroupSecrets() {
  static auto* const secrets = new GroupSecrets(LiveNode());  // lives for the process
  return *secrets;
}

}  // namespace zelbsdk::module::im
