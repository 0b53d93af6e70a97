#include "zelbsdk/exp/funcs/handler/caller_keys.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/crypto.h>

#include "keystore/v1/crypto/curve25519.h"
#include "keystore/v1/crypto/hash.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "utils/hex.h"
#include "utils/lru_cache.h"

namespace zelbsdk::exp::funcs::handler {
namespace {

namespace crypto = keystore::v1::crypto;

// Private key bytes are wiped once the check is done.
struct Wiped {
  std::string bytes;
  ~Wiped() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// The last key sets that matched, by a digest of their texts: a client
// sends each request under the same keys, and the two derivations of the
// check cost more than the rest of a send's preparation. Only the digest
// is kept, never a key.
std::string KeySetDigest(const CallerKeys& k) {
  std::string all;
  for (std::string_view f : {k.nodeID, k.priKey, k.pubKey, k.changePri, k.curPub}) {
    all += std::to_string(f.size());
    all += ':';
    all += f;
  }
  std::string d = crypto::Sha256(all);
  OPENSSL_cleanse(all.data(), all.size());
  return d;
}

utils::RecentKeys& MatchedKeySets() {
  static auto* const m = new utils::RecentKeys(16);  // lives for the process
  return *m;
}

bool DeriveAndCompare(const CallerKeys& keys);

}  // namespace

bool CallerKeysMatch(const CallerKeys& keys) {
  std::string digest = KeySetDigest(keys);
  if (MatchedKeySets().Contains(digest)) return true;
  if (!DeriveAndCompare(keys)) return false;
  MatchedKeySets().Note(std::move(digest));
  return true;
}

namespace {

// The check itself, without the memo.
bool DeriveAndCompare(const CallerKeys& keys) {
  auto pub = ::utils::HexDecode(keys.pubKey);
  if (!pub || pub->size() != rive2duraz::nodestore::kPublicKeySize) return false;
  if (keys.nodeID.empty() || rive2duraz::nodestore::B58String(rive2duraz::nodestore::BuildAddr(*pub)) != keys.nodeID) {
    return false;
  }

  Wiped pri;
  if (auto p = ::utils::HexDecode(keys.priKey)) pri.bytes = std::move(*p);
  if (pri.bytes.size() != crypto::kEd25519PrivateKeySize) return false;
  // The signer works from the seed, receivers check against the stated key:
  // both must be the public key given.
  if (pri.bytes.compare(crypto::kEd25519SeedSize, std::string::npos, *pub) != 0) return false;
  auto derived = crypto::Ed25519FromSeed(std::string_view(pri.bytes).substr(0, crypto::kEd25519SeedSize));
  if (!derived) return false;
  Wiped derivedPri{std::move(derived->private_key)};
  if (derived->public_key != *pub) return false;

  if (keys.changePri.empty()) return true;
  Wiped xpri;
  if (auto p = ::utils::HexDecode(keys.changePri)) xpri.bytes = std::move(*p);
  auto xpub = ::utils::HexDecode(keys.curPub);
  if (xpri.bytes.size() != 32 || !xpub || xpub->size() != 32) return false;
  crypto::Bytes32 scalar{};
  std::memcpy(scalar.data(), xpri.bytes.data(), scalar.size());
  const crypto::Bytes32 got = crypto::X25519PublicKey(scalar);
  OPENSSL_cleanse(scalar.data(), scalar.size());
  return std::equal(got.begin(), got.end(), reinterpret_cast<const uint8_t*>(xpub->data()));
}

}  // namespace

}  // namespace zelbsdk::exp::funcs::handler
