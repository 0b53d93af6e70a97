/*
 * Derives shared secrets, encrypts and decrypts content, and signs or verifies data. KeyExchange
 * asks a process-wide, mutex-guarded memory of recent agreements before doing the curve work, and
 * notes the result only on success. Encrypt and Decrypt wrap encryptCBC and decryptCBC but take
 * the key first, an order the compiler cannot check since both arguments are text views. Both
 * directions take the IV from getiv, so config::CryptIvText must not change between them.
 */
#include "zelbsdk/crypt/crypt.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>

#include <openssl/crypto.h>

#include "keystore/v1/crypto/aes_cbc.h"
#include "keystore/v1/crypto/curve25519.h"
#include "keystore/v1/crypto/hash.h"
#include "keystore/v2/cipher.h"
#include "keystore/v2/config/codes.h"
#include "zelbsdk/config/config.h"

namespace zelbsdk::crypt {

namespace {

namespace ks = keystore::v2;

// A 20-byte input fills bytes 0 to 19 and leaves the other twelve zero; a 36-byte input loses its
// last four bytes.
keystore::v2::Key FirstBytes(std::string_view in) {
  ks::Key k;
  std::copy_n(in.begin(), std::min(in.size(), k.bytes.size()), k.bytes.begin());
  return k;
}

::utils::Error SaltSizeError() {
  return ::utils::ERROR{ks::config::ERROR_code_salt_size_too_small, {}}.ToError();
}

// The last agreements made, by a digest of their two keys: a sender agrees
// on the same key with the same peer for every message, and an agreement
// costs two curve multiplications. In memory only, a few entries, each
// secret wiped when it is replaced; keys are never kept, only the digest.
class Agreements {
 public:
  using Digest = std::array<unsigned char, 32>;
  using Secret = std::array<unsigned char, 32>;

  // FirstBytes has brought both keys to one fixed size, so joining them without a separator cannot
  // make two different pairs look alike. The joined copy holds the private key, hence the wipe.
  static Digest Of(const ks::Key& pri, const ks::Key& pub) {
    std::string both(pri.bytes.begin(), pri.bytes.end());
    both.append(pub.bytes.begin(), pub.bytes.end());
    const std::string d = keystore::v1::crypto::Sha256(both);
    OPENSSL_cleanse(both.data(), both.size());
    Digest out{};
    std::copy_n(d.begin(), std::min(d.size(), out.size()), out.begin());
    return out;
  }
  bool Find(const Digest& d, Secret& out) {
    std::lock_guard lock(mu_);
    for (const Entry& e : kept_) {
      if (e.used && e.digest == d) {
        out = e.secret;
        return true;
      }
    }
    return false;
  }
  // Slots are overwritten in turn: the 17th note lands in slot 0 again and drops the oldest
  // agreement. Two threads that miss on the same pair may both note it, which only uses up a
  // second slot.
  void Note(const Digest& d, const Secret& s) {
    std::lock_guard lock(mu_);
    Entry& e = kept_[next_++ % kept_.size()];
    OPENSSL_cleanse(e.secret.data(), e.secret.size());
    e = Entry{true, d, s};
  }

 private:
  struct Entry {
    bool used = false;
    Digest digest{};
    Secret secret{};
  };
  std::mutex mu_;
  std::array<Entry, 16> kept_;  // guarded by mu_
  size_t next_ = 0;             // guarded by mu_
};

Agreements& MadeAgreements() {
  static auto* const a = new Agreements;  // lives for the process
  return *a;
}

}  // namespace

std::string KeyExchange(std::string_view privateKey, std::string_view publicKey) {
  const ks::Key pri = FirstBytes(privateKey);
  const ks::Key pub = FirstBytes(publicKey);
  const Agreements::Digest digest = Agreements::Of(pri, pub);
  Agreements::Secret secret{};
  if (MadeAgreements().Find(digest, secret)) {
    std::string out(secret.begin(), secret.end());
    OPENSSL_cleanse(secret.data(), secret.size());
    return out;
  }
  auto r = ks::KeyExchange(pri, pub);
  // Leaving before Note keeps a refused peer key out of the memory, so it is computed and refused
  // anew each time.
  if (!r.status) return {};
  std::copy_n(r.secret.bytes.begin(), secret.size(), secret.begin());
  MadeAgreements().Note(digest, secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  return std::string(r.secret.bytes.begin(), r.secret.bytes.end());
}

// SHA-256 gives 32 raw bytes, while AES-CBC takes an IV of one 16-byte block, hence the cut.
std::string getiv() { return keystore::v1::crypto::Sha256(config::CryptIvText).substr(0, 16); }

::utils::Result<std::string> encryptCBC(std::string_view plain, std::string_view key) {
  auto r = ks::EncryptCBC(plain, key, getiv());
  if (!r) return ::utils::Fail(r.error().ToError());
  return std::move(*r);
}

::utils::Result<std::string> decryptCBC(std::string_view cipher, std::string_view key) {
  constexpr size_t kBlock = keystore::v1::crypto::kAesBlockSize;
  if (cipher.empty() || cipher.size() % kBlock != 0) return ::utils::Fail(SaltSizeError());
  auto plain = keystore::v1::crypto::AesCbcDecryptBlocks(cipher, key, getiv());
  if (!plain) return ::utils::Fail(::utils::NewErrorSysSelf(plain.error()).ToError());
  // The last byte states the padding length: a block ending in 03 03 03 gives n = 3 and leaves 13
  // bytes of text. Reading it relies on empty input having been refused above, and the bounds on n
  // must hold before the scan steps back n bytes from the end.
  const size_t n = static_cast<uint8_t>(plain->back());
  if (n < 1 || n > kBlock || n > plain->size()) return ::utils::Fail(kErrBadPadding);
  if (!std::all_of(plain->end() - static_cast<ptrdiff_t>(n), plain->end(),
                   [n](char c) { return static_cast<uint8_t>(c) == n; })) {
    return ::utils::Fail(kErrBadPadding);
  }
  plain->resize(plain->size() - n);
  return std::move(*plain);
}

// Padding makes even an empty text 16 bytes of ciphertext, so an empty result can only mean
// failure.
std::string Encrypt(std::string_view key, std::string_view text) {
  auto r = encryptCBC(text, key);
  if (!r) {
    std::fprintf(stderr, "encrypt error %s\n", r.error().message().c_str());
    return {};
  }
  return std::move(*r);
}

::utils::Result<std::string> Decrypt(std::string_view key, std::string_view cipher) { return decryptCBC(cipher, key); }

std::string Sign(std::string_view privateKey, std::string_view data) {
  if (privateKey.size() != keystore::v1::crypto::kEd25519PrivateKeySize) return {};
  auto sig = keystore::v1::crypto::Ed25519Sign(privateKey, data);
  return sig ? std::move(*sig) : std::string();
}

bool Verify(std::string_view publicKey, std::string_view data, std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != keystore::v1::crypto::kEd25519SignatureSize) return false;
  return keystore::v1::crypto::Ed25519Verify(publicKey, data, signature);
}

}  // namespace zelbsdk::crypt
