/*
 * Turns raw 32-byte keys into OpenSSL key objects, then signs, verifies or derives shared secrets
 * with them. Ed25519Sign takes its key from a short per-thread list, and Ed25519Verify does the
 * same with a list of public keys that share one context. In both lists a hit moves to the front,
 * while a miss builds a new entry and drops the last one when the list is full. The X25519
 * functions keep nothing and build their key objects on each call. Errors with text are read from
 * OpenSSL's queue straight after the call that failed.
 */
#include "keystore/v1/crypto/curve25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "keystore/v1/crypto/hash.h"

namespace keystore::v1::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A null key or a failed export gives 32 zero bytes, the only sign of failure a caller gets.
Bytes32 RawPublic(const Pkey& key) {
  Bytes32 out{};
  size_t len = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1) return Bytes32{};
  return out;
}

}  // namespace

utils::Result<Ed25519Keys> Ed25519FromSeed(std::string_view seed) {
  // Longer input is accepted and cut: of 40 bytes, bytes 0 to 31 are the seed and the last 8 are
  // ignored.
  if (seed.size() < kEd25519SeedSize) return utils::Fail(kErrEd25519SeedSize);
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(seed), kEd25519SeedSize));
  if (!key) return utils::Fail(OpensslErrorText("ed25519: bad seed"));
  unsigned char pub[32];
  size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key.get(), pub, &len) != 1) {
    return utils::Fail(OpensslErrorText("ed25519: no public key"));
  }
  Ed25519Keys out;
  out.public_key.assign(reinterpret_cast<char*>(pub), len);
  out.private_key.assign(seed.substr(0, kEd25519SeedSize));
  // 32 seed bytes plus 32 public bytes give the 64 that FromPrivateKey insists on.
  out.private_key += out.public_key;
  return out;
}

utils::Result<std::shared_ptr<const Ed25519SigningKey>> Ed25519SigningKey::FromPrivateKey(
    std::string_view private_key64) {
  if (private_key64.size() != kEd25519PrivateKeySize) return utils::Fail(kErrEd25519PrivateKeySize);
  std::shared_ptr<Ed25519SigningKey> k(new Ed25519SigningKey());
  // Only the first 32 bytes reach OpenSSL, which works out the public key itself; the second half
  // of private_key64 is never read.
  k->key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(private_key64), kEd25519SeedSize);
  if (!k->key_) return utils::Fail(OpensslErrorText("ed25519: bad key"));
  k->seed_.assign(private_key64.substr(0, kEd25519SeedSize));
  return std::shared_ptr<const Ed25519SigningKey>(std::move(k));
}

Ed25519SigningKey::~Ed25519SigningKey() {
  EVP_PKEY_free(key_);
  // The wipe has to happen here, while the string still owns its buffer. If FromPrivateKey failed
  // before storing the seed, the size is 0 and nothing is wiped.
  OPENSSL_cleanse(seed_.data(), seed_.size());
}

bool Ed25519SigningKey::Matches(std::string_view private_key64) const {
  // The length test comes first so that the comparison cannot read past a short input. The public
  // half is not compared, so two inputs with equal seeds and different public halves match the
  // same key.
  return private_key64.size() == kEd25519PrivateKeySize &&
         CRYPTO_memcmp(seed_.data(), private_key64.data(), kEd25519SeedSize) == 0;
}

utils::Result<std::string> Ed25519SigningKey::Sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return utils::Fail(OpensslErrorText("ed25519: sign failed"));
  return Sign(ctx.get(), message);
}

utils::Result<std::string> Ed25519SigningKey::Sign(EVP_MD_CTX* ctx, std::string_view message) const {
  std::string sig(kEd25519SignatureSize, '\0');
  size_t len = sig.size();
  // No digest is named because Ed25519 does its own hashing. The message must go in with a single
  // EVP_DigestSign call, as OpenSSL offers no piecewise update for this algorithm. On input len is
  // the room in sig, on output the bytes written.
  if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) != 1 ||
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, U(message), message.size()) != 1) {
    // Nothing of a failed set-up is carried into the next signature.
    EVP_MD_CTX_reset(ctx);
    return utils::Fail(OpensslErrorText("ed25519: sign failed"));
  }
  sig.resize(len);
  return sig;
}

