#include "zelbim/protos/group_sign.h"

#include "keystore/v1/crypto/curve25519.h"
#include "zelbim/protos/internal/net_keys.h"

namespace go_protos {
namespace {

namespace crypto = keystore::v1::crypto;
namespace config = keystore::v2::config;

utils::Result<std::string> SignBytes(const GroupSignKeys& keys, std::string_view bytes) {
  if (keys.public_key.size() != 32 || keys.private_key.size() != crypto::kEd25519PrivateKeySize ||
      keys.private_key.substr(32) != keys.public_key) {
    return std::unexpected(kErrGroupSignKey);
  }
  return crypto::Ed25519Sign(keys.private_key, bytes);
}

// The key-pair signers already leave the record unchanged on failure.
template <typename R>
config::CodeStatus SignFromStore(R& rec, const NetKeySource& keys, std::string_view pwd,
                                 utils::Status (*sign)(R&, const GroupSignKeys&)) {
  auto pair = internal::UnlockNetKeys(keys, pwd);
  if (!pair) return std::unexpected(pair.error());
  if (auto st = sign(rec, GroupSignKeys{pair->public_key, pair->private_key}); !st) {
    return config::FailSys(st.error().message());
  }
  return {};
}

}  // namespace

std::string GroupInfoSignedBytes(const GroupInfo& info) {
  GroupInfo s = info;
  s.Sign.reset();
  s.IsOpenJoin = 0;
  s.TalkConfigMember.clear();
  s.TalkBannedMember.clear();
  s.XXX_unrecognized.reset();
  // The settings the signer's model holds: the eleven values only, so any
  // unknown bytes of the settings are not signed either.
  const GroupConfig& from = protort::Or(info.GroupConfig.get());
  GroupConfig& c = s.GroupConfig.Emplace();
  c.IsRename = from.IsRename;
  c.IsAstrict = from.IsAstrict;
  c.IsAllChat = from.IsAllChat;
  c.IsQrAllow = from.IsQrAllow;
  c.IsApplied = from.IsApplied;
  c.Num = from.Num;
  c.AdminNum = from.AdminNum;
  c.MbrChat = from.MbrChat;
  c.GroupId = from.GroupId;
  c.Version = from.Version;
  c.LimitsOfAuthority = from.LimitsOfAuthority;
  return s.Marshal();
}

utils::Status SignGroupInfo(GroupInfo& info, const GroupSignKeys& keys) {
  GroupInfo signing = info;
  signing.Edpuk = keys.public_key;
  auto sig = SignBytes(keys, GroupInfoSignedBytes(signing));
  if (!sig) return std::unexpected(sig.error());
  info.Edpuk = keys.public_key;
  info.Sign = std::move(*sig);
  return {};
}

config::CodeStatus SignGroupInfo(GroupInfo& info, const NetKeySource& keys, std::string_view pwd) {
  return SignFromStore<GroupInfo>(info, keys, pwd, &SignGroupInfo);
}

bool VerifyGroupInfo(const GroupInfo& info) {
  const std::string& pub = info.GetEdpuk();
  const std::string& sig = info.GetSign();
  if (sig.empty() || pub.size() != 32) return false;
  return crypto::Ed25519Verify(pub, GroupInfoSignedBytes(info), sig);
}

std::string GroupMemberListReqSignedBytes(const GroupMemberListReq& req) {
  GroupMemberListReq s = req;
  s.Sign.clear();
  return s.Marshal();
}

utils::Status SignGroupMemberListReq(GroupMemberListReq& req, const GroupSignKeys& keys) {
  GroupMemberListReq signing = req;
  signing.EdPuk = keys.public_key;
  auto sig = SignBytes(keys, GroupMemberListReqSignedBytes(signing));
  if (!sig) return std::unexpected(sig.error());
  req.EdPuk = keys.public_key;
  req.Sign = std::move(*sig);
  return {};
}

config::CodeStatus SignGroupMemberListReq(GroupMemberListReq& req, const NetKeySource& keys, std::string_view pwd) {
  return SignFromStore<GroupMemberListReq>(req, keys, pwd, &SignGroupMemberListReq);
}

bool VerifyGroupMemberListReq(const GroupMemberListReq& req) {
  if (req.GetEdPuk().size() != 32 || req.GetSign().size() != crypto::kEd25519SignatureSize) return false;
  return crypto::Ed25519Verify(req.GetEdPuk(), GroupMemberListReqSignedBytes(req), req.GetSign());
}

}  // namespace go_protos
