/*
 * Builds the two kinds of cipher an encrypted store uses, over libsodium for ChaCha and OpenSSL
 * for AES, and makes and opens key files with them. The factories check key and nonce sizes, and
 * the class constructors rely on that. MakeKeySet asks the key generator for a key, seals a fresh
 * random seed under it and returns that beside a cipher and a stream keyed by the seed;
 * OpenKeyFile goes from the file back to the seed. The stream classes share pos_ of their base,
 * which a Seek may change between calls, so neither may assume that its cached state still fits.
 */
#include "zelbim/filestore/cipher.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <array>
#include <cstring>

#include "zelbim/filestore/errors.h"

namespace zelbim::filestore {

namespace cipher_internal {

// One error for a nonce of the wrong length, a cut input and a tag that does not match, so callers
// cannot tell these apart.
const utils::Error& errAuthFailed = ::utils::ErrorConstant("message authentication failed");

void InitSodium() {
  // sodium_init is safe to call again and from several threads; the static
  // only spares the calls.
  static const int r = sodium_init();
  (void)r;
}

// The null for other sizes doubles as the size check: genEncryptionKey refuses such a key before
// an AesGcm16 is made.
const EVP_CIPHER* AesGcm(std::size_t key) {
  switch (key) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

const EVP_CIPHER* AesCtr(std::size_t key) {
  switch (key) {
    case 16: return EVP_aes_128_ctr();
    case 24: return EVP_aes_192_ctr();
    case 32: return EVP_aes_256_ctr();
    default: return nullptr;
  }
}

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CtxPtr NewCtx() { return CtxPtr(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

const unsigned char* U(const char* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* U(char* p) { return reinterpret_cast<unsigned char*>(p); }

class XChaChaPoly final : public AuthCipher {
 public:
  // Copies a fixed 32 bytes whatever the view's length is, so the size must have been compared
  // before.
  explicit XChaChaPoly(std::string_view key) { std::memcpy(key_.data(), key.data(), key_.size()); }
  ~XChaChaPoly() override { sodium_memzero(key_.data(), key_.size()); }
  std::size_t NonceSize() const override { return crypto_aead_xchacha20poly1305_ietf_NPUBBYTES; }
  // The nonce must hold NonceSize() bytes, as the library gets only a pointer to it. The result is
  // longer than the plain text by the tag: a 32-byte seed seals to 48 bytes.
  std::string Seal(std::string_view nonce, std::string_view plain) const override {
    std::string out(plain.size() + kOverhead, '\0');
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(U(out.data()), &n, U(plain.data()), plain.size(), nullptr, 0, nullptr,
                                               U(nonce.data()), key_.data());
    out.resize(n);
    return out;
  }
  utils::Result<std::string> Open(std::string_view nonce, std::string_view sealed) const override {
    // Comes before the subtraction below, which would wrap around for an input shorter than the
    // tag. Exactly 16 bytes is a sealed empty text and passes on to the tag check.
    if (nonce.size() != NonceSize() || sealed.size() < kOverhead) return utils::Fail(errAuthFailed);
    std::string out(sealed.size() - kOverhead, '\0');
    unsigned long long n = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(U(out.data()), &n, nullptr, U(sealed.data()), sealed.size(),
                                                   nullptr, 0, U(nonce.data()), key_.data()) != 0)
      return utils::Fail(errAuthFailed);
    out.resize(n);
    return out;
  }

 private:
  std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_KEYBYTES> key_{};
};

class AesGcm16 final : public AuthCipher {
 public:
  explicit AesGcm16(std::string_view key) : key_(key), cipher_(AesGcm(key.size())) {}
  ~AesGcm16() override { OPENSSL_cleanse(key_.data(), key_.size()); }
  // GCM expects 12 bytes unless told otherwise, so both Seal and Open set the length on each new
  // context.
  std::size_t NonceSize() const override { return 16; }
  std::string Seal(std::string_view nonce, std::string_view plain) const override {
    std::string out(plain.size() + kOverhead, '\0');
    auto ctx = NewCtx();
    int n = 0, fin = 0;
    // The cipher is chosen first without a key, then the nonce length, then key and nonce, because
    // the length has to stand before the nonce is read. The tag exists only after the final step
    // and goes right behind the enciphered bytes.
    const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), cipher_, nullptr, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) == 1 &&
                    EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key_.data()), U(nonce.data())) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), U(out.data()), &n, U(plain.data()), static_cast<int>(plain.size())) ==
                        1 &&
                    EVP_EncryptFinal_ex(ctx.get(), U(out.data()) + n, &fin) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kOverhead, out.data() + plain.size()) == 1;
    // Sealing cannot fail for a valid key and nonce; an empty result is
    // never opened.
    if (!ok) return std::string();
    return out;
  }
  utils::Result<std::string> Open(std::string_view nonce, std::string_view sealed) const override {
    if (nonce.size() != NonceSize() || sealed.size() < kOverhead) return utils::Fail(errAuthFailed);
    const std::size_t len = sealed.size() - kOverhead;
    std::string out(len, '\0');
    std::array<char, kOverhead> tag;
    // The control call that sets the tag takes a pointer that is not const, so the tag is copied
    // out of the view.
    std::memcpy(tag.data(), sealed.data() + len, kOverhead);
    auto ctx = NewCtx();
    int n = 0, fin = 0;
    // The final call compares the tag, so the tag must be set before it. What the update wrote to
    // out is unverified until then and is dropped on failure.
    const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), cipher_, nullptr, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) == 1 &&
                    EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key_.data()), U(nonce.data())) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), U(out.data()), &n, U(sealed.data()), static_cast<int>(len)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kOverhead, tag.data()) == 1 &&
                    EVP_DecryptFinal_ex(ctx.get(), U(out.data()) + n, &fin) == 1;
    if (!ok) return utils::Fail(errAuthFailed);
    return out;
  }

 private:
  std::string key_;
  const EVP_CIPHER* cipher_;
};

