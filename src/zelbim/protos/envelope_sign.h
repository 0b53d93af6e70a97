// Signing of the envelope NewUserMessageBase and of ChamberData: an Ed25519
// signature over exactly the `body` bytes, made with the node's network key.
// Who the signer is (its key against From or an owner) is checked by the
// handlers that act on a record; these helpers expose key and covered bytes.
//
// Free functions on caller-owned records: no shared state, safe from any
// thread as long as each record has one user.
#pragma once

#include <string>
#include <string_view>

#include "keystore/v1/crypto/curve25519.h"
#include "keystore/v2/config/error_record.h"
#include "keystore/v2/keystore.h"
#include "protort/message.h"
#include "utils/error.h"
#include "zelbim/protos/usermessage.pb.h"

namespace go_protos {

inline const utils::Error& kErrPrivateKeySize = ::utils::ErrorConstant("ed25519: private key is not 64 bytes");
inline const utils::Error& kErrMarshalNil = ::utils::ErrorConstant("proto: Marshal called with nil");

// The part of the key store the signers need: the network-address key pair,
// unlocked with the password (40005 for a wrong one, 40011 without one).
class NetKeySource {
 public:
  virtual ~NetKeySource() = default;
  virtual keystore::v2::config::CodeResult<keystore::v1::crypto::Ed25519Keys> GetNetAddrKeyPair(
      std::string_view pwd) const = 0;
};

// The network key of a key store ("wallet.bin"); the key store locks itself.
class KeystoreNetKeys final : public NetKeySource {
 public:
  explicit KeystoreNetKeys(const keystore::v2::Keystore& ks) : ks_(ks) {}
  keystore::v2::config::CodeResult<keystore::v1::crypto::Ed25519Keys> GetNetAddrKeyPair(
      std::string_view pwd) const override;

 private:
  const keystore::v2::Keystore& ks_;
};

// Signs `body` with a plain 64-byte private key (seed then public key);
// Sign is left as it was when the key has another length.
utils::Status SignBody(NewUserMessageBase& env, std::string_view private_key64);
utils::Status SignBody(ChamberData& chamber, std::string_view private_key64);

// Signs with the key store's network key. A key-store failure is logged as
// its record's text and returned unchanged; Sign is then left as it was.
keystore::v2::config::CodeStatus DoSign(NewUserMessageBase& env, const NetKeySource& keys,
                                        std::string_view pwd);
keystore::v2::config::CodeStatus DoSign(ChamberData& chamber, const NetKeySource& keys,
                                        std::string_view pwd);

// True when Sign is a valid signature by the 32-byte EDPuk over body;
// false for every malformed input.
bool VerifySign(const NewUserMessageBase& env);
bool VerifySign(const ChamberData& chamber);

// body = the record's encoding (empty for an all-zero record). An absent
// record empties body and fails.
utils::Status SetProtoBody(NewUserMessageBase& env, const protort::Message* record);
utils::Status SetProtoBody(ChamberData& chamber, const protort::Message* record);

// Resets `record` and decodes body into it.
utils::Status GetBodyStruct(const NewUserMessageBase& env, protort::Message& record);
utils::Status GetBodyStruct(const ChamberData& chamber, protort::Message& record);

inline void SetBody(NewUserMessageBase& env, std::string body) { env.Body = std::move(body); }
inline void SetBody(ChamberData& chamber, std::string body) { chamber.Body = std::move(body); }

// From / To as address bytes, unchecked (the caller compares them with the
// address of EDPuk).
inline const std::string& GetFromAddr(const NewUserMessageBase& env) { return env.GetFrom(); }
inline const std::string& GetToAddr(const NewUserMessageBase& env) { return env.GetTo(); }

// The bytes of the node id text, not Base58-decoded.
inline std::string GetFromAddr(const NodeMachineByVersion& m) { return m.GetNodeId(); }

}  // namespace go_protos
