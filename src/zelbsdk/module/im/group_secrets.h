// Group secrets: the per-group text keys of group messages, numbered by
// version. New secrets are made here, handed to the members inside the
// distribution record `GsModel`, taken in from received records and renewal
// answers, and kept in the local client store encrypted under a store key
// that only the node's key-agreement key can rebuild.
//
// `GroupSecrets` is safe to share between threads: its caches are locked,
// the store key pair is made at most once per store, and a group's highest
// version is compared and raised as one step per group.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rive2duraz/nodestore/idinfo.h"
#include "utils/error.h"
#include "utils/key_locker.h"
#include "utils/ledis/ledis.h"
#include "utils/thread_annotations.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/group_info.pb.h"
#include "zelbim/protos/usermessage.pb.h"
#include "zelbim/tools/aes.h"

namespace zelbsdk::module::im {

// Secrets travel under the messaging tools' text cipher: AES-256-CBC with a
// random IV in front, standard Base64, PKCS#7 checked whole.
using ::zelbim::tools::AesDecrypt;
using ::zelbim::tools::AesEncrypt;
using ::zelbim::tools::PKCS7Padding;
using ::zelbim::tools::PKCS7UnPadding;

inline const ::utils::Error kErrGidEmpty{"gid is empty"};
inline const ::utils::Error kErrVerNotPositive{"ver <= 0"};
inline const ::utils::Error kErrGsEmpty{"gs len is 0"};
inline const ::utils::Error kErrGroupIdEmpty{"group id is empty"};
inline const ::utils::Error kErrInputVerNotPositive{"input version <= 0"};
inline const ::utils::Error kErrKeystoreNil{"keystore is nil"};
inline const ::utils::Error kErrDbNotInit{"db is not init"};
inline const ::utils::Error kErrInitGroupPubKey{"init group pub key failed"};
inline const ::utils::Error kErrDbValueEmpty{"get value from db is empty"};
inline const ::utils::Error kErrPwdEmpty{"get pwd is empty"};
// The store key came out empty (a low-order store public key).
inline const ::utils::Error kErrStoreKeyEmpty{"group store key is empty"};
// A fault inside the lookup; never an empty secret passed off as found.
inline const ::utils::Error kErrLookupFault{"group secret lookup failed"};
// A node side without a renewal request (test stand-ins).
inline const ::utils::Error kErrNoRenewalSender{"group secret renewal request not available"};
inline const ::utils::Error kErrHexByte{"encoding/hex: invalid byte"};

// Store keys.
inline constexpr std::string_view kGroupSecretsPrefix = "db_gs";
inline constexpr std::string_view kGroupMaxVerPrefix = "gid_max_ver_";

// What the group layer needs of the node: the local client store, the key
// store (key agreement, signing, the own identity) and the renewal request
// (messaging request 23009). A locally held identity other than the node's
// own is one more implementation.
class GroupNode {
 public:
  virtual ~GroupNode() = default;
  // The local client store; null when it is not open.
  virtual ::utils::ledis::DB* Db() const = 0;
  virtual bool HasKeystore() const = 0;
  // X25519 of the node's key-agreement key and the peer key.
  virtual ::utils::Result<std::string> KeyExchange(std::string_view peerKey) const = 0;
  // The node's own identity: address, Ed25519 network key and X25519 key.
  virtual ::utils::Result<rive2duraz::nodestore::IdInfo> Identity() const = 0;
  // Ed25519 signature with the network key.
  virtual ::utils::Result<std::string> Sign(std::string_view data) const = 0;
  virtual ::utils::Result<go_protos::RespBase> CheckGroupMemberRetPwd(const go_protos::GroupMemberModel& m) const = 0;
};

// The node itself: the SDK's local store, `KStore` at its in-use index with
// `ImPassWord`, and the messaging request API for the renewal.
std::shared_ptr<const GroupNode> LiveNode();

// A new secret: 32 characters of the standard Base64 alphabet (empty when
// the random source fails). oldPwd, when given, seeds the derivation.
std::string generateNewPwd(std::string_view oldPwd);

// A fresh X25519 pair: (private key, public key), 32 bytes each.
::utils::Result<std::pair<std::string, std::string>> GenerateCurve25519KeyPar();

// A member as the distribution record takes it: MemberId the raw address,
// CurPuk the hex text of the member's X25519 public key.
using GroupMember = go_protos::GroupMember;

// Wire members to the list encryptAddGsBean takes (MemberId, CurPuk and
// MemberEdpuk only): a member_id longer than 40 bytes is Base58 text and is
// decoded.
std::vector<GroupMember> goMemberListToBean(const std::vector<go_protos::GroupMember>& list);

// The distribution record of newpwd for the members, with `Ver` 0 (the caller
// sets it); KeepGs holds newpwd under oldpwd when oldpwd is given. None for
// an absent list or a member key that is not hex.
std::optional<go_protos::GsModel> encryptAddGsBean(std::string_view newpwd, std::string_view oldpwd,
                                                   const std::vector<GroupMember>* memberlist);

class GroupSecrets {
 public:
  explicit GroupSecrets(std::shared_ptr<const GroupNode> node);