// XChaCha20 as HChaCha20 of the key and the nonce's first 16 bytes, made
// once, then ChaCha20 under that subkey with the nonce's last 8 bytes. Small
// appends take their bytes from a window of key stream made ahead in one
// call, so an append costs no key setup and no block made twice.
class XChaChaStream final : public StreamCipher {
 public:
  XChaChaStream(std::string_view seed, std::string_view nonce) {
    crypto_core_hchacha20(subkey_.data(), U(nonce.data()), U(seed.data()), nullptr);
    std::memcpy(nonce8_.data(), nonce.data() + crypto_core_hchacha20_INPUTBYTES, nonce8_.size());
  }
  ~XChaChaStream() override {
    sodium_memzero(subkey_.data(), subkey_.size());
    sodium_memzero(window_.data(), window_.size());
  }
  // Takes bytes from the window or straight from the library, whichever fits the position and the
  // bytes left. From position 100 with 8192 bytes, a window filled at 64 gives 4060 bytes up to
  // 4160, the library does 4096 directly up to 8256, and a new window gives the last 36.
  void XORKeyStream(char* dst, const char* src, std::size_t n) override {
    while (n > 0) {
      // The library counts in 64-byte blocks, so it can start only on a block boundary. The window
      // keeps its contents and start_, so a later Seek back into it can still use them.
      if (pos_ % 64 == 0 && n >= window_.size()) {
        // Long runs go straight through the library.
        const std::size_t bulk = n / 64 * 64;
        crypto_stream_chacha20_xor_ic(U(dst), U(src), bulk, nonce8_.data(), pos_ / 64, subkey_.data());
        dst += bulk;
        src += bulk;
        n -= bulk;
        pos_ += bulk;
        continue;
      }
      // After a Seek back pos_ may lie before the window; the first test keeps the unsigned
      // subtraction from wrapping. Until the first fill filled_ is 0, which forces one.
      if (pos_ < start_ || pos_ - start_ >= filled_) Fill();
      const std::size_t off = pos_ - start_;
      const std::size_t take = std::min(n, filled_ - off);
      const unsigned char* ks = window_.data() + off;
      for (std::size_t i = 0; i < take; ++i) dst[i] = static_cast<char>(src[i] ^ ks[i]);
      dst += take;
      src += take;
      n -= take;
      pos_ += take;
    }
  }

 private:
  void Fill() {
    // Rounded down to a block: position 4159 gives 4096, and the caller skips the first 63 bytes.
    start_ = pos_ / 64 * 64;
    // Key stream XORed into zeros is the key stream itself; bytes left from the last fill would
    // spoil it.
    window_.fill(0);
    crypto_stream_chacha20_xor_ic(window_.data(), window_.data(), window_.size(), nonce8_.data(), start_ / 64,
                                  subkey_.data());
    filled_ = window_.size();
  }

