#include "zelbstorage/comm/cipher.h"

#include <openssl/sha.h>

#include <cstring>

#include "keystore/v1/crypto/aes_cbc.h"
#include "keystore/v1/crypto/curve25519.h"
#include "keystore/v1/crypto/hash.h"
#include "keystore/v2/keystore.h"
#include "utils/hash.h"
#include "utils/json_log.h"
#include "zelbstorage/areaspace/handles.h"
#include "zelbstorage/config/settings.h"

namespace zelbstorage::comm {

std::string ChunkIv(std::string_view ivText) { return keystore::v1::crypto::Sha256(ivText).substr(0, 16); }

namespace {

utils::Result<std::string> Iv() {
  if (config::ChunkIvText.empty()) return utils::Fail(kErrChunkIvUnset);
  return ChunkIv(config::ChunkIvText);
}

}  // namespace

utils::Result<std::string> Encrypt(std::string_view key, std::string_view text) {
  auto iv = Iv();
  auto r = iv ? keystore::v1::crypto::EncryptCBC(text, key, *iv) : utils::Result<std::string>(utils::Fail(iv.error()));
  if (!r) utils::StdLog().Println("encrypt error " + r.error().message());
  return r;
}

utils::Status EncryptInPlace(std::string_view key, std::string& text) {
  auto iv = Iv();
  auto r = iv ? keystore::v1::crypto::EncryptCBCInPlace(text, key, *iv) : utils::Status(utils::Fail(iv.error()));
  if (!r) utils::StdLog().Println("encrypt error " + r.error().message());
  return r;
}

utils::Result<std::string> Decrypt(std::string_view key, std::string_view text) {
  auto iv = Iv();
  auto r = iv ? keystore::v1::crypto::DecryptCBC(text, key, *iv) : utils::Result<std::string>(utils::Fail(iv.error()));
  if (!r) utils::StdLog().Println("decrypt error " + r.error().message());
  return r;
}

std::string HashSHA1(std::string_view bs) {
  std::string out(SHA_DIGEST_LENGTH, '\0');
  SHA1(reinterpret_cast<const unsigned char*>(bs.data()), bs.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

utils::Result<std::string> DecryptUserPwd(std::string_view cryptUserPwd, std::string_view userPwd) {
  if (cryptUserPwd.size() < config::UserPwdSubffixLen) return utils::Fail(kErrPasswordError);
  const std::string_view suffix = cryptUserPwd.substr(cryptUserPwd.size() - config::UserPwdSubffixLen);
  const std::string_view body = cryptUserPwd.substr(0, cryptUserPwd.size() - config::UserPwdSubffixLen);
  auto plain = Decrypt(HashSHA1(userPwd).substr(0, config::UserPwdShaLen), body);
  if (!plain) return plain;
  if (plain->size() < config::UserPwdSubffixLen ||
      std::string_view(*plain).substr(plain->size() - config::UserPwdSubffixLen) != suffix) {
    return utils::Fail(kErrPasswordError);
  }
  return plain;
}

utils::Result<std::string> EncryptUserPwd(std::string_view chunkKey, std::string_view userPwd) {
  if (chunkKey.size() < config::UserPwdSubffixLen) return utils::Fail(kErrPasswordError);
  auto c = Encrypt(HashSHA1(userPwd).substr(0, config::UserPwdShaLen), chunkKey);
  if (!c) return c;
  c->append(chunkKey.substr(chunkKey.size() - config::UserPwdSubffixLen));
  return c;
}

utils::Result<KeyPair> GetKeyDefaultPwd() {
  auto f = areaspace::KeyStore();
  auto ks = f ? f() : nullptr;
  if (!ks) return utils::Fail(kErrGetKeyDefaultPwd);
  auto kp = ks->GetNetAddrKeyPair(config::ImPwd);
  if (!kp) return utils::Fail(kErrGetKeyDefaultPwd);
  return KeyPair{kp->prk, kp->puk};
}

std::string Sign(std::string_view prk, std::string_view bs) {
  auto s = keystore::v1::crypto::Ed25519Sign(prk, bs);
  return s ? *s : std::string();
}

bool Verify(std::string_view puk, std::string_view text, std::string_view sign) {
  if (puk.size() != 32) return false;
  return keystore::v1::crypto::Ed25519Verify(puk, text, sign);
}

uint64_t MurmurHash64A(std::string_view key, uint64_t seed) {
  constexpr uint64_t m = 0xc6a4a7935bd1e995ULL;
  constexpr int r = 47;
  const size_t len = key.size();
  uint64_t h = seed ^ (len * m);
  const auto* data = reinterpret_cast<const unsigned char*>(key.data());
  const size_t blocks = len / 8;
  for (size_t i = 0; i < blocks; ++i) {
    uint64_t k = 0;
    for (int b = 7; b >= 0; --b) k = (k << 8) | data[i * 8 + b];
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  const unsigned char* tail = data + blocks * 8;
  switch (len & 7) {
    case 7: h ^= uint64_t(tail[6]) << 48; [[fallthrough]];
    case 6: h ^= uint64_t(tail[5]) << 40; [[fallthrough]];
    case 5: h ^= uint64_t(tail[4]) << 32; [[fallthrough]];
    case 4: h ^= uint64_t(tail[3]) << 24; [[fallthrough]];
    case 3: h ^= uint64_t(tail[2]) << 16; [[fallthrough]];
    case 2: h ^= uint64_t(tail[1]) << 8; [[fallthrough]];
    case 1:
      h ^= uint64_t(tail[0]);
      h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

namespace {

template <typename Range>
std::string UniqueKeyOf(const Range& data) {
  std::string joined;
  for (const auto& s : data) joined.append(s);
  return std::to_string(MurmurHash64A(utils::Hash_SHA3_256(joined), kUniqueKeySeed));
}

}  // namespace

std::string GetUniqueKey(std::span<const std::string> data) { return UniqueKeyOf(data); }
std::string GetUniqueKey(std::initializer_list<std::string_view> data) { return UniqueKeyOf(data); }

}  // namespace zelbstorage::comm
