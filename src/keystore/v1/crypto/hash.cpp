/*
 * Wraps OpenSSL and Crypto++ into digests, HMAC, HKDF and PBKDF2 that return raw bytes, not hex.
 * The HMAC-SHA-256 path is layered: a per-thread template is copied and keyed by KeyedHmacSha256,
 * and MacFinal feeds in the data and writes the tag. HkdfSha256Into keys once and copies that
 * context for each output block. Functions returning a plain string signal failure with an empty
 * one, while the others return an error whose text mostly comes from OpensslErrorText.
 */
#include "keystore/v1/crypto/hash.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <crypto++/blake2.h>
#include <crypto++/keccak.h>

namespace keystore::v1::crypto {
namespace {

// Explicitly fetched once: OpenSSL 3 otherwise looks the algorithm up on
// every call, which costs more than hashing a key. Never freed.
const EVP_MD* Fetched(const char* name) { return EVP_MD_fetch(nullptr, name, nullptr); }
// The static is set once, on the first call from any thread. A failed fetch is remembered as null
// too, and Digest then returns an empty string.
const EVP_MD* MdSha256() {
  static const EVP_MD* md = Fetched("SHA256");
  return md;
}
const EVP_MD* MdSha512() {
  static const EVP_MD* md = Fetched("SHA512");
  return md;
}
const EVP_MD* MdRipemd160() {
  static const EVP_MD* md = Fetched("RIPEMD160");
  return md;
}

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Only fails on allocation failure; an empty result then makes every
  // caller's comparison fail rather than use garbage.
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out, &len) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

// A prepared HMAC-SHA-256 context per thread, copied for each use: choosing
// the digest by name on every call costs more than a short message's whole
// MAC.
using MacCtx = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

MacCtx NewHmacSha256Template() {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  MacCtx ctx(mac ? EVP_MAC_CTX_new(mac) : nullptr, &EVP_MAC_CTX_free);
  // The context holds its own reference to the algorithm, so the fetched handle can be released
  // here; freeing null does nothing.
  EVP_MAC_free(mac);
  char digest[] = "SHA256";
  // A length of 0 tells OpenSSL to measure the string itself. The local arrays need only last
  // until the parameters have been set.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (ctx && EVP_MAC_CTX_set_params(ctx.get(), params) != 1) ctx.reset();
  return ctx;
}

// Reads the thread's error queue, so call it before any other OpenSSL call can add to or clear it.
utils::Error MacError(std::string_view what) { return utils::Error(OpensslErrorText(what)); }

// A context keyed with `key`, ready for update; copies of it reuse the key
// schedule.
utils::Result<MacCtx> KeyedHmacSha256(std::string_view key) {
  // Keyed contexts are always copies and the template itself never gets a key, so no key passes
  // from one call to the next.
  thread_local const MacCtx kTemplate = NewHmacSha256Template();
  if (!kTemplate) return utils::Fail(MacError("hmac unavailable"));
  MacCtx ctx(EVP_MAC_CTX_dup(kTemplate.get()), &EVP_MAC_CTX_free);
  // A null key would mean "keep the previous key": an empty one needs a
  // real pointer.
  static constexpr uint8_t kNoKey = 0;
  const auto* k = key.empty() ? &kNoKey : reinterpret_cast<const uint8_t*>(key.data());
  if (!ctx || EVP_MAC_init(ctx.get(), k, key.size(), nullptr) != 1) return utils::Fail(MacError("hmac init"));
  return ctx;
}

// Parts are joined without separators or lengths: {"ab", "c"} gives the same tag as {"abc"}. The
// context is used up afterwards, so a caller wanting several tags from one key passes a fresh copy
// each time. out must have room for kSha256Size bytes.
utils::Status MacFinal(EVP_MAC_CTX* ctx, std::initializer_list<std::string_view> parts, uint8_t* out) {
  for (std::string_view p : parts) {
    if (EVP_MAC_update(ctx, reinterpret_cast<const uint8_t*>(p.data()), p.size()) != 1) {
      return utils::Fail(MacError("hmac update"));
    }
  }
  size_t len = 0;
  if (EVP_MAC_final(ctx, out, &len, kSha256Size) != 1 || len != kSha256Size) {
    return utils::Fail(MacError("hmac final"));
  }
  return {};
}

utils::Result<std::string> Pbkdf2(const EVP_MD* md, std::string_view password, std::string_view salt,
                                  uint64_t rounds, size_t length) {
  // OpenSSL takes the count as an int, so the range is checked before the cast below could change
  // the value.
  if (rounds == 0 || rounds > static_cast<uint64_t>(INT_MAX)) {
    return utils::Fail("pbkdf2: rounds out of range: " + std::to_string(rounds));
  }
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(rounds), md, static_cast<int>(length),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    return utils::Fail(OpensslErrorText("pbkdf2 failed"));
  }
  return out;
}

}  // namespace