  std::array<unsigned char, crypto_core_hchacha20_OUTPUTBYTES> subkey_{};
  std::array<unsigned char, crypto_stream_chacha20_NONCEBYTES> nonce8_{};
  std::array<unsigned char, 4096> window_{};
  std::uint64_t start_ = 0;  // file offset of window_[0]
  std::size_t filled_ = 0;   // key stream bytes in window_
};

class AesCtrStream final : public StreamCipher {
 public:
  AesCtrStream(std::string_view seed, std::string_view nonce) : key_(seed), cipher_(AesCtr(seed.size())) {
    std::memcpy(iv_.data(), nonce.data(), iv_.size());
  }
  ~AesCtrStream() override { OPENSSL_cleanse(key_.data(), key_.size()); }
  void XORKeyStream(char* dst, const char* src, std::size_t n) override {
    if (n == 0) return;
    // Calls that follow one another go on in the same context without a new key setup. It is
    // rebuilt at first use and when a Seek has moved pos_ away from it.
    if (!ctx_ || at_ != pos_) Start();
    // The counter block advances as one 128-bit big-endian number, as the
    // counter mode of the library does.
    for (std::size_t done = 0; done < n;) {
      // The library takes the length as an int, so a longer run goes in pieces of at most 1 GiB.
      const int piece = static_cast<int>(std::min<std::size_t>(n - done, 1 << 30));
      int out = 0;
      EVP_EncryptUpdate(ctx_.get(), U(dst + done), &out, U(src + done), piece);
      done += static_cast<std::size_t>(piece);
    }
    pos_ += n;
    at_ = pos_;
  }

 private:
  // A context at pos_: the counter block of pos_ / 16, then the bytes of
  // that block before pos_ consumed.
  void Start() {
    std::array<unsigned char, 16> ctr = iv_;
    std::uint64_t add = pos_ / 16;
    // Adds the block number from the last byte up, with carry. Position 35 lies in block 2: a
    // counter ending in ff fe then ends in 00 00, with 1 carried into the byte before. A carry out
    // of byte 0 is lost, so the counter wraps at 128 bits.
    for (int i = 15; i >= 0 && add != 0; --i) {
      const unsigned sum = ctr[i] + static_cast<unsigned>(add & 0xff);
      ctr[i] = static_cast<unsigned char>(sum);
      add = (add >> 8) + (sum >> 8);
    }
    ctx_ = NewCtx();
    EVP_EncryptInit_ex(ctx_.get(), cipher_, nullptr, U(key_.data()), ctr.data());
    if (const int skip = static_cast<int>(pos_ % 16); skip != 0) {
      // Counter mode keeps its place inside a block, so enciphering skip throwaway bytes, 3 for
      // position 35, leaves the context at pos_.
      std::array<unsigned char, 16> scratch{};
      int out = 0;
      EVP_EncryptUpdate(ctx_.get(), scratch.data(), &out, scratch.data(), skip);
    }
  }

  std::string key_;
  const EVP_CIPHER* cipher_;
  std::array<unsigned char, 16> iv_{};
  CtxPtr ctx_{nullptr, &EVP_CIPHER_CTX_free};
  std::uint64_t at_ = 0;  // where ctx_ stands
};

}  // namespace cipher_internal

namespace ci = cipher_internal;

utils::Result<std::unique_ptr<AuthCipher>> genEncryptionKey(StoreCipher kind, std::string_view key) {
  switch (kind) {
    case StoreCipher::ChaCha:
      ci::InitSodium();
      if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES)
        return utils::Fail(kErrAeadKeySize);
      return std::unique_ptr<AuthCipher>(new ci::XChaChaPoly(key));
    case StoreCipher::AES:
      if (!ci::AesGcm(key.size())) return utils::Fail(fmt::format("aes: invalid key size {}", key.size()));
      return std::unique_ptr<AuthCipher>(new ci::AesGcm16(key));
    default:
      return utils::Fail(errUnknownCipher);
  }
}