  // Stores the secret of a version, replacing what the version held. With
  // isSaveMax the group's highest version is raised to ver.
  ::utils::Status SaveAppVerGS(std::string_view gid, int64_t ver, std::string_view gs, bool isSaveMax);
  ::utils::Result<std::string> GetAppVerGS(std::string_view gid, int64_t ver);

  // Raises the stored highest version; never lowers it, also across restarts.
  void saveGroupCacheMaxVarGsDb(std::string_view gid, int64_t ver);
  // The highest stored version; 0 when none.
  int64_t getGroupChacheMaxVerGsDB(std::string_view gid);

  // The secret of version v + 1 for a move from v whose secret is old: the
  // stored one, else a new one stored without raising the highest version.
  // One step per group, so changes racing from one v hand out one secret.
  ::utils::Result<std::string> NextSecret(std::string_view gid, int64_t v, std::string_view old);

  // Takes in the node's copy of a distribution record. True when a secret
  // was taken in or nothing was needed. A version the node already holds is
  // never replaced: membership is the messaging service's to check, so a
  // record from any group message could otherwise swap a held secret.
  bool decryptAddGs(const go_protos::GsModel* p, std::string_view gid);

  // Renewal on a pushed group system message of version ver: asks the
  // service for ver + 1 and stores it without raising the highest version.
  void checkMemberPwd(std::string_view gid, int64_t ver, const go_protos::GsModel* p);

  // True when the store public key has just been loaded or made.
  bool InitGroupPubKey();
  // The store public key; empty before it was loaded or made.
  std::string GroupPubKey() const;

  const GroupNode& Node() const { return *node_; }

 private:
  ::utils::Result<std::string> StoreKey();
  ::utils::Result<std::string> GetAppVerGSUnguarded(std::string_view gid, int64_t ver);
  ::utils::Status SaveUnchecked(std::string_view gid, int64_t ver, std::string_view gs, bool isSaveMax);
  int64_t ReadMaxLocked(std::string_view gid, ::utils::ledis::DB* db);
  bool InitGroupPubKeyLocked() REQUIRES(pubMu_);
  // Stores a taken-in secret and raises the highest version, unless the
  // version already holds a secret.
  ::utils::Status SaveUnlessHeld(std::string_view gid, int64_t ver, std::string_view gs);

  std::shared_ptr<const GroupNode> node_;

  mutable ::utils::Mutex pubMu_;
  std::string groupPubKey_ GUARDED_BY(pubMu_);

  mutable ::utils::Mutex cacheMu_;
  std::unordered_map<std::string, std::string> gsRecs_ GUARDED_BY(cacheMu_);  // gid "_" ver -> secret
  std::unordered_map<std::string, int64_t> maxVer_ GUARDED_BY(cacheMu_);  // gid -> highest version

  // Serialises each group's read-compare-write of its highest version and
  // of a held version's secret; taken before cacheMu_.
  ::utils::KeyLocker groupLocks_{64};
};

// The node's group secrets (LiveNode), for the life of the process.
GroupSecrets& NodeGroupSecrets();

}  // namespace zelbsdk::module::im
