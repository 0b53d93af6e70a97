#include "zelbim/protos/envelope_sign.h"

#include "utils/json_log.h"
#include "zelbim/protos/internal/net_keys.h"

namespace go_protos {

keystore::v2::config::CodeResult<keystore::v1::crypto::Ed25519Keys> internal::UnlockNetKeys(const NetKeySource& keys,
                                                                                           std::string_view pwd) {
  auto pair = keys.GetNetAddrKeyPair(pwd);
  if (!pair) utils::StdLog().Println(pair.error().String());
  return pair;
}

namespace {

namespace crypto = keystore::v1::crypto;
namespace config = keystore::v2::config;

constexpr size_t kPublicKeySize = 32;

template <typename R>
utils::Status SignBodyOf(R& rec, std::string_view private_key64) {
  if (private_key64.size() != crypto::kEd25519PrivateKeySize) return std::unexpected(kErrPrivateKeySize);
  auto sig = crypto::Ed25519Sign(private_key64, rec.GetBody());
  if (!sig) return std::unexpected(sig.error());
  rec.Sign = std::move(*sig);
  return {};
}

template <typename R>
config::CodeStatus DoSignOf(R& rec, const NetKeySource& keys, std::string_view pwd) {
  auto pair = internal::UnlockNetKeys(keys, pwd);
  if (!pair) return std::unexpected(pair.error());
  if (auto st = SignBodyOf(rec, pair->private_key); !st) return config::FailSys(st.error().message());
  return {};
}

template <typename R>
bool VerifyOf(const R& rec) {
  if (rec.GetEDPuk().size() != kPublicKeySize) return false;
  if (rec.GetSign().size() != crypto::kEd25519SignatureSize) return false;
  return crypto::Ed25519Verify(rec.GetEDPuk(), rec.GetBody(), rec.GetSign());
}

template <typename R>
utils::Status SetProtoBodyOf(R& rec, const protort::Message* record) {
  if (record == nullptr) {
    rec.Body = std::string();
    return std::unexpected(kErrMarshalNil);
  }
  rec.Body = record->Marshal();
  return {};
}

}  // namespace

config::CodeResult<crypto::Ed25519Keys> KeystoreNetKeys::GetNetAddrKeyPair(std::string_view pwd) const {
  auto kp = ks_.GetNetAddrKeyPair(pwd);
  if (!kp) return std::unexpected(kp.error());
  return crypto::Ed25519Keys{std::move(kp->puk), std::move(kp->prk)};
}

utils::Status SignBody(NewUserMessageBase& env, std::string_view k) { return SignBodyOf(env, k); }
utils::Status SignBody(ChamberData& chamber, std::string_view k) { return SignBodyOf(chamber, k); }

config::CodeStatus DoSign(NewUserMessageBase& env, const NetKeySource& keys, std::string_view pwd) {
  return DoSignOf(env, keys, pwd);
}
config::CodeStatus DoSign(ChamberData& chamber, const NetKeySource& keys, std::string_view pwd) {
  return DoSignOf(chamber, keys, pwd);
}

bool VerifySign(const NewUserMessageBase& env) { return VerifyOf(env); }
bool VerifySign(const ChamberData& chamber) { return VerifyOf(chamber); }

utils::Status SetProtoBody(NewUserMessageBase& env, const protort::Message* r) { return SetProtoBodyOf(env, r); }
utils::Status SetProtoBody(ChamberData& chamber, const protort::Message* r) { return SetProtoBodyOf(chamber, r); }

utils::Status GetBodyStruct(const NewUserMessageBase& env, protort::Message& r) {
  return protort::Unmarshal(env.GetBody(), r);
}
utils::Status GetBodyStruct(const ChamberData& chamber, protort::Message& r) {
  return protort::Unmarshal(chamber.GetBody(), r);
}

}  // namespace go_protos
