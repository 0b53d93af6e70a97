// Ed25519 signatures of the group profile (GroupInfo) and of the member-list
// page request (GroupMemberListReq), over the exact bytes peers sign.
//
// Pure functions on caller-owned records, safe from any thread; the key-store
// overloads are as safe as the key source (KeystoreNetKeys locks its store).
#pragma once

#include <string>
#include <string_view>

#include "keystore/v2/config/error_record.h"
#include "utils/error.h"
#include "zelbim/protos/envelope_sign.h"
#include "zelbim/protos/group_info.pb.h"

namespace go_protos {

// A plain Ed25519 key pair: 32-byte public key, 64-byte private key (seed
// then public key).
struct GroupSignKeys {
  std::string public_key;
  std::string private_key;
};

inline const utils::Error& kErrGroupSignKey = ::utils::ErrorConstant("group sign: the key pair is not an Ed25519 key pair");

// The bytes a profile's signature covers: the profile with sign empty, the
// settings always present (all zero when it has none), and without
// is_open_join, the two talk lists and unknown fields, which peers drop
// before signing.
std::string GroupInfoSignedBytes(const GroupInfo& info);
// Sets edpuk to the public key and sign to the signature of the signed form.
utils::Status SignGroupInfo(GroupInfo& info, const GroupSignKeys& keys);
// The same with the key store's network key unlocked by pwd. A key-store
// failure (40005 for a wrong password) is returned unchanged and leaves the
// profile as it was.
keystore::v2::config::CodeStatus SignGroupInfo(GroupInfo& info, const NetKeySource& keys, std::string_view pwd);
// False for an empty sign, an edpuk that is not 32 bytes, or a signature
// that does not hold over the signed form.
bool VerifyGroupInfo(const GroupInfo& info);

// The request re-encoded with sign empty: fields in ascending number, zero
// values left out, retained unknown fields after them.
std::string GroupMemberListReqSignedBytes(const GroupMemberListReq& req);
// Sets EdPuk to the public key and sign to the 64 signature bytes.
utils::Status SignGroupMemberListReq(GroupMemberListReq& req, const GroupSignKeys& keys);
// The same with the key store's network key unlocked by pwd; failures as
// for the profile.
keystore::v2::config::CodeStatus SignGroupMemberListReq(GroupMemberListReq& req, const NetKeySource& keys,
                                                        std::string_view pwd);
// False for an EdPuk that is not 32 bytes, a sign that is not 64 bytes, or a
// signature that does not hold.
bool VerifyGroupMemberListReq(const GroupMemberListReq& req);

}  // namespace go_protos
