// The BIP-32 key tree of a mnemonic along BIP-44 paths, with a cache of the
// keys met on the way keyed by the path text ("m/2147483692'/...").
//
// A generator serves one derivation; its cache is guarded by its own mutex,
// so it may also be shared between threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "keystore/v1/derivation/bip32.h"
#include "keystore/v2/config/error_record.h"
#include "utils/error.h"

namespace keystore::v2 {

using v1::derivation::ExtendedKey;

// Path texts, the cache keys; purpose, coin type and account are printed as
// given (with the hardened bit) and followed by an apostrophe.
std::string PurposePath(uint32_t purpose);
std::string CoinTypePath(uint32_t purpose, uint32_t coinType);
std::string AccountPath(uint32_t purpose, uint32_t coinType, uint32_t account);
std::string ChangePath(uint32_t purpose, uint32_t coinType, uint32_t account, uint32_t change);
std::string IndexPath(uint32_t purpose, uint32_t coinType, uint32_t account, uint32_t change, uint32_t index);

struct PathKey {
  std::string path;
  ExtendedKey key;
};

class KeyTreeGenerator {
 public:
  // 40017 when BIP-32 refuses the master key of the mnemonic's seed.
  static config::CodeResult<std::unique_ptr<KeyTreeGenerator>> NewByMnemonic(std::string_view mnemonic);

  // PBKDF2-HMAC-SHA512(mnemonic, "mnemonic", 2048, 64): the BIP-39 seed.
  std::string GetSeed() const;
  utils::Result<ExtendedKey> GetMasterKey();
  utils::Result<ExtendedKey> GetPurposeKey(uint32_t purpose);
  utils::Result<ExtendedKey> GetCoinTypeKey(uint32_t purpose, uint32_t coinType);
  utils::Result<ExtendedKey> GetAccountKey(uint32_t purpose, uint32_t coinType, uint32_t account);
  utils::Result<ExtendedKey> GetChangeKey(uint32_t purpose, uint32_t coinType, uint32_t account, uint32_t change);
  utils::Result<PathKey> GetIndexKey(uint32_t purpose, uint32_t coinType, uint32_t account, uint32_t change,
                                     uint32_t index);

  // Derivations made so far (cache misses below the master key).
  int derivations() const;

 private:
  KeyTreeGenerator(std::string mnemonic, ExtendedKey master);
  std::optional<ExtendedKey> Lookup(const std::string& path) const;
  utils::Result<ExtendedKey> Child(const std::string& path, utils::Result<ExtendedKey> parent, uint32_t number);

  const std::string mnemonic_;
  const std::string passphrase_;  // always empty
  mutable std::mutex mu_;
  std::map<std::string, ExtendedKey, std::less<>> keys_;  // guarded by mu_
  int derivations_ = 0;                                   // guarded by mu_
};

}  // namespace keystore::v2