// Returns the oldest queued error and discards the rest, so one failure's leftovers do not show up
// in the next message. The fallback is used only when the queue is empty.
std::string OpensslErrorText(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Unequal lengths return at once, so the timing hides where the contents differ but not that the
// sizes do. Two empty views are equal.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Sha256(std::string_view data) { return Digest(MdSha256(), data); }
// The second pass hashes the 32 raw bytes of the first digest, not a hex form of it.
std::string Sha256d(std::string_view data) { return Sha256(Sha256(data)); }
std::string Sha512(std::string_view data) { return Digest(MdSha512(), data); }
std::string Ripemd160(std::string_view data) { return Digest(MdRipemd160(), data); }
std::string Hash160(std::string_view data) { return Ripemd160(Sha256(data)); }
std::string HmacSha256(std::string_view key, std::string_view data) {
  std::string out(kSha256Size, '\0');
  // A fixed-size view of the string's own buffer, so the tag is written in place without a copy.
  std::span<uint8_t, kSha256Size> into(reinterpret_cast<uint8_t*>(out.data()), kSha256Size);
  // A failure (out of memory) gives an empty result, so every comparison fails.
  if (!HmacSha256Into(key, {data}, into)) return {};
  return out;
}

utils::Status HmacSha256Into(std::string_view key, std::initializer_list<std::string_view> parts,
                             std::span<uint8_t, kSha256Size> out) {
  auto ctx = KeyedHmacSha256(key);
  if (!ctx) return utils::Fail(ctx.error());
  return MacFinal(ctx->get(), parts, out.data());
}

// Extracts a pseudorandom key from ikm and salt, then expands it with info into as many blocks as
// out needs. On an error in the middle, out may already hold the earlier blocks, so use it only on
// success.
utils::Status HkdfSha256Into(std::string_view ikm, std::string_view salt, std::string_view info,
                             std::span<uint8_t> out) {
  // The block counter is a single byte starting at 1, which allows 255 blocks of 32 bytes, or 8160
  // bytes.
  if (out.size() > 255 * kSha256Size) return utils::Fail(kErrHkdfLength);
  static constexpr char kZeroSalt[kSha256Size] = {};
  uint8_t prk[kSha256Size];
  uint8_t t[kSha256Size];
  auto wipe = [&] {
    OPENSSL_cleanse(prk, sizeof prk);
    OPENSSL_cleanse(t, sizeof t);
  };
  // HKDF defines a missing salt as a hash-length run of zero bytes.
  const std::string_view extract_key = salt.empty() ? std::string_view(kZeroSalt, sizeof kZeroSalt) : salt;
  if (auto s = HmacSha256Into(extract_key, {ikm}, prk); !s) return s;
  auto keyed = KeyedHmacSha256(std::string_view(reinterpret_cast<const char*>(prk), sizeof prk));
  if (!keyed) {
    wipe();
    return utils::Fail(keyed.error());
  }
  // T(i) = HMAC(PRK, T(i-1) | info | i), T(0) empty.
  size_t at = 0;
  // For 80 bytes the counter runs 1, 2, 3 and the blocks supply 32, 32 and 16. At the full 8160
  // bytes the counter wraps to 0 only after block 255, when at has reached the end and the loop
  // stops. An empty out skips the loop.
  for (uint8_t counter = 1; at < out.size(); ++counter) {
    MacCtx step(EVP_MAC_CTX_dup(keyed->get()), &EVP_MAC_CTX_free);
    if (!step) {
      wipe();
      return utils::Fail(MacError("hmac copy"));
    }
    // The view points at t, which MacFinal also writes to. That works because every part is
    // consumed before the tag is stored.
    const std::string_view previous(reinterpret_cast<const char*>(t), counter == 1 ? 0 : sizeof t);
    const char c = static_cast<char>(counter);
    if (auto s = MacFinal(step.get(), {previous, info, std::string_view(&c, 1)}, t); !s) {
      wipe();
      return s;
    }
    // The last block may be only partly used, and the rest of it is dropped.
    const size_t n = std::min(sizeof t, out.size() - at);
    std::copy_n(t, n, out.begin() + static_cast<std::ptrdiff_t>(at));
    at += n;
  }
  wipe();
  return {};
}

utils::Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                      size_t length) {
  // Tested before the string is allocated, so an oversized length costs no memory.
  if (length > 255 * kSha256Size) return utils::Fail(kErrHkdfLength);
  std::string out(length, '\0');
  if (auto s = HkdfSha256Into(ikm, salt, info, std::span(reinterpret_cast<uint8_t*>(out.data()), length)); !s) {
    return utils::Fail(s.error());
  }
  return out;
}
std::string HmacSha512(std::string_view key, std::string_view data) { return Hmac(EVP_sha512(), key, data); }

utils::Result<std::string> Pbkdf2HmacSha256(std::string_view password, std::string_view salt, uint64_t rounds,
                                            size_t length) {
  return Pbkdf2(EVP_sha256(), password, salt, rounds, length);
}

utils::Result<std::string> Pbkdf2HmacSha512(std::string_view password, std::string_view salt, uint64_t rounds,
                                            size_t length) {
  return Pbkdf2(EVP_sha512(), password, salt, rounds, length);
}

// This is Keccak with its original padding, so the result differs from SHA3-256 of the same input.
std::string Keccak256(std::string_view data) {
  // One hasher per thread: Final leaves it restarted, and short inputs
  // would otherwise pay for building and wiping its state each time.
  thread_local CryptoPP::Keccak_256 h;
  std::string out(32, '\0');
  h.Update(reinterpret_cast<const CryptoPP::byte*>(data.data()), data.size());
  h.Final(reinterpret_cast<CryptoPP::byte*>(out.data()));
  return out;
}

std::string Blake2b(std::string_view data, size_t length) {
  // BLAKE2b produces 1 to 64 bytes; other lengths give an empty string.
  if (length == 0 || length > 64) return {};
  // The digest length is mixed into the hash's starting state, so a 32-byte result is not the
  // first half of the 64-byte one. The false turns tree mode off.
  CryptoPP::BLAKE2b h(false, static_cast<unsigned int>(length));
  std::string out(length, '\0');
  h.Update(reinterpret_cast<const CryptoPP::byte*>(data.data()), data.size());
  h.Final(reinterpret_cast<CryptoPP::byte*>(out.data()));
  return out;
}

}  // namespace keystore::v1::crypto
