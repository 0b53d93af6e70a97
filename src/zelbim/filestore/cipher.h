// The ciphers of an encrypted store: the authenticated cipher that seals
// key files and the store's own files, and the positional stream cipher that
// enciphers a block file byte for byte, and the key sets made from a key
// generator.
//
// `ChaCha`: XChaCha20-Poly1305 and XChaCha20. `AES`: AES-GCM with a 16-byte
// nonce and AES-CTR with the nonce as a 128-bit big-endian counter block.
// Ciphers are not safe to share between threads; each block has its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "zelbim/filestore/config.h"

namespace zelbim::filestore {

class AuthCipher {
 public:
  static constexpr std::size_t kOverhead = 16;  // the tag
  virtual ~AuthCipher() = default;
  virtual std::size_t NonceSize() const = 0;
  // The plain bytes enciphered, then the tag; no additional data.
  virtual std::string Seal(std::string_view nonce, std::string_view plain) const = 0;
  virtual utils::Result<std::string> Open(std::string_view nonce, std::string_view sealed) const = 0;
};

// Byte i of the stream enciphers byte i of the file.
class StreamCipher {
 public:
  virtual ~StreamCipher() = default;
  // XORs n bytes from src into dst (they may be the same) with the key
  // stream from Position() on, which then moves past them.
  virtual void XORKeyStream(char* dst, const char* src, std::size_t n) = 0;
  void XORKeyStream(std::string& bytes) { XORKeyStream(bytes.data(), bytes.data(), bytes.size()); }
  std::uint64_t Position() const { return pos_; }
  // Moves the stream to byte `pos` of the file.
  void Seek(std::uint64_t pos) { pos_ = pos; }

 protected:
  std::uint64_t pos_ = 0;
};

utils::Result<std::unique_ptr<AuthCipher>> genEncryptionKey(StoreCipher kind, std::string_view key);
utils::Result<std::unique_ptr<StreamCipher>> genBlockEncryptionKey(StoreCipher kind, std::string_view seed,
                                                                   std::string_view nonce);

// The host's key generator: a context to the key of that context's
// key-encryption cipher.
using KeyGen = std::function<utils::Result<std::string>(std::string_view context)>;
// Fills the span as far as it can; the count filled, or the source's error.
using RandomRead = std::function<utils::Result<std::size_t>(std::span<char>)>;
// The system's cryptographic random source.
RandomRead SystemRandom();

inline constexpr std::size_t kSeedSize = 32;
// The shortest block key file accepted (an AES one).
inline constexpr std::size_t minBlkKeySize = 64;

// Overwrites key material before it is freed.
void WipeBytes(std::string& secret);

// The seed is wiped however the set goes, taken or dropped on an error path.
struct KeySet {
  std::unique_ptr<AuthCipher> key;
  std::unique_ptr<StreamCipher> stream;
  std::string seed;
  std::string sealed;  // the key file: the nonce, then the sealed seed

  KeySet() = default;
  KeySet(KeySet&&) = default;
  KeySet& operator=(KeySet&& o) noexcept {
    WipeBytes(seed);
    key = std::move(o.key);
    stream = std::move(o.stream);
    seed = std::move(o.seed);
    sealed = std::move(o.sealed);
    return *this;
  }
  ~KeySet() { WipeBytes(seed); }
};

// The key-encryption cipher of a context: the generator's key used as is.
utils::Result<std::unique_ptr<AuthCipher>> KeyEncryptionCipher(StoreCipher kind, const KeyGen& prf,
                                                               std::string_view context);

// A fresh seed and nonce for `context`, sealed under the generator's key.
utils::Result<KeySet> MakeKeySet(StoreCipher kind, const KeyGen& prf, std::string_view context,
                                 const RandomRead& random);
// The seed of a key file under the generator's key of `context`.
utils::Result<std::string> OpenKeyFile(StoreCipher kind, const KeyGen& prf, std::string_view context,
                                       std::string_view file);

}  // namespace zelbim::filestore
