/*
 * Runs AES-CBC through OpenSSL's EVP interface and handles PKCS#7 padding itself. Each cipher
 * operation gets its context from NewCtx, which checks key, IV and length before any byte is
 * processed. Run sends one or two pieces through that context into a new string, while
 * EncryptCBCInPlace drives the context itself to reuse the caller's buffer. The forms that report
 * first-version texts check the IV length beforehand, so their wording comes before NewCtx's.
 */
#include "keystore/v1/crypto/aes_cbc.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "keystore/v1/crypto/hash.h"

namespace keystore::v1::crypto {
namespace {

// Lets the unique_ptr free the context on every return path, errors included.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Picks the cipher by key length in bytes. Null makes NewCtx refuse, so a 20-byte key is an error
// and is not cut down to 16.
const EVP_CIPHER* CipherForKey(size_t key_len) {
  switch (key_len) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// A CBC context without padding for n bytes of whole blocks.
utils::Result<CipherCtx> NewCtx(bool encrypt, size_t n, std::string_view key, std::string_view iv) {
  const EVP_CIPHER* cipher = CipherForKey(key.size());
  if (cipher == nullptr) return utils::Fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  if (iv.size() != kAesBlockSize) return utils::Fail("crypto/cipher: IV length must equal block size");
  // Checked early because, with padding off, EVP reports leftover bytes only at the final call.
  // Zero passes, and an empty input then gives an empty output.
  if (n % kAesBlockSize != 0) return utils::Fail("crypto/cipher: input not full blocks");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return utils::Fail(OpensslErrorText("aes: no cipher context"));
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  // Without the set_padding call, encryption would add one more block, and decryption would check
  // and strip the padding that PKCS7UnpadBelowLength has to see.
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, v, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return utils::Fail(OpensslErrorText("aes: init failed"));
  }
  return ctx;
}

// CBC over head followed by tail, both whole blocks together. The output is
// written once, without a zero fill: for a shard of megabytes the copies and
// first touches of fresh pages cost more than the cipher.
utils::Result<std::string> Run(bool encrypt, std::string_view head, std::string_view tail, std::string_view key,
                               std::string_view iv) {
  auto made = NewCtx(encrypt, head.size() + tail.size(), key, iv);
  if (!made) return utils::Fail(made.error());
  CipherCtx& ctx = *made;
  bool ok = true;
  std::string out;
  // One block more than needed is offered, and the count the callback returns becomes the string's
  // length. The callback can return nothing but a length, so a failure travels through ok.
  out.resize_and_overwrite(head.size() + tail.size() + kAesBlockSize, [&](char* buf, size_t) {
    auto* o = reinterpret_cast<unsigned char*>(buf);
    int written = 0;
    // The chaining value stays in ctx between updates, so tail continues from head's last block as
    // if the two were one text.
    for (std::string_view part : {head, tail}) {
      if (part.empty()) continue;
      int n = 0;
      if (EVP_CipherUpdate(ctx.get(), o + written, &n, reinterpret_cast<const unsigned char*>(part.data()),
                           static_cast<int>(part.size())) != 1) {
        ok = false;
        return size_t{0};
      }
      written += n;
    }
    int n = 0;
    if (EVP_CipherFinal_ex(ctx.get(), o + written, &n) != 1) {
      ok = false;
      return size_t{0};
    }
    return static_cast<size_t>(written + n);
  });
  if (!ok) return utils::Fail(OpensslErrorText("aes: cipher failed"));
  return out;
}

}  // namespace

std::string PKCS7Padding(std::string_view ciphertext, size_t blockSize) {
  // A size of 0 would divide by zero, and a count above 255 does not fit in one padding byte; such
  // sizes return the text unpadded.
  if (blockSize == 0 || blockSize > 255) return std::string(ciphertext);
  // A text already on the boundary gets a whole extra block: for blocks of 16, length 15 gives n =
  // 1 and length 16 gives n = 16.
  size_t n = blockSize - ciphertext.size() % blockSize;
  std::string out(ciphertext);
  out.append(n, static_cast<char>(n));
  return out;
}

std::string PKCS7UnpadBelowLength(std::string data) {
  if (data.empty()) return data;
  // The cast keeps p within 0 to 255; where char is signed, a byte such as 0xf0 would otherwise
  // become a huge size and never be cut.
  size_t p = static_cast<unsigned char>(data.back());
  // Only below the length: a text whose last byte is its own length is kept
  // whole, so Decrypt(Encrypt("")) is the padding block itself.
  if (p < data.size()) data.resize(data.size() - p);
  return data;
}

utils::Result<std::string> AesCbcEncryptBlocks(std::string_view blocks, std::string_view key, std::string_view iv) {
  return Run(true, blocks, {}, key, iv);
}

utils::Result<std::string> AesCbcDecryptBlocks(std::string_view blocks, std::string_view key, std::string_view iv) {
  return Run(false, blocks, {}, key, iv);
}

utils::Result<std::string> EncryptCBC(std::string_view plantText, std::string_view key, std::string_view iv) {
  if (iv.size() != kAesBlockSize) {
    return utils::Fail("VI length error(" + std::to_string(iv.size()) + ")，aes cbc IV length should be 16");
  }
  // The whole blocks are enciphered from the input itself; only the last,
  // padded block is built apart (the same bytes as PKCS7Padding's).
  const size_t whole = plantText.size() - plantText.size() % kAesBlockSize;
  // 17 bytes give whole = 16 and pad = 15; 16 bytes give whole = 16 and pad = 16, so the last
  // block is then padding alone.
  const size_t pad = kAesBlockSize - (plantText.size() - whole);
  char last[kAesBlockSize];
  // Skipped when nothing is left over, so the possibly null data pointer of an empty view never
  // reaches memcpy.
  if (pad < kAesBlockSize) std::memcpy(last, plantText.data() + whole, kAesBlockSize - pad);
  std::memset(last + kAesBlockSize - pad, static_cast<int>(pad), pad);
  return Run(true, plantText.substr(0, whole), std::string_view(last, kAesBlockSize), key, iv);
}

utils::Status EncryptCBCInPlace(std::string& text, std::string_view key, std::string_view iv) {
  if (iv.size() != kAesBlockSize) {
    return utils::Fail("VI length error(" + std::to_string(iv.size()) + ")，aes cbc IV length should be 16");
  }
  const size_t pad = kAesBlockSize - text.size() % kAesBlockSize;
  // Made before text grows, so a refused key leaves text unchanged. The length passed is a whole
  // number of blocks: 33 bytes get pad = 15 and make 48.
  auto ctx = NewCtx(true, text.size() + pad, key, iv);
  if (!ctx) return utils::Fail(ctx.error());
  // Comes before the data pointer is taken, because growing the string may move its buffer.
  text.append(pad, static_cast<char>(pad));
  // CBC may write each block over the one it read.
  auto* b = reinterpret_cast<unsigned char*>(text.data());
  int n = 0, last = 0;
  // Whole blocks without library padding give exactly as many bytes as they take, so any other
  // total counts as a failure.
  if (EVP_CipherUpdate(ctx->get(), b, &n, b, static_cast<int>(text.size())) != 1 ||
      EVP_CipherFinal_ex(ctx->get(), b + n, &last) != 1 || static_cast<size_t>(n + last) != text.size()) {
    return utils::Fail(OpensslErrorText("aes: cipher failed"));
  }
  return {};
}

utils::Result<std::string> DecryptCBC(std::string_view ciphertext, std::string_view key, std::string_view iv) {
  if (iv.size() != kAesBlockSize) {
    return utils::Fail("VI length error(" + std::to_string(iv.size()) + ")，aes cbc IV length should be16");
  }
  // Zero bytes would count as whole blocks further down and come back as a successful empty text,
  // so they are refused here.
  if (ciphertext.empty()) return utils::Fail("plantText Len is 0");
  auto plain = AesCbcDecryptBlocks(ciphertext, key, iv);
  if (!plain) return plain;
  return PKCS7UnpadBelowLength(std::move(*plain));
}

}  // namespace keystore::v1::crypto