namespace {

// The few keys this thread signed with last, newest first. Per thread, so
// signing takes no lock; small, so keys a caller has dropped do not linger
// long behind newer ones.
constexpr size_t kSigningKeysPerThread = 4;

// A key with the context that signs with it on this thread.
struct ThreadKey {
  std::shared_ptr<const Ed25519SigningKey> key;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx;
};

// The returned pointer refers into the thread's list, so it holds only until the next call on the
// same thread, which may reorder or replace entries.
utils::Result<ThreadKey*> ThreadSigningKey(std::string_view private_key64) {
  thread_local std::vector<ThreadKey> recent;
  for (size_t i = 0; i < recent.size(); ++i) {
    if (recent[i].key->Matches(private_key64)) {
      // Moves entry i to the front and shifts the newer ones back by one: with i = 2, A B C D
      // becomes C A B D.
      if (i != 0) std::rotate(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(i),
                              recent.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return &recent.front();
    }
  }
  // An input of the wrong length matches no entry, so it arrives here and gets its size error from
  // FromPrivateKey.
  auto key = Ed25519SigningKey::FromPrivateKey(private_key64);
  if (!key) return std::unexpected(key.error());
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return utils::Fail(OpensslErrorText("ed25519: sign failed"));
  // Eviction waits until the key and its context both exist, so a failure above leaves the list as
  // it was.
  if (recent.size() == kSigningKeysPerThread) recent.pop_back();
  recent.insert(recent.begin(), ThreadKey{std::move(*key), std::move(ctx)});
  return &recent.front();
}

}  // namespace

utils::Result<std::string> Ed25519Sign(std::string_view private_key64, std::string_view message) {
  auto entry = ThreadSigningKey(private_key64);
  if (!entry) return std::unexpected(entry.error());
  return (*entry)->key->Sign((*entry)->ctx.get(), message);
}

namespace {

// The few public keys this thread verified with last, newest first, and
// one context for them: building a key object costs more than a small
// message's hash, and peers verify the same senders' keys over and over.
constexpr size_t kVerifyingKeysPerThread = 8;

struct VerifyingKey {
  std::array<unsigned char, 32> raw;
  Pkey key;
};

struct ThreadVerifier {
  std::vector<VerifyingKey> recent;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx;
};

// public_key must be exactly 32 bytes, which Ed25519Verify checks first: both the comparison and
// the copy run over its full length against the 32-byte raw array. The result is borrowed from the
// list and null when OpenSSL rejects the key.
EVP_PKEY* ThreadVerifyingKey(ThreadVerifier& v, std::string_view public_key) {
  for (size_t i = 0; i < v.recent.size(); ++i) {
    if (std::equal(public_key.begin(), public_key.end(), v.recent[i].raw.begin(),
                   [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; })) {
      if (i != 0) std::rotate(v.recent.begin(), v.recent.begin() + static_cast<std::ptrdiff_t>(i),
                              v.recent.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return v.recent.front().key.get();
    }
  }
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U(public_key), public_key.size()));
  if (!key) return nullptr;
  VerifyingKey entry{{}, std::move(key)};
  std::copy(public_key.begin(), public_key.end(), entry.raw.begin());
  if (v.recent.size() == kVerifyingKeysPerThread) v.recent.pop_back();
  v.recent.insert(v.recent.begin(), std::move(entry));
  return v.recent.front().key.get();
}

}  // namespace

bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != kEd25519SignatureSize) return false;
  thread_local ThreadVerifier v;
  EVP_PKEY* key = ThreadVerifyingKey(v, public_key);
  if (key == nullptr) return false;
  // Created on first use and then kept by the thread. If allocation fails the pointer stays null,
  // and the next call tries again.
  if (!v.ctx) v.ctx.reset(EVP_MD_CTX_new());
  if (!v.ctx) return false;
  // OpenSSL can return 0 or a negative value on failure, so only exactly 1 counts as a valid
  // signature.
  const bool ok = EVP_DigestVerifyInit(v.ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(v.ctx.get(), U(signature), signature.size(), U(message), message.size()) == 1;
  // Nothing of this check is carried into the next one.
  EVP_MD_CTX_reset(v.ctx.get());
  return ok;
}

Bytes32 X25519PublicKey(const Bytes32& private_key) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  return RawPublic(key);
}

utils::Result<Bytes32> X25519(const Bytes32& private_key, const Bytes32& peer_public_key) {
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), peer_public_key.size()));
  if (!own || !peer) return utils::Fail(OpensslErrorText("x25519: bad key"));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  Bytes32 out{};
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return utils::Fail(OpensslErrorText("x25519: derive setup failed"));
  }
  // The call to OpensslErrorText below is made for its side effect: it empties the error queue, so
  // a later failure on this thread does not report this one's text.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) {
    // OpenSSL refuses the all-zero result of a low-order peer key.
    OpensslErrorText("");
    return utils::Fail(kErrX25519LowOrder);
  }
  // Checks the result itself as well, so a zero secret is refused even if the derive call reports
  // success.
  bool all_zero = true;
  for (uint8_t b : out) all_zero = all_zero && b == 0;
  if (all_zero) return utils::Fail(kErrX25519LowOrder);
  return out;
}

}  // namespace keystore::v1::crypto