utils::Result<std::unique_ptr<StreamCipher>> genBlockEncryptionKey(StoreCipher kind, std::string_view seed,
                                                                   std::string_view nonce) {
  // The nonce sizes accepted here, 24 for ChaCha and 16 for AES, equal NonceSize() of the matching
  // AuthCipher. MakeKeySet depends on that, as it draws one nonce for both.
  switch (kind) {
    case StoreCipher::ChaCha:
      ci::InitSodium();
      if (seed.size() != crypto_stream_xchacha20_KEYBYTES) return utils::Fail(kErrStreamKeySize);
      if (nonce.size() != crypto_stream_xchacha20_NONCEBYTES)
        return utils::Fail(fmt::format("xchacha20: bad nonce length {}", nonce.size()));
      return std::unique_ptr<StreamCipher>(new ci::XChaChaStream(seed, nonce));
    case StoreCipher::AES:
      if (!ci::AesCtr(seed.size())) return utils::Fail(fmt::format("aes: invalid key size {}", seed.size()));
      if (nonce.size() != 16) return utils::Fail(fmt::format("aes-ctr: bad counter block length {}", nonce.size()));
      return std::unique_ptr<StreamCipher>(new ci::AesCtrStream(seed, nonce));
    default:
      return utils::Fail(errUnknownCipher);
  }
}

RandomRead SystemRandom() {
  return [](std::span<char> out) -> utils::Result<std::size_t> {
    // Fills the whole span or fails, so this source does not report a short count.
    if (RAND_bytes(ci::U(out.data()), static_cast<int>(out.size())) != 1)
      return utils::Fail(kErrRandomSource);
    return out.size();
  };
}

utils::Result<std::unique_ptr<AuthCipher>> KeyEncryptionCipher(StoreCipher kind, const KeyGen& prf,
                                                               std::string_view context) {
  if (!prf) return utils::Fail(errNoEncryption);
  auto kek_key = prf(context);
  if (!kek_key) return utils::Fail(kek_key.error());
  auto kek = genEncryptionKey(kind, *kek_key);
  // The cipher has its own copy by now, and the generator's key is wiped whether or not it was
  // accepted.
  WipeBytes(*kek_key);
  return kek;
}

void WipeBytes(std::string& secret) {
  // clear() alone would leave the bytes in the buffer, and a plain fill before it could be
  // optimised away.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

utils::Result<KeySet> MakeKeySet(StoreCipher kind, const KeyGen& prf, std::string_view context,
                                 const RandomRead& random) {
  // Done first, so without a usable generator key no random bytes are drawn.
  auto kek = KeyEncryptionCipher(kind, prf, context);
  if (!kek) return utils::Fail(kek.error());

  KeySet ks;
  ks.seed.assign(kSeedSize, '\0');
  auto got = random(ks.seed);
  if (!got) return utils::Fail(got.error());
  // A source may fill less than asked without an error, and the rest of the seed would then still
  // be zeros.
  if (*got != kSeedSize) return utils::Fail(fmt::format("not enough seed bytes read ({} != {}", *got, kSeedSize));
  auto key = genEncryptionKey(kind, ks.seed);
  if (!key) return utils::Fail(key.error());

  const std::size_t ns = (*kek)->NonceSize();
  std::string nonce(ns, '\0');
  got = random(nonce);
  if (!got) return utils::Fail(got.error());
  if (*got != ns) return utils::Fail(fmt::format("not enough nonce bytes read ({} != {})", *got, ns));
  // The nonce serves two ciphers, but under different keys: here under the seed, below under the
  // generator's key.
  auto stream = genBlockEncryptionKey(kind, ks.seed, nonce);
  if (!stream) return utils::Fail(stream.error());

  ks.key = std::move(*key);
  ks.stream = std::move(*stream);
  // The nonce is stored unenciphered in front because OpenKeyFile needs it to open the rest. That
  // makes 24 + 32 + 16 = 72 bytes for ChaCha and 16 + 32 + 16 = 64 for AES.
  ks.sealed = nonce + (*kek)->Seal(nonce, ks.seed);
  return ks;
}

utils::Result<std::string> OpenKeyFile(StoreCipher kind, const KeyGen& prf, std::string_view context,
                                       std::string_view file) {
  auto kek = KeyEncryptionCipher(kind, prf, context);
  if (!kek) return utils::Fail(kek.error());
  const std::size_t ns = (*kek)->NonceSize();
  // substr throws when it starts past the end, so a file shorter than the nonce becomes an
  // ordinary failure here. One with less than a tag behind the nonce fails in Open.
  if (file.size() < ns) return utils::Fail(ci::errAuthFailed);
  return (*kek)->Open(file.substr(0, ns), file.substr(ns));
}

}  // namespace zelbim::filestore
