#include "keystore/v1/crypto/secp256k1_keys.h"

#include <openssl/bn.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>

#include <memory>

namespace keystore::v1::crypto {
namespace {

const secp256k1_context* Ctx() {
  static const secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return ctx;
}

constexpr uint8_t kOrder[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                                0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

std::string Serialize(const secp256k1_pubkey& pk, bool compressed) {
  unsigned char out[65];
  size_t len = sizeof out;
  secp256k1_ec_pubkey_serialize(Ctx(), out, &len, &pk, compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
  return std::string(reinterpret_cast<char*>(out), len);
}

utils::Result<secp256k1_pubkey> Parse(std::string_view public_key) {
  secp256k1_pubkey pk;
  if ((public_key.size() != 33 && public_key.size() != 65) ||
      secp256k1_ec_pubkey_parse(Ctx(), &pk, reinterpret_cast<const unsigned char*>(public_key.data()),
                                public_key.size()) != 1) {
    return utils::Fail(kErrMalformedPublicKeyPoint);
  }
  return pk;
}

}  // namespace

Bytes32 ReduceModOrder(std::string_view key) {
  std::unique_ptr<BIGNUM, BnFree> k(BN_bin2bn(reinterpret_cast<const unsigned char*>(key.data()),
                                              static_cast<int>(key.size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> n(BN_bin2bn(kOrder, sizeof kOrder, nullptr));
  std::unique_ptr<BIGNUM, BnFree> r(BN_new());
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bytes32 out{};
  if (!k || !n || !r || !ctx || BN_nnmod(r.get(), k.get(), n.get(), ctx.get()) != 1) return out;
  BN_bn2binpad(r.get(), out.data(), static_cast<int>(out.size()));
  return out;
}

utils::Status CheckPrivateKeyStrict(std::string_view key) {
  if (key.size() != 32) return utils::Fail("invalid private key: length " + std::to_string(key.size()) + ", want 32");
  if (secp256k1_ec_seckey_verify(Ctx(), reinterpret_cast<const unsigned char*>(key.data())) != 1) {
    return utils::Fail(kErrPrivateKeyRange);
  }
  return {};
}

utils::Result<std::string> PublicKeyOf(std::string_view private_key, bool compressed) {
  if (auto st = CheckPrivateKeyStrict(private_key); !st) return utils::Fail(st.error());
  secp256k1_pubkey pk;
  if (secp256k1_ec_pubkey_create(Ctx(), &pk, reinterpret_cast<const unsigned char*>(private_key.data())) != 1) {
    return utils::Fail(kErrInvalidPrivateKey);
  }
  return Serialize(pk, compressed);
}

utils::Result<std::string> ReencodePublicKey(std::string_view public_key, bool compressed) {
  auto pk = Parse(public_key);
  if (!pk) return utils::Fail(pk.error());
  return Serialize(*pk, compressed);
}

utils::Result<Bytes32> PrivateKeyTweakAdd(const Bytes32& key, const Bytes32& tweak) {
  Bytes32 out = key;
  if (secp256k1_ec_seckey_tweak_add(Ctx(), out.data(), tweak.data()) != 1) {
    return utils::Fail(kErrChildTweak);
  }
  return out;
}

utils::Result<Bytes32> XOnlyPublicKey(std::string_view public_key) {
  auto pk = Parse(public_key);
  if (!pk) return utils::Fail(pk.error());
  secp256k1_xonly_pubkey x;
  Bytes32 out{};
  if (secp256k1_xonly_pubkey_from_pubkey(Ctx(), &x, nullptr, &*pk) != 1 ||
      secp256k1_xonly_pubkey_serialize(Ctx(), out.data(), &x) != 1) {
    return utils::Fail(kErrMalformedPublicKey);
  }
  return out;
}

utils::Result<Bytes32> XOnlyTweakAdd(const Bytes32& xonly, const Bytes32& tweak) {
  secp256k1_xonly_pubkey x;
  if (secp256k1_xonly_pubkey_parse(Ctx(), &x, xonly.data()) != 1) return utils::Fail(kErrMalformedXOnlyKey);
  secp256k1_pubkey q;
  // The library fails both for a tweak not below n and for the point at
  // infinity; callers reduce the tweak first, so only the latter remains.
  if (secp256k1_xonly_pubkey_tweak_add(Ctx(), &q, &x, tweak.data()) != 1) return utils::Fail(kErrTweakInfinity);
  secp256k1_xonly_pubkey qx;
  Bytes32 out{};
  if (secp256k1_xonly_pubkey_from_pubkey(Ctx(), &qx, nullptr, &q) != 1 ||
      secp256k1_xonly_pubkey_serialize(Ctx(), out.data(), &qx) != 1) {
    return utils::Fail(kErrTweakInfinity);
  }
  return out;
}

}  // namespace keystore::v1::crypto
