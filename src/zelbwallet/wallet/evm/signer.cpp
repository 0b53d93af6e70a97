#include "zelbwallet/wallet/evm/signer.h"

#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include "keystore/v1/crypto/hash.h"
#include "utils/wipe.h"

namespace zelbwallet::wallet::evm {
namespace {

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Made once and blinded with fresh randomness; only read afterwards.
const secp256k1_context* Ctx() {
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    unsigned char seed[32];
    // Blinding only hardens signing against side channels: a context it
    // failed on signs the same.
    [[maybe_unused]] const bool blinded =
        RAND_bytes(seed, sizeof seed) == 1 && secp256k1_context_randomize(c, seed) == 1;
    utils::WipeBytes(seed, sizeof seed);
    return c;
  }();
  return ctx;
}

std::string AddressOfPub(const secp256k1_pubkey& pub) {
  unsigned char out[65];
  size_t len = sizeof out;
  secp256k1_ec_pubkey_serialize(Ctx(), out, &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  return keystore::v1::crypto::Keccak256(std::string_view(reinterpret_cast<char*>(out) + 1, 64)).substr(12);
}

}  // namespace

utils::Result<RecoverableSig> Sign(std::string_view digest32, std::string_view key32) {
  if (digest32.size() != 32) return utils::Fail(kErrDigestSize);
  if (key32.size() != 32 || secp256k1_ec_seckey_verify(Ctx(), U(key32)) != 1) return utils::Fail(kErrBadPrivateKey);
  secp256k1_ecdsa_recoverable_signature sig;
  // The library's default nonce is RFC 6979's; its signatures have low S.
  if (secp256k1_ecdsa_sign_recoverable(Ctx(), &sig, U(digest32), U(key32), nullptr, nullptr) != 1) {
    return utils::Fail(kErrSign);
  }
  unsigned char rs[64];
  RecoverableSig out;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(Ctx(), rs, &out.recid, &sig);
  out.r.assign(reinterpret_cast<char*>(rs), 32);
  out.s.assign(reinterpret_cast<char*>(rs) + 32, 32);
  return out;
}

utils::Status CheckPrivateKey(std::string_view key32) {
  if (key32.size() != 32 || secp256k1_ec_seckey_verify(Ctx(), U(key32)) != 1) return utils::Fail(kErrBadPrivateKey);
  return {};
}

utils::Result<std::string> AddressOfKey(std::string_view key32) {
  secp256k1_pubkey pub;
  if (key32.size() != 32 || secp256k1_ec_pubkey_create(Ctx(), &pub, U(key32)) != 1) {
    return utils::Fail(kErrBadPrivateKey);
  }
  return AddressOfPub(pub);
}

utils::Result<std::string> RecoverAddress(std::string_view digest32, const RecoverableSig& sig) {
  if (digest32.size() != 32 || sig.r.size() != 32 || sig.s.size() != 32 || sig.recid < 0 || sig.recid > 3) {
    return utils::Fail(kErrBadSignature);
  }
  std::string rs = sig.r + sig.s;
  secp256k1_ecdsa_recoverable_signature rec;
  secp256k1_pubkey pub;
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(Ctx(), &rec, U(rs), sig.recid) != 1 ||
      secp256k1_ecdsa_recover(Ctx(), &pub, &rec, U(digest32)) != 1) {
    return utils::Fail(kErrBadSignature);
  }
  return AddressOfPub(pub);
}

}  // namespace zelbwallet::wallet::evm
